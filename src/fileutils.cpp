/*
 * Maps package names to directories, lists the packages in a tree and replaces files in one step.
 * A package directory is known by the name file in it: mkdirForPkg writes that file, and listPkgs
 * finds packages by it, checking its content against the directory's path. WriteFileSync fills a
 * file made by TempFile, flushes it, renames it over the target and flushes the directory, so that
 * readers see the old or the new content and not a half-written file. The flushes are skipped when
 * noSync says so, a process-wide switch read from the environment.
 */
#include "fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>

#include "hashes.h"
#include "layout.h"
#include "log.h"
#include "settings.h"
#include "unique_fd.h"
#include "utf8.h"

namespace tw {
namespace {

// ---- names ----

bool isSeparator(char c) { return c == '-' || c == '_' || c == '.'; }

// A fixed UTF-8 locale, so the mapping never depends on the process locale.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t{});
    return l;  // null: only ASCII is lowered
  }();
  return loc;
}
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      i++;
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeUTF8(s, i, cp);
    if (len == 0 || !utf8Locale()) {
      out += c;  // not UTF-8 (or no table): keep the byte as it is
      i++;
      continue;
    }
    // i moves by the bytes read, not written, as the lower case may differ in length: U+023A takes
    // two bytes, its lower case U+2C65 three.
    encodeUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8Locale())));
    i += len;
  }
  return out;
}

// ---- files and directories ----

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path);
    if (n == 0) return sysError("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Every flush to stable storage goes through here, so tests can count them.
std::atomic<uint64_t> syncs{0};

int syncFd(int fd) {
  syncs.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

// Creates path and its missing parents, mode 0777 before the umask; existing
// directories are fine, as when two requests create one package at once.
Status mkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? Status{} : Status{sysError("mkdir", path, ENOTDIR)};
  // Trailing slashes are skipped so that "a/b/" has the parent "a"; otherwise "a/b" would be
  // created as its own parent. A slash at index 0 ends the recursion, as the root needs no
  // creating.
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    Status s = mkdirAll(path.substr(0, slash));
    if (!s) return s;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return sysError("mkdir", path, err);
}

// The name file is a plain write: no temporary file, no flush.
Status writeNameFile(const std::string& path, std::string_view content) {
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.get() < 0) return sysError("open", path);
  Status s = writeAll(f.get(), content, path);
  if (!s) return s;
  // release keeps f's destructor from closing the number again. The result is checked because a
  // close error can be the first sign of a failed write.
  if (::close(f.release()) != 0) return sysError("close", path);
  return {};
}

// The type the directory read reports; lstat only where it reports none.
timespec toTimespec(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr long long billion = 1000000000;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / billion);
  ts.tv_nsec = static_cast<long>(ns % billion);
  if (ts.tv_nsec < 0) {  // times before 1970 round towards the past
    ts.tv_nsec += billion;
    ts.tv_sec -= 1;
  }
  return ts;
}

uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// -1 until read; constant-initialised, so valid even before dynamic initialisers.
std::atomic<int> noSyncState{-1};

int readNoSyncVariable() {
  const char* v = std::getenv("TARNWICK_NO_SYNC");
  // Exactly "1" turns flushing off; "true" or "yes" leaves it on.
  return v != nullptr && std::string_view(v) == "1" ? 1 : 0;
}

// Reads the switch at start-up, before main parses the command line.
[[maybe_unused]] const bool noSyncReadAtStart = (noSyncInit(), true);

