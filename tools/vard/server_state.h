// Asks the remote-call module that the library loaded whether its server
// runs, and on which address (a wildcard resolved) or why not.
#ifndef VARSTORE_VARD_SERVER_STATE_H
#define VARSTORE_VARD_SERVER_STATE_H

#include <string>

namespace varstore::vard {

struct ServerState {
  enum class Kind {
    kServing,     // detail: the address bound
    kFailed,      // detail: the module's reason
    kNotStarted,  // the module has no server (nothing registered)
    kNoModule,    // the library has no remote-call module loaded
    kUnknown,     // a module of its own that does not tell
  };
  Kind kind = Kind::kUnknown;
  std::string detail;
};

// Call after var_init.
ServerState query_server_state();

// Holds the remote calls (true) or releases vard's hold (false) through
// the module's rpc_hold: vard holds them from before the load until its
// web face and bridge run, so that a start that fails answers nothing.
// False when the module has no rpc_hold.
bool hold_remote_calls(bool hold);

}  // namespace varstore::vard

#endif
