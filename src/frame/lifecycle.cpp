// Starting and stopping the library.
#include <atomic>
#include <new>

#include "frame/library.h"
#include "frame/modules.h"
#include "remote/register.h"
#include "store/manage.h"
#include "varstore/varstore.h"

namespace {

std::atomic<bool> started{false};
std::atomic<CVarManage *> registry{nullptr};

}  // namespace

bool library_started() {
  return started.load(std::memory_order_acquire);
}

CVarManage *GetVarManage() {
  CVarManage *current = registry.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  CVarManage *made = new (std::nothrow) CVarManage;
  if (made == nullptr) return nullptr;
  if (!registry.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
    delete made;  // another thread made it first
    return current;
  }
  return made;
}

CVarManage *started_registry() {
  return library_started() ? GetVarManage() : nullptr;
}

extern "C" VARSTORE_API int var_init(void) {
  if (library_started()) return VAR_OK;
  // Without a registry the library stays stopped and answers as such.
  if (GetVarManage() == nullptr) return VAR_OK;
  started.store(true, std::memory_order_release);
  bind_trace_module();
  bind_settings_module();
  bind_rpc_module();
  register_procedures();
  return VAR_OK;
}

extern "C" VARSTORE_API int var_deinit(void) {
  if (!library_started()) return VAR_OK;
  started.store(false, std::memory_order_release);
  CVarManage *current = registry.load(std::memory_order_acquire);
  if (current != nullptr) {
    // The cells still reach the registry through GetVarManage while the
    // destructor saves them, so it is forgotten only afterwards.
    delete current;
    registry.store(nullptr, std::memory_order_release);
  } else {
    release_modules();
  }
  return VAR_OK;
}
