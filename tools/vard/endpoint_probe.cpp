/*
 * Finds out whether a server answers on an endpoint by making one real list call as a client. The
 * same probe serves two opposite questions: before the start a refused connection is the good
 * answer, after it a reply is.
 */
#include "endpoint_probe.h"

#include <chrono>
#include <thread>

#include "varstore/client.h"

namespace varstore::vard {

namespace {

constexpr int kProbeTimeoutMs = 2000;
constexpr auto kStartWait = std::chrono::seconds(1);

int probe(const std::string &endpoint, std::string &detail) {
  varc_options options{};
  options.endpoint = endpoint.c_str();
  options.timeout_ms = kProbeTimeoutMs;
  varc_client *client = nullptr;
  int rc = varc_open(&options, &client);
  if (rc != VAR_OK) {
    detail = varc_open_error();
    return rc;
  }
  var_info *list = nullptr;
  int32_t count = 0;
  rc = varc_get_var_list(client, &list, &count);
  varc_free_list(list);
  // The error text is copied before varc_close, since it is asked of the client that call ends.
  detail = rc == VAR_OK ? "a varstore server answers there" : varc_last_error(client);
  varc_close(client);
  return rc;
}

}  // namespace

bool endpoint_can_be_probed(const std::string &endpoint) {
  return endpoint.find('*') == std::string::npos;
}

bool endpoint_is_free(const std::string &endpoint, std::string &detail) {
  const int rc = probe(endpoint, detail);
  // A timeout or any other failure counts as in use.
  if (rc == VARC_ERR_REFUSED) return true;
  if (rc == VARC_ERR_ENDPOINT) return true;  // left for the server to refuse with its reason
  if (rc == VARC_ERR_HANDSHAKE) detail = "a server that requires CURVE answers there";
  return false;
}

bool own_server_answers(const std::string &endpoint, bool curve, std::string &detail) {
  const auto give_up = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    const int rc = probe(endpoint, detail);
    if (rc == VAR_OK || (curve && rc == VARC_ERR_HANDSHAKE)) return true;
    // Only a refusal is retried, as the server may not be listening yet; other failures end the
    // wait at once.
    if (rc != VARC_ERR_REFUSED || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace varstore::vard
