/*
 * Tries the sources of an endpoint in a fixed order and stops at the first that applies: the
 * argument, a configured unix endpoint, a local endpoint named in the environment, a local socket
 * found in place, and last the default ZeroMQ endpoint.
 */
#include "endpoint_choice.h"

#include <sys/stat.h>

#include "common/endpoint_rule.h"
#include "folder_guard.h"
#include "platform/environment.h"
#include "varstore/client.h"

namespace varstore::client {

namespace {

bool is_local(const std::string &endpoint) {
  return !common::local_path(endpoint).empty();
}

bool socket_there(const std::string &path) {
  // lstat does not follow links, so a symbolic link to a socket does not count.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool choose_endpoint(const char *given, bool curve, EndpointChoice &choice) {
  choice = EndpointChoice{};
  if (given != nullptr && given[0] != '\0') {
    choice.endpoint = given;
    choice.local = is_local(choice.endpoint);
    return true;
  }
  const char *configured = platform::configured_endpoint();
  // A configured endpoint of another kind falls through to varc_default_endpoint below, which
  // returns it.
  if (configured != nullptr && is_local(configured)) {
    choice.endpoint = configured;
    choice.local = true;
    return true;
  }
  // A client that holds CURVE keys asked for the check they give: only the
  // ZeroMQ endpoint makes it.
  const std::string local = curve ? std::string() : platform::local_endpoint();
  // Taken even when no socket is there.
  if (!local.empty() && platform::environment(common::kLocalEndpointVariable) != nullptr) {
    choice.endpoint = local;
    choice.local = true;
    return true;
  }
  choice.guarded_folder = default_folder_to_guard();
  if (!local.empty() && socket_there(common::local_path(local))) {
    choice.endpoint = local;
    choice.local = true;
    choice.own_user_only = true;
    return true;
  }
  char buf[4096];
  if (varc_default_endpoint(buf, sizeof(buf)) < 0) return false;
  choice.endpoint = buf;
  return true;
}

}  // namespace varstore::client
