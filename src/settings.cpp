#include "settings.h"

#include <signal.h>

namespace tw {

Settings& settings() {
  static Settings s;
  return s;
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
