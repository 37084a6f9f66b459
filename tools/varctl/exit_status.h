// varctl's exit statuses, and which result code leads to which.
#ifndef VARSTORE_VARCTL_EXIT_STATUS_H
#define VARSTORE_VARCTL_EXIT_STATUS_H

namespace varstore::varctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitProcedureError = 1;  // the server answered with a failure
inline constexpr int kExitUsage = 2;           // wrong command line, key or endpoint
inline constexpr int kExitUnreachable = 3;     // no answer from the server in time

// The exit status for a failed call's result code.
int exit_status_for(int code);

}  // namespace varstore::varctl

#endif
