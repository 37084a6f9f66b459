#include "stream/snapshot.h"

#include <algorithm>

#include "common/event_format.h"

namespace varstore::rpc {

namespace {

const char *text(const char *s) {
  return s != nullptr ? s : "";
}

}  // namespace

void Snapshot::add(const var_change &c) {
  events::RecordView r;
  r.seq = c.seq;
  r.time_ns = c.time_ns;
  r.id = c.id;
  r.kind = events::kKindCurrent;
  r.type = static_cast<std::uint8_t>(c.type);
  r.persist = static_cast<std::uint8_t>(c.persist != 0);
  r.name = text(c.name);
  r.value = text(c.value);
  r.desc = text(c.desc);
  r.initval = text(c.initval);
  entries_.push_back({c.id, c.version, records_.size()});
  events::append_record(records_, r);
}

void Snapshot::finish(std::uint64_t seq) {
  seq_ = seq;
  records_.shrink_to_fit();
  entries_.shrink_to_fit();
  // The feed hands entries ascending by id; a sort keeps the lookup right
  // should a feed not.
  if (!std::is_sorted(entries_.begin(), entries_.end(),
                      [](const Entry &a, const Entry &b) { return a.id < b.id; })) {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry &a, const Entry &b) { return a.id < b.id; });
  }
}

const Snapshot::Entry *Snapshot::find(std::int32_t id) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const Entry &e, std::int32_t key) { return e.id < key; });
  return it == entries_.end() || it->id != id ? nullptr : &*it;
}

std::size_t Snapshot::bytes() const {
  return sizeof(*this) + records_.capacity() + entries_.capacity() * sizeof(Entry);
}

}  // namespace varstore::rpc
