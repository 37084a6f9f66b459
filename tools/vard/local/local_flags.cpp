/*
 * Declares the local endpoint's command-line flags and later turns the parsed values, together
 * with environment variables, into the LocalOptions that the endpoint runs with. add_local_flags
 * comes first, then the parse, then resolve_local_options. The parse checks only the form of a
 * value; names of users and groups are looked up on resolving. The first failure ends the work
 * with its reason in *error, and the options may then be partly filled.
 */
#include "local_flags.h"

#include "common/connection_cap.h"
#include "common/endpoint_rule.h"
#include "common/server_limits.h"
#include "platform/environment.h"
#include "platform/user_names.h"

namespace varstore::vard::local {

namespace {

// Follows the CLI11 validator convention: an empty result accepts the text, anything else is the
// message shown to the user.
std::string endpoint_error(const std::string &text) {
  if (text == common::kLocalOff) return "";
  const std::string path = common::local_path(text);
  // The test for an empty path comes first because front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') {
    return "'" + text + "' is not a local endpoint unix:///PATH (an absolute path) or off";
  }
  return "";
}

// Reads one numeric limit from the environment. An unset variable gives the fallback, which is not
// checked against low and high; a set one that is no number in that range is an error and does not
// fall back.
bool read_limit(const char *name, long long low, long long high, long long fallback, long long *out,
                std::string *error) {
  const platform::EnvironmentNumber number = platform::environment_number(name, low, high);
  if (number.text == nullptr) {
    *out = fallback;
    return true;
  }
  if (!number.value) {
    *error = std::string(name) + "='" + number.text + "' is not a number from " +
             std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  *out = *number.value;
  return true;
}

// The users and groups named by a pair of flags (`flag`-user, `flag`-group).
bool read_rule(const std::vector<std::string> &users, const std::vector<std::string> &groups,
               const std::string &flag, PeerRule *rule, std::string *error) {
  // Names become numeric ids once, here, so the rule holds no names. Ids are appended to what the
  // rule already has, and a name given twice is stored twice.
  for (const std::string &name : users) {
    const auto uid = platform::user_id(name);
    if (!uid) {
      *error = flag + "-user: no user '" + name + "' on this machine";
      return false;
    }
    rule->users.push_back(*uid);
  }
  for (const std::string &name : groups) {
    const auto gid = platform::group_id(name);
    if (!gid) {
      *error = flag + "-group: no group '" + name + "' on this machine";
      return false;
    }
    rule->groups.push_back(*gid);
  }
  return true;
}

}  // namespace

// CLI11 keeps references to the fields of flags and fills them during the parse, so flags must
// outlive it.
void add_local_flags(CLI::App &app, LocalFlags &flags) {
  app.add_option("--local-endpoint", flags.endpoint,
                 "Local endpoint to serve beside the ZeroMQ ones: a unix stream socket, "
                 "unix:///PATH, whose folder must be vard's and writable by nobody else "
                 "(made 0700 when missing); off serves none [VARSTORE_LOCAL_ENDPOINT]. Default: "
                 "'local' in the folder of an ipc endpoint (unix://$XDG_RUNTIME_DIR/varstore/"
                 "local by default); a server on tcp serves one only where this is given. "
                 "Clients on this machine take it by default. Peers are let in by their kernel "
                 "credentials: vard's own user, and those of --local-allow-user and "
                 "--local-allow-group")
      ->type_name("ENDPOINT")
      ->check(CLI::Validator(endpoint_error, ""));
  // Any text is taken at the parse; an unknown user is reported only by resolve_local_options.
  app.add_option("--local-allow-user", flags.allow_users,
                 "Let this user (name or uid) in on the local endpoint too; repeat for more. The "
                 "socket file is then mode 0666 and its folder must let them reach it")
      ->type_name("USER");
  app.add_option("--local-allow-group", flags.allow_groups,
                 "Let the members of this group (name or gid; primary or supplementary) in on "
                 "the local endpoint; repeat for more")
      ->type_name("GROUP");
  // The range starts at 1, so the parse never yields an endpoint without a loop to serve it.
  app.add_option("--local-threads", flags.loops,
                 "Event loops serving the local endpoint, each answering the calls of its "
                 "connections on its own thread. Default: " +
                     std::to_string(kDefaultLoops))
      ->type_name("N")
      ->check(CLI::Range(1, kMaxLoops));
  // The match is exact: "On" or "yes" is refused.
  app.add_option("--view", flags.view,
                 "The shared view: a read-only memory image of every variable that local "
                 "readers map to read values without a call, handed over on the local "
                 "endpoint (see varctl get --view); off makes none. Default: on")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}));
  app.add_option("--view-allow-user", flags.view_users,
                 "Hand the shared view to this user (name or uid) too, who must be let in on the "
                 "local endpoint as well; repeat for more. The view shows every variable and "
                 "cannot be taken back once mapped: by default only vard's own user gets it")
      ->type_name("USER");
  app.add_option("--view-allow-group", flags.view_groups,
                 "Hand the shared view to the members of this group too; repeat for more")
      ->type_name("GROUP");
}

