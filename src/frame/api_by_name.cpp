// Exported value functions that name the variable by its name.
#include "frame/library.h"
#include "store/manage.h"
#include "varstore/varstore.h"

namespace {

// The named cell while the library is started; *missing tells why not.
cpvar *find(const char *name, int *missing) {
  CVarManage *reg = started_registry();
  if (reg == nullptr) {
    *missing = VAR_ERR_UNAVAILABLE;
    return nullptr;
  }
  *missing = VAR_ERR_NOT_FOUND;
  // *missing holds VAR_ERR_NOT_FOUND even when the lookup succeeds, so it means something only
  // after a null result.
  return reg->FindVarByName(name);
}

}  // namespace

// The lookup comes before any use of buf: an unknown name with a null buf gives VAR_ERR_NOT_FOUND.
// The lock flag does not hold back reads.
extern "C" VARSTORE_API int get_var(const char *name, char *buf) {
  int missing;
  cpvar *cell = find(name, &missing);
  return cell != nullptr ? cell->gets(buf) : missing;
}

extern "C" VARSTORE_API int set_var(const char *name, const char *text) {
  int missing;
  cpvar *cell = find(name, &missing);
  if (cell == nullptr) return missing;
  return cell->islock() ? VAR_ERR_LOCKED : cell->sets(text);
}

extern "C" VARSTORE_API int get_int_var(const char *name) {
  int missing;
  cpvar *cell = find(name, &missing);
  // An unknown name returns the error code in place of a value, while a stopped library returns 0;
  // getd_int_var returns 0 for both.
  if (cell == nullptr) return missing == VAR_ERR_UNAVAILABLE ? 0 : VAR_ERR_NOT_FOUND;
  return cell->geti();
}

extern "C" VARSTORE_API int set_int_var(const char *name, int value) {
  int missing;
  cpvar *cell = find(name, &missing);
  if (cell == nullptr) return missing;
  return cell->islock() ? VAR_ERR_LOCKED : cell->seti(value);
}

extern "C" VARSTORE_API double get_double_var(const char *name) {
  int missing;
  cpvar *cell = find(name, &missing);
  // Both failures read as 0.0, whereas getd_double_var gives -988.0 for an unknown id.
  return cell != nullptr ? cell->getd() : 0.0;
}

extern "C" VARSTORE_API int set_double_var(const char *name, double value) {
  int missing;
  cpvar *cell = find(name, &missing);
  if (cell == nullptr) return missing;
  return cell->islock() ? VAR_ERR_LOCKED : cell->setd(value);
}

extern "C" VARSTORE_API int wait_int_var(const char *name, int expected) {
  int missing;
  cpvar *cell = find(name, &missing);
  // A missing variable is reported at once rather than waited for, and the lock flag is not tested
  // here.
  return cell != nullptr ? cell->wait(expected) : missing;
}
