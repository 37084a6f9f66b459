#include "remote/handlers.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "common/wire_format.h"
#include "companion/modules.h"
#include "platform/lock.h"
#include "platform/text.h"
#include "remote/request_items.h"
#include "remote/status_items.h"
#include "store/definition.h"
#include "store/registry.h"
#include "varstore/varstore.h"

namespace {

using varstore::common::little_endian;
using varstore::common::ProcedureId;
using varstore::common::request_index;

std::atomic<CVarManage *> listed_registry{nullptr};

constexpr int kInt = 4;

// A text as it travels: NUL-terminated in a buffer of the largest text size.
struct Text {
  // One byte beyond the largest text size, so that a field that fills all its bytes still gets a
  // NUL after it.
  char s[VAR_TEXT_SIZE + 1] = {};
  // Copies a field that may fill its size without a NUL.
  void assign(const char *field, size_t size) {
    size_t n = varstore::platform::text_length_in(field, size);
    std::memcpy(s, field, n);
    s[n] = '\0';
  }
};

void push_values(void *ctx, const void *b1, int n1, const void *b2 = nullptr, int n2 = 0) {
  rpc_push_params_fn push = slot(companions().rpc_push_params);
  if (push != nullptr) push(ctx, b1, n1, b2, n2, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

void push_texts(void *ctx, const char *s1, const char *s2 = nullptr, const char *s3 = nullptr) {
  rpc_push_strings_fn push = slot(companions().rpc_push_strings);
  if (push != nullptr) push(ctx, s1, s2, s3, nullptr, nullptr, nullptr);
}

void push_int(void *ctx, int32_t value) {
  int32_t wire = little_endian(value);
  push_values(ctx, &wire, kInt);
}

// The texts of a definition as the request brought them.  A name or
// description too long for its 32-byte field is answered as the definition
// check answers it, without running the procedure.
struct DefinitionTexts {
  const char *name;
  const char *desc;
  const char *initval;

  // The texts of a procedure whose request names them so; the places are
  // the catalog's (request_index).
  static DefinitionTexts of(const RequestItems &items, std::size_t name, std::size_t desc,
                            std::size_t initval) {
    return {items.text(name), items.text(desc), items.text(initval)};
  }
  bool fits() const {
    return std::strlen(name) < VAR_NAME_SIZE && std::strlen(desc) < VAR_DESC_SIZE;
  }
  int32_t refusal() const {
    // Only a stopped library answers VAR_ERR_UNAVAILABLE for any id.
    if (get_var_info(0, nullptr) == VAR_ERR_UNAVAILABLE) return VAR_ERR_UNAVAILABLE;
    return check_definition_texts(name, VAR_TEXT_SIZE, desc, VAR_TEXT_SIZE, initval, VAR_TEXT_SIZE);
  }
  void copy_into(var_info *info) const {
    varstore::platform::text_copy_n(info->name, name, sizeof info->name);
    varstore::platform::text_copy_n(info->desc, desc, sizeof info->desc);
    varstore::platform::text_copy_n(info->initval, initval, sizeof info->initval);
  }
};

// Each field goes through a Text, since push_texts passes no length and a fixed field may lack its
// NUL.
void push_definition_texts(void *ctx, const var_info &info) {
  Text name, desc, initval;
  name.assign(info.name, sizeof info.name);
  desc.assign(info.desc, sizeof info.desc);
  initval.assign(info.initval, sizeof info.initval);
  push_texts(ctx, name.s, desc.s, initval.s);
}

}  // namespace

// The release store pairs with the acquire loads in durable() and remote_get_var_list, so a
// handler that sees the pointer also sees the registry as it was set up before this call. With
// nullptr, lists are empty and writes are answered without waiting.
void bind_listed_registry(CVarManage *registry) {
  listed_registry.store(registry, std::memory_order_release);
}

namespace {

// A write's result once its change is on disk, when the host asked that
// remote writes be answered only then; VAR_ERR_NO_SPACE when the journal
// cannot write it (the change stays in memory and reaches the disk when the
// journal works again).
int32_t durable(int32_t result) {
  CVarManage *reg = listed_registry.load(std::memory_order_acquire);
  if (result != VAR_OK || reg == nullptr || !reg->durability().replies_wait()) return result;
  return reg->durability().wait_for_changes_so_far() ? result : VAR_ERR_NO_SPACE;
}

// Whether the variable's value is kept by the file (a value that is not
// never reaches the journal, so its write has nothing to wait for).
bool value_kept(int32_t id) {
  var_info info{};
  return get_var_info(id, &info) == VAR_OK && info.persist != 0;
}

bool value_kept(const char *name) {
  const int32_t id = get_var_id(name);
  return id >= 0 && value_kept(id);
}

// A value write's result as durable() gives it, when its value is kept.
template <typename Target>
int32_t durable_value(int32_t result, Target target) {
  CVarManage *reg = listed_registry.load(std::memory_order_acquire);
  if (result != VAR_OK || reg == nullptr || !reg->durability().replies_wait()) return result;
  return value_kept(target) ? durable(result) : result;
}

// While the disk takes no write (and the host did not ask to keep writing),
// a remote write of what the variable file keeps is refused before it is
// made: an answer of VAR_OK is never given for a change that a crash would
// then lose.  Definitions are all kept; values only of persisted variables.
bool refusing() {
  CVarManage *reg = listed_registry.load(std::memory_order_acquire);
  return reg != nullptr && reg->health().refusing_writes();
}

// The refusal of a value write to the variable of this id, or VAR_OK to go
// on (a missing id is left for the function to answer).
template <typename Target>
int32_t value_refusal(Target target) {
  return refusing() && value_kept(target) ? VAR_ERR_NO_SPACE : VAR_OK;
}

int32_t definition_refusal() {
  return refusing() ? VAR_ERR_NO_SPACE : VAR_OK;
}

// get_var and getd_var: the result, then the value when there is one.
void push_value_reply(void *ctx, int32_t result, const char *value) {
  push_int(ctx, result);
  if (result == VAR_OK) push_texts(ctx, value);
}

}  // namespace

int remote_create_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kCreateVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  const DefinitionTexts texts = DefinitionTexts::of(
      items, request_index(P, "name"), request_index(P, "desc"), request_index(P, "initval"));
  var_info info{};
  int32_t result;
  if (texts.fits()) {
    texts.copy_into(&info);
    info.persist = items.int32(request_index(P, "persist"));
    result = definition_refusal();
    if (result == VAR_OK) result = durable(create_var(&info));
  } else {
    result = texts.refusal();
  }
  push_int(ctx, result);
  if (result == VAR_OK) push_int(ctx, info.id);
  return 0;
}

int remote_update_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kUpdateVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  const DefinitionTexts texts = DefinitionTexts::of(
      items, request_index(P, "name"), request_index(P, "desc"), request_index(P, "initval"));
  int32_t result;
  if (texts.fits()) {
    var_info info{};
    texts.copy_into(&info);
    info.id = items.int32(request_index(P, "id"));
    info.persist = items.int32(request_index(P, "persist"));
    result = definition_refusal();
    if (result == VAR_OK) result = durable(update_var(&info));
  } else {
    result = texts.refusal();
  }
  push_int(ctx, result);
  return 0;
}

