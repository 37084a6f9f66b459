// The events endpoint, the engine's ZeroMQ port, over a real socket and a
// fake feed, driven by a raw DEALER that speaks the protocol frame by frame:
// what the port adds to the engine (the framing, a subscriber that never
// reads, one that is dropped, one that disconnects, hostile requests, a
// store that stops and starts again).
#include "transport/events_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <zmq.hpp>

#include "../support/memory_bounds.h"
#include "../support/temp_dir.h"
#include "fake_feed.h"
#include "stream/stream_engine.h"
#include "stream_test_support.h"

namespace {

using namespace std::chrono_literals;
using stream_test::eventually;
using stream_test::FakeStore;
using varstore::rpc::EventsPort;
using varstore::rpc::StreamEngine;
using StreamSettings = varstore::rpc::StreamSettings;

// The engine with the events socket as its one port, as the server has it.
class ServedStream {
 public:
  ServedStream(zmq::socket_t socket, zmq::socket_t monitor, StreamSettings settings)
      : engine_(settings),
        port_(std::make_unique<EventsPort>(std::move(socket), std::move(monitor), engine_)) {}
  // The port holds a reference to the engine, so it goes first; only then is the engine stopped.
  // Declaring engine_ before port_ gives the matching order at construction.
  ~ServedStream() {
    port_.reset();
    engine_.stop();
  }
  void set_feed(const var_change_feed *feed) { engine_.set_feed(feed); }
  std::size_t subscribers() const { return engine_.figures().subscribers; }
  std::size_t pending() const { return engine_.pending(); }
  std::size_t held() const { return engine_.figures().held_bytes; }

 private:
  StreamEngine engine_;
  std::unique_ptr<EventsPort> port_;
};
namespace events = varstore::events;

// Fields keep their defaults when a message lacks the frame for them, and records is filled only
// for change messages.
struct Received {
  std::string type;
  std::uint64_t run = 0;
  std::string payload;
  std::vector<stream_test::Record> records;
};

// A subscriber as another language would write it from docs/protocol.md.
class RawSubscriber {
 public:
  // The queue limit is set before connecting because ZeroMQ applies it only to later connections.
  // A limit of 1 makes a subscriber that does not read fill up early.
  RawSubscriber(zmq::context_t &context, const std::string &endpoint, int receive_queue = 1000)
      : socket_(context, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvhwm, receive_queue);
    socket_.connect(endpoint);
  }

  // Every frame but the last is flagged as having a successor, so the peer gets them as one
  // message or not at all.
  void send(std::vector<std::string> frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      socket_.send(zmq::buffer(frames[i]),
                   i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }

  // The parameters are 16 little-endian bytes with the token in the first four; the rest stays
  // zero. Each pattern follows in a frame of its own, and with no pattern the tests expect every
  // variable.
  void subscribe(std::vector<std::string> patterns = {}, std::uint32_t token = 1) {
    std::string p(16, '\0');
    events::put_le(reinterpret_cast<unsigned char *>(p.data()), token);
    std::vector<std::string> frames = {"subscribe", p};
    frames.insert(frames.end(), patterns.begin(), patterns.end());
    send(frames);
  }

  // Gives nothing when the time runs out. ZeroMQ delivers the parts of a message together, so in
  // practice only the first frame is waited for.
  std::optional<Received> receive(std::chrono::milliseconds timeout = 10s) {
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    std::vector<zmq::message_t> frames;
    for (;;) {
      zmq::message_t m;
      if (!socket_.recv(m)) return std::nullopt;
      // Asked before the move, which takes the flag away along with the contents.
      const bool more = m.more();
      frames.push_back(std::move(m));
      if (!more) break;
    }
    Received r;
    r.type = frames[0].to_string();
    // The second frame is the run id, taken only when it is exactly 8 bytes long; otherwise run
    // stays 0.
    if (frames.size() > 1 && frames[1].size() == 8) {
      r.run = events::get_le<std::uint64_t>(static_cast<const unsigned char *>(frames[1].data()));
    }
    if (frames.size() > 2) r.payload = frames[2].to_string();
    if (r.type == events::kEvents) r.records = stream_test::decode(r.payload);
    return r;
  }

  // The next message that is not a heartbeat.
  std::optional<Received> receive_news(std::chrono::milliseconds timeout = 10s) {
    // Each heartbeat starts the timeout anew, so the whole wait can last longer than the value
    // given.
    for (;;) {
      auto r = receive(timeout);
      if (!r || r->type != events::kAlive) return r;
    }
  }

 private:
  zmq::socket_t socket_;
};

// An error payload starts with a four-byte code, followed by the reason as text. A shorter payload
// gives 0.
std::int32_t error_code(const Received &r) {
  return r.payload.size() >= 4 ? events::get_le<std::int32_t>(
                                     reinterpret_cast<const unsigned char *>(r.payload.data()))
                               : 0;
}

// Drops the six characters of the label; stol then skips the blanks and stops at the unit, so
// "VmRSS:   1234 kB" gives 1234. Without such a line the result is 0.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class EventsPortTest : public ::testing::Test {
 protected:
  void start(StreamSettings settings = {}) {
    zmq::socket_t socket(context_, zmq::socket_type::router);
    // Messages left for a subscriber that never reads would otherwise hold up the end of the
    // context.
    socket.set(zmq::sockopt::linger, 0);
    // The monitor is set up before the bind, so no connection can come in ahead of it.
    zmq::socket_t monitor = EventsPort::prepare(context_, socket);
    socket.bind(endpoint_);
    stream_ = std::make_unique<ServedStream>(std::move(socket), std::move(monitor), settings);
  }
  // The stream uses the feeds and the context, so it goes before both. Ending a context also
  // blocks while one of its sockets is open.
  void TearDown() override { stream_.reset(); }

