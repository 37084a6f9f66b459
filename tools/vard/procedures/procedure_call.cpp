/*
 * Reaches the library's procedures through function pointers looked up in the remote-call module
 * that the library has already loaded. bind_procedures publishes the pointers in atomics and
 * unbind_procedures clears them, so a call made while nothing is bound ends in VAR_ERR_RPC instead
 * of a jump through null. Arguments are packed into items that the module reads in place, and
 * call_procedure collects the reply through a callback into a ProcedureReply. call_write and
 * store_status read that reply through result(), which folds the call's status and the procedure's
 * own result into one number.
 */
#include "procedure_call.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/wire_format.h"
#include "stream_entries.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace varstore::vard {

namespace {

std::atomic<rpc_call_fn> bound{nullptr};
std::atomic<rpc_call_at_fn> bound_at{nullptr};  // optional

// ctx is the caller's vector of strings. The bytes are copied by length, so an item may hold NULs
// and nothing points at the module's data once the callback returns.
void take_item(void *ctx, const void *data, int size) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(static_cast<const char *>(data),
                                                             static_cast<std::size_t>(size));
}

}  // namespace

bool bind_procedures() {
  // RTLD_NOLOAD: the module the library loaded, or nothing.  The reference
  // is given back at once: the entry stays valid while the library keeps
  // the module, and holding it would keep var_deinit from unloading it.
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) return false;
  auto call = reinterpret_cast<rpc_call_fn>(dlsym(module, "rpc_call"));
  // Null when the module lacks this entry; call_procedure_items_at then reads the clock itself.
  bound_at.store(reinterpret_cast<rpc_call_at_fn>(dlsym(module, "rpc_call_at")),
                 std::memory_order_release);
  bind_stream_entries(module);
  dlclose(module);
  // Stored last: a thread whose acquire load sees this pointer also sees the optional entry and
  // the stream entries stored before it.
  bound.store(call, std::memory_order_release);
  return call != nullptr;
}

void unbind_procedures() {
  bound.store(nullptr, std::memory_order_release);
  bound_at.store(nullptr, std::memory_order_release);
  bind_stream_entries(nullptr);
}

std::string int_item(std::int32_t value) {
  std::string item(common::kInt32Size, '\0');
  common::encode_int32_le(value, reinterpret_cast<unsigned char *>(item.data()));
  return item;
}

// The block starts as all NULs and the text overwrites its front, so the rest stays as padding.
// Text beyond kMaxTextLength is cut without notice.
std::string block_item(const std::string &text) {
  std::string block(common::kTextBlockSize, '\0');
  text.copy(block.data(), std::min(text.size(), common::kMaxTextLength));
  return block;
}

std::string real_item(double value) {
  std::string item(common::kRealSize, '\0');
  common::encode_real_le(value, reinterpret_cast<unsigned char *>(item.data()));
  return item;
}

std::int32_t ProcedureReply::int_at(std::size_t i, std::int32_t missing) const {
  if (i >= items.size() || items[i].size() != common::kInt32Size) return missing;
  return common::decode_int32_le(reinterpret_cast<const unsigned char *>(items[i].data()));
}

// A call that ran but brought no 4-byte first item gives VAR_ERR_RPC, so an empty reply cannot
// pass for success.
std::int32_t ProcedureReply::result() const {
  return status != 0 ? status : int_at(0, VAR_ERR_RPC);
}

ProcedureReply call_procedure(const char *name, const std::vector<std::string> &items) {
  ProcedureReply reply;
  const rpc_call_fn call = bound.load(std::memory_order_acquire);
  if (call == nullptr) {
    reply.status = VAR_ERR_RPC;
    return reply;
  }
  // These entries only point into the strings of `items`, which must stay unchanged until the call
  // returns.
  std::vector<rpc_item> request;
  request.reserve(items.size());
  for (const std::string &item : items) {
    request.push_back({item.data(), static_cast<int>(item.size())});
  }
  reply.status =
      call(name, request.data(), static_cast<int>(request.size()), take_item, &reply.items);
  return reply;
}

int call_procedure_items(const char *name, const rpc_item *request, int count, rpc_reply_fn reply,
                         void *ctx) {
  const rpc_call_fn call = bound.load(std::memory_order_acquire);
  if (call == nullptr) return VAR_ERR_RPC;
  return call(name, request, count, reply, ctx);
}

int call_procedure_items_at(const char *name, const rpc_item *request, int count,
                            rpc_reply_fn reply, void *ctx, std::int64_t *clock_ns) {
  if (const rpc_call_at_fn call_at = bound_at.load(std::memory_order_acquire)) {
    return call_at(name, request, count, reply, ctx, clock_ns);
  }
  // On this path the start time in *clock_ns goes unused. The clock is read after the call, even a
  // failed one, so the next call of the run finds a fresh start.
  const int status = call_procedure_items(name, request, count, reply, ctx);
  *clock_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  return status;
}

ProcedureReply call_procedure(common::ProcedureId procedure,
                              const std::vector<std::string> &items) {
  // The catalog's names are literals, so each is NUL-terminated.
  return call_procedure(common::procedure_entry(procedure).name.data(), items);
}

std::int32_t call_write(const char *name, const std::vector<std::string> &items) {
  return call_procedure(name, items).result();
}

std::int32_t call_write(common::ProcedureId procedure, const std::vector<std::string> &items) {
  return call_procedure(procedure, items).result();
}

std::map<std::string, std::string> store_status(std::int32_t *result) {
  std::map<std::string, std::string> figures;
  const ProcedureReply reply = call_procedure(common::ProcedureId::kGetStatus, {});
  const std::int32_t rc = reply.result();
  if (result != nullptr) *result = rc;
  if (rc != VAR_OK) return figures;
  const std::int32_t count = reply.int_at(1, 0);
  for (std::int32_t i = 0; i < count; ++i) {
    // Items 0 and 1 are the result and the count, then keys and values alternate: pair 3 has its
    // key at 8 and its value at 9.
    const std::size_t key = 2 + 2 * static_cast<std::size_t>(i);
    // A count larger than the reply ends the loop at the last whole pair.
    if (key + 1 >= reply.items.size()) break;
    figures[reply.items[key]] = reply.items[key + 1];
  }
  return figures;
}

}  // namespace varstore::vard
