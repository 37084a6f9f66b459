#include "remote/register.h"

#include "companion/modules.h"
#include "remote/handlers.h"

namespace {

struct Procedure {
  const char *name;
  var_rpc_handler handler;
};

constexpr Procedure kProcedures[] = {
    {"create_var", remote_create_var},
    {"update_var", remote_update_var},
    {"get_var_info", remote_get_var_info},
    {"get_var_list", remote_get_var_list},
    {"get_var_id", remote_get_var_id},
    {"set_var", remote_set_var},
    {"get_var", remote_get_var},
    {"wait_int_var", remote_wait_int_var},
    {"setd_var", remote_setd_var},
    {"getd_var", remote_getd_var},
    {"waitd_int_var", remote_waitd_int_var},
    {"get_status", remote_get_status},
};

}  // namespace

void register_procedures(CVarManage *registry) {
  bind_listed_registry(registry);
  for (const Procedure &p : kProcedures) {
    rpc_register_fn reg = slot(companions().rpc_register);
    if (reg == nullptr) return;
    reg(p.name, p.handler);  // a refused registration does not stop the others
  }
}

void unregister_procedures() {
  bind_listed_registry(nullptr);
}
