// Loading of companion modules by file name.
#ifndef VARSTORE_PLATFORM_MODULE_H
#define VARSTORE_PLATFORM_MODULE_H

#include <cstdint>

namespace varstore::platform {

// Loads a module by its bare file name, so the dynamic loader's search
// applies (LD_LIBRARY_PATH, then the library's own folder, then the system's).
// Returns a handle, or -1 when the module cannot be loaded.
int32_t module_load(const char *file_name);

// The entry of that name, or nullptr when the module lacks it.
void *module_symbol(int32_t module, const char *entry_name);

// Unloads the module; the handle is invalid afterwards.
void module_free(int32_t module);

}  // namespace varstore::platform

#endif
