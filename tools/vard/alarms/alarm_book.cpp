/*
 * Keeps all alarms in one list of places, found by name for the procedures and by variable id for
 * the stream. Values, due times and operators' actions change an alarm's state; transition() then
 * journals it, extends the history and builds the record. The stream's thread sends its records
 * directly, while the procedures leave theirs in the outbox and ring for the next tick. The
 * private methods expect mutex_ to be held, except operate, which takes it, and ring, which is
 * called after its release. A changed alarm that stays defined must go through schedule, or its
 * next due time is not queued.
 */
#include "alarm_book.h"

#include <algorithm>

#include "common/alarm_format.h"
#include "varstore/varstore.h"

namespace varstore::vard::alarms {

namespace {

using varstore::alarms::AlarmRecord;
using varstore::alarms::kFlagCurrent;
using varstore::alarms::kFlagOutOfService;
using varstore::alarms::kFlagShelved;

// Ids below this are found in a table, the rest in a map.
constexpr std::int32_t kIdTable = 1 << 22;

// Worked out from the state each time, so that every record tells of a shelve or out-of-service
// mark whatever caused it.
std::uint8_t flags_of(const Runtime &r) {
  return static_cast<std::uint8_t>((r.shelved_until_ns != 0 ? kFlagShelved : 0) |
                                   (r.out_of_service ? kFlagOutOfService : 0));
}

std::string cut(std::string_view text, std::size_t most) {
  return std::string(text.substr(0, most));
}

}  // namespace

// The alarm starts without an id and without a timer: the stream's first event for its variable
// binds it and schedules it. Each name must come once, since a new place is added without looking
// for an old one.
void AlarmBook::restore(const std::string &name, const Definition &d, const Runtime &r,
                        std::deque<HistoryEntry> history) {
  std::lock_guard lock(mutex_);
  auto alarm = std::make_unique<Alarm>();
  alarm->name = name;
  alarm->definition = d;
  alarm->state = r;
  // The value is current again once the variable is seen: its time of
  // writing starts over, so that a stale alarm waits its full time.
  alarm->state.written_ns = 0;
  alarm->state.pending = false;
  alarm->history = std::move(history);
  alarm->index = static_cast<std::int32_t>(alarms_.size());
  by_name_[name] = alarm->index;
  alarms_.push_back(std::move(alarm));
}

// The pointer holds only while the lock does, as remove frees the alarm.
AlarmBook::Alarm *AlarmBook::find(const std::string &name) {
  const auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : alarms_[found->second].get();
}

const AlarmBook::Alarm *AlarmBook::find(const std::string &name) const {
  const auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : alarms_[found->second].get();
}

// Small ids cost one look into a vector, which matters because every written value comes through
// here. Places are stored as index + 1, so the alarm at index 0 is stored as 1 and 0 can mean
// none. Ids of 0 or less go to the map too.
AlarmBook::Alarm *AlarmBook::bound(std::int32_t id) {
  std::int32_t place = 0;
  if (id > 0 && id < kIdTable) {
    if (static_cast<std::size_t>(id) >= by_id_.size()) return nullptr;
    place = by_id_[id];
  } else {
    const auto found = by_large_id_.find(id);
    if (found == by_large_id_.end()) return nullptr;
    place = found->second;
  }
  return place == 0 ? nullptr : alarms_[place - 1].get();
}

void AlarmBook::unbind(Alarm &a) {
  if (a.id == 0) return;
  if (a.id > 0 && a.id < kIdTable) {
    if (static_cast<std::size_t>(a.id) < by_id_.size()) by_id_[a.id] = 0;
  } else {
    by_large_id_.erase(a.id);
  }
  a.id = 0;
}

// Keeps one alarm per id and one id per alarm. The alarm that held this id lets go first, then the
// named alarm gives up its former id, and only then is the new pair entered. If id 7 is renamed
// from a to b, a's alarm is left without a variable and b's alarm, if there is one, takes 7.
void AlarmBook::bind(std::int32_t id, const std::string &name) {
  Alarm *held = bound(id);
  if (held != nullptr && held->name == name) return;
  if (held != nullptr) unbind(*held);  // renamed away
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return;
  Alarm &a = *alarms_[found->second];
  unbind(a);
  a.id = id;
  if (id > 0 && id < kIdTable) {
    // Grows with room to spare, so that ids coming in order do not resize it each time: id 5000
    // makes 6024 entries.
    if (static_cast<std::size_t>(id) >= by_id_.size()) by_id_.resize(id + 1024, 0);
    by_id_[id] = found->second + 1;
  } else {
    by_large_id_[id] = found->second + 1;
  }
}

// Queues only a time earlier than the one already queued. Entries cannot be taken out of the heap,
// so the later one stays and tick passes over it: with 5 s queued and 3 s now due, both are in the
// heap, but queued_ns names 3 s. A due time that moved later needs nothing, as the earlier entry
// fires, finds what is due and schedules again.
void AlarmBook::schedule(std::int32_t index, Alarm &a) {
  const std::int64_t due = next_due(a.definition, a.state);
  if (due < a.queued_ns) {
    a.queued_ns = due;
    timers_.emplace(due, index);
  }
}

void AlarmBook::record_of(const Alarm &a, Cause cause, std::uint64_t seq, std::int64_t time_ns,
                          std::uint8_t flags, std::string_view user, std::string_view comment,
                          std::string &out) const {
  AlarmRecord r;
  r.seq = seq;
  r.time_ns = time_ns;
  r.id = a.id;
  r.state = a.state.state;
  r.condition = a.state.condition;
  r.severity = a.state.severity;
  r.flags = static_cast<std::uint8_t>(flags | flags_of(a.state));
  r.cause = cause;
  r.limit = a.state.limit;
  r.shelved_until_ns = a.state.shelved_until_ns;
  r.name = a.name;
  r.value = a.state.value;
  r.user = user;
  r.comment = comment;
  // append_record adds to the string, and scratch_ still holds the record before; clearing it
  // keeps its memory for reuse.
  out.clear();
  varstore::alarms::append_record(out, r);
}

// The state must already be the new one, as the history entry, the state line and the record are
// all read from it.
void AlarmBook::transition(Alarm &a, Cause cause, std::uint64_t seq, std::int64_t now_ns,
                           std::string_view user, std::string_view comment, EmitFn emit,
                           void *ctx) {
  HistoryEntry e;
  e.time_ns = now_ns;
  e.state = a.state.state;
  e.condition = a.state.condition;
  e.severity = a.state.severity;
  e.limit = a.state.limit;
  e.value = a.state.value;
  e.cause = cause;
  e.user = cut(user, varstore::alarms::kMaxUserLength);
  e.comment = cut(comment, varstore::alarms::kMaxTextLength);
  e.shelved = a.state.shelved_until_ns != 0;
  e.out_of_service = a.state.out_of_service;
  // Before the entry is moved into the history below, which leaves it empty.
  journal_->keep(history_line(a.name, e));
  journal_->keep_state(a.name, state_line(a.name, a.state));
  // Oldest first. The loop also shortens a restored history longer than kHistoryKept at the
  // alarm's next transition.
  a.history.push_back(std::move(e));
  while (a.history.size() > kHistoryKept) a.history.pop_front();
  // Comes after the journal and the history, so an alarm whose variable is gone still keeps a
  // trace of what operators do to it.
  if (a.id == 0) return;  // no variable: no subscriber can place it
  record_of(a, cause, seq, now_ns, 0, user, comment, scratch_);
  if (emit != nullptr) {
    // Called with mutex_ held when it comes from the stream's thread, so emit must not call back
    // into the book: the mutex is not recursive.
    emit(ctx, a.name.c_str(), scratch_.data(), static_cast<int>(scratch_.size()));
  } else {
    outbox_.push_back({a.name, scratch_});
  }
}

void AlarmBook::value_change(Alarm *a, const var_change &c, std::int64_t now_ns, EmitFn emit,
                             void *ctx) {
  if (a == nullptr) return;
  // A snapshot entry of a variable not written in this run carries no time.
  const std::int64_t at = c.kind == VAR_CHANGE_CURRENT && c.time_ns == 0 ? now_ns : c.time_ns;
  // Takes the time of the change, not of its arrival, so delays run from the write even when a
  // batch is handled late.
  const Step step = take_value(a->definition, a->state, c.value != nullptr ? c.value : "", at);
  if (step.transition) transition(*a, step.cause, c.seq, at, {}, {}, emit, ctx);
  // Also without a transition, since a new value can move the time at which something falls due.
  schedule(a->index, *a);
}

void AlarmBook::take_changes(const var_change *changes, int count, std::int64_t now_ns, EmitFn emit,
                             void *ctx) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) {
    const var_change &c = changes[i];
    // Kept as the highest number seen, for the records of timers and operators, which have no
    // change of their own to take one from.
    if (c.seq > last_seq_) last_seq_ = c.seq;
    switch (c.kind) {
      case VAR_CHANGE_VALUE:
        // The one path that every write takes: a variable without an
        // alarm ends here.
        if (Alarm *a = bound(c.id)) value_change(a, c, now_ns, emit, ctx);
        break;
      case VAR_CHANGE_DEFINE:
      case VAR_CHANGE_CURRENT:
        // Bound before the value is taken, so the value that comes with a definition already
        // reaches its alarm.
        if (c.name != nullptr) bind(c.id, c.name);
        value_change(bound(c.id), c, now_ns, emit, ctx);
        break;
      case VAR_CHANGE_CLEAR:
        // The alarms stay defined with their state and only lose their ids; a later definition of
        // the same name binds them again.
        for (auto &a : alarms_) {
          if (a) unbind(*a);
        }
        break;
      default:
        break;
    }
  }
}

