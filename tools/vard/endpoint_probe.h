// Asks the endpoint whether a varstore server answers there, with the
// client library's get_var_list call.
#ifndef VARSTORE_VARD_ENDPOINT_PROBE_H
#define VARSTORE_VARD_ENDPOINT_PROBE_H

#include <string>

namespace varstore::vard {

// Endpoints with a wildcard ("tcp://127.0.0.1:*", "ipc://*") name no fixed
// address and cannot be probed.
bool endpoint_can_be_probed(const std::string &endpoint);

// Before the library starts: true when nothing listens at the endpoint;
// false with what answers there instead.
bool endpoint_is_free(const std::string &endpoint, std::string &detail);

// After the library started: true when its server answers (or, with
// CURVE, refuses a client it does not know, which only a running server
// can do); false with the reason.
bool own_server_answers(const std::string &endpoint, bool curve, std::string &detail);

}  // namespace varstore::vard

#endif
