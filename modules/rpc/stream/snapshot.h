// One snapshot of the store, taken for the subscribers that join in the same
// pass and shared by them: each reads the records from its own place as it
// sends them, so that a joining subscriber costs a place in the snapshot, not
// a copy of it.  The records are encoded once, ascending by id, as the feed
// hands them; beside them each variable's id and the version the snapshot
// holds, for the rule that a drained change the snapshot already holds is
// left out.
#ifndef VARSTORE_RPC_SNAPSHOT_H
#define VARSTORE_RPC_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "varstore/companion.h"

namespace varstore::rpc {

class Snapshot {
 public:
  // Takes one entry of the feed's snapshot (VAR_CHANGE_CURRENT).
  void add(const var_change &c);
  // Closes it with the seq it stands at; it is read-only from then on.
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

 private:
  std::string records_;
  std::vector<Entry> entries_;
  std::uint64_t seq_ = 0;
};

}  // namespace varstore::rpc

#endif
