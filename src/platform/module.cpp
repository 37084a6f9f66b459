/*
 * Keeps dlopen results in a fixed table and gives callers the slot index as the handle;
 * table_mutex guards the slots.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include <mutex>

namespace varstore::platform {
namespace {

// Handles index a small table of dlopen results; a freed slot is reused.
constexpr int kMaxModules = 64;
std::mutex table_mutex;
void *table[kMaxModules];

void *lookup(int32_t module) {
  if (module < 0 || module >= kMaxModules) return nullptr;
  std::lock_guard<std::mutex> guard(table_mutex);
  return table[module];
}

}  // namespace

int32_t module_load(const char *file_name) {
  if (file_name == nullptr || *file_name == '\0') return -1;
  void *dl = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) return -1;
  // Locked only after dlopen, since loading runs the module's own initialisers and can take long.
  std::lock_guard<std::mutex> guard(table_mutex);
  for (int32_t i = 0; i < kMaxModules; ++i) {
    if (table[i] == nullptr) {
      table[i] = dl;
      return i;
    }
  }
  dlclose(dl);
  return -1;
}

void *module_symbol(int32_t module, const char *entry_name) {
  void *dl = lookup(module);
  if (dl == nullptr || entry_name == nullptr) return nullptr;
  return dlsym(dl, entry_name);
}

void module_free(int32_t module) {
  void *dl = nullptr;
  {
    std::lock_guard<std::mutex> guard(table_mutex);
    if (module < 0 || module >= kMaxModules) return;
    dl = table[module];
    // Cleared under the lock and closed outside it: of two frees of one handle only one gets the
    // pointer, and the module's finalisers run without the mutex.
    table[module] = nullptr;
  }
  if (dl != nullptr) dlclose(dl);
}

}  // namespace varstore::platform
