#include "notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "log.h"

namespace tw {

namespace {

void notify(const char* state) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // A manager that cannot be told is no reason to stop serving.
  if (int rc = sd_notify(0, state); rc < 0) TW_LOG("error", sysError("sd_notify", state, -rc));
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyStopping() { notify("STOPPING=1"); }

}  // namespace tw
