#include "settings.h"

#include <signal.h>

#include "layout.h"

namespace tw {

Settings& settings() {
  static Settings s;
  return s;
}

std::string rootPkgDir(PkgName& pkg) {
  const Settings& s = settings();
  return pkgDir(s.root, pkg.FS(s.hashedNames));
}

std::atomic<bool> shuttingDown{false};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tw