Result<std::string> readAllFrom(int fd, const std::string& path) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Directories are opened relative to their parent, so each step resolves
// one name; paths are still built as the suffix test needs them.
Status listPkgsIn(std::vector<PkgName>& out, int dfd, const std::string& dir) {
  // Gathered now and entered only after the read, as calls of forEachDirEntry must not be nested.
  std::vector<std::string> subdirs;
  bool hasNameFile = false;
  Status read = forEachDirEntry(dfd, dir, [&](std::string_view name, bool isDir) {
    if (isDir)
      subdirs.emplace_back(name);
    else if (name == kNameFile)
      hasNameFile = true;
  });
  if (!read) return read;
  if (hasNameFile) {
    const std::string path = joinPath(dir, kNameFile);
    UniqueFd f(::openat(dfd, kNameFile.data(), O_RDONLY | O_CLOEXEC));
    if (!f) return sysError("open", path);
    auto content = readAllFrom(f.get(), path);
    if (!content) return content.error();
    std::string c = std::move(*content);
    if (!c.empty() && c.back() == '\n') c.pop_back();
    const bool hashed = settings().hashedNames;
    std::string suffix = hashed ? hashedName(c) : c;
    // A directory counts as a package only if its path ends in the name its file gives, so one
    // renamed by hand is usually left out. A hashed name such as "ab/cd/..." spans three levels,
    // which is why the whole path is compared.
    if (dir.ends_with(suffix)) out.emplace_back(c, hashed ? suffix : std::string());
  }
  for (const auto& sub : subdirs) {
    // O_NOFOLLOW refuses a directory swapped for a symbolic link since it was listed; links are
    // not reported as directories in the first place.
    UniqueFd sd(::openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sd) (void)listPkgsIn(out, sd.get(), dir + "/" + sub);  // an unreadable subtree lists nothing
  }
  return {};
}

}  // namespace

// Reads on from dfd's current position and leaves dfd open. f must not call this function itself:
// on Linux the buffer is shared by the calls on a thread, and entries still to come would be
// overwritten.
Status forEachDirEntry(int dfd, const std::string& dir,
                       const std::function<void(std::string_view name, bool isDir)>& f) {
  auto add = [&](const char* name, unsigned char type) {
    // Reporting "." or ".." would send listPkgsIn round the same directories without end.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;
    bool isDir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      // Only file systems that do not report types cost a stat per entry.
      struct stat st;
      isDir = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    f(name, isDir);
  };
#ifdef __linux__
  constexpr size_t kBufSize = 256 * 1024;
  thread_local std::unique_ptr<char[]> buf(new char[kBufSize]);
  for (;;) {
    ssize_t n = ::getdents64(dfd, buf.get(), kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("readdirent", dir);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.get() + off);
      add(d->d_name, d->d_type);
      off += d->d_reclen;
    }
  }
#else
  // Closing a directory stream closes its descriptor, so the stream gets a duplicate and dfd stays
  // the caller's.
  int dup = ::dup(dfd);
  if (dup < 0) return sysError("readdirent", dir);
  UniqueDir d(::fdopendir(dup));
  if (!d) {
    ::close(dup);
    return sysError("readdirent", dir);
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and f may
    // have changed it.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) return errno ? Status{sysError("readdirent", dir)} : Status{};
    add(e->d_name, e->d_type);
  }
#endif
}

// A run of separators becomes one '-': "Foo__Bar.-baz" gives "foo-bar-baz".
std::string normalizeName(std::string_view name) {
  std::string joined;
  joined.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    if (!isSeparator(name[i])) {
      joined += name[i];
      continue;
    }
    joined += '-';
    while (i + 1 < name.size() && isSeparator(name[i + 1])) i++;
  }
  return lowerCase(joined);
}

std::string hashedName(std::string_view name) {
  // The 64 hex digits of the 32-byte digest are cut into 2, 2 and 60, which spreads the packages
  // over up to 256 directories at each of the first two levels.
  std::string hex = hexEncode(blake2b256(name));
  return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(4);
}

// The hash is computed on first use and kept in fs. With hashing off an empty fs stays empty and
// the name itself is the directory, so logAppend then writes "{foo }".
const std::string& PkgName::FS() {
  if (!fs.empty()) return fs;
  if (!settings().hashedNames) return n;
  fs = hashedName(n);
  return fs;
}

void logAppend(std::string& s, const PkgName& p) {
  s += '{';
  s += p.n;
  s += ' ';
  s += p.fs;
  s += '}';
}

// False means an error answer has been sent, so the caller must not send another.
bool mkdirForPkg(ResponseWriter& w, const Request& r, PkgName& pkg) {
  std::string dir = pkgDir(settings().root, pkg.FS());
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return true;
  if (Status s = mkdirAll(dir); !s) {
    TW_LOG("error", r.remoteAddr, "mkdir", pkg, s.error());
    httpError(w, s.error().text(), 500);
    return false;
  }
  if (Status s = writeNameFile(joinPath(dir, kNameFile), pkg.n + "\n"); !s) {
    // Without the removal the next request would find the directory, return at the stat above and
    // leave a package with no name file, which listPkgs does not see.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    TW_LOG("error", r.remoteAddr, "save name", pkg, s.error());
    httpError(w, s.error().text(), 500);
    return false;
  }
  TW_LOG(r.remoteAddr, "mkdir", pkg);
  return true;
}