  // A store that outlives the publisher's use of its feed.
  FakeStore &make_store(std::uint64_t run_id) {
    // Each store has its own allocation, so references handed out earlier stay valid when the
    // vector grows.
    stores_.push_back(std::make_unique<FakeStore>(run_id));
    return *stores_.back();
  }

  // Reads until the snapshot is over; the values it held by id.
  std::map<int, std::string> read_snapshot(RawSubscriber &sub, std::uint64_t *run = nullptr) {
    std::map<int, std::string> values;
    auto m = sub.receive_news();
    EXPECT_TRUE(m && m->type == events::kSubscribed) << (m ? m->type : "nothing");
    if (run != nullptr && m) *run = m->run;
    for (;;) {
      m = sub.receive_news();
      if (!m || m->type != events::kEvents) break;
      for (const auto &r : m->records) values[r.id] = r.value;
    }
    EXPECT_TRUE(m && m->type == events::kSynced);
    return values;
  }

  test_support::TempDir dir_{"varstore-publisher-test"};
  // An ipc endpoint is a path in the test's own directory, so tests running side by side do not
  // compete for a port. It is built from dir_, which must be declared before it.
  std::string endpoint_ = "ipc://" + dir_.file("events");
  std::vector<std::unique_ptr<FakeStore>> stores_;
  zmq::context_t context_;
  std::unique_ptr<ServedStream> stream_;
};

