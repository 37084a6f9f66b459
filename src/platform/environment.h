// What a process reads of its environment: variables, bounded numbers from
// variables, and the default remote-call endpoint of its user (the rule is
// common/endpoint_rule.h; this side supplies XDG_RUNTIME_DIR and the uid).
#ifndef VARSTORE_PLATFORM_ENVIRONMENT_H
#define VARSTORE_PLATFORM_ENVIRONMENT_H

#include <optional>
#include <string>

namespace varstore::platform {

// The variable's value, or nullptr when it is unset or empty (an empty
// variable counts as not set everywhere in varstore).
const char *environment(const char *name);

// A whole decimal number from a variable.  text is nullptr when the variable
// is unset or empty; otherwise value holds the number when the whole text is
// one within [low, high], and is empty when the text is refused (the caller
// says so in its own words, with text).
struct EnvironmentNumber {
  const char *text = nullptr;
  std::optional<long long> value;
};
EnvironmentNumber environment_number(const char *name, long long low, long long high);

// The endpoint configured in VARSTORE_RPC_ENDPOINT, or nullptr.
const char *configured_endpoint();

// The endpoint used when none is configured, and the folder that holds it.
std::string default_endpoint_folder();
std::string default_endpoint();

// The local endpoint (unix://PATH) of the server that this process's
// endpoint rule names, "" when there is none (common/endpoint_rule.h).
std::string local_endpoint();

}  // namespace varstore::platform

#endif