// Handles the alarms whose time has come, then sends what the procedures left in the outbox.
void AlarmBook::tick(std::int64_t now_ns, EmitFn emit, void *ctx) {
  std::vector<Out> out;
  {
    std::lock_guard lock(mutex_);
    while (!timers_.empty() && timers_.top().first <= now_ns) {
      const auto [due, index] = timers_.top();
      timers_.pop();
      Alarm *a = static_cast<std::size_t>(index) < alarms_.size() ? alarms_[index].get() : nullptr;
      // A free place, or an entry that an earlier or newer one replaced. This also covers a place
      // taken over by another alarm, whose queued_ns does not match the old entry.
      if (a == nullptr || a->queued_ns != due) continue;
      // The entry is used up. Without this reset schedule would compare with the old time and
      // queue nothing later than it.
      a->queued_ns = INT64_MAX;
      const Step step = evaluate_at(a->definition, a->state, now_ns);
      if (step.transition) transition(*a, step.cause, last_seq_, now_ns, {}, {}, emit, ctx);
      schedule(index, *a);
    }
    // Taken under the lock but sent after it is released, so procedures need not wait while these
    // go out.
    out.swap(outbox_);
  }
  for (const Out &o : out)
    emit(ctx, o.name.c_str(), o.record.data(), static_cast<int>(o.record.size()));
}

