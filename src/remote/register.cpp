#include "remote/register.h"

#include <iterator>

#include "common/procedure_catalog.h"
#include "companion/modules.h"
#include "remote/handlers.h"

namespace {

using varstore::common::kProcedureCatalog;

// The handler of each procedure, in the catalog's order.
constexpr var_rpc_handler kHandlers[] = {
    remote_create_var, remote_update_var, remote_get_var_info,  remote_get_var_list,
    remote_get_var_id, remote_set_var,    remote_get_var,       remote_wait_int_var,
    remote_setd_var,   remote_getd_var,   remote_waitd_int_var, remote_get_status,
};
static_assert(std::size(kHandlers) == kProcedureCatalog.size(),
              "one handler for each procedure of the catalog");

}  // namespace

void register_procedures(CVarManage *registry) {
  bind_listed_registry(registry);
  for (const auto &entry : kProcedureCatalog) {
    rpc_register_fn reg = slot(companions().rpc_register);
    if (reg == nullptr) return;
    // The catalog's names are literals, so each is NUL-terminated.  A
    // refused registration does not stop the others.
    reg(entry.name.data(), kHandlers[static_cast<std::size_t>(entry.id)]);
  }
}

void unregister_procedures() {
  bind_listed_registry(nullptr);
}
