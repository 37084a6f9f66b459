// Exported functions of the definition family.
#include "api/library.h"
#include "store/registry.h"
#include "varstore/varstore.h"

// While the library is stopped, started_registry returns null without calling GetVarManage, so a
// call before var_init creates no registry.
extern "C" VARSTORE_API int create_var(var_info *info) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? reg->CreateVar(info) : VAR_ERR_UNAVAILABLE;
}

extern "C" VARSTORE_API int update_var(const var_info *info) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? reg->UpdateVar(info) : VAR_ERR_UNAVAILABLE;
}

extern "C" VARSTORE_API int get_var_info(int id, var_info *info) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? reg->GetVarInfo(id, info) : VAR_ERR_UNAVAILABLE;
}

extern "C" VARSTORE_API int get_var_list(var_info *list) {
  CVarManage *reg = started_registry();
  // A stopped library answers 0 here, not VAR_ERR_UNAVAILABLE as the three functions above do.
  return reg != nullptr ? reg->GetVarList(list) : 0;
}

// Returns 0 both for a stopped library and for an unknown name, so the result alone cannot tell
// them apart.
extern "C" VARSTORE_API int get_var_id(const char *name) {
  CVarManage *reg = started_registry();
  if (reg == nullptr) return 0;
  cpvar *cell = reg->FindVarByName(name);
  return cell != nullptr ? cell->info().id : 0;
}
