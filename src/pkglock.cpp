#include "pkglock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "layout.h"
#include "paths.h"
#include "settings.h"

namespace tw {

Result<PkgLock> lockPkgDir(const std::string& dir) {
  const std::string path = joinPath(dir, kLockFile);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666 & ~settings().umask));
  if (!fd.valid()) return sysError("open", path);
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return sysError("flock", path);
  return PkgLock(std::move(fd));
}

}  // namespace tw
