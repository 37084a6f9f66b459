// Readiness and stop notices for a service manager that asks for them
// through NOTIFY_SOCKET (systemd's Type=notify); nothing when it is unset.
#ifndef VARSTORE_VARD_SERVICE_NOTIFY_H
#define VARSTORE_VARD_SERVICE_NOTIFY_H

namespace varstore::vard {

void notify_service(const char *state);

}  // namespace varstore::vard

#endif
