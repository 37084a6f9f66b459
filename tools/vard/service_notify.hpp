// Readiness and stop notices for a service manager that asks for them
// through NOTIFY_SOCKET (systemd's Type=notify); nothing when it is unset.
#pragma once

namespace vard {

void notify_service(const char *state);

}  // namespace vard
