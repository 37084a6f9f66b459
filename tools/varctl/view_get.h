// get --view: values read through the shared view of the server on this
// machine (varstore::View) instead of calls; printed as get prints them.
#ifndef VARSTORE_VARCTL_VIEW_GET_H
#define VARSTORE_VARCTL_VIEW_GET_H

#include <string>
#include <vector>

#include "context.h"

namespace varstore::varctl {

int view_get(Context &context, const std::vector<std::string> &names, bool json);

// Prints what get read, one value per name (a table of several, JSON with
// --json) and says each failure as `what NAME`; the first failure decides
// the exit status.
int report_gets(Context &context, const std::vector<std::string> &names,
                const std::vector<varstore::Result<std::string>> &got, bool json,
                const std::string &what);

}  // namespace varstore::varctl

#endif
