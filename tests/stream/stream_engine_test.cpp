// The change stream's promises, once, on the engine itself: a fake feed for
// the store and sinks of the test's own, free of any transport.  Each sink
// of the module (the events socket, the host's entries) is tested elsewhere
// only for what it adds.
#include "stream/stream_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_feed.h"
#include "stream_test_support.h"

namespace {

using namespace std::chrono_literals;
using stream_test::eventually;
using stream_test::FakeStore;
using varstore::rpc::Sink;
using varstore::rpc::StreamEngine;
using varstore::rpc::StreamSettings;
namespace events = varstore::events;

// What a sink saw, shared with the test beyond the sink's life.
struct Inbox {
  struct Message {
    std::string type;
    std::uint64_t run = 0;
    std::string payload;
    std::vector<stream_test::Record> records;
  };
  std::mutex mutex;
  std::vector<Message> messages;
  std::atomic<bool> full{false};     // takes nothing
  std::atomic<bool> gone{false};     // its subscriber has gone
  std::atomic<std::size_t> held{0};  // as the sink reports it
  std::atomic<bool> destroyed{false};
  bool ends_at_stop = true;

  std::vector<Message> copy() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

class TestSink : public Sink {
 public:
  explicit TestSink(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  ~TestSink() override { inbox_->destroyed = true; }
  Sent send(std::string_view type, std::uint64_t run, const std::string *payload) override {
    if (inbox_->full) return Sent::kFull;
    if (inbox_->gone) return Sent::kGone;
    add(type, run, payload);
    return Sent::kOk;
  }
  std::size_t held() const override { return inbox_->held; }
  void last_word(std::string_view type, std::uint64_t run, std::int64_t) override {
    add(type, run, nullptr);
  }
  bool ends_at_stop() const override { return inbox_->ends_at_stop; }
  bool wants_heartbeat() const override { return false; }

 private:
  void add(std::string_view type, std::uint64_t run, const std::string *payload) {
    Inbox::Message m{std::string(type), run, payload != nullptr ? *payload : "", {}};
    if (m.type == events::kEvents) m.records = stream_test::decode(m.payload);
    std::lock_guard lock(inbox_->mutex);
    inbox_->messages.push_back(std::move(m));
  }
  std::shared_ptr<Inbox> inbox_;
};

std::string parameters(double deadband = 0, int interval_ms = 0, std::uint32_t flags = 0,
                       bool with_flags = false) {
  std::string p(with_flags || flags != 0 ? 20 : 16, '\0');
  auto *b = reinterpret_cast<unsigned char *>(p.data());
  events::put_le(b, std::uint32_t{7});
  events::put_le(b + 4, static_cast<std::int32_t>(interval_ms));
  events::put_f64(b + 8, deadband);
  if (p.size() == 20) events::put_le(b + 16, flags);
  return p;
}

class StreamEngineTest : public ::testing::Test {
 protected:
  void start(StreamSettings settings = {}) { engine_ = std::make_unique<StreamEngine>(settings); }
  void TearDown() override {
    if (engine_) engine_->stop();
    engine_.reset();
  }
  FakeStore &make_store(std::uint64_t run_id) {
    stores_.push_back(std::make_unique<FakeStore>(run_id));
    return *stores_.back();
  }

  struct Opened {
    std::int64_t handle;
    std::shared_ptr<Inbox> inbox;
  };
  Opened open(std::vector<std::string> patterns = {}, std::string params = parameters(),
              std::string peer = "", bool ends_at_stop = true) {
    auto inbox = std::make_shared<Inbox>();
    inbox->ends_at_stop = ends_at_stop;
    std::vector<std::string_view> request{params};
    for (const std::string &p : patterns) request.emplace_back(p);
    const std::int64_t handle = engine_->open(request, std::make_unique<TestSink>(inbox), peer,
                                              !peer.empty(), engine_->new_handle());
    return {handle, inbox};
  }

