// Reads the latest entry of every key of a key-value bucket with the
// bridge's headers, in one pass of an ordered consumer (no request per key).
#ifndef VARSTORE_FLEET_BUCKET_READER_H
#define VARSTORE_FLEET_BUCKET_READER_H

#include <nats/nats.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace varstore::fleet {

struct BucketEntry {
  std::string value;
  std::string type;  // Vs-Type header ("" when absent)
  int64_t time_ns = 0;
  uint64_t seq = 0;       // Vs-Seq header
  uint64_t revision = 0;  // the entry's stream sequence
  bool deleted = false;   // a delete or purge marker
};

// Entry fields from one message of the bucket's stream.
BucketEntry entry_of_message(natsMsg *msg);

// Every key's latest entry (deleted keys included, marked), or nullopt with
// *error when the bucket cannot be read within timeout_ms per message.
std::optional<std::map<std::string, BucketEntry>> read_bucket(jsCtx *js, const std::string &bucket,
                                                              int timeout_ms, std::string *error);

}  // namespace varstore::fleet

#endif