// An error in dir itself is returned; one further down only drops that subtree from the list.
Status listPkgs(std::vector<PkgName>& out, const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return sysError("open", dir);
  return listPkgsIn(out, d.get(), dir);
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return sysError("open", path);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

void noSyncInit() { noSyncState.store(readNoSyncVariable(), std::memory_order_relaxed); }

bool noSync() {
  int s = noSyncState.load(std::memory_order_relaxed);
  // Still -1 when a static initialiser elsewhere asks before this file's own has run.
  if (s < 0) {
    noSyncInit();
    s = noSyncState.load(std::memory_order_relaxed);
  }
  return s == 1;
}

uint64_t syncCount() { return syncs.load(std::memory_order_relaxed); }

// Closes but does not delete: a file neither removed nor renamed stays on disk under its temporary
// name.
TempFileHandle::~TempFileHandle() { (void)close(); }

TempFileHandle::TempFileHandle(TempFileHandle&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

TempFileHandle& TempFileHandle::operator=(TempFileHandle&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Status TempFileHandle::write(std::string_view data) { return writeAll(fd_, data, path_); }

Status TempFileHandle::sync() {
  if (noSync()) return {};
  if (syncFd(fd_) != 0) return sysError("sync", path_);
  return {};
}

Status TempFileHandle::close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 whatever close returns, so a second close, such as the destructor's, does
  // nothing; by then the number could belong to another file.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return sysError("close", path_);
  return {};
}

Status TempFileHandle::remove() {
  if (::unlink(path_.c_str()) != 0) return sysError("remove", path_);
  return {};
}

Status TempFileHandle::setTimes(std::chrono::system_clock::time_point t) {
  timespec ts = toTimespec(t);
  const timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path_.c_str(), times, 0) != 0) return sysError("chtimes", path_);
  return {};
}

Status TempFileHandle::rename(const std::string& to) {
  if (::rename(path_.c_str(), to.c_str()) != 0) return sysError("rename", path_ + " " + to);
  // Later calls, remove among them, act on the file under its new name.
  path_ = to;
  return {};
}

Result<TempFileHandle> TempFile(const std::string& dir) {
  const std::string base = dir.empty() ? std::string(".") : dir;
  // Random names rarely collide; the bound only stops a directory that is full of them.
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = joinPath(base, std::string(kTempPrefix) + std::to_string(randomNumber()));
    // O_EXCL creates the file or fails with EEXIST, even when another process picks the same
    // number at once.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return sysError("open", joinPath(base, std::string(kTempPrefix) + "*"));
    TempFileHandle f(fd, std::move(path));
    // fchmod ignores the umask, so it is applied by hand: 022 turns 0666 into 0644.
    if (::fchmod(fd, 0666 & ~settings().umask) != 0) {
      Error err = sysError("chmod", f.path());
      (void)f.close();
      return err;
    }
    return f;
  }
  return sysError("open", joinPath(base, std::string(kTempPrefix) + "*"), EEXIST);
}

Status WriteFileSync(const std::string& dir, const std::string& path, std::string_view data,
                     std::chrono::system_clock::time_point t) {
  auto tmp = TempFile(dir);
  if (!tmp) return tmp.error();
  Status s = tmp->write(data);
  // The content must be on disk before the rename, or a crash could leave path naming an empty or
  // partial file.
  if (s) s = tmp->sync();
  if (!s) {
    (void)tmp->remove();
    (void)tmp->close();
    return s;
  }
  (void)tmp->close();
  // From here a failure leaves the temporary file; readers ignore it.
  if (s = tmp->setTimes(t); !s) return s;
  // The times are set by now, so path does not show up with the wrong ones. dir and path must
  // share a file system, as rename cannot cross to another.
  if (s = tmp->rename(path); !s) return s;
  // The rename is a change to the directory and needs its own flush, so dir should be the one that
  // holds path. If this fails, the new file is already in place.
  return DirSync(dir);
}

Status DirSync(const std::string& dir) {
  if (noSync()) return {};
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir);
  if (syncFd(fd) != 0) {
    Error err = sysError("sync", dir);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return sysError("close", dir);
  return {};
}

}  // namespace tw