  // Waits for "synced"; the snapshot's records by id, and its seq.
  static std::uint64_t snapshot_of(Inbox &inbox, std::map<int, stream_test::Record> &table) {
    std::uint64_t seq = 0;
    EXPECT_TRUE(eventually([&] {
      for (const Inbox::Message &m : inbox.copy()) {
        if (m.type == events::kSynced) {
          seq = events::get_le<std::uint64_t>(
              reinterpret_cast<const unsigned char *>(m.payload.data()));
          return true;
        }
      }
      return false;
    })) << "no synced";
    for (const Inbox::Message &m : inbox.copy()) {
      if (m.type == events::kSynced) break;
      for (const auto &r : m.records) table[r.id] = r;
    }
    return seq;
  }

  // The values of variable id sent after the snapshot, in order.
  static std::vector<std::string> values_of(Inbox &inbox, int id) {
    std::vector<std::string> out;
    bool synced = false;
    for (const Inbox::Message &m : inbox.copy()) {
      synced |= m.type == events::kSynced;
      if (!synced) continue;
      for (const auto &r : m.records)
        if (r.id == id) out.push_back(r.value);
    }
    return out;
  }

  std::unique_ptr<StreamEngine> engine_;
  std::vector<std::unique_ptr<FakeStore>> stores_;
};

TEST_F(StreamEngineTest, SnapshotIsTheStoreAtItsSyncedSeqWhileWritersRun) {
  constexpr int kVariables = 300;
  FakeStore &store = make_store(21);
  for (int id = 1; id <= kVariables; ++id) store.define(id, "v" + std::to_string(id), "0");
  start();
  store.log_drains();
  engine_->set_feed(store.feed());
  Opened first = open();  // the feed records from here on
  std::map<int, stream_test::Record> ignored;
  snapshot_of(*first.inbox, ignored);
  // It keeps the feed recording between rounds; what it is owed waits in
  // the engine, conflated, rather than piling up in the test.
  first.inbox->full = true;

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // In bursts, so that the fake store's one lock is not held from the
    // engine for long on a slow machine, and the log of drained changes
    // that each round reads stays small; writes stay pending all the same.
    for (int n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      store.write(1 + n % kVariables, std::to_string(n));
      if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 8; ++round) {
    Opened joining = open();
    std::map<int, stream_test::Record> table;
    const std::uint64_t synced = snapshot_of(*joining.inbox, table);
    const auto drained = store.drained();
    ASSERT_EQ(table.size(), static_cast<std::size_t>(kVariables));
    // The last change of each variable at or before `synced`.
    std::map<int, std::uint64_t> last;
    for (const auto &[seq, change] : drained) {
      if (seq > synced) break;
      last[change.id] = seq;
    }
    for (const auto &[id, entry] : table) {
      const auto found = last.find(id);
      if (found == last.end()) {
        EXPECT_EQ(entry.seq, 0u) << "v" << id;
        EXPECT_EQ(entry.value, "0") << "v" << id;
        continue;
      }
      EXPECT_EQ(entry.seq, found->second) << "v" << id << " at synced " << synced;
      EXPECT_EQ(entry.value, drained.at(found->second).value)
          << "v" << id << " holds a value newer than its seq " << entry.seq;
    }
    engine_->close(joining.handle);
    if (::testing::Test::HasFailure()) break;
  }
  stop = true;
  writer.join();
}

TEST_F(StreamEngineTest, ASnapshotEndsWhileWritersKeepMoreVariablesPendingThanADrainTakes) {
  // More variables than one drain takes, all written again after every
  // drain: a snapshot that waited for the feed to run dry would never end,
  // and every subscriber would stall behind it.
  constexpr int kVariables = 6000;
  FakeStore &store = make_store(22);
  for (int id = 1; id <= kVariables; ++id) store.define(id, "v" + std::to_string(id), "0");
  start();
  engine_->set_feed(store.feed());
  Opened first = open();
  std::map<int, stream_test::Record> table;
  snapshot_of(*first.inbox, table);
  store.rewrite_after_each_drain(true);
  store.write(1, "1");
  // Once a drain has run, every variable is pending again at every drain.
  ASSERT_TRUE(eventually([&] { return !values_of(*first.inbox, 2).empty(); }));
  first.inbox->full = true;  // its share waits in the feed from here on
  Opened joining = open();
  table.clear();
  snapshot_of(*joining.inbox, table);
  joining.inbox->full = true;
  store.rewrite_after_each_drain(false);
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kVariables));
}

// Each case: a subscription, a sequence of writes of one variable (from 0),
// the values it must be sent.  A marker variable written after each value
// shows that whatever was due has gone out.
struct FilterCase {
  const char *what;
  double deadband;
  bool final_after_quiet;
  std::vector<std::pair<std::string, int>> writes;  // value, type
  std::vector<std::string> sent;
};

TEST_F(StreamEngineTest, DeadbandIsTheMonitorRule) {
  const int kInt = VAR_TYPE_INT, kReal = VAR_TYPE_DOUBLE, kText = VAR_TYPE_STRING;
  const std::vector<FilterCase> cases = {
      {"beyond the band of the last value sent",
       5,
       false,
       {{"2", kInt}, {"20", kInt}, {"22", kInt}, {"14", kInt}},
       {"20", "14"}},
      {"exactly the band is within it", 5, false, {{"5", kInt}, {"11", kInt}}, {"11"}},
      {"no trailing value unless asked", 5, false, {{"3", kInt}}, {}},
      {"a type change always goes out", 5, false, {{"1", kReal}}, {"1"}},
      {"a text always goes out", 5, false, {{"a", kText}, {"b", kText}}, {"a", "b"}},
      {"no deadband sends every value", 0, false, {{"1", kInt}, {"2", kInt}}, {"1", "2"}},
  };
  FakeStore &store = make_store(22);
  start();
  engine_->set_feed(store.feed());
  int id = 0;
  for (const FilterCase &c : cases) {
    id += 2;
    store.define(id, "x" + std::to_string(id), "0");
    store.define(id + 1, "m" + std::to_string(id), "0");
    Opened sub = open({"x" + std::to_string(id), "m" + std::to_string(id)},
                      parameters(c.deadband, 0, c.final_after_quiet ? 1 : 0));
    std::map<int, stream_test::Record> table;
    snapshot_of(*sub.inbox, table);
    int mark = 0;
    for (const auto &[value, type] : c.writes) {
      store.write(id, value, type);
      // Steps far beyond any band: every one goes out.
      const std::string step = std::to_string(++mark * 1000);
      store.write(id + 1, step);
      ASSERT_TRUE(eventually([&] {
        const auto marks = values_of(*sub.inbox, id + 1);
        return !marks.empty() && marks.back() == step;
      })) << c.what;
    }
    EXPECT_EQ(values_of(*sub.inbox, id), c.sent) << c.what;
    engine_->close(sub.handle);
  }
}

TEST_F(StreamEngineTest, FinalValueAfterQuietOnlyWhenAskedAndIntervalSendsTheLatest) {
  FakeStore &store = make_store(23);
  store.define(1, "x", "0");
  start();
  engine_->set_feed(store.feed());
  Opened asked = open({}, parameters(5, 0, events::kFlagFinalAfterQuiet));
  Opened paced = open({}, parameters(0, 200));
  std::map<int, stream_test::Record> table;
  snapshot_of(*asked.inbox, table);
  snapshot_of(*paced.inbox, table);
  for (const char *v : {"1", "2", "3"}) store.write(1, v);
  ASSERT_TRUE(eventually([&] {
    return values_of(*asked.inbox, 1) == std::vector<std::string>{"3"};
  })) << "the held value after quiet";
  ASSERT_TRUE(eventually([&] {
    const auto v = values_of(*paced.inbox, 1);
    return !v.empty() && v.back() == "3";
  }));
  std::uint32_t skipped = 0;
  std::size_t sent = 0;
  for (const Inbox::Message &m : paced.inbox->copy()) {
    for (const auto &r : m.records) {
      if (r.kind == events::kKindValue) {
        skipped += r.skipped;
        ++sent;
      }
    }
  }
  EXPECT_EQ(sent + skipped, 3u) << "every write sent or counted";
  // A flag that the engine does not know is refused, so that a subscriber
  // never believes it was taken.
  Opened unknown = open({}, parameters(0, 0, 4));
  EXPECT_EQ(unknown.handle, VAR_ERR_PARAM);
  ASSERT_EQ(unknown.inbox->count(), 1u);
  EXPECT_EQ(unknown.inbox->copy()[0].type, events::kError);
}

TEST_F(StreamEngineTest, StopTellsEverySinkWithTheRunThatStopped) {
  FakeStore &first = make_store(31);
  first.define(1, "a", "1");
  start();
  engine_->set_feed(first.feed());
  Opened host = open({}, parameters(), "", true);
  Opened peer = open({}, parameters(), "", false);
  std::map<int, stream_test::Record> table;
  snapshot_of(*host.inbox, table);
  snapshot_of(*peer.inbox, table);
  engine_->set_feed(nullptr);
  for (Inbox *inbox : {host.inbox.get(), peer.inbox.get()}) {
    ASSERT_TRUE(eventually([&] { return inbox->copy().back().type == events::kStopped; }));
    EXPECT_EQ(inbox->copy().back().run, 31u);
  }
  // The host's subscription ends there; a peer's waits for the next run.
  EXPECT_TRUE(host.inbox->destroyed);
  EXPECT_EQ(engine_->figures().subscribers, 1u);
  FakeStore &second = make_store(32);
  second.define(1, "a", "2");
  engine_->set_feed(second.feed());
  ASSERT_TRUE(eventually([&] { return peer.inbox->copy().back().type == events::kSynced; }));
  bool resubscribed = false;
  for (const Inbox::Message &m : peer.inbox->copy())
    resubscribed |= m.type == events::kSubscribed && m.run == 32u;
  EXPECT_TRUE(resubscribed);
}

TEST_F(StreamEngineTest, LimitsHoldOverEverySink) {
  FakeStore &store = make_store(41);
  store.define(1, "a", "1");
  StreamSettings settings;
  settings.max_per_peer = 3;
  settings.max_subscribers = 6;
  settings.budget_bytes = 1 << 20;
  start(settings);
  engine_->set_feed(store.feed());

  // The cap per peer: the fourth of one peer is refused with its reason;
  // another peer and the host itself are not held to it; a close frees the
  // place at once.
  std::vector<Opened> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(open({}, parameters(), "user 1"));
  for (const Opened &o : mine) ASSERT_GT(o.handle, 0);
  Opened refused = open({}, parameters(), "user 1");
  EXPECT_EQ(refused.handle, VAR_ERR_UNAVAILABLE);
  ASSERT_EQ(refused.inbox->count(), 1u);
  EXPECT_NE(refused.inbox->copy()[0].payload.find("most subscriptions"), std::string::npos);
  EXPECT_GT(open({}, parameters(), "user 2").handle, 0);
  Opened host = open();
  EXPECT_GT(host.handle, 0);
  engine_->close(mine[0].handle);
  EXPECT_TRUE(mine[0].inbox->destroyed) << "close returns with the sink gone";
  EXPECT_EQ(engine_->figures().subscribers, 4u);
  EXPECT_GT(open({}, parameters(), "user 1").handle, 0);

  // The most subscribers, over every peer.
  EXPECT_GT(open().handle, 0);
  EXPECT_EQ(open().handle, VAR_ERR_UNAVAILABLE);

  // One budget: a sink that holds more than all of it is dropped, whoever
  // serves it; the others stay.
  host.inbox->held = 2 << 20;
  store.write(1, "2");
  ASSERT_TRUE(eventually([&] { return host.inbox->destroyed.load(); }));
  EXPECT_EQ(host.inbox->copy().back().type, events::kDropped);
  EXPECT_EQ(engine_->figures().subscribers, 5u);
  EXPECT_GE(engine_->figures().drops, 1u);
}

TEST_F(StreamEngineTest, ASinkThatStaysFullIsDroppedAndOneThatGoesIsForgotten) {
  FakeStore &store = make_store(42);
  store.define(1, "a", "1");
  StreamSettings settings;
  settings.drop_after_ms = 200;
  start(settings);
  engine_->set_feed(store.feed());
  Opened slow = open();
  Opened leaving = open();
  std::map<int, stream_test::Record> table;
  snapshot_of(*slow.inbox, table);
  snapshot_of(*leaving.inbox, table);
  slow.inbox->full = true;
  leaving.inbox->gone = true;
  store.write(1, "2");
  ASSERT_TRUE(eventually([&] { return slow.inbox->destroyed && leaving.inbox->destroyed; }));
  EXPECT_EQ(slow.inbox->copy().back().type, events::kDropped);
  EXPECT_EQ(leaving.inbox->copy().back().type, events::kSynced) << "no word to one that went";
  EXPECT_EQ(engine_->figures().subscribers, 0u);
}

TEST_F(StreamEngineTest, AtMost1024PatternsMeans1024AreTaken) {
  FakeStore &store = make_store(43);
  start();
  engine_->set_feed(store.feed());
  std::vector<std::string> patterns;
  for (int i = 0; i < 1024; ++i) patterns.push_back("p" + std::to_string(i));
  EXPECT_GT(open(patterns).handle, 0);
  patterns.push_back("one_more");
  Opened refused = open(patterns);
  EXPECT_EQ(refused.handle, VAR_ERR_PARAM);
  EXPECT_NE(refused.inbox->copy().at(0).payload.find("1024"), std::string::npos);
}

}  // namespace

