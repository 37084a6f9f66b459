#include <cstring>
#include <string>
#include <string_view>

#include "common/endpoint_rule.h"
#include "common/type_words.h"
#include "platform/environment.h"
#include "varstore/client.h"

// The server's rule (common/endpoint_rule.h), beside the default endpoint;
// a tcp server has no default.
extern "C" VARC_API int varc_default_events_endpoint(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return VAR_ERR_PARAM;
  char rpc[4096];
  if (varc_default_endpoint(rpc, sizeof(rpc)) < 0) return VAR_ERR_PARAM;
  const std::string endpoint = varstore::common::events_endpoint(
      varstore::platform::environment(varstore::common::kEventsEndpointVariable), rpc);
  if (endpoint.empty()) return VAR_ERR_NOT_FOUND;
  if (endpoint.size() >= size) return VAR_ERR_PARAM;
  std::memcpy(buf, endpoint.c_str(), endpoint.size() + 1);
  return static_cast<int>(endpoint.size());
}

extern "C" VARC_API const char *varc_event_word(int kind) {
  // The kinds of change the store records (1 to 4) have their words in
  // common/type_words.h; the client's own events follow.  The words are
  // literals, so each is NUL-terminated.
  const std::string_view change = varstore::words::kind_word(kind);
  if (!change.empty()) return change.data();
  switch (kind) {
    case VARC_EVENT_SYNCED:
      return "synced";
    case VARC_EVENT_RESYNC:
      return "resync";
    case VARC_EVENT_STOPPED:
      return "stopped";
    default:
      return "unknown";
  }
}
