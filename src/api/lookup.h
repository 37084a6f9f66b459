// The lookup and the lock test that the value functions by name and by id
// share.
#ifndef VARSTORE_API_LOOKUP_H
#define VARSTORE_API_LOOKUP_H

#include "api/library.h"
#include "store/registry.h"
#include "varstore/varstore.h"

// The cell that a name or an id names.  Null when the library is not started
// (*missing = VAR_ERR_UNAVAILABLE) or no variable has it (*missing =
// VAR_ERR_NOT_FOUND).
inline cpvar *find_cell(const char *name, int *missing) {
  CVarManage *reg = started_registry();
  *missing = reg != nullptr ? VAR_ERR_NOT_FOUND : VAR_ERR_UNAVAILABLE;
  return reg != nullptr ? reg->FindVarByName(name) : nullptr;
}

inline cpvar *find_cell(int id, int *missing) {
  CVarManage *reg = started_registry();
  *missing = reg != nullptr ? VAR_ERR_NOT_FOUND : VAR_ERR_UNAVAILABLE;
  return reg != nullptr ? reg->FindVarById(id) : nullptr;
}

// Writes through op unless the variable is missing or locked.  The lock test
// and the write are two steps: a lock taken between them does not stop it.
template <typename Key, typename Write>
int write_cell(Key key, Write op) {
  int missing;
  cpvar *cell = find_cell(key, &missing);
  if (cell == nullptr) return missing;
  return cell->islock() ? VAR_ERR_LOCKED : op(cell);
}

#endif