namespace {

// An evaluator of the test's own: a record for every value of "hot" beyond
// 100, whose byte 24 holds the value; the current record of each
// evaluation holds 0.  It counts what it was handed.
struct TestEvaluator {
  std::atomic<int> changes{0};
  std::atomic<int> currents{0};
  std::atomic<int> ticks{0};
  std::atomic<bool> emit_on_tick{false};

  static std::string record(int id, std::uint8_t mark) {
    std::string r(32, '\0');
    events::put_le(reinterpret_cast<unsigned char *>(r.data()) + 20, static_cast<std::int32_t>(id));
    r[24] = static_cast<char>(mark);
    return r;
  }
  static void on_changes(void *ctx, const var_change *c, int count, int64_t,
                         rpc_stream_emit_fn emit, void *emit_ctx) {
    auto *self = static_cast<TestEvaluator *>(ctx);
    for (int i = 0; i < count; ++i) {
      if (c[i].kind == VAR_CHANGE_CURRENT) ++self->currents;
      if (c[i].kind == VAR_CHANGE_VALUE) ++self->changes;
      if (std::string(c[i].name) == "hot" && std::atoi(c[i].value) > 100) {
        const std::string r =
            record(c[i].id, static_cast<std::uint8_t>(std::atoi(c[i].value) - 100));
        emit(emit_ctx, c[i].id, c[i].name, r.data(), static_cast<int>(r.size()));
      }
    }
  }
  static void on_tick(void *ctx, int64_t, rpc_stream_emit_fn emit, void *emit_ctx) {
    auto *self = static_cast<TestEvaluator *>(ctx);
    ++self->ticks;
    if (self->emit_on_tick.exchange(false)) {
      const std::string r = record(1, 99);
      emit(emit_ctx, 1, "hot", r.data(), static_cast<int>(r.size()));
    }
  }
  static void on_current(void *, rpc_stream_emit_fn emit, void *emit_ctx) {
    const std::string r = record(1, 0);
    emit(emit_ctx, 1, "hot", r.data(), static_cast<int>(r.size()));
  }
  rpc_stream_evaluator entry() {
    rpc_stream_evaluator e{};
    e.ctx = this;
    e.changes = &on_changes;
    e.tick = &on_tick;
    e.current = &on_current;
    e.wake_fd = -1;
    return e;
  }
};

// The marks of the alarm records that reached a sink, after its synced,
// with each record's skipped count.
std::vector<std::pair<int, std::uint32_t>> alarm_marks(Inbox &inbox) {
  std::vector<std::pair<int, std::uint32_t>> out;
  for (const Inbox::Message &m : inbox.copy()) {
    if (m.type != events::kAlarms) continue;
    for (std::size_t at = 0; at + 32 <= m.payload.size(); at += 32) {
      const auto *p = reinterpret_cast<const unsigned char *>(m.payload.data() + at);
      out.emplace_back(p[24], events::get_le<std::uint32_t>(p + 16));
    }
  }
  return out;
}

}  // namespace

