/*
 * Decides whether the default endpoint's folder needs a check and turns a refusal by the
 * platform's folder test into an error that tells the user what to do.
 */
#include "folder_guard.h"

#include "platform/environment.h"
#include "platform/private_folder.h"
#include "varstore/client.h"

namespace varstore::client {

std::string default_folder_to_guard() {
  if (varstore::platform::configured_endpoint() != nullptr) return {};
  return varstore::platform::default_endpoint_folder();
}

int check_guarded_folder(const std::string &folder, const std::string &endpoint,
                         std::string &reason) {
  if (folder.empty()) return VAR_OK;
  std::string why;
  // Only kRefused stops the client; any other verdict lets it connect.
  if (varstore::platform::check_private_folder(folder, why) !=
      varstore::platform::FolderTrust::kRefused) {
    return VAR_OK;
  }
  reason = why + ": not connecting to " + endpoint +
           ", which another user could serve (give the endpoint explicitly to trust it)";
  return VARC_ERR_NOT_PRIVATE;
}

}  // namespace varstore::client
