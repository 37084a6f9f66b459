// get --view: values read through the shared view of the server on this
// machine (varstore::View) instead of calls; printed as get prints them.
#ifndef VARSTORE_VARCTL_VIEW_GET_H
#define VARSTORE_VARCTL_VIEW_GET_H

#include <string>
#include <vector>

#include "context.h"

namespace varstore::varctl {

int view_get(Context &context, const std::vector<std::string> &names, bool json);

}  // namespace varstore::varctl

#endif
