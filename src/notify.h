// Tells a service manager (systemd's notify protocol) how start-up and
// shutdown are going. Silent when no manager asked: NOTIFY_SOCKET unset.
#pragma once

namespace tw {

// The listener is open: clients may connect from now on.
void notifyReady();
// The graceful shutdown has begun.
void notifyStopping();

}  // namespace tw
