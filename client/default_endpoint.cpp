#include <cstring>
#include <string>

#include "platform/environment.h"
#include "varstore/client.h"

// The server's rule (platform/environment.h): VARSTORE_RPC_ENDPOINT, else
// the user's runtime folder, else a folder of the user's own below /tmp.
extern "C" VARC_API int varc_default_endpoint(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return VAR_ERR_PARAM;
  namespace platform = varstore::platform;
  const char *configured = varstore::platform::configured_endpoint();
  const std::string endpoint =
      configured != nullptr ? std::string(configured) : varstore::platform::default_endpoint();
  if (endpoint.size() >= size) return VAR_ERR_PARAM;
  std::memcpy(buf, endpoint.c_str(), endpoint.size() + 1);
  return static_cast<int>(endpoint.size());
}
