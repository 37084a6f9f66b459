// Small helpers for the change stream's tests: changes as the feed hands them,
// the records of a subscriber's messages decoded back, and a patient wait.
#ifndef VARSTORE_STREAM_STREAM_TEST_SUPPORT_H
#define VARSTORE_STREAM_STREAM_TEST_SUPPORT_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/event_format.h"
#include "stream/subscriber.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace stream_test {

// True once condition() holds, false after `limit` (generous: a loaded
// machine is slow, and only a fault takes that long).
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A var_change whose texts live as long as the Owned object.
struct OwnedChange {
  std::string name, value, desc, initval;
  var_change c{};

  OwnedChange(int kind, int id, std::string name_, std::string value_, std::uint64_t seq,
              std::uint64_t version, int type = VAR_TYPE_INT)
      : name(std::move(name_)), value(std::move(value_)) {
    c.kind = kind;
    c.id = id;
    c.seq = seq;
    c.version = version;
    c.type = type;
    c.time_ns = static_cast<std::int64_t>(seq) * 1000;
    point();
  }
  OwnedChange(const OwnedChange &o)
      : name(o.name), value(o.value), desc(o.desc), initval(o.initval), c(o.c) {
    point();
  }
  void point() {
    c.name = name.c_str();
    c.value = value.c_str();
    c.desc = desc.c_str();
    c.initval = initval.c_str();
  }
  varstore::rpc::Change change() const {
    varstore::rpc::Change out;
    out.assign(c);
    return out;
  }
};

struct Record {
  std::uint64_t seq;
  std::uint32_t skipped;
  int id;
  int kind;
  std::string name, value, desc;
};

// One message of a subscriber: its type and, for "events", the records.
struct Message {
  std::string type;
  std::string payload;
  std::vector<Record> records;
};

inline std::vector<Record> decode(const std::string &payload) {
  std::vector<Record> out;
  std::size_t offset = 0;
  varstore::events::RecordView r;
  while (varstore::events::read_record(payload, offset, r)) {
    out.push_back({r.seq, r.skipped, r.id, r.kind, std::string(r.name), std::string(r.value),
                   std::string(r.desc)});
  }
  return out;
}

// Takes every message that the subscriber would send now.
inline std::vector<Message> take_all(varstore::rpc::Subscriber &sub, std::int64_t now_ns) {
  std::vector<Message> out;
  while (const varstore::rpc::OutMessage *m = sub.front(now_ns)) {
    Message msg{std::string(m->type), m->payload, {}};
    if (msg.type == varstore::events::kEvents) msg.records = decode(m->payload);
    out.push_back(std::move(msg));
    sub.pop();
  }
  return out;
}

// The records of every "events" message, in order.
inline std::vector<Record> records_of(const std::vector<Message> &messages) {
  std::vector<Record> out;
  for (const Message &m : messages) out.insert(out.end(), m.records.begin(), m.records.end());
  return out;
}

}  // namespace stream_test

#endif