TEST_F(StreamEngineTest, AnEvaluatorSeesEveryChangeWithoutSubscribersAndOnlyAskersGetItsRecords) {
  FakeStore &store = make_store(31);
  store.define(1, "hot", "0");
  store.define(2, "cold", "0");
  start();
  engine_->set_feed(store.feed());
  TestEvaluator evaluator;
  const rpc_stream_evaluator entry = evaluator.entry();
  engine_->set_evaluator(&entry);
  // Without any subscriber it gets the store's state, then every change.
  ASSERT_TRUE(eventually([&] { return evaluator.currents.load() == 2; }));
  store.write(2, "5");
  ASSERT_TRUE(eventually([&] { return evaluator.changes.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return evaluator.ticks.load() > 2; })) << "it ticks";

  Opened asking = open({}, parameters(0, 0, events::kFlagAlarms));
  Opened plain = open();
  Opened other = open({"cold"}, parameters(0, 0, events::kFlagAlarms));
  std::map<int, stream_test::Record> ignored;
  snapshot_of(*asking.inbox, ignored);
  snapshot_of(*plain.inbox, ignored);
  snapshot_of(*other.inbox, ignored);
  ASSERT_TRUE(eventually([&] { return alarm_marks(*asking.inbox).size() == 1; }))
      << "the record that stands comes after synced";
  store.write(1, "103");
  ASSERT_TRUE(eventually([&] { return alarm_marks(*asking.inbox).size() == 2; }));
  EXPECT_EQ(alarm_marks(*asking.inbox)[1], std::make_pair(3, 0u));

  // A reader that falls behind keeps the latest record of a variable, with
  // those it replaced counted.
  asking.inbox->full = true;
  store.write(1, "104");
  ASSERT_TRUE(eventually([&] { return evaluator.changes.load() >= 3; }));
  store.write(1, "105");
  ASSERT_TRUE(eventually([&] { return evaluator.changes.load() >= 4; }));
  evaluator.emit_on_tick = true;
  ASSERT_TRUE(eventually([&] { return !evaluator.emit_on_tick.load(); }));
  asking.inbox->full = false;
  engine_->wake();
  ASSERT_TRUE(eventually([&] { return alarm_marks(*asking.inbox).size() == 3; }));
  EXPECT_EQ(alarm_marks(*asking.inbox)[2], std::make_pair(99, 2u));

  store.write(2, "6");
  ASSERT_TRUE(eventually([&] {
    const auto values = values_of(*plain.inbox, 2);
    return !values.empty() && values.back() == "6";
  }));
  for (const Inbox::Message &m : plain.inbox->copy()) EXPECT_NE(m.type, events::kAlarms);
  for (const Inbox::Message &m : other.inbox->copy()) EXPECT_NE(m.type, events::kAlarms);

  engine_->set_evaluator(nullptr);
  const int seen = evaluator.changes.load();
  store.write(1, "107");
  ASSERT_TRUE(eventually([&] {
    const auto values = values_of(*plain.inbox, 1);
    return !values.empty() && values.back() == "107";
  }));
  EXPECT_EQ(evaluator.changes.load(), seen) << "never called once unset";
}
