// Users and groups of this machine by name or number, as the system's user
// database knows them.
#ifndef VARSTORE_PLATFORM_USER_NAMES_H
#define VARSTORE_PLATFORM_USER_NAMES_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace varstore::platform {

// The user id of a user name, or of a decimal uid; nullopt when unknown.
std::optional<uid_t> user_id(const std::string &name_or_number);
// The same for groups.
std::optional<gid_t> group_id(const std::string &name_or_number);

// The name of the process's real user ("uid N" when it has none).
std::string own_user_name();

}  // namespace varstore::platform

#endif
