/*
 * Computes hashed package paths, moves a flat tree into that layout and lists a hashed tree. The
 * entry points set the global hashedNames setting before other work. The two that read directories
 * stop at the first failure, log it and return 1. The move goes entry by entry without rollback,
 * so a failure leaves earlier entries under the destination and the rest where they were.
 */
#include "dircmds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "durable.h"
#include "fdio.h"
#include "layout.h"
#include "log.h"
#include "pkgname.h"
#include "result.h"
#include "settings.h"
#include "treewalk.h"
#include "unique_fd.h"

namespace tw {
namespace {

int fatal(const Error& err) {
  TW_LOG(err);
  return 1;
}

void writeStdout(std::string_view data) { (void)writeAllTo(STDOUT_FILENO, data); }

// All entries of the current directory, read before anything is moved out of it.
Result<std::vector<std::string>> currentDirEntries() {
  UniqueDir d(opendir("."));
  if (!d.get()) return sysError("open", ".");
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) return sysError("readdir", ".");
      return names;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// A plain (non-durable) write: the name file is rewritten on every conversion.
Status writeNameFile(const std::string& pkg) {
  const std::string path = joinPath(pkg, kNameFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path);
  Status st = writeAll(fd, pkg + "\n", path);
  // A close error counts only when the write succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && st.ok()) st = sysError("close", path);
  return st;
}

Status moveToHashed(const std::string& name, const std::string& dest) {
  // Written under the flat name, so the rename below carries the name file along with its
  // directory.
  if (Status st = writeNameFile(name); !st) return st;
  const std::string hashed = hashedName(name);
  // "aa/bb" of "aa/bb/c...c"
  if (Status st = mkdirAll(dest + "/" + hashed.substr(0, 5)); !st) return st;
  const std::string target = dest + "/" + hashed;
  // rename cannot cross file systems, so dest must be on the one holding the current directory.
  if (::rename(name.c_str(), target.c_str()) != 0) return sysError("rename", name + " " + target);
  return {};
}

}  // namespace

int runHashedName(const std::string& name) {
  settings().hashedNames = true;
  writeStdout(hashedName(name) + "\n");
  return 0;
}

int runFlatToHashed(const std::string& dest) {
  settings().hashedNames = true;
  auto entries = currentDirEntries();
  if (!entries) return fatal(entries.error());
  for (const auto& name : *entries) {
    // A dest given as a bare name can be an entry here itself, and a directory cannot be moved
    // into itself.
    if (name == dest) continue;
    if (Status st = moveToHashed(name, dest); !st) return fatal(st.error());
  }
  return 0;
}

int runListHashed() {
  settings().hashedNames = true;
  std::vector<PkgName> pkgs;
  if (Status st = listPkgs(pkgs, ".", settings().hashedNames); !st) return fatal(st.error());
  std::sort(pkgs.begin(), pkgs.end(), PkgNameByName{});
  std::string out;
  for (auto& pkg : pkgs) {
    out += pkg.n;
    out += ' ';
    out += pkg.FS(settings().hashedNames);
    out += '\n';
  }
  writeStdout(out);
  return 0;
}

}  // namespace tw
