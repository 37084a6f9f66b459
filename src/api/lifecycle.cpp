// Starting and stopping the library.
#include <atomic>
#include <new>

#include "api/change_feed.h"
#include "api/library.h"
#include "api/view_offer.h"
#include "companion/modules.h"
#include "persist/var_file.h"
#include "remote/register.h"
#include "store/registry.h"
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
  CVarManage *reg = GetVarManage();
  if (reg == nullptr) return VAR_OK;
  started.store(true, std::memory_order_release);
  bind_trace_module();
  bind_settings_module();
  bind_rpc_module();
  // A host that asked its module to hold calls until its file is loaded
  // gets the hold before the first procedure can be served.
  if (rpc_hold_fn hold = slot(companions().rpc_hold)) hold(1);
  offer_change_feed(*reg);
  offer_view(*reg);
  register_procedures(reg);
  return VAR_OK;
}

extern "C" VARSTORE_API int var_deinit(void) {
  if (!library_started()) return VAR_OK;
  started.store(false, std::memory_order_release);
  CVarManage *current = registry.load(std::memory_order_acquire);
  // The teardown, in order: the change stream ends and the view's readers
  // are told the store stopped; remote calls stop, so
  // that no call in flight meets a freed cell; the pending changes are saved
  // and every variable freed; the other modules go.
  if (current != nullptr) {
    withdraw_change_feed(*current);
    withdraw_view(*current);
  }
  release_rpc_module();
  unregister_procedures();
  if (current != nullptr) {
    end_var_file(*current);
    registry.store(nullptr, std::memory_order_release);
    delete current;
  }
  release_modules();
  return VAR_OK;
}
