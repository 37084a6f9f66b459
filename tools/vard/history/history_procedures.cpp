/*
 * Answers remote calls from the archive. Registration looks up the remote-call module's entries
 * and hands it three handlers, which pop their parameters in order, check them and push a result
 * code followed by the data. The handlers reach the archive through one shared pointer, guarded by
 * a lock that lets calls run side by side and makes a change of the pointer wait for them.
 * Registration must come first, as the handlers use the entries it fills in; calls that arrive
 * before an archive is served get a refusal, or a status without figures.
 */
#include "history_procedures.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "archiver.h"
#include "common/procedure_catalog.h"
#include "common/wire_format.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace varstore::vard::history {

namespace {

using common::ProcedureId;

// Looked up at run time by register_history_procedures(), which fills them all before the first
// handler is registered, because a call may come in at once.
struct Entries {
  rpc_register_fn reg = nullptr;
  rpc_pop_params_fn pop_params = nullptr;
  rpc_pop_strings_fn pop_strings = nullptr;
  rpc_push_params_fn push_params = nullptr;
  rpc_push_strings_fn push_strings = nullptr;
};
Entries entries;

// The archive served; a call holds the lock shared while it asks, so that
// serve_archive(nullptr) waits for the calls under way.
std::shared_mutex served_lock;
// Not owned: whoever sets it must set it back to nullptr before destroying the archiver.
Archiver *served = nullptr;
std::string unavailable = "off";

// The most seconds a time may be from the epoch, either way: past it a
// time is no time of this archive's (and would overflow nanoseconds).
constexpr double kMaxSeconds = 9.0e9;

// Wraps one call's context so that each method moves a single item, using the first slot of the
// module's entries and leaving the others null. The order of calls in a handler is therefore the
// order of items in the request and the answer.
class Call {
 public:
  explicit Call(void *ctx) : ctx_(ctx) {}
  int text(std::string *out) {
    // Zeroed, so that a failed pop leaves an empty string rather than stray bytes; the number
    // readers do the same.
    char buffer[VAR_TEXT_SIZE] = {};
    const int rc = entries.pop_strings(ctx_, buffer, nullptr, nullptr, nullptr, nullptr, nullptr);
    *out = buffer;
    return rc;
  }
  int int32(std::int32_t *out) {
    unsigned char bytes[common::kInt32Size] = {};
    const int rc = entries.pop_params(ctx_, bytes, sizeof(bytes), nullptr, 0, nullptr, 0, nullptr,
                                      0, nullptr, 0, nullptr, 0);
    *out = common::decode_int32_le(bytes);
    return rc;
  }
  int real(double *out) {
    unsigned char bytes[common::kRealSize] = {};
    const int rc = entries.pop_params(ctx_, bytes, sizeof(bytes), nullptr, 0, nullptr, 0, nullptr,
                                      0, nullptr, 0, nullptr, 0);
    *out = common::decode_real_le(bytes);
    return rc;
  }
  // The overloads choose the item's type on the wire, so enum values and sizes are cast first: a
  // size_t, say, would be ambiguous between the integer and the real.
  void put(std::int32_t value) {
    unsigned char bytes[common::kInt32Size];
    common::encode_int32_le(value, bytes);
    entries.push_params(ctx_, bytes, sizeof(bytes), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                        nullptr, 0);
  }
  void put(double value) {
    unsigned char bytes[common::kRealSize];
    common::encode_real_le(value, bytes);
    entries.push_params(ctx_, bytes, sizeof(bytes), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                        nullptr, 0);
  }
  void put(const std::string &text) {
    entries.push_strings(ctx_, text.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  void *ctx_;
};

double seconds_of(std::int64_t ns) {
  return static_cast<double>(ns) / 1e9;
}

// A real holds a time of this era to about a quarter of a microsecond: a
// time given back is matched to its sample within half a microsecond.
constexpr std::int64_t kSlackNs = 500;

// A time of the request in nanoseconds: seconds since the epoch, or for 0
// and less, seconds back from now; `slack` widens it for the rounding of
// reals.  False for a time that is none.
bool time_of(double seconds, std::int64_t *ns, std::int64_t slack = 0) {
  // The finite check comes first, and the bound keeps the product in range: 9.0e9 seconds is
  // 9.0e18 ns, below the 64-bit limit of about 9.22e18.
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxSeconds) return false;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // With -60 the result is a minute before now, and with 0 it is now itself, so a moment at or
  // before the epoch cannot be named directly.
  const auto given = static_cast<std::int64_t>(std::llround(seconds * 1e9));
  *ns = (seconds <= 0 ? now + given : given) + slack;
  return true;
}

bool name_fits(const std::string &name) {
  // Strictly less, which leaves a place for the closing NUL in a buffer of VAR_NAME_SIZE.
  return !name.empty() && name.size() < VAR_NAME_SIZE;
}

// Refuses a request that is not valid, and any while no archive is served;
// else hands the archive to `ask`, held until it returns.
template <typename Ask>
int answer_from_archive(Call &call, bool valid, Ask ask) {
  // A refusal is an answer, not a failed call: the code is pushed as the sole item and the handler
  // returns 0. A nonzero return is kept for parameters that could not be popped.
  if (!valid) {
    call.put(static_cast<std::int32_t>(VAR_ERR_PARAM));
    return 0;
  }
  // Held until `ask` returns, since `ask` uses the archive by reference while it builds the
  // answer.
  std::shared_lock guard(served_lock);
  if (served == nullptr) {
    call.put(static_cast<std::int32_t>(VAR_ERR_UNAVAILABLE));
    return 0;
  }
  ask(*served);
  return 0;
}

int history_at(void *ctx) {
  Call call(ctx);
  std::string name;
  double time = 0;
  // A pop that fails ends the call with the module's own code, before anything is pushed.
  if (int rc = call.text(&name)) return rc;
  if (int rc = call.real(&time)) return rc;
  std::int64_t ns = 0;
  const bool valid = name_fits(name) && time_of(time, &ns, kSlackNs);
  return answer_from_archive(call, valid, [&](Archiver &archive) {
    const AtAnswer answer = archive.queries().at(name, ns);
    call.put(static_cast<std::int32_t>(answer.result));
    // Without VAR_OK the result code is the whole answer, so a caller must read it before
    // expecting more items.
    if (answer.result != VAR_OK) return;
    call.put(seconds_of(answer.time_ns));
    call.put(static_cast<std::int32_t>(answer.type));
    call.put(answer.value);
  });
}

int history_range(void *ctx) {
  Call call(ctx);
  std::string name;
  double from = 0, to = 0;
  std::int32_t points = 0, limit = 0;
  if (int rc = call.text(&name)) return rc;
  if (int rc = call.real(&from)) return rc;
  if (int rc = call.real(&to)) return rc;
  if (int rc = call.int32(&points)) return rc;
  if (int rc = call.int32(&limit)) return rc;
  std::int64_t from_ns = 0, to_ns = 0;
  // The slack widens the range at both ends: `from` 100 becomes 99999999500 ns and `to` 100
  // becomes 100000000500 ns, so asking for one instant still spans a microsecond. The order is
  // checked after both are resolved, which lets relative and absolute times be mixed.
  const bool valid = name_fits(name) && time_of(from, &from_ns, -kSlackNs) &&
                     time_of(to, &to_ns, kSlackNs) && from_ns <= to_ns && points >= 0 &&
                     points <= kMaxPoints && limit >= 0 && limit <= kMaxPoints;
  return answer_from_archive(call, valid, [&](Archiver &archive) {
    const RangeAnswer answer =
        archive.queries().range(name, from_ns, to_ns, points, limit > 0 ? limit : kMaxPoints);
    call.put(static_cast<std::int32_t>(answer.result));
    if (answer.result != VAR_OK) return;
    call.put(static_cast<std::int32_t>(answer.type));
    call.put(answer.next_ns != 0 ? seconds_of(answer.next_ns) : 0.0);
    // The count tells the reader how many groups of seven items follow. An answer with two points
    // is 4 + 14 = 18 items, so adding a field changes the layout for every reader.
    call.put(static_cast<std::int32_t>(answer.points.size()));
    for (const Point &p : answer.points) {
      call.put(seconds_of(p.time_ns));
      call.put(p.samples);
      call.put(p.skipped);
      call.put(p.min);
      call.put(p.max);
      call.put(p.mean);
      call.put(p.last);
    }
  });
}

// Answers VAR_OK even with no archive served, giving one pair, the state, in place of the figures.
// The number of pairs goes first, so a reader need not know it beforehand.
int history_status(void *ctx) {
  Call call(ctx);
  std::shared_lock guard(served_lock);
  const auto figures =
      served != nullptr ? served->figures()
                        : std::vector<std::pair<std::string, std::string>>{{"state", unavailable}};
  call.put(static_cast<std::int32_t>(VAR_OK));
  call.put(static_cast<std::int32_t>(figures.size()));
  for (const auto &[key, value] : figures) {
    call.put(key);
    call.put(value);
  }
  return 0;
}

struct Handler {
  ProcedureId procedure;
  var_rpc_handler handler;
};
constexpr Handler kHandlers[] = {{ProcedureId::kHistoryAt, history_at},
                                 {ProcedureId::kHistoryRange, history_range},
                                 {ProcedureId::kHistoryStatus, history_status}};

}  // namespace

bool register_history_procedures(std::string *error) {
  // RTLD_NOLOAD finds the module only if it is already in the process, so no second copy is
  // brought in. The dlclose() below drops just this extra reference; the looked-up addresses rely
  // on the module staying loaded.
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) {
    *error = std::string("the remote-call module ") + VARSTORE_RPC_MODULE + " is not loaded";
    return false;
  }
  entries.reg = reinterpret_cast<rpc_register_fn>(dlsym(module, "rpc_register"));
  entries.pop_params = reinterpret_cast<rpc_pop_params_fn>(dlsym(module, "rpc_pop_params"));
  entries.pop_strings = reinterpret_cast<rpc_pop_strings_fn>(dlsym(module, "rpc_pop_strings"));
  entries.push_params = reinterpret_cast<rpc_push_params_fn>(dlsym(module, "rpc_push_params"));
  entries.push_strings = reinterpret_cast<rpc_push_strings_fn>(dlsym(module, "rpc_push_strings"));
  dlclose(module);
  if (entries.reg == nullptr || entries.pop_params == nullptr || entries.pop_strings == nullptr ||
      entries.push_params == nullptr || entries.push_strings == nullptr) {
    *error = "the remote-call module lacks the entries that a procedure of vard's own needs";
    return false;
  }
  for (const Handler &h : kHandlers) {
    // The catalog's names are literals, so each is NUL-terminated.
    const std::string_view name = common::procedure_entry(h.procedure).name;
    // A refusal stops the loop but does not undo earlier registrations; those handlers keep
    // answering, with no archive to serve.
    if (entries.reg(name.data(), h.handler) != 0) {
      *error = "the remote-call module refused the procedure " + std::string(name);
      return false;
    }
  }
  return true;
}

void serve_archive(Archiver *archiver) {
  // The exclusive lock is granted once the calls holding it shared have finished, so after
  // serve_archive(nullptr) returns no handler still uses the old archiver.
  std::unique_lock guard(served_lock);
  served = archiver;
}

void archive_unavailable(const std::string &state) {
  std::unique_lock guard(served_lock);
  unavailable = state;
}

}  // namespace varstore::vard::history
