/*
 * Answers the remote procedures that set, remove, list, acknowledge, shelve and take alarms out of
 * service, and that read their history. bind_alarm_entries() finds the RPC functions in a loaded
 * module and must succeed before register_alarm_procedures() announces the handlers through them.
 * A handler pops its request in the catalog's order, works on the AlarmBook inside with_alarms()
 * and pushes the reply item by item, so the order of the pushes is the reply's format. Handlers
 * that change something share act_and_answer(), which reports success only after the journal is
 * flushed.
 */
#include "alarm_procedures.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "common/procedure_catalog.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace varstore::vard::alarms {

namespace {

using common::ItemEntry;
using common::ItemKind;
using common::ProcedureId;

// Null until bind_alarm_entries() fills them; the handlers and the helpers below call through them
// without a check.
rpc_register_fn register_entry = nullptr;
rpc_pop_params_fn pop_params = nullptr;
rpc_push_params_fn push_params = nullptr;
rpc_pop_strings_fn pop_strings = nullptr;
rpc_push_strings_fn push_strings = nullptr;

// Wall clock time since 1970 rather than a steady clock, because these times are kept in files and
// must still mean the same after a restart. Seconds are widened to 64 bits before they are
// multiplied.
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The request's items in the catalog's order: texts, and int32 as numbers.
struct Items {
  // Both arrays are indexed by the item's place in the request, so a number in second place is
  // number[1] and text[1] stays empty. Six is the ceiling for a request's items: a longer one in
  // the catalog needs larger arrays.
  std::string text[6];
  std::int32_t number[6] = {};
};

// Pops the items of the procedure; a status (-1000) when they cannot be
// read, else 0 with *too_long naming a text longer than its field.
int pop_items(void *ctx, ProcedureId procedure, Items &items, std::string &too_long) {
  const auto &request = common::procedure_entry(procedure).request;
  for (std::size_t i = 0; i < request.size(); ++i) {
    const ItemEntry &item = request[i];
    if (item.kind == ItemKind::kInt32) {
      // An int32 travels as four little-endian bytes, whatever the byte order of the machine.
      unsigned char bytes[4];
      const int rc =
          pop_params(ctx, bytes, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
      if (rc != 0) return rc;
      items.number[i] = varstore::events::get_le<std::int32_t>(bytes);
    } else {
      // pop_strings() is given no buffer size, so the buffer has to hold a whole text block, not
      // just item.field bytes.
      char text[common::kTextBlockSize];
      const int rc = pop_strings(ctx, text, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (rc != 0) return rc;
      items.text[i] = text;
      // The field counts the ending null: with a field of 32, 31 bytes fit and 32 are too long.
      // The loop goes on so that the remaining items are still popped, and only the first text
      // that is too long is named.
      if (items.text[i].size() >= item.field && too_long.empty()) {
        too_long =
            std::string(item.name) + " is longer than " + std::to_string(item.field - 1) + " bytes";
      }
    }
  }
  return 0;
}

void push_int(void *ctx, std::int32_t value) {
  unsigned char bytes[4];
  varstore::events::put_le(bytes, value);
  push_params(ctx, bytes, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

// A text over kMaxTextLength is cut, not refused, so a long definition or comment can arrive
// shortened.
void push_text(void *ctx, const std::string &text) {
  push_strings(ctx, text.substr(0, common::kMaxTextLength).c_str(), nullptr, nullptr, nullptr,
               nullptr, nullptr);
}

// Returns 0 even when the action failed: the failure travels in the reply as the result and its
// message. Handlers return another status only when the request could not be popped.
int answer(void *ctx, int result, const std::string &message) {
  push_int(ctx, result);
  push_text(ctx, message);
  return 0;
}

// Runs an action of the book and answers with its result once the journal
// holds it.
template <typename Act>
int act_and_answer(void *ctx, ProcedureId procedure, Act act) {
  Items items;
  std::string too_long;
  const int status = pop_items(ctx, procedure, items, too_long);
  if (status != 0) return status;
  if (!too_long.empty()) return answer(ctx, VAR_ERR_PARAM, too_long);
  // This result and message stand when with_alarms() does not run the lambda; otherwise act()
  // replaces the result and may write the message.
  int result = VAR_ERR_UNAVAILABLE;
  std::string message = "the alarms are not running";
  with_alarms([&](AlarmBook &book, AlarmJournal &journal) {
    result = act(book, items, message);
    std::string error;
    // flush() waits for the disk, so a caller that sees VAR_OK can count on the change surviving a
    // kill. The action has already run by then: VAR_ERR_FILE says that it could not be stored, not
    // that the book is unchanged. A refused action skips the wait.
    if (result == VAR_OK && !journal.flush(error)) {
      result = VAR_ERR_FILE;
      message = error;
    }
  });
  return answer(ctx, result, message);
}

int alarm_set(void *ctx) {
  return act_and_answer(
      ctx, ProcedureId::kAlarmSet, [](AlarmBook &book, const Items &in, std::string &message) {
        const std::string &name = in.text[0];
        Definition d;
        // The definition's text is checked first, as that needs no variable. The check against the
        // type has to wait until the variable is found.
        if (!parse_definition(in.text[1], d, message)) return VAR_ERR_PARAM;
        const int id = get_var_id(name.c_str());
        ipvar *handle = id > 0 ? get_ipvars(name.c_str()) : nullptr;
        if (id <= 0 || handle == nullptr) {
          message = "no variable is named " + name;
          return VAR_ERR_NOT_FOUND;
        }
        if (!check_against_type(d, name, ipvar_type(handle), message)) return VAR_ERR_PARAM;
        // The book gets the variable's current value together with the definition, so it need not
        // wait for the next write to learn it.
        char value[VAR_TEXT_SIZE] = "";
        get_var(name.c_str(), value);
        return book.set(name, d, id, value, in.text[2], in.text[3], now_ns(), message);
      });
}

int alarm_remove(void *ctx) {
  return act_and_answer(ctx, ProcedureId::kAlarmRemove,
                        [](AlarmBook &book, const Items &in, std::string &message) {
                          return book.remove(in.text[0], in.text[1], in.text[2], now_ns(), message);
                        });
}

int alarm_ack(void *ctx) {
  return act_and_answer(
      ctx, ProcedureId::kAlarmAck, [](AlarmBook &book, const Items &in, std::string &message) {
        return book.acknowledge(in.text[0], in.text[1], in.text[2], now_ns(), message);
      });
}

int alarm_shelve(void *ctx) {
  return act_and_answer(
      ctx, ProcedureId::kAlarmShelve, [](AlarmBook &book, const Items &in, std::string &message) {
        // The second item is the int32, so the texts go on at index 2.
        return book.shelve(in.text[0], in.number[1], in.text[2], in.text[3], now_ns(), message);
      });
}

int alarm_unshelve(void *ctx) {
  return act_and_answer(
      ctx, ProcedureId::kAlarmUnshelve, [](AlarmBook &book, const Items &in, std::string &message) {
        return book.unshelve(in.text[0], in.text[1], in.text[2], now_ns(), message);
      });
}

int alarm_out_of_service(void *ctx) {
  return act_and_answer(ctx, ProcedureId::kAlarmOutOfService,
                        [](AlarmBook &book, const Items &in, std::string &message) {
                          // Any other number is refused here, since the comparison with 1 below
                          // would quietly take a 2 as back in service.
                          if (in.number[1] != 0 && in.number[1] != 1) {
                            message = "out is 1 (out of service) or 0 (back in service)";
                            return VAR_ERR_PARAM;
                          }
                          return book.set_out_of_service(in.text[0], in.number[1] == 1, in.text[2],
                                                         in.text[3], now_ns(), message);
                        });
}

// Seconds with three decimals, cut and not rounded: 1'500'999'999 ns gives "1.500". Zero gives a
// plain "0", which for shelved_until means not shelved.
std::string seconds_text(std::int64_t ns) {
  if (ns == 0) return "0";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%lld.%03lld", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>((ns / 1'000'000) % 1000));
  return buf;
}

int alarm_list(void *ctx) {
  Items items;
  std::string too_long;
  const int status = pop_items(ctx, ProcedureId::kAlarmList, items, too_long);
  if (status != 0) return status;
  std::vector<AlarmView> views;
  // The views are gathered inside with_alarms() and pushed after it, so building the reply does
  // not hold up the book. When the alarms are not running, views stays empty and the reply is a
  // count of 0, not an error.
  with_alarms([&](AlarmBook &book, AlarmJournal &) { views = book.list(items.number[0] == 0); });
  // The count tells the reader how many groups follow. Each group is the 15 items pushed below,
  // and an empty text is still pushed so that the later ones keep their places.
  push_int(ctx, static_cast<std::int32_t>(views.size()));
  using varstore::alarms::condition_word;
  using varstore::alarms::severity_word;
  using varstore::alarms::state_word;
  for (const AlarmView &v : views) {
    const Runtime &r = v.state;
    push_text(ctx, v.name);
    push_text(ctx, format_definition(v.definition));
    push_text(ctx, std::string(state_word(r.state)));
    push_text(ctx, std::string(condition_word(r.condition)));
    push_text(ctx, std::string(severity_word(r.severity)));
    push_text(ctx, r.value);
    // The limit is left empty only when there is no condition and the state is normal. An alarm
    // whose condition has gone but whose state is not yet normal still shows it.
    push_text(ctx, r.condition != Condition::kNone || r.state != AlarmState::kNormal
                       ? format_number(r.limit)
                       : std::string());
    push_text(ctx, seconds_text(r.changed_ns));
    push_text(ctx, seconds_text(r.shelved_until_ns));
    push_text(ctx, r.shelved_by);
    push_text(ctx, r.shelved_why);
    push_int(ctx, r.out_of_service ? 1 : 0);
    push_text(ctx, r.by);
    push_text(ctx, r.comment);
    push_int(ctx, v.id);
  }
  return 0;
}

int alarm_history(void *ctx) {
  Items items;
  std::string too_long;
  const int status = pop_items(ctx, ProcedureId::kAlarmHistory, items, too_long);
  if (status != 0) return status;
  std::vector<HistoryEntry> entries;
  bool found = false;
  const bool running = with_alarms(
      [&](AlarmBook &book, AlarmJournal &) { found = book.history(items.text[0], entries); });
  // A failure is answered with the result alone, without a count, so the reader must look at the
  // result before it reads on. A known alarm without entries gives VAR_OK and a count of 0.
  if (!running || !found) {
    push_int(ctx, running ? VAR_ERR_NOT_FOUND : VAR_ERR_UNAVAILABLE);
    return 0;
  }
  push_int(ctx, VAR_OK);
  push_int(ctx, static_cast<std::int32_t>(entries.size()));
  // Ten items per entry. The value comes before the limit here, the other way round from
  // history_line().
  for (const HistoryEntry &e : entries) {
    push_text(ctx, seconds_text(e.time_ns));
    push_text(ctx, std::string(varstore::alarms::state_word(e.state)));
    push_text(ctx, std::string(varstore::alarms::condition_word(e.condition)));
    push_text(ctx, std::string(varstore::alarms::severity_word(e.severity)));
    push_text(ctx, e.value);
    push_text(ctx, format_number(e.limit));
    push_text(ctx, std::string(varstore::alarms::cause_word(e.cause)));
    push_text(ctx, e.user);
    push_text(ctx, e.comment);
    // The same bits as the flags of a history line: 1 shelved, 2 out of service, 3 both.
    push_int(ctx, (e.shelved ? 1 : 0) | (e.out_of_service ? 2 : 0));
  }
  return 0;
}

}  // namespace

// module is a handle for dlsym(), which gives null for a name it does not find. After false some
// pointers may be set and others not, so nothing may be registered.
bool bind_alarm_entries(void *module) {
  register_entry = reinterpret_cast<rpc_register_fn>(dlsym(module, "rpc_register"));
  pop_params = reinterpret_cast<rpc_pop_params_fn>(dlsym(module, "rpc_pop_params"));
  push_params = reinterpret_cast<rpc_push_params_fn>(dlsym(module, "rpc_push_params"));
  pop_strings = reinterpret_cast<rpc_pop_strings_fn>(dlsym(module, "rpc_pop_strings"));
  push_strings = reinterpret_cast<rpc_push_strings_fn>(dlsym(module, "rpc_push_strings"));
  return register_entry != nullptr && pop_params != nullptr && push_params != nullptr &&
         pop_strings != nullptr && push_strings != nullptr;
}

bool register_alarm_procedures(std::string &error) {
  const std::pair<ProcedureId, var_rpc_handler> handlers[] = {
      {ProcedureId::kAlarmSet, &alarm_set},
      {ProcedureId::kAlarmRemove, &alarm_remove},
      {ProcedureId::kAlarmList, &alarm_list},
      {ProcedureId::kAlarmAck, &alarm_ack},
      {ProcedureId::kAlarmShelve, &alarm_shelve},
      {ProcedureId::kAlarmUnshelve, &alarm_unshelve},
      {ProcedureId::kAlarmOutOfService, &alarm_out_of_service},
      {ProcedureId::kAlarmHistory, &alarm_history},
  };
  // A handler added to or dropped from the table has to change this number as well.
  static_assert(std::size(handlers) == 8);
  for (const auto &[procedure, handler] : handlers) {
    const auto &entry = common::procedure_entry(procedure);
    // Only the pointer of the name is passed, so the catalog's names must end with a null. The
    // first refusal ends the loop, and the procedures before it stay registered.
    if (register_entry(entry.name.data(), handler) != 0) {
      error = "cannot register " + std::string(entry.name);
      return false;
    }
  }
  return true;
}

}  // namespace varstore::vard::alarms