TEST_F(EventsPortTest, SubscriberThatNeverReadsKeepsMemoryFlatAndGetsEveryLastValue) {
  constexpr int kVariables = 1000;
  constexpr int kWrites = 1'000'000;
  FakeStore &store = make_store(11);
  for (int id = 1; id <= kVariables; ++id) store.define(id, "v" + std::to_string(id), "0");
  StreamSettings settings;
  // Ten minutes, so that the silent subscriber is not dropped while the test runs.
  settings.drop_after_ms = 600'000;
  start(settings);
  stream_->set_feed(store.feed());

  RawSubscriber sub(context_, endpoint_, 1);
  sub.subscribe();
  // Until the feed is watched the store queues nothing, and writes made earlier would not put the
  // load on the stream.
  ASSERT_TRUE(eventually([&] { return store.watching(); }));
  const long before = resident_kib();
  std::size_t most_pending = 0;
  for (int i = 1; i <= kWrites; ++i) {
    // Each variable is written 1000 times. The last value of variable 1 is 1000000 and that of
    // variable 2 is 999001.
    store.write(1 + i % kVariables, std::to_string(i));
    if (i % 10'000 == 0) most_pending = std::max(most_pending, stream_->pending());
  }
  const long after = resident_kib();
  EXPECT_LE(most_pending, static_cast<std::size_t>(kVariables));
  if (memory_bounds::kMemoryIsTheServers) {
    // The bound is 32 MiB. Keeping as little as 34 bytes for each of the million writes would
    // exceed it.
    EXPECT_LT(after - before, 32 * 1024)
        << "resident memory grew by " << (after - before) << " KiB";
  }

  // Now it reads: the snapshot, then changes, ending with every last value.
  std::map<int, std::string> seen = read_snapshot(sub);
  const std::map<int, std::string> final_values = store.values();
  std::uint64_t last_seq = 0;
  // The writes are over, so the target no longer moves. The snapshot may hold old values, and the
  // changes after it must close the gap; a value that never comes ends the loop through the
  // timeout.
  while (seen != final_values) {
    auto m = sub.receive_news();
    ASSERT_TRUE(m) << "the final values did not all come";
    ASSERT_EQ(m->type, events::kEvents);
    for (const auto &r : m->records) {
      EXPECT_GT(r.seq, last_seq);
      last_seq = r.seq;
      seen[r.id] = r.value;
    }
  }
}

TEST_F(EventsPortTest, SubscriberThatStopsReadingIsDroppedAndToldWhenItReadsAgain) {
  FakeStore &store = make_store(12);
  const std::string big(255, 'x');
  // One pass over all variables is 2000 times 255 bytes, about half a megabyte, to fill the queues
  // between the two sides.
  for (int id = 1; id <= 2000; ++id) store.define(id, "v" + std::to_string(id), big);
  StreamSettings settings;
  settings.drop_after_ms = 200;
  start(settings);
  stream_->set_feed(store.feed());

  RawSubscriber sub(context_, endpoint_, 1);
  sub.subscribe();
  // Without this wait, the check for zero subscribers below could pass before the subscription had
  // even begun.
  ASSERT_TRUE(eventually([&] { return stream_->subscribers() == 1; }));
  int round = 0;
  ASSERT_TRUE(eventually([&] {
    ++round;
    // The round number makes every value differ from the last one, so there is always more to send
    // until the drop.
    for (int id = 1; id <= 2000; ++id) store.write(id, big.substr(0, 200) + std::to_string(round));
    return stream_->subscribers() == 0;
  }));
  EXPECT_FALSE(store.watching());  // the last subscriber gone: nothing recorded

  bool told = false;
  // Messages queued before the drop come first and are read away.
  while (!told) {
    auto m = sub.receive(10s);
    ASSERT_TRUE(m) << "no 'dropped' came";
    told = m->type == events::kDropped;
  }
  // Subscribing again starts afresh.
  sub.subscribe({}, 2);
  EXPECT_EQ(read_snapshot(sub).size(), 2000u);
}

TEST_F(EventsPortTest, HostileRequestsGetAClearErrorAndHurtNobody) {
  FakeStore &store = make_store(13);
  store.define(1, "speed", "1");
  StreamSettings settings;
  settings.max_subscribers = 2;
  start(settings);
  stream_->set_feed(store.feed());

  // Takes one of the two places and stays to the end, to show that the other clients' requests do
  // not disturb it.
  RawSubscriber good(context_, endpoint_);
  good.subscribe({"speed"});
  EXPECT_EQ(read_snapshot(good).size(), 1u);

  RawSubscriber bad(context_, endpoint_);
  struct Case {
    const char *what;
    std::vector<std::string> frames;
  };
  std::vector<std::string> many = {"subscribe", std::string(16, '\0')};
  // Two frames are there already, so 2998 patterns are added, well above the 1024 that are
  // accepted.
  many.resize(3000, "n");
  const std::vector<Case> cases = {
      {"unknown type", {"hello"}},
      {"empty type", {""}},
      {"no parameters", {"subscribe"}},
      {"short parameters", {"subscribe", "abc"}},
      {"bad pattern", {"subscribe", std::string(16, '\0'), "a*b"}},
      {"too many patterns", many},
  };
  for (const Case &c : cases) {
    // All cases use one connection, so each answer also shows that the refusal before it did not
    // cost the connection.
    bad.send(c.frames);
    auto m = bad.receive_news();
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->type, events::kError) << c.what;
    EXPECT_EQ(error_code(*m), VAR_ERR_PARAM) << c.what;
    EXPECT_GT(m->payload.size(), 4u) << c.what << ": no reason given";
  }
  // None of its subscriptions was accepted, so a ping is answered with "unknown" and not with an
  // error.
  bad.send({"ping"});
  auto m = bad.receive_news(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, events::kUnknown);

  // The most subscribers: the third is refused, and says why.
  RawSubscriber second(context_, endpoint_);
  second.subscribe();
  // Waiting for the snapshot makes sure that the second place is taken before the third client
  // asks; requests on separate connections have no fixed order.
  read_snapshot(second);
  RawSubscriber third(context_, endpoint_);
  third.subscribe();
  m = third.receive_news();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, events::kError);
  EXPECT_EQ(error_code(*m), VAR_ERR_UNAVAILABLE);

  // A frame beyond the limit costs its sender the connection, nobody else.
  RawSubscriber huge(context_, endpoint_);
  huge.send({"subscribe", std::string(16, '\0'), std::string(100'000, 'a')});
  store.write(1, "2");
  m = good.receive_news();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->records.size(), 1u);
  EXPECT_EQ(m->records[0].value, "2");
  // The two are good and second; neither the refused clients nor the oversized frame changed that.
  EXPECT_EQ(stream_->subscribers(), 2u);
}

TEST_F(EventsPortTest, StoreThatStopsAndStartsGivesANewRunAndAFreshSnapshot) {
  FakeStore *first = &make_store(21);
  first->define(1, "a", "1");
  start();
  stream_->set_feed(first->feed());
  RawSubscriber sub(context_, endpoint_);
  sub.subscribe({}, 5);
  std::uint64_t run = 0;
  EXPECT_EQ(read_snapshot(sub, &run).size(), 1u);
  EXPECT_EQ(run, 21u);
  first->write(1, "9");
  auto m = sub.receive_news();
  ASSERT_TRUE(m && m->records.size() == 1);
  EXPECT_EQ(m->records[0].value, "9");

  stream_->set_feed(nullptr);  // the last drain happened within the call
  first = nullptr;
  m = sub.receive_news();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, events::kStopped);

  // Made only after the first feed was withdrawn, because the fake feed's entries act on the store
  // made last. The subscriber sends nothing new: the stream itself must start it again under run
  // 22.
  FakeStore &second = make_store(22);
  second.define(7, "b", "x");
  stream_->set_feed(second.feed());
  const auto values = read_snapshot(sub, &run);
  EXPECT_EQ(run, 22u);
  EXPECT_EQ(values, (std::map<int, std::string>{{7, "x"}}));
}

TEST_F(EventsPortTest, SubscriberThatDisconnectsFreesItsSlotAtOnceAnd1024PatternsAreTaken) {
  FakeStore &store = make_store(14);
  store.define(1, "p0", "1");
  StreamSettings settings;
  settings.heartbeat_ms = 600'000;  // no heartbeat finds it gone meanwhile
  start(settings);
  stream_->set_feed(store.feed());
  {
    RawSubscriber leaving(context_, endpoint_);
    std::vector<std::string> patterns;
    // Only p0 names a variable, so the snapshot holds a single value although all 1024 patterns
    // are accepted.
    for (int i = 0; i < 1024; ++i) patterns.push_back("p" + std::to_string(i));
    leaving.subscribe(patterns);
    EXPECT_EQ(read_snapshot(leaving).size(), 1u);
    EXPECT_EQ(stream_->subscribers(), 1u);
  }  // its socket closes
  // The closing of the socket reaches the server some time later, so the count is polled.
  EXPECT_TRUE(eventually([&] { return stream_->subscribers() == 0; }))
      << "a vanished subscriber still holds its slot";
}

}  // namespace
