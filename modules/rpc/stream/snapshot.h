// One snapshot of the store, taken for the subscribers that join in the same
// pass and shared by them: each reads the records from its own place as it
// sends them, so that a joining subscriber costs a place in the snapshot, not
// a copy of it.  The records are encoded once, ascending by id; beside them
// each variable's id and the version the snapshot holds, for the rule that a
// drained change the snapshot already holds is left out.
//
// The feed's snapshot reads each variable's current state, which may be newer
// than the last change drained (a write that is still pending).  So the
// changes drained right after it, until the feed has no more, are folded in
// (patch): then every entry is the store at the last seq drained, with the
// seq of its own last change, and every later change has a greater seq.
#ifndef VARSTORE_RPC_SNAPSHOT_H
#define VARSTORE_RPC_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stream/change.h"
#include "varstore/companion.h"

namespace varstore::rpc {

class Snapshot {
 public:
  // Takes one entry of the feed's snapshot (VAR_CHANGE_CURRENT).
  void add(const var_change &c);
  // Folds in a change drained after the feed's snapshot: a value or a
  // definition replaces what its entry holds (a variable made since gets
  // one), a clear ends every entry.
  void patch(const Change &c);
  // Closes it with the seq it stands at (the greater of `seq` and the last
  // change folded in); it is read-only from then on.
  void finish(std::uint64_t seq);

  std::uint64_t seq() const { return seq_; }
  const std::string &records() const { return records_; }
  struct Entry {
    std::int32_t id;
    std::uint64_t version;  // the version the snapshot holds
    std::size_t offset;     // where its record begins in records()
  };
  // The entry of variable id, or nullptr when the snapshot does not hold it.
  const Entry *find(std::int32_t id) const;
  // Its allocations, in bytes.
  std::size_t bytes() const;
  // The entries taken from the feed so far.
  std::size_t size() const { return entries_.size(); }

 private:
  void rebuild();

  std::string records_;
  std::vector<Entry> entries_;
  std::uint64_t seq_ = 0;
  // Changes folded in, by id, until finish(); and whether a clear ended
  // the entries that the feed's snapshot gave.
  std::map<std::int32_t, Change> patches_;
  bool cleared_ = false;
  std::uint64_t last_patch_seq_ = 0;
};

}  // namespace varstore::rpc

#endif