void AlarmBook::current(EmitFn emit, void *ctx) {
  std::lock_guard lock(mutex_);
  for (const auto &a : alarms_) {
    if (!a || a->id == 0) continue;
    // The time is that of the last change of state, not of the asking, and the flag sets these
    // records apart from transitions.
    record_of(*a, Cause::kValue, last_seq_, a->state.changed_ns, kFlagCurrent, a->state.by,
              a->state.comment, scratch_);
    emit(ctx, a->name.c_str(), scratch_.data(), static_cast<int>(scratch_.size()));
  }
}

void AlarmBook::ring() {
  if (ring_ != nullptr) ring_(ring_ctx_);
}

// Defines the alarm or replaces its definition; an existing one keeps its history, its place and
// any shelve.
int AlarmBook::set(const std::string &name, const Definition &d, std::int32_t id,
                   std::string_view value, std::string_view user, std::string_view comment,
                   std::int64_t now_ns, std::string &message) {
  {
    std::lock_guard lock(mutex_);
    Alarm *a = find(name);
    std::int32_t index = 0;
    if (a == nullptr) {
      auto made = std::make_unique<Alarm>();
      made->name = name;
      index = static_cast<std::int32_t>(alarms_.size());
      // Takes the first free place. Places are not shifted, because by_name_, by_id_ and the
      // timers refer to alarms by index.
      for (std::size_t i = 0; i < alarms_.size(); ++i) {
        if (!alarms_[i]) {
          index = static_cast<std::int32_t>(i);
          break;
        }
      }
      if (static_cast<std::size_t>(index) == alarms_.size()) alarms_.emplace_back();
      made->index = index;
      alarms_[index] = std::move(made);
      by_name_[name] = index;
      a = alarms_[index].get();
    } else {
      index = by_name_[name];
    }
    a->definition = d;
    a->state.pending = false;
    a->state.changed_ns = now_ns;
    a->state.by = cut(user, varstore::alarms::kMaxUserLength);
    a->state.comment = cut(comment, varstore::alarms::kMaxTextLength);
    // Handed over before the transition's lines, so the journal has the definition ahead of the
    // history that belongs to it.
    journal_->keep(definition_line(name, d));
    bind(id, name);
    // The value as the caller read it decides at once, unless the stream
    // brought a newer one since the binding.
    take_value(d, a->state, value, now_ns);
    transition(*a, Cause::kDefined, last_seq_, now_ns, user, comment, nullptr, nullptr);
    schedule(index, *a);
  }
  ring();
  message.clear();
  return VAR_OK;
}

