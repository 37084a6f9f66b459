/*
 * Reads settings from the process environment and hands them to the shared rules in common, adding
 * the real user id where a default endpoint is built.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cstdlib>

#include "common/bounded_number.h"
#include "common/endpoint_rule.h"

namespace varstore::platform {

const char *environment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The text is kept even when the number is refused, so a null text means unset and a text without
// a value means refused.
EnvironmentNumber environment_number(const char *name, long long low, long long high) {
  EnvironmentNumber number;
  number.text = environment(name);
  number.value = common::bounded_number(number.text, low, high);
  return number;
}

const char *configured_endpoint() {
  return environment(common::kEndpointVariable);
}

std::string default_endpoint_folder() {
  return common::default_endpoint_folder(std::getenv(common::kRuntimeFolderVariable), getuid());
}

std::string default_endpoint() {
  return common::default_endpoint(std::getenv(common::kRuntimeFolderVariable), getuid());
}

// The rule gets the configured endpoint, or the default one when that variable is unset or empty.
std::string local_endpoint() {
  const char *rpc = configured_endpoint();
  return common::local_endpoint(environment(common::kLocalEndpointVariable),
                                rpc != nullptr ? std::string(rpc) : default_endpoint());
}

}  // namespace varstore::platform
