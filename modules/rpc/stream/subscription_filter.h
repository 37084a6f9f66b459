// What one subscriber asked for: which variables (every one, names, name
// prefixes), an absolute deadband for numeric values and a minimum interval
// per variable, read from a subscribe request whose every frame is checked.
#ifndef VARSTORE_RPC_SUBSCRIPTION_FILTER_H
#define VARSTORE_RPC_SUBSCRIPTION_FILTER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace varstore::rpc {

struct SubscriptionFilter {
  bool all = true;
  std::unordered_set<std::string> names;
  std::vector<std::string> prefixes;
  double deadband = 0;  // 0: off
  int interval_ms = 0;  // 0: off
  // A value held back by the deadband goes out after a quiet time.
  bool final_after_quiet = false;
  // The host's alarm records come too.
  bool alarms = false;

  bool matches(std::string_view name) const;
};

// The frames of a subscribe request after its type frame: the parameters
// frame (token, interval, deadband, and optionally flags) and one frame per
// pattern.  False with
// a one-line reason for anything malformed or beyond the limits.
bool parse_subscription(const std::vector<std::string_view> &frames, std::uint32_t &token,
                        SubscriptionFilter &filter, std::string &error);

}  // namespace varstore::rpc

#endif
