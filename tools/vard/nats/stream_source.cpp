#include "stream_source.h"

#include <algorithm>
#include <cstring>

#include "store_read.h"
#include "varstore/varstore.h"

namespace varstore::vard::nats {

namespace {

std::string text(const char *buf, size_t size) {
  return std::string(buf, strnlen(buf, size));
}

// At most this many events are taken in one wait_changes, so that the
// bridge is woken now and then during a long burst.
constexpr int kBatch = 4096;
// wait_changes waits in slices of this, so that a stop is seen soon.
constexpr int kSliceMs = 100;

}  // namespace

VariableState StreamView::state_of(const varc_event &e) {
  VariableState v;
  v.name = text(e.name, sizeof e.name);
  v.type = e.type;
  v.value = text(e.value, sizeof e.value);
  v.time_ns = e.time_ns != 0 ? e.time_ns : now_ns();
  v.seq = next_seq();
  return v;
}

void StreamView::remove_all(const ChangeSink &sink) {
  for (auto &[id, v] : vars_) sink(gone_variable(v.name, next_seq()));
  vars_.clear();
}

void StreamView::apply(const varc_event &e, const ChangeSink &sink) {
  switch (e.kind) {
    case VARC_EVENT_VALUE:
    case VARC_EVENT_DEFINE: {
      auto it = vars_.find(e.id);
      if (it != vars_.end() && it->second.name != text(e.name, sizeof e.name))
        sink(gone_variable(it->second.name, next_seq()));  // a rename: the old key goes
      VariableState v = state_of(e);
      vars_[e.id] = v;
      sink(std::move(v));
      return;
    }
    case VARC_EVENT_CLEAR:
    case VARC_EVENT_STOPPED:
      remove_all(sink);
      return;
    case VARC_EVENT_RESYNC:
      rebuilding_ = true;
      rebuilt_.clear();
      return;
    case VARC_EVENT_CURRENT:
      if (rebuilding_) {
        rebuilt_[e.id] = state_of(e);
      } else {
        VariableState v = state_of(e);
        vars_[e.id] = v;
        sink(std::move(v));
      }
      return;
    case VARC_EVENT_SYNCED: {
      if (!rebuilding_) return;
      std::unordered_map<std::string, VariableState *> fresh;
      for (auto &[id, v] : rebuilt_) fresh[v.name] = &v;
      for (const auto &[id, old] : vars_) {
        auto f = fresh.find(old.name);
        if (f == fresh.end()) {
          sink(gone_variable(old.name, next_seq()));
        } else if (f->second->value == old.value && f->second->type == old.type) {
          fresh.erase(f);  // unchanged: nothing to send
        }
      }
      // Numbered as they are handed on, after the removals above.
      for (auto &[name, v] : fresh) {
        v->seq = next_seq();
        sink(VariableState(*v));
      }
      vars_ = std::move(rebuilt_);
      rebuilt_.clear();
      rebuilding_ = false;
      synced_once_ = true;
      return;
    }
    default:
      return;
  }
}

std::vector<VariableState> StreamView::snapshot() const {
  std::vector<VariableState> out;
  out.reserve(vars_.size());
  for (const auto &[id, v] : vars_) out.push_back(v);
  return out;
}

std::unique_ptr<StreamSource> StreamSource::open(std::string *error) {
  char endpoint[4096];
  if (varc_default_events_endpoint(endpoint, sizeof endpoint) < 0) {
    *error = "no events endpoint";
    return nullptr;
  }
  varc_options options{};
  options.endpoint = endpoint;
  varc_subscription *sub = nullptr;
  if (varc_subscribe(&options, nullptr, &sub) != VAR_OK || sub == nullptr) {
    *error = varc_open_error();
    return nullptr;
  }
  return std::unique_ptr<StreamSource>(new StreamSource(sub));
}

StreamSource::~StreamSource() {
  varc_unsubscribe(sub_);
}

bool StreamSource::ready() {
  std::lock_guard guard(lock_);
  return view_.synced();
}

std::vector<VariableState> StreamSource::snapshot() {
  std::lock_guard guard(lock_);
  return view_.snapshot();
}

VariableState StreamSource::read_now(const std::string &name) {
  // Read from the store itself: at least as new as every event taken so
  // far, so it is numbered after them; a later event of the same variable
  // is numbered after it and carries the final value anyway.
  std::lock_guard guard(lock_);
  return read_variable(name, view_.next_seq());
}

void StreamSource::wait_changes(std::chrono::milliseconds wait, const ChangeSink &sink) {
  varc_event event;
  int timeout = static_cast<int>(std::min<long long>(wait.count(), kSliceMs));
  for (int taken = 0; taken < kBatch; ++taken) {
    if (varc_next_event(sub_, &event, timeout) != VAR_OK) return;
    timeout = 0;  // take what is already here, without waiting
    std::lock_guard guard(lock_);
    view_.apply(event, sink);
  }
}

}  // namespace varstore::vard::nats
