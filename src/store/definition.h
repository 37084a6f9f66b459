// The rules a definition must meet before the registry takes it.
#ifndef VARSTORE_STORE_DEFINITION_H
#define VARSTORE_STORE_DEFINITION_H

#include <cstddef>
#include <cstdint>

#include "varstore/varstore.h"

// Checks a definition whose texts lie in fields of the given sizes (a text
// without NUL in its field counts as filling it).  In this order: the name is
// an identifier (an ASCII letter or underscore, then letters, digits or
// underscores), else VAR_ERR_NAME; the name has at most 31 characters, the
// description at most 31 and the initial value at most 255, else
// VAR_ERR_PARAM.  Returns VAR_OK when all hold.
int32_t check_definition_texts(const char *name, size_t name_size, const char *desc,
                               size_t desc_size, const char *initval, size_t initval_size);

// The same for a record; VAR_ERR_PARAM when there is none.
int32_t check_definition(const var_info *info);

// The load's rule for each record of a variable file, in the file's order
// (its texts are not checked: records are taken as stored): a record is
// skipped when a variable taken before has its id, or when its name finds
// a variable taken before whose id is not 0 (a name that finds a variable
// of id 0 may come again; the later variable is then found by its id).
// name_holder: the id of the variable the name finds, or nullptr.
bool load_skips(bool id_taken, const int32_t *name_holder);

#endif