// The order matters: the transition needs the id to build a record, and the alarm must be unbound
// before its place is freed.
int AlarmBook::remove(const std::string &name, std::string_view user, std::string_view comment,
                      std::int64_t now_ns, std::string &message) {
  {
    std::lock_guard lock(mutex_);
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) {
      message = "no alarm is defined for " + name;
      return VAR_ERR_NOT_FOUND;
    }
    Alarm &a = *alarms_[found->second];
    std::string value = std::move(a.state.value);
    // The last record shows a fresh state, without shelve or out-of-service mark, but still with
    // the last known value.
    a.state = Runtime{};
    a.state.value = std::move(value);
    transition(a, Cause::kRemoved, last_seq_, now_ns, user, comment, nullptr, nullptr);
    journal_->keep(removal_line(name));
    // Otherwise the id would go on pointing at this place, and an alarm defined there later would
    // receive this variable's values.
    unbind(a);
    alarms_[found->second].reset();
    by_name_.erase(found);
  }
  ring();
  message.clear();
  return VAR_OK;
}

// The common course of the operators' actions: act changes the state under the lock and returns
// false when there was nothing to change, in which case nothing is journaled or sent. It is a
// plain function pointer, so what it needs travels through arg, which may live on the caller's
// stack because act is called before this returns.
int AlarmBook::operate(const std::string &name, std::int64_t now_ns, std::string &message,
                       std::string_view user, std::string_view comment, Cause cause,
                       bool (*act)(Alarm &, std::int64_t, void *), void *arg) {
  {
    std::lock_guard lock(mutex_);
    Alarm *a = find(name);
    if (a == nullptr) {
      message = "no alarm is defined for " + name;
      return VAR_ERR_NOT_FOUND;
    }
    message.clear();
    if (!act(*a, now_ns, arg)) return VAR_OK;  // nothing to do: said as done
    // Set before the transition, so that the state line it journals already names this operator.
    a->state.by = cut(user, varstore::alarms::kMaxUserLength);
    a->state.comment = cut(comment, varstore::alarms::kMaxTextLength);
    transition(*a, cause, last_seq_, now_ns, user, comment, nullptr, nullptr);
    schedule(a->index, *a);
  }
  ring();
  return VAR_OK;
}

int AlarmBook::acknowledge(const std::string &name, std::string_view user, std::string_view comment,
                           std::int64_t now_ns, std::string &message) {
  return operate(
      name, now_ns, message, user, comment, Cause::kAcknowledge,
      [](Alarm &a, std::int64_t now, void *) { return alarms::acknowledge(a.state, now); },
      nullptr);
}