// flags.endpoint and flags.view are not read here. Whether an endpoint was given is told from the
// environment variable alone, so a value from the flag counts only if it was put there before this
// call.
bool resolve_local_options(const LocalFlags &flags, long descriptor_limit, bool curve,
                           LocalOptions *options, std::string *error) {
  // A server that lets in only the CURVE keys it lists opens no door that
  // checks less unless told to: then only the endpoint given is served.
  const bool given = platform::environment(common::kLocalEndpointVariable) != nullptr;
  // With curve set and no variable the endpoint is empty, and the check below lets that through.
  // With the variable set, or without curve, platform::local_endpoint() decides.
  const std::string endpoint = curve && !given ? std::string() : platform::local_endpoint();
  options->path = common::local_path(endpoint);
  if (!endpoint.empty() && (options->path.empty() || options->path.front() != '/')) {
    *error = "the local endpoint '" + endpoint + "' is not unix:///PATH (an absolute path)";
    return false;
  }
  // The two rules stay apart: being let in on the endpoint does not put a user in view_peers, nor
  // the reverse. The || stops at the first failure, so *error names the first bad entry.
  if (!read_rule(flags.allow_users, flags.allow_groups, "--local-allow", &options->peers, error) ||
      !read_rule(flags.view_users, flags.view_groups, "--view-allow", &options->view_peers, error))
    return false;
  // Copied unchecked, as the parse has already held it between 1 and kMaxLoops.
  options->loops = flags.loops;
  long long connections = 0, handshake = 0, budget = 0;
  // Each limit is read as a long long and narrowed below, after its range check.
  if (!read_limit(common::kMaxConnectionsVariable, 1, common::kMaxConnectionsHigh,
                  common::kDefaultMaxConnections, &connections, error) ||
      !read_limit(common::kHandshakeMsVariable, common::kHandshakeMsLow, common::kHandshakeMsHigh,
                  common::kDefaultHandshakeMs, &handshake, error) ||
      !read_limit(common::kReplyBudgetVariable, 1, common::kReplyBudgetHigh,
                  common::kDefaultReplyBudgetMiB, &budget, error)) {
    return false;
  }
  // The number asked for is not used as it stands: connection_cap_for weighs it against the
  // descriptor limit.
  options->limits.max_connections =
      common::connection_cap_for(descriptor_limit, static_cast<int>(connections));
  options->limits.handshake_ms = static_cast<int>(handshake);
  // The budget is given in MiB and kept in bytes: 64 becomes 64 << 20 = 67108864. The cast comes
  // before the shift, so the shift is done in size_t.
  options->limits.reply_budget = static_cast<std::size_t>(budget) << 20;
  return true;
}

}  // namespace varstore::vard::local
