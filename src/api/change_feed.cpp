/*
 * Lets the remote-call module read a registry's change log through plain function pointers.
 * Offering publishes the registry pointer first and then hands over the filled table; each
 * callback loads that pointer afresh and does nothing or answers 0 while it is null. Withdrawal
 * takes the table back before the pointer is cleared.
 */
#include "api/change_feed.h"

#include <atomic>

#include "companion/modules.h"
#include "store/registry.h"

namespace {

// The registry whose changes the feed hands over; the feed's entries take no
// context, as the module calls them like any other library entry.
std::atomic<CVarManage *> fed_registry{nullptr};
var_change_feed feed;

void feed_watch(int on) {
  CVarManage *reg = fed_registry.load(std::memory_order_acquire);
  if (reg != nullptr) reg->changes().watch(on != 0);
}

int feed_drain(var_change_fn fn, void *ctx, int max) {
  CVarManage *reg = fed_registry.load(std::memory_order_acquire);
  if (reg == nullptr || fn == nullptr) return 0;
  return reg->changes().drain(fn, ctx, max);
}

uint64_t feed_snapshot(var_change_fn fn, void *ctx) {
  CVarManage *reg = fed_registry.load(std::memory_order_acquire);
  if (reg == nullptr || fn == nullptr) return 0;
  return reg->SnapshotChanges(fn, ctx);
}

int feed_arm() {
  CVarManage *reg = fed_registry.load(std::memory_order_acquire);
  if (reg == nullptr || reg->changes().bell_fd() < 0) return 0;
  return reg->changes().arm() ? 1 : 0;
}

}  // namespace

void offer_change_feed(CVarManage &registry) {
  rpc_changes_fn hand = slot(companions().rpc_changes);
  if (hand == nullptr) return;
  // Stored before the hand-over, because the module may call an entry as soon as it has the feed.
  fed_registry.store(&registry, std::memory_order_release);
  feed.run_id = registry.changes().run_id();
  feed.watch = feed_watch;
  feed.drain = feed_drain;
  feed.snapshot = feed_snapshot;
  feed.arm = feed_arm;
  feed.wake_fd = registry.changes().bell_fd();
  hand(&feed);
}

void withdraw_change_feed(CVarManage &registry) {
  rpc_changes_fn hand = slot(companions().rpc_changes);
  // The pointer is still set during this call, so a last drain reaches the log instead of
  // returning 0.
  if (hand != nullptr && fed_registry.load(std::memory_order_acquire) == &registry) hand(nullptr);
  registry.changes().watch(false);
  fed_registry.store(nullptr, std::memory_order_release);
}
