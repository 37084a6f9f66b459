/*
 * Looks up every name for itself, so that one failure does not stop the others; a view that cannot
 * be opened ends the command at once.
 */
#include "view_get.h"

namespace varstore::varctl {

int view_get(Context &context, const std::vector<std::string> &names, bool json) {
  auto opened = varstore::View::open(context.client_options());
  if (!opened) return context.fail("view", opened.code, varc_open_error());
  varstore::View &view = opened.value;
  std::vector<varstore::Result<std::string>> got(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() >= VAR_NAME_SIZE) {
      got[i].code = VAR_ERR_NOT_FOUND;  // no variable has a name this long
      continue;
    }
    auto found = view.find(names[i]);
    // A failed find leaves its code as the result; after a successful one gets decides.
    got[i].code = found.code;
    if (found) got[i] = view.gets(found.value);
  }
  return report_gets(context, names, got, json, "view");
}

}  // namespace varstore::varctl
