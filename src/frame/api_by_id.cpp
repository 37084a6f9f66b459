// Exported value functions that name the variable by its id.
#include "frame/library.h"
#include "store/manage.h"
#include "varstore/varstore.h"

namespace {

// The cell of that id while the library is started; *missing tells why not.
cpvar *find(int id, int *missing) {
  CVarManage *reg = started_registry();
  if (reg == nullptr) {
    *missing = VAR_ERR_UNAVAILABLE;
    return nullptr;
  }
  *missing = VAR_ERR_NOT_FOUND;
  return reg->FindVarById(id);
}

}  // namespace

extern "C" VARSTORE_API int getd_var(int id, char *buf) {
  if (!library_started()) return VAR_ERR_UNAVAILABLE;
  // Unlike the by-name read, a missing buffer is refused before the lookup.
  if (buf == nullptr) return VAR_ERR_PARAM;
  int missing;
  cpvar *cell = find(id, &missing);
  return cell != nullptr ? cell->gets(buf) : missing;
}

extern "C" VARSTORE_API int setd_var(int id, const char *text) {
  int missing;
  cpvar *cell = find(id, &missing);
  if (cell == nullptr) return missing;
  return cell->islock() ? VAR_ERR_LOCKED : cell->sets(text);
}

extern "C" VARSTORE_API int getd_int_var(int id) {
  int missing;
  cpvar *cell = find(id, &missing);
  return cell != nullptr ? cell->geti() : 0;
}

extern "C" VARSTORE_API int setd_int_var(int id, int value) {
  int missing;
  cpvar *cell = find(id, &missing);
  if (cell == nullptr) return missing;
  return cell->islock() ? VAR_ERR_LOCKED : cell->seti(value);
}

extern "C" VARSTORE_API double getd_double_var(int id) {
  int missing;
  cpvar *cell = find(id, &missing);
  if (cell == nullptr) return missing == VAR_ERR_UNAVAILABLE ? 0.0 : -988.0;
  return cell->getd();
}

extern "C" VARSTORE_API int setd_double_var(int id, double value) {
  int missing;
  cpvar *cell = find(id, &missing);
  if (cell == nullptr) return missing;
  return cell->islock() ? VAR_ERR_LOCKED : cell->setd(value);
}

extern "C" VARSTORE_API int waitd_int_var(int id, int expected) {
  int missing;
  cpvar *cell = find(id, &missing);
  return cell != nullptr ? cell->wait(expected) : missing;
}