int remote_get_var_info(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kGetVarInfo;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  var_info info{};
  int32_t result = get_var_info(items.int32(request_index(P, "id")), &info);
  push_int(ctx, result);
  if (result == VAR_OK) {
    push_definition_texts(ctx, info);
    push_int(ctx, info.persist);
  }
  return 0;
}

int remote_get_var_list(void *ctx) {
  CVarManage *reg = listed_registry.load(std::memory_order_acquire);
  if (reg == nullptr) {
    push_int(ctx, 0);
    return 0;
  }
  // The count and the records come from one state of the registry.
  varstore::platform::LockGuard guard(reg->registry_lock());
  std::vector<var_info> list;
  // Called first without a buffer for the count, then to fill a list of that size, both under the
  // guard. When the count is 0 or negative the second call is skipped.
  int32_t count = get_var_list(nullptr);
  if (count > 0) {
    try {
      list.resize(static_cast<size_t>(count));
      count = get_var_list(list.data());
    } catch (const std::bad_alloc &) {
      count = 0;  // nothing can be listed: an empty list rather than a short one
    }
  }
  // The count tells how many records follow, each as three texts and then id and persist. The
  // guard is still held while they are pushed.
  push_int(ctx, count);
  for (int32_t i = 0; i < count; ++i) {
    push_definition_texts(ctx, list[i]);
    // Converted here because push_values sends the bytes as they are, unlike push_int.
    int32_t tail[2] = {little_endian(list[i].id), little_endian(list[i].persist)};
    push_values(ctx, &tail[0], kInt, &tail[1], kInt);
  }
  return 0;
}