int AlarmBook::shelve(const std::string &name, std::int64_t seconds, std::string_view user,
                      std::string_view comment, std::int64_t now_ns, std::string &message) {
  // Checked before the multiplication: 30 days are 2,592,000 s, or about 2.6e15 ns, far inside 64
  // bits.
  if (seconds < 1 || seconds > kMaxShelveSeconds) {
    message = "a shelve lasts 1 s to 30 days";
    return VAR_ERR_PARAM;
  }
  struct Arg {
    std::int64_t until;
    std::string by, why;
  } arg{now_ns + seconds * 1'000'000'000, cut(user, varstore::alarms::kMaxUserLength),
        cut(comment, varstore::alarms::kMaxTextLength)};
  return operate(
      name, now_ns, message, user, comment, Cause::kShelve,
      [](Alarm &a, std::int64_t now, void *p) {
        // Shelving an already shelved alarm is not refused: the new end, user and reason replace
        // the old ones and count as a transition.
        const auto &s = *static_cast<Arg *>(p);
        alarms::shelve(a.state, s.until, now);
        a.state.shelved_by = s.by;
        a.state.shelved_why = s.why;
        a.queued_ns = INT64_MAX;  // the shelve's end may come before what was queued
        return true;
      },
      &arg);
}

int AlarmBook::unshelve(const std::string &name, std::string_view user, std::string_view comment,
                        std::int64_t now_ns, std::string &message) {
  return operate(
      name, now_ns, message, user, comment, Cause::kUnshelve,
      [](Alarm &a, std::int64_t now, void *) { return alarms::unshelve(a.state, now); }, nullptr);
}

int AlarmBook::set_out_of_service(const std::string &name, bool out, std::string_view user,
                                  std::string_view comment, std::int64_t now_ns,
                                  std::string &message) {
  struct Arg {
    bool out;
    std::string by, why;
  } arg{out, cut(user, varstore::alarms::kMaxUserLength),
        cut(comment, varstore::alarms::kMaxTextLength)};
  return operate(
      name, now_ns, message, user, comment, out ? Cause::kOutOfService : Cause::kInService,
      [](Alarm &a, std::int64_t now, void *p) {
        const auto &s = *static_cast<Arg *>(p);
        // Leaves before the names are touched, so a request that changes nothing keeps the user
        // and reason of the one that did.
        if (!alarms::set_out_of_service(a.definition, a.state, s.out, now)) return false;
        a.state.service_by = s.out ? s.by : std::string();
        a.state.service_why = s.out ? s.why : std::string();
        // Makes schedule queue whatever is due next, and tick passes over the entry queued before.
        a.queued_ns = INT64_MAX;
        return true;
      },
      &arg);
}

// Copies under the lock and sorts after releasing it, so a long list does not hold up the stream's
// thread for the sort.
std::vector<AlarmView> AlarmBook::list(bool alarms_only) const {
  std::vector<AlarmView> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto &a : alarms_) {
      if (!a) continue;
      const Runtime &r = a->state;
      if (alarms_only && r.state == AlarmState::kNormal && r.shelved_until_ns == 0 &&
          !r.out_of_service)
        continue;
      out.push_back({a->name, a->id, a->definition, r});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const AlarmView &x, const AlarmView &y) { return x.name < y.name; });
  return out;
}

// Oldest first; an unknown name gives false and leaves out as it was.
bool AlarmBook::history(const std::string &name, std::vector<HistoryEntry> &out) const {
  std::lock_guard lock(mutex_);
  const Alarm *a = find(name);
  if (a == nullptr) return false;
  out.assign(a->history.begin(), a->history.end());
  return true;
}

AlarmFigures AlarmBook::figures() const {
  AlarmFigures f;
  std::lock_guard lock(mutex_);
  for (const auto &a : alarms_) {
    if (!a) continue;
    ++f.defined;
    const Runtime &r = a->state;
    if (r.shelved_until_ns != 0) ++f.shelved;
    if (r.out_of_service) ++f.out_of_service;
    // Counts normal alarms too, and shelved or out-of-service ones under their state as well, so
    // the cells add up to defined.
    ++f.by_state[static_cast<int>(r.state)][static_cast<int>(r.severity)];
  }
  return f;
}

std::size_t AlarmBook::size() const {
  std::lock_guard lock(mutex_);
  // Not alarms_.size(), which would count free places.
  return by_name_.size();
}

}  // namespace varstore::vard::alarms
