// Exported value functions that name the variable by its name.
#include "api/lookup.h"

// The lookup comes first, so an unknown name reports its own error even when buf is null; buf is
// handed to gets unchecked.
extern "C" VARSTORE_API int get_var(const char *name, char *buf) {
  int missing;
  cpvar *cell = find_cell(name, &missing);
  return cell != nullptr ? cell->gets(buf) : missing;
}

extern "C" VARSTORE_API int set_var(const char *name, const char *text) {
  return write_cell(name, [text](cpvar *cell) { return cell->sets(text); });
}

extern "C" VARSTORE_API int get_int_var(const char *name) {
  int missing;
  cpvar *cell = find_cell(name, &missing);
  // Differs from getd_int_var: apart from an unavailable library, which gives 0, a failed lookup
  // gives VAR_ERR_NOT_FOUND. A variable holding that same number looks identical to the caller.
  if (cell == nullptr) return missing == VAR_ERR_UNAVAILABLE ? 0 : VAR_ERR_NOT_FOUND;
  return cell->geti();
}

extern "C" VARSTORE_API int set_int_var(const char *name, int value) {
  return write_cell(name, [value](cpvar *cell) { return cell->seti(value); });
}

// Each lookup failure gives 0.0 here, whereas getd_double_var has a separate value for some.
extern "C" VARSTORE_API double get_double_var(const char *name) {
  int missing;
  cpvar *cell = find_cell(name, &missing);
  return cell != nullptr ? cell->getd() : 0.0;
}

extern "C" VARSTORE_API int set_double_var(const char *name, double value) {
  return write_cell(name, [value](cpvar *cell) { return cell->setd(value); });
}

extern "C" VARSTORE_API int wait_int_var(const char *name, int expected) {
  int missing;
  cpvar *cell = find_cell(name, &missing);
  return cell != nullptr ? cell->wait(expected) : missing;
}
