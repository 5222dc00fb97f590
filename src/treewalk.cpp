/*
 * Reads directories through open descriptors and builds two recursive walks on forEachDirEntry:
 * listPkgsIn collects packages from their name files, and walkTree hands each directory to a
 * visitor. Both gather the entries of a directory completely before they open its children
 * relative to it. One descriptor per level stays open during the descent, so the depth of the tree
 * sets how many a walk needs.
 */
#include "treewalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "fdio.h"
#include "layout.h"
#include "unique_fd.h"

namespace tw {
namespace {

// Directories are opened relative to their parent, so each step resolves
// one name; paths are still built as the suffix test needs them.
Status listPkgsIn(std::vector<PkgName>& out, int dfd, const std::string& dir, bool hashed,
                  const DirHook& beforeRead) {
  if (beforeRead) beforeRead(dfd, dir);
  std::vector<std::string> subdirs;
  bool hasNameFile = false;
  Status read = forEachDirEntry(dfd, dir, [&](std::string_view name, bool isDir) {
    if (isDir)
      subdirs.emplace_back(name);
    else if (name == kNameFile)
      hasNameFile = true;
  });
  if (!read) return read;
  // A name file that cannot be opened or read ends this directory before its subdirectories are
  // visited. For the starting directory the error reaches the caller; further down the recursive
  // call drops it.
  if (hasNameFile) {
    const std::string path = joinPath(dir, kNameFile);
    UniqueFd f(::openat(dfd, kNameFile.data(), O_RDONLY | O_CLOEXEC));
    if (!f) return sysError("open", path);
    auto content = readAll(f.get(), path);
    if (!content) return content.error();
    std::string c = std::move(*content);
    // Takes off a single newline; further ones stay part of the name and take part in the
    // comparison below.
    if (!c.empty() && c.back() == '\n') c.pop_back();
    std::string suffix = hashed ? hashedName(c) : c;
    // The path has to end in the name the file states: "pkg/foo" is listed in "/r/pkg/foo" but not
    // in "/r/old/foo". In hashed mode the hashed form is compared and stored along with the name.
    if (dir.ends_with(suffix)) out.emplace_back(c, hashed ? suffix : std::string());
  }
  for (const auto& sub : subdirs) {
    // O_NOFOLLOW also covers a directory replaced by a symbolic link since the listing: the open
    // fails and the entry is passed over.
    UniqueFd sd(::openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sd)
      (void)listPkgsIn(out, sd.get(), dir + "/" + sub, hashed,
                       beforeRead);  // an unreadable subtree lists nothing
  }
  return {};
}

// Entries are gathered before visiting and descending: forEachDirEntry's
// buffer is not reentrant. An error with stopped false is dir's own read
// failure; with stopped true it ends the whole walk.
Status walkTree(int dfd, const std::string& dir, const std::function<void(const TreeDir&)>& visit,
                const std::function<bool(const std::string&, const Error&)>& unreadable, bool& stopped) {
  std::vector<std::pair<std::string, bool>> entries;
  Status read = forEachDirEntry(
      dfd, dir, [&](std::string_view name, bool isDir) { entries.emplace_back(name, isDir); });
  if (!read) return read;
  // visit may unlink files here, since the loop below runs over the gathered list and not the live
  // directory. The TreeDir holds references, so it must not be kept after the call.
  visit(TreeDir{dir, dfd, entries});
  for (const auto& [name, isDir] : entries) {
    if (!isDir) continue;
    const std::string sub = dir + "/" + name;
    UniqueFd sd(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Status st = sd ? walkTree(sd.get(), sub, visit, unreadable, stopped) : Status{sysError("open", sub)};
    // Tested before unreadable is asked: an error that has already ended the walk further down
    // would otherwise be offered again at each parent level.
    if (stopped) return st;
    if (!st && !unreadable(sub, st.error())) {
      stopped = true;
      return st;
    }
  }
  return {};
}

}  // namespace

Status forEachTreeDir(const std::string& dir, const std::function<void(const TreeDir&)>& visit,
                      const std::function<bool(const std::string& path, const Error&)>& unreadable) {
  // No O_NOFOLLOW here, so the starting directory itself may be a symbolic link, unlike those
  // below it.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return sysError("open", dir);
  bool stopped = false;
  return walkTree(d.get(), dir, visit, unreadable, stopped);
}

Status forEachDirEntry(int dfd, const std::string& dir,
                       const std::function<void(std::string_view name, bool isDir)>& f) {
  auto add = [&](const char* name, unsigned char type) {
    // Drops exactly "." and ".."; names such as ".a" or "..b" go through.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;
    bool isDir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      // Only file systems that do not report types cost a stat per entry.
      struct stat st;
      // An entry that cannot be examined counts as a file, so the walks do not descend into it.
      isDir = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    f(name, isDir);
  };
#ifdef __linux__
  constexpr size_t kBufSize = 256 * 1024;
  // Allocated once per thread and reused by later calls, which is why a callback must not start
  // another listing.
  thread_local std::unique_ptr<char[]> buf(new char[kBufSize]);
  for (;;) {
    // Reading moves the position of dfd itself, so listing the same descriptor again would not
    // start from the beginning.
    ssize_t n = ::getdents64(dfd, buf.get(), kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("readdirent", dir);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.get() + off);
      add(d->d_name, d->d_type);
      // Records vary in length: with two of 24 and 32 bytes, n is 56 and off goes 0, 24, 56.
      off += d->d_reclen;
    }
  }
#else
  // Closing the directory stream also closes its descriptor, so it gets a duplicate and dfd stays
  // open for the caller.
  int dup = ::dup(dfd);
  if (dup < 0) return sysError("readdirent", dir);
  UniqueDir d(::fdopendir(dup));
  if (!d) {
    ::close(dup);
    return sysError("readdirent", dir);
  }
  for (;;) {
    // readdir returns null both at the end and on failure; a cleared errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) return errno ? Status{sysError("readdirent", dir)} : Status{};
    add(e->d_name, e->d_type);
  }
#endif
}

Status listPkgs(std::vector<PkgName>& out, const std::string& dir, bool hashedNames,
                const DirHook& beforeRead) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return sysError("open", dir);
  return listPkgsIn(out, d.get(), dir, hashedNames, beforeRead);
}

}  // namespace tw
