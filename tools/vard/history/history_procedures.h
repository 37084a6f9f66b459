// The archive's procedures, which vard registers with the remote-call
// module beside the library's (rpc_register): history_at, history_range and
// history_status, with the items of common/procedure_catalog.h.  Every front
// end reaches them as it reaches the library's: over ZeroMQ, the local
// endpoint, and vard's own front ends through rpc_call.  With the archive
// off they answer VAR_ERR_UNAVAILABLE (history_status: state off).
#ifndef VARSTORE_VARD_HISTORY_PROCEDURES_H
#define VARSTORE_VARD_HISTORY_PROCEDURES_H

#include <string>

namespace varstore::vard::history {

class Archiver;

// Registers the procedures with the module the library loaded; false with
// *error when the module has no rpc_register.  After var_init.
bool register_history_procedures(std::string *error);
// Which archive the procedures answer from (nullptr: none, the archive is
// off or stopped).  Set to nullptr before the archiver goes.
void serve_archive(Archiver *archiver);
// What history_status says while no archive is served: "off", or why the
// archive failed to start.
void archive_unavailable(const std::string &state);

}  // namespace varstore::vard::history

#endif
