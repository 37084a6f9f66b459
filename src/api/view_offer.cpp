/*
 * Opens the registry's shared view when the setting asks for it and lends its segments to the
 * remote-call module through the callback view_segment, which finds the registry in the atomic
 * viewed.
 */
#include "api/view_offer.h"

#include <strings.h>

#include <atomic>

#include "companion/modules.h"
#include "companion/trace.h"
#include "store/registry.h"

namespace {

// The registry whose view the module hands out; the entry takes no context.
std::atomic<CVarManage *> viewed{nullptr};

int view_segment(int index) {
  CVarManage *reg = viewed.load(std::memory_order_acquire);
  return reg != nullptr ? reg->ViewSegmentFd(index) : -1;
}

bool view_wanted() {
  settings_get_fn get = slot(companions().settings_get);
  const char *value = get != nullptr ? get("var", "view") : nullptr;
  if (value == nullptr) return false;
  // Case is ignored but the whole word must match: "ON" turns the view on, "2" does not.
  for (const char *yes : {"on", "yes", "true", "1"})
    if (strcasecmp(value, yes) == 0) return true;
  return false;
}

}  // namespace

void offer_view(CVarManage &registry) {
  if (!view_wanted()) return;
  if (!registry.OpenView()) {
    var_trace(2, "view", "offer_view", __LINE__,
              "the shared view could not be made (no sealed memory): readers use calls");
    return;
  }
  // Set before the handover, because view_segment answers -1 while viewed is null.
  viewed.store(&registry, std::memory_order_release);
  if (rpc_view_fn hand = slot(companions().rpc_view)) hand(view_segment);
}

void withdraw_view(CVarManage &registry) {
  // Nothing to undo when the setting was off or OpenView failed, as viewed was then never set.
  if (viewed.load(std::memory_order_acquire) != &registry) return;
  if (rpc_view_fn hand = slot(companions().rpc_view)) hand(nullptr);
  viewed.store(nullptr, std::memory_order_release);
  registry.CloseView();
}
