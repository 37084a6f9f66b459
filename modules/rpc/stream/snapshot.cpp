/*
 * Store entries are encoded one after another into a single buffer, with an index of id, version
 * and offset beside it. Changes that come later are not applied at once: they wait, merged to one
 * per id, until finish() writes the buffer anew with them. So the order is every add(), then every
 * patch(), then one finish(), after which find() can search the index by halves.
 */
#include "stream/snapshot.h"

#include <algorithm>
#include <map>

#include "common/event_format.h"
#include "varstore/varstore.h"

namespace varstore::rpc {

void Snapshot::add(const var_change &c) {
  events::RecordView r;
  r.seq = c.seq;
  r.time_ns = c.time_ns;
  r.id = c.id;
  r.kind = events::kKindCurrent;
  r.type = static_cast<std::uint8_t>(c.type);
  r.persist = static_cast<std::uint8_t>(c.persist != 0);
  r.name = or_empty(c.name);
  r.value = or_empty(c.value);
  r.desc = or_empty(c.desc);
  r.initval = or_empty(c.initval);
  // Taken before the append, the buffer's size is the offset at which this record will begin.
  entries_.push_back({c.id, c.version, records_.size()});
  events::append_record(records_, r);
}

void Snapshot::patch(const Change &c) {
  last_patch_seq_ = std::max(last_patch_seq_, c.seq);
  // What was folded in before the clear goes too, while later changes gather afresh: define 3,
  // clear, define 5 leaves only 5.
  if (c.kind == VAR_CHANGE_CLEAR) {
    patches_.clear();
    cleared_ = true;
    return;
  }
  const auto found = patches_.find(c.id);
  if (found == patches_.end()) {
    patches_.emplace(c.id, c);
    return;
  }
  Change &held = found->second;
  // Only a value on top of a held definition must not replace it whole, or the name, description
  // and initial value would be lost.
  if (c.kind == VAR_CHANGE_DEFINE || held.kind != VAR_CHANGE_DEFINE) {
    held = c;
    return;
  }
  // A value after a definition folded in: the definition with that value.
  held.seq = c.seq;
  held.version = c.version;
  held.time_ns = c.time_ns;
  held.type = c.type;
  held.value = c.value;
}

void Snapshot::rebuild() {
  // The entries by id, as the feed gave them (none after a clear), each
  // replaced by what was folded in for it.
  std::map<std::int32_t, events::RecordView> merged;
  std::string old_records;
  // The old bytes stay readable while records_ fills again from offset 0.
  old_records.swap(records_);
  if (!cleared_) {
    std::size_t offset = 0;
    events::RecordView r;
    while (offset < old_records.size() && events::read_record(old_records, offset, r)) {
      merged[r.id] = r;
    }
  }
  std::map<std::int32_t, std::uint64_t> versions;
  for (const Entry &e : entries_) versions[e.id] = e.version;
  for (const auto &[id, c] : patches_) {
    const auto found = merged.find(id);
    if (found == merged.end() && c.kind != VAR_CHANGE_DEFINE) continue;  // never: no name
    // Starting from the existing record lets a plain value change keep its name, persist flag,
    // description and initial value.
    events::RecordView r = found != merged.end() ? found->second : events::RecordView{};
    r.seq = c.seq;
    r.time_ns = c.time_ns;
    r.id = id;
    r.kind = events::kKindCurrent;
    r.type = static_cast<std::uint8_t>(c.type);
    r.value = c.value;
    if (c.kind == VAR_CHANGE_DEFINE) {
      r.name = c.name;
      r.persist = static_cast<std::uint8_t>(c.persist != 0);
      r.desc = c.desc;
      r.initval = c.initval;
    }
    merged[id] = r;
    versions[id] = c.version;
  }
  entries_.clear();
  // The map walks ascending by id, the order find() needs.
  for (const auto &[id, r] : merged) {
    entries_.push_back({id, versions[id], records_.size()});
    events::append_record(records_, r);
  }
}

void Snapshot::finish(std::uint64_t seq) {
  if (cleared_ || !patches_.empty()) rebuild();
  patches_.clear();
  // With seq 100 and a last change of 104, the snapshot stands at 104.
  seq_ = std::max(seq, last_patch_seq_);
  // bytes() counts capacity, so spare room would weigh on the budget.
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
  // With ids 2, 5 and 9, a search for 6 lands on 9 and gives nullptr.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const Entry &e, std::int32_t key) { return e.id < key; });
  return it == entries_.end() || it->id != id ? nullptr : &*it;
}

std::size_t Snapshot::bytes() const {
  return sizeof(*this) + records_.capacity() + entries_.capacity() * sizeof(Entry);
}

}  // namespace varstore::rpc
