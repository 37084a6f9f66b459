/*
 * Pops a procedure's request items in catalog order, each into the array slot of its own index.
 * The first failure ends the take, and items popped before it stay in their slots.
 */
#include "remote/request_items.h"

#include <cstring>

#include "common/wire_format.h"
#include "companion/modules.h"

namespace {

using varstore::common::ItemKind;
using varstore::common::procedure_entry;
using varstore::common::ProcedureId;

constexpr bool catalog_fits() {
  for (const auto &entry : varstore::common::kProcedureCatalog) {
    if (entry.request.size() > RequestItems::kMaxItems) return false;
  }
  return true;
}
// take() indexes the fixed arrays by catalog position without a bound test of its own.
static_assert(catalog_fits(), "RequestItems holds every procedure's request");

}  // namespace

int RequestItems::take(void *ctx, ProcedureId procedure) {
  const auto &items = procedure_entry(procedure).request;
  for (std::size_t i = 0; i < items.size(); ++i) {
    int r;
    if (items[i].kind == ItemKind::kText) {
      rpc_pop_strings_fn pop = slot(companions().rpc_pop_strings);
      if (pop == nullptr) return VAR_ERR_RPC;
      r = pop(ctx, texts_[i], nullptr, nullptr, nullptr, nullptr, nullptr);
    } else {
      rpc_pop_params_fn pop = slot(companions().rpc_pop_params);
      if (pop == nullptr) return VAR_ERR_RPC;
      void *buffer = items[i].kind == ItemKind::kInt32 ? static_cast<void *>(&ints_[i]) : texts_[i];
      const int size = static_cast<int>(varstore::common::item_frame_size(items[i].kind));
      r = pop(ctx, buffer, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
      // For a block, ints_[i] is still its initial 0, which reads the same in either byte order.
      ints_[i] = varstore::common::little_endian(ints_[i]);
    }
    if (r != 0) return r;
  }
  return 0;
}

bool RequestItems::terminated(std::size_t i) const {
  // The search leaves out the extra last byte, whose zero would make every block look terminated.
  return std::memchr(texts_[i], '\0', VAR_TEXT_SIZE) != nullptr;
}
