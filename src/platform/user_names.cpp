/*
 * Turns a user or group given as text into its id, and the process's real uid into a name. Text
 * made only of digits can be the id itself, with no question to the database. Other text goes
 * through the C library's reentrant lookups, each with a buffer of its own.
 */
#include "platform/user_names.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/bounded_number.h"

namespace varstore::platform {

namespace {

// A number that is not a name: decimal digits only.
std::optional<long long> as_number(const std::string &text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  // The range stops one short of 4294967295, which as a uid_t is (uid_t)-1, the "leave unchanged"
  // value of chown.
  return common::bounded_number(text.c_str(), 0, 0xfffffffeLL);
}

}  // namespace

std::optional<uid_t> user_id(const std::string &name) {
  if (const auto number = as_number(name)) return static_cast<uid_t>(*number);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd *found = nullptr;
  // A name nobody has gives 0 with found null, so both are tested.
  if (getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

std::optional<gid_t> group_id(const std::string &name) {
  if (const auto number = as_number(name)) return static_cast<gid_t>(*number);
  std::vector<char> buf(65536);
  group entry{};
  group *found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

std::string own_user_name() {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd *found = nullptr;
  const uid_t uid = getuid();
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return "uid " + std::to_string(uid);
  return found->pw_name;
}

}  // namespace varstore::platform