int remote_get_var_id(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kGetVarId;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  push_int(ctx, get_var_id(items.text(request_index(P, "name"))));
  return 0;
}

int remote_set_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kSetVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  const char *name = items.text(request_index(P, "name"));
  const char *value = items.text(request_index(P, "value"));
  int32_t result = value_refusal(name);
  push_int(ctx, result != VAR_OK ? result : durable_value(set_var(name, value), name));
  return 0;
}

int remote_get_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kGetVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  char value[VAR_TEXT_SIZE] = {};
  push_value_reply(ctx, get_var(items.text(request_index(P, "name")), value), value);
  return 0;
}

int remote_wait_int_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kWaitIntVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  constexpr std::size_t kName = request_index(P, "name");
  const char *name = items.text(kName);
  const int32_t expected = items.int32(request_index(P, "expected"));
  int32_t result = items.terminated(kName) ? value_refusal(name) : VAR_ERR_PARAM;
  if (result == VAR_OK) result = durable_value(wait_int_var(name, expected), name);
  push_int(ctx, result);
  return 0;
}

int remote_setd_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kSetdVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  constexpr std::size_t kValue = request_index(P, "value");
  const int32_t id = items.int32(request_index(P, "id"));
  int32_t result = items.terminated(kValue) ? value_refusal(id) : VAR_ERR_PARAM;
  if (result == VAR_OK) result = durable_value(setd_var(id, items.text(kValue)), id);
  push_int(ctx, result);
  return 0;
}

int remote_getd_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kGetdVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  char value[VAR_TEXT_SIZE] = {};
  push_value_reply(ctx, getd_var(items.int32(request_index(P, "id")), value), value);
  return 0;
}

int remote_waitd_int_var(void *ctx) {
  constexpr ProcedureId P = ProcedureId::kWaitdIntVar;
  RequestItems items;
  if (int r = items.take(ctx, P)) return r;
  const int32_t id = items.int32(request_index(P, "id"));
  int32_t result = value_refusal(id);
  if (result == VAR_OK)
    result = durable_value(waitd_int_var(id, items.int32(request_index(P, "expected"))), id);
  push_int(ctx, result);
  return 0;
}

int remote_get_status(void *ctx) {
  CVarManage *reg = listed_registry.load(std::memory_order_acquire);
  if (reg == nullptr) {
    push_int(ctx, VAR_ERR_UNAVAILABLE);
    return 0;
  }
  StatusItems items;
  try {
    items = status_items(reg->health().read());
  } catch (const std::bad_alloc &) {
    push_int(ctx, VAR_ERR_UNAVAILABLE);
    return 0;
  }
  push_int(ctx, VAR_OK);
  push_int(ctx, static_cast<int32_t>(items.size()));
  for (const auto &[key, value] : items) push_texts(ctx, key.c_str(), value.c_str());
  return 0;
}
