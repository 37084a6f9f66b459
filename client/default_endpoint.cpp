#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "varstore/client.h"

// The same rule as the server's: the environment, else the user's runtime
// folder, else a folder of the user's own below /tmp.
extern "C" VARC_API int varc_default_endpoint(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return VAR_ERR_PARAM;
  std::string endpoint;
  const char *configured = std::getenv("VARSTORE_RPC_ENDPOINT");
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (configured != nullptr && configured[0] != '\0') {
    endpoint = configured;
  } else if (runtime != nullptr && runtime[0] == '/') {
    endpoint = std::string("ipc://") + runtime + "/varstore/rpc";
  } else {
    endpoint = "ipc:///tmp/varstore-" + std::to_string(getuid()) + "/rpc";
  }
  if (endpoint.size() >= size) return VAR_ERR_PARAM;
  std::memcpy(buf, endpoint.c_str(), endpoint.size() + 1);
  return static_cast<int>(endpoint.size());
}
