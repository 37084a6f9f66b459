/*
 * Matches a peer's numeric user and group ids against a rule's lists, and turns its user id into
 * text.
 */
#include "peer_rule.h"

#include <unistd.h>

#include <algorithm>

namespace varstore::vard::local {

bool admits(const PeerRule &rule, const platform::PeerCredentials &peer) {
  // Tested before the lists, so a rule with both lists empty still admits the process's own
  // effective user.
  if (peer.uid == geteuid()) return true;
  const auto has = [](const auto &list, auto value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  if (has(rule.users, peer.uid) || has(rule.groups, peer.gid)) return true;
  return std::any_of(peer.groups.begin(), peer.groups.end(),
                     [&](gid_t group) { return has(rule.groups, group); });
}

std::string peer_name(const platform::PeerCredentials &peer) {
  return "user " + std::to_string(peer.uid);
}

}  // namespace varstore::vard::local
