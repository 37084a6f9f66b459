/*
 * Plays the store's side of a change feed in memory. Definitions and writes update a variable and,
 * while the feed is watched, queue its id once; a drain empties that queue, numbers each change
 * and passes it to the callback, and a snapshot passes the current state of every variable. The
 * feed's entries are static and act on the store constructed last. One mutex guards the state and
 * is held during callbacks, so a callback that calls back into the store would deadlock.
 */
#include "fake_feed.h"

namespace stream_test {

namespace {
FakeStore *current = nullptr;

// The change only points into the strings given, so a callback must copy what it wants to keep.
var_change as_change(int id, const std::string &name, const std::string &value, int type) {
  var_change c{};
  c.id = id;
  c.type = type;
  c.name = name.c_str();
  c.value = value.c_str();
  c.desc = "";
  c.initval = "";
  return c;
}
}  // namespace

FakeStore::FakeStore(std::uint64_t run_id) {
  feed_.run_id = run_id;
  feed_.watch = &FakeStore::watch;
  feed_.drain = &FakeStore::drain;
  feed_.snapshot = &FakeStore::snapshot;
  feed_.arm = nullptr;  // no descriptor: the publisher looks on its own timer
  feed_.wake_fd = -1;
  current = this;
}

FakeStore::~FakeStore() {
  // An older store that is destroyed late must not unhook a newer one.
  if (current == this) current = nullptr;
}

// The caller holds the mutex. Three writes between two drains raise the version by 3 but leave one
// queued id with skipped at 2.
void FakeStore::record(int id, Var &v, int kind) {
  ++v.version;
  if (!watching_) return;
  if (v.pending) {
    ++v.skipped;
    // A definition outranks a waiting value change, so it is not lost in the merge.
    if (kind == VAR_CHANGE_DEFINE) v.kind = kind;
    return;
  }
  v.pending = true;
  v.kind = kind;
  pending_.push_back(id);
}

void FakeStore::define(int id, const std::string &name, const std::string &value) {
  std::lock_guard lock(mutex_);
  Var &v = vars_[id];
  v.name = name;
  v.value = value;
  record(id, v, VAR_CHANGE_DEFINE);
}

void FakeStore::write(int id, const std::string &value, int type) {
  std::lock_guard lock(mutex_);
  Var &v = vars_[id];
  v.value = value;
  v.type = type;
  record(id, v, VAR_CHANGE_VALUE);
}

void FakeStore::log_drains() {
  std::lock_guard lock(mutex_);
  logging_ = true;
}

std::map<std::uint64_t, FakeStore::Drained> FakeStore::drained() {
  std::lock_guard lock(mutex_);
  return drained_;
}

std::map<int, std::string> FakeStore::values() {
  std::lock_guard lock(mutex_);
  std::map<int, std::string> out;
  for (const auto &[id, v] : vars_) out[id] = v.value;
  return out;
}

void FakeStore::rewrite_after_each_drain(bool on) {
  std::lock_guard lock(mutex_);
  rewrite_ = on;
}

bool FakeStore::watching() {
  std::lock_guard lock(mutex_);
  return watching_;
}

void FakeStore::watch(int on) {
  std::lock_guard lock(current->mutex_);
  current->watching_ = on != 0;
}

int FakeStore::drain(var_change_fn fn, void *ctx, int max) {
  FakeStore &s = *current;
  std::lock_guard lock(s.mutex_);
  int n = 0;
  // A max of 0 means no limit.
  while (!s.pending_.empty() && (max == 0 || n < max)) {
    const int id = s.pending_.front();
    s.pending_.pop_front();
    Var &v = s.vars_[id];
    v.pending = false;
    v.seq = ++s.seq_;
    var_change c = as_change(id, v.name, v.value, v.type);
    if (s.logging_) s.drained_[v.seq] = {id, v.value};
    c.kind = v.kind;
    c.seq = v.seq;
    c.version = v.version;
    c.skipped = v.skipped;
    c.time_ns = static_cast<std::int64_t>(v.seq);
    v.skipped = 0;
    fn(ctx, &c);
    ++n;
  }
  // Done after the loop, or an unlimited drain would never end. It calls record directly because
  // write would lock the mutex again.
  if (s.rewrite_) {
    for (auto &[id, v] : s.vars_) {
      v.value = std::to_string(v.version + 1);
      s.record(id, v, VAR_CHANGE_VALUE);
    }
  }
  return n;
}

std::uint64_t FakeStore::snapshot(var_change_fn fn, void *ctx) {
  FakeStore &s = *current;
  std::lock_guard lock(s.mutex_);
  for (const auto &[id, v] : s.vars_) {
    var_change c = as_change(id, v.name, v.value, v.type);
    c.kind = VAR_CHANGE_CURRENT;
    // This is the number from the variable's last drain, 0 if there was none, even when a newer
    // value is waiting.
    c.seq = v.seq;
    c.version = v.version;
    fn(ctx, &c);
  }
  return s.seq_;
}

}  // namespace stream_test
