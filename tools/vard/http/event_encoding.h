// The JSON of the change stream's "events" messages, encoded once for every
// event stream of the web face that gets the same message.  The engine
// hands each subscriber its own copy, but streams that keep up and filter
// alike get the very same records in the very same messages: encoding them
// per stream cost the web face more than the rest of its streams together.
// A message is known by its bytes (and its run): a stream whose filter,
// conflation or pace gave it other records finds no match and encodes its
// own, so the sharing can never mix one stream's records into another's.
// Only recent messages are kept, within a bound of bytes.
#ifndef VARSTORE_HTTP_EVENT_ENCODING_H
#define VARSTORE_HTTP_EVENT_ENCODING_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varstore::vard::http {

// One "events" message as the web face sends its records.
struct EncodedEvents {
  struct Record {
    std::size_t end;          // of its JSON in `json`
    std::uint64_t resume_id;  // see record_resume_id
    std::uint8_t kind;        // events::kKind*
  };
  std::uint64_t run_id = 0;
  std::string payload;  // the message's records as the engine sent them
  std::string json;     // each record's JSON, back to back
  std::vector<Record> records;
  std::uint64_t skipped = 0;  // over every record

  std::string_view record_json(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : records[i - 1].end;
    return std::string_view(json).substr(begin, records[i].end - begin);
  }
  std::size_t bytes() const {
    return payload.capacity() + json.capacity() + records.capacity() * sizeof(Record);
  }
};

// Encodes a message's records, without sharing.
std::shared_ptr<const EncodedEvents> encode_events(std::string_view payload, std::uint64_t run_id);
// True when the message holds snapshot entries (current records).
bool holds_snapshot(std::string_view payload);

class EventEncodings {
 public:
  // What the kept encodings may hold at most.
  static constexpr std::size_t kBudget = 1 << 20;

  // The encoding of a message: one already made for the same bytes of the
  // same run, else a new one, kept for the streams that come next.
  std::shared_ptr<const EncodedEvents> encode(std::string_view payload, std::uint64_t run_id);

 private:
  struct Key {
    std::uint64_t run_id;
    std::uint64_t first;  // the first record's seq
    std::size_t size;
    bool operator==(const Key &) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key &k) const;
  };
  using Entry = std::shared_ptr<const EncodedEvents>;

  std::mutex lock_;
  std::unordered_map<Key, Entry, KeyHash> by_key_;  // guarded by lock_
  std::deque<std::pair<Key, Entry>> order_;         // oldest first; guarded by lock_
  std::size_t bytes_ = 0;                           // guarded by lock_
};

}  // namespace varstore::vard::http

#endif
