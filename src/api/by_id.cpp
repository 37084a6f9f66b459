// Exported value functions that name the variable by its id.
#include "api/lookup.h"

extern "C" VARSTORE_API int getd_var(int id, char *buf) {
  // Tested ahead of the buffer, so a null buffer before the library has started yields
  // VAR_ERR_UNAVAILABLE, not VAR_ERR_PARAM.
  if (!library_started()) return VAR_ERR_UNAVAILABLE;
  // Unlike the by-name read, a missing buffer is refused before the lookup.
  if (buf == nullptr) return VAR_ERR_PARAM;
  int missing;
  cpvar *cell = find_cell(id, &missing);
  return cell != nullptr ? cell->gets(buf) : missing;
}

// Lookup failures are left to write_cell; the lambda just picks the setter to run on the cell it
// finds.
extern "C" VARSTORE_API int setd_var(int id, const char *text) {
  return write_cell(id, [text](cpvar *cell) { return cell->sets(text); });
}

// A failed lookup gives 0 whatever the reason, so the caller cannot tell it from a stored 0.
extern "C" VARSTORE_API int getd_int_var(int id) {
  int missing;
  cpvar *cell = find_cell(id, &missing);
  return cell != nullptr ? cell->geti() : 0;
}

extern "C" VARSTORE_API int setd_int_var(int id, int value) {
  return write_cell(id, [value](cpvar *cell) { return cell->seti(value); });
}

extern "C" VARSTORE_API double getd_double_var(int id) {
  int missing;
  cpvar *cell = find_cell(id, &missing);
  // Two failure values: 0.0 when the library is unavailable, -988.0 for any other lookup failure.
  if (cell == nullptr) return missing == VAR_ERR_UNAVAILABLE ? 0.0 : -988.0;
  return cell->getd();
}

extern "C" VARSTORE_API int setd_double_var(int id, double value) {
  return write_cell(id, [value](cpvar *cell) { return cell->setd(value); });
}

extern "C" VARSTORE_API int waitd_int_var(int id, int expected) {
  int missing;
  cpvar *cell = find_cell(id, &missing);
  return cell != nullptr ? cell->wait(expected) : missing;
}
