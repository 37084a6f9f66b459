/*
 * Finds the events endpoint from the environment or from the rpc endpoint's folder, and names
 * event kinds with constant strings that the caller must not free.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "varstore/client.h"

// The server's rule: the environment, else "events" beside the default rpc
// endpoint when that is an ipc path; a tcp server has no default.
extern "C" VARC_API int varc_default_events_endpoint(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return VAR_ERR_PARAM;
  std::string endpoint;
  const char *configured = std::getenv("VARSTORE_EVENTS_ENDPOINT");
  if (configured != nullptr && configured[0] != '\0') {
    endpoint = configured;
  } else {
    char rpc[4096];
    if (varc_default_endpoint(rpc, sizeof(rpc)) < 0) return VAR_ERR_PARAM;
    endpoint = rpc;
    const std::size_t slash = endpoint.rfind('/');
    if (endpoint.rfind("ipc://", 0) != 0 || slash == std::string::npos || slash < 6) {
      return VAR_ERR_NOT_FOUND;
    }
    endpoint = endpoint.substr(0, slash + 1) + "events";
  }
  // The size excludes the NUL, so an equal size is already too small.
  if (endpoint.size() >= size) return VAR_ERR_PARAM;
  std::memcpy(buf, endpoint.c_str(), endpoint.size() + 1);
  return static_cast<int>(endpoint.size());
}

extern "C" VARC_API const char *varc_event_word(int kind) {
  switch (kind) {
    case VARC_EVENT_VALUE:
      return "value";
    case VARC_EVENT_DEFINE:
      return "define";
    case VARC_EVENT_CLEAR:
      return "clear";
    case VARC_EVENT_CURRENT:
      return "current";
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
