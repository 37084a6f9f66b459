// Exported functions of the variable file.
#include "api/library.h"
#include "companion/modules.h"
#include "persist/var_file.h"
#include "store/registry.h"
#include "varstore/varstore.h"

extern "C" VARSTORE_API int var_load(const char *path) {
  CVarManage *reg = started_registry();
  if (reg == nullptr) return VAR_ERR_UNAVAILABLE;
  int result = load_var_file(*reg, path);
  // Calls held since var_init are served from here on, against what the
  // file brought.
  if (rpc_hold_fn hold = slot(companions().rpc_hold)) hold(0);
  return result;
}

extern "C" VARSTORE_API int var_save(void) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? save_var_file(*reg) : VAR_ERR_UNAVAILABLE;
}
