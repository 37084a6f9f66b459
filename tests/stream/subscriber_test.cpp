// One subscriber's state without any socket: the subscribe request's
// checks, snapshot and marker, conflation with skipped counts, clear,
// rename, deadband and interval.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "stream/subscription_filter.h"
#include "stream_test_support.h"

namespace {

using stream_test::OwnedChange;
using stream_test::records_of;
using stream_test::take_all;
using varstore::rpc::parse_subscription;
using varstore::rpc::Snapshot;
using varstore::rpc::Subscriber;
using varstore::rpc::SubscriptionFilter;
namespace events = varstore::events;

// Makes the sixteen bytes every good request opens with: the token at 0, the interval in
// milliseconds at 4, the deadband at 8. No flags are written; a case that wants them appends four
// more bytes.
std::string parameters(std::uint32_t token, std::int32_t interval, double deadband) {
  std::string p(16, '\0');
  auto *b = reinterpret_cast<unsigned char *>(p.data());
  events::put_le(b, token);
  events::put_le(b + 4, interval);
  events::put_f64(b + 8, deadband);
  return p;
}

// Runs a table of requests through the parser. Each bad case spoils one thing in an otherwise good
// request, so a wrong result points at one check.
TEST(SubscriptionRequest, EveryFrameIsChecked) {
  const std::string good = parameters(7, 0, 0);
  // The lowest bit that no flag has.
  const std::uint32_t unknown = ~events::kKnownFlags & (events::kKnownFlags + 1);
  // Flags travel as four bytes behind the sixteen of the parameters, so this string is appended to
  // a good frame just as the literal flag cases below do it.
  std::string unknown_flag(4, '\0');
  events::put_le(reinterpret_cast<unsigned char *>(unknown_flag.data()), unknown);
  struct Case {
    const char *what;
    std::vector<std::string> frames;
    // The result the parser must return, and also whether its error text must stay empty.
    bool ok;
  };
  // Limits are probed from both sides where it matters: a name of 31 bytes passes and a pattern of
  // 32 does not. The interval is in milliseconds, so 86'400'001 is one more than 24 * 60 * 60 *
  // 1000. Strings with a NUL inside are built with an explicit length; without it "a\0b" would end
  // up as plain "a" and pass as a good name.
  const std::vector<Case> cases = {
      {"no parameters", {}, false},
      {"short parameters", {good.substr(0, 15)}, false},
      {"long parameters", {good + "x"}, false},
      {"parameters with flags", {good + std::string("\1\0\0\0", 4)}, true},
      {"parameters with the alarms flag", {good + std::string("\3\0\0\0", 4)}, true},
      {"an unknown flag", {good + unknown_flag}, false},
      {"negative interval", {parameters(1, -1, 0)}, false},
      {"interval beyond a day", {parameters(1, 86'400'001, 0)}, false},
      {"negative deadband", {parameters(1, 0, -0.5)}, false},
      {"deadband NaN", {parameters(1, 0, std::nan(""))}, false},
      {"deadband infinite", {parameters(1, 0, HUGE_VAL)}, false},
      {"empty pattern", {good, ""}, false},
      {"star inside", {good, "a*b"}, false},
      {"pattern of 32 bytes", {good, std::string(32, 'a')}, false},
      {"control byte", {good, std::string("a\nb")}, false},
      {"NUL byte", {good, std::string("a\0b", 3)}, false},
      {"everything", {good}, true},
      {"names and prefixes", {good, "speed", "motor_*", std::string(31, 'n')}, true},
      {"lone star", {good, "*"}, true},
  };
  for (const Case &c : cases) {
    // The views point into the strings of the case, which stay put in the table while the parser
    // runs.
    std::vector<std::string_view> frames(c.frames.begin(), c.frames.end());
    std::uint32_t token = 0;
    SubscriptionFilter filter;
    std::string error;
    EXPECT_EQ(parse_subscription(frames, token, filter, error), c.ok) << c.what;
    // A refusal has to come with a text, and an accepted request must leave none.
    EXPECT_EQ(error.empty(), c.ok) << c.what << ": " << error;
  }
  // The number of frames is limited too: the parameters and 1,025 patterns are refused, and one
  // pattern less, 1,024, is accepted. The patterns are all the same name, so it is frames that
  // count, not distinct names.
  std::vector<std::string> many(1026, "n");
  many[0] = good;
  std::vector<std::string_view> frames(many.begin(), many.end());
  std::uint32_t token = 0;
  SubscriptionFilter filter;
  std::string error;
  EXPECT_FALSE(parse_subscription(frames, token, filter, error));
  frames.pop_back();
  EXPECT_TRUE(parse_subscription(frames, token, filter, error)) << error;
}

TEST(SubscriptionRequest, PatternsMatchNamesAndPrefixes) {
  const std::string p = parameters(3, 250, 0.5);
  // The first view refers to p, which is why the parameters are kept in a variable: a temporary
  // would be gone before the parser reads them.
  std::vector<std::string_view> frames = {p, "speed", "motor_*"};
  std::uint32_t token = 0;
  SubscriptionFilter f;
  std::string error;
  ASSERT_TRUE(parse_subscription(frames, token, f, error));
  EXPECT_EQ(token, 3u);
  EXPECT_EQ(f.interval_ms, 250);
  EXPECT_EQ(f.deadband, 0.5);
  EXPECT_TRUE(f.matches("speed"));
  // A prefix matches with nothing behind it as well, while "motor" below is one byte too short for
  // it.
  EXPECT_TRUE(f.matches("motor_"));
  EXPECT_TRUE(f.matches("motor_left"));
  EXPECT_FALSE(f.matches("speed2"));
  EXPECT_FALSE(f.matches("motor"));
  // A lone star among other patterns widens the whole filter to every name.
  frames.push_back("*");
  ASSERT_TRUE(parse_subscription(frames, token, f, error));
  EXPECT_TRUE(f.matches("anything"));
}

// Builds a filter directly, without the request parser, so that the subscriber tests do not depend
// on it. "motor_*" becomes the prefix "motor_"; other texts are exact names.
SubscriptionFilter names(std::vector<std::string> list) {
  SubscriptionFilter f;
  // A filter as constructed lets every name through, as the tests with a plain synced() rely on;
  // the lists only decide once this is off.
  f.all = false;
  for (auto &n : list) {
    if (!n.empty() && n.back() == '*') {
      f.prefixes.push_back(n.substr(0, n.size() - 1));
    } else {
      f.names.insert(n);
    }
  }
  return f;
}

// Hands the subscriber a snapshot of these entries, standing at seq.
std::shared_ptr<const Snapshot> give_snapshot(Subscriber &sub,
                                              const std::vector<const var_change *> &entries,
                                              std::uint64_t seq) {
  auto snapshot = std::make_shared<Snapshot>();
  for (const var_change *c : entries) snapshot->add(*c);
  // The entries go in first, then the seq the snapshot stands at, and only then is it handed over:
  // from there on it is shared and read-only.
  snapshot->finish(seq);
  sub.begin_snapshot(snapshot);
  return snapshot;
}

// A subscriber past its (empty) snapshot.
Subscriber synced(SubscriptionFilter f = {}) {
  // Goes through the whole opening sequence and throws away the "subscribed" and "synced"
  // messages, so that what a test takes afterwards comes from its own changes. The empty snapshot
  // stands at 0, below the seqs the tests use.
  Subscriber sub(1, std::move(f));
  sub.restart();
  give_snapshot(sub, {}, 0);
  take_all(sub, 0);
  return sub;
}

TEST(Subscriber, SnapshotMarkerThenOnlyNewerChanges) {
  Subscriber sub(42, names({"a", "b"}));
  sub.restart();
  ASSERT_TRUE(sub.needs_snapshot());
  // Changes before the snapshot are the snapshot's business.
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "a", "0", 1, 1).change(), 0);
  OwnedChange a(VAR_CHANGE_CURRENT, 1, "a", "5", 4, 3);
  a.desc = "first";
  // Setting desc may move its text to another buffer, so the pointers in the var_change have to be
  // aimed again before it is used.
  a.point();
  OwnedChange b(VAR_CHANGE_CURRENT, 2, "b", "6", 0, 0);
  OwnedChange c(VAR_CHANGE_CURRENT, 3, "c", "7", 0, 0);  // not watched
  give_snapshot(sub, {&a.c, &b.c, &c.c}, 9);
  // Already in the snapshot (version 3), then newer.
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "a", "5", 10, 3).change(), 0);
  // Version 4 is above the 3 in the snapshot, so this one goes out. The change before it had seq
  // 10, also past the snapshot's 9, and is still dropped: for a variable in the snapshot the
  // version decides.
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "a", "8", 11, 4).change(), 0);
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 3, "c", "9", 12, 1).change(), 0);

  // Expected order: "subscribed", the snapshot's records, "synced" with the snapshot's seq, and
  // then the one newer change.
  const auto messages = take_all(sub, 0);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].type, "subscribed");
  EXPECT_EQ(events::get_le<std::uint32_t>(
                reinterpret_cast<const unsigned char *>(messages[0].payload.data())),
            42u);
  ASSERT_EQ(messages[1].records.size(), 2u);
  EXPECT_EQ(messages[1].records[0].kind, events::kKindCurrent);
  EXPECT_EQ(messages[1].records[0].value, "5");
  EXPECT_EQ(messages[1].records[0].desc, "first");
  EXPECT_EQ(messages[1].records[0].seq, 4u);
  EXPECT_EQ(messages[1].records[1].name, "b");
  EXPECT_EQ(messages[2].type, "synced");
  EXPECT_EQ(events::get_le<std::uint64_t>(
                reinterpret_cast<const unsigned char *>(messages[2].payload.data())),
            9u);
  ASSERT_EQ(messages[3].records.size(), 1u);
  EXPECT_EQ(messages[3].records[0].seq, 11u);
  EXPECT_EQ(messages[3].records[0].value, "8");
}

TEST(Subscriber, SnapshotIsSharedAndPutIntoMessagesAsItGoes) {
  // Two subscribers of one snapshot of 3,000 variables: each holds its share
  // of it until it has sent it, not a copy and not a slot per variable.
  std::vector<OwnedChange> entries;
  for (int id = 1; id <= 3000; ++id) {
    entries.emplace_back(VAR_CHANGE_CURRENT, id, "var_" + std::to_string(id), "12345", id, 1);
  }
  // Addresses are taken only when the vector has stopped growing, since a reallocation moves the
  // entries elsewhere.
  std::vector<const var_change *> pointers;
  for (const OwnedChange &e : entries) pointers.push_back(&e.c);
  Subscriber all(1, {});
  Subscriber some(2, names({"var_7"}));
  all.restart();
  some.restart();
  const auto snapshot = give_snapshot(all, pointers, 3000);
  some.begin_snapshot(snapshot);
  // Measured while both subscribers hold the snapshot. A full copy would break this bound for any
  // snapshot above 8,192 bytes, as half of it would then exceed the 4,096 allowed for the rest.
  EXPECT_LT(all.bytes(), snapshot->bytes() / 2 + 4096);
  EXPECT_LT(some.bytes(), snapshot->bytes() / 2 + 4096);

  // Renamed away before its record went out: the record still holds the
  // old name, so the rename follows it; a change the snapshot holds does not.
  some.offer(OwnedChange(VAR_CHANGE_DEFINE, 7, "pump", "12345", 3001, 2).change(), 0);
  some.offer(OwnedChange(VAR_CHANGE_VALUE, 8, "var_8", "12345", 3002, 1).change(), 0);
  const auto records = records_of(take_all(some, 0));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, events::kKindCurrent);
  EXPECT_EQ(records[0].name, "var_7");
  EXPECT_EQ(records[1].kind, events::kKindDefine);
  EXPECT_EQ(records[1].name, "pump");

  const auto messages = take_all(all, 0);
  EXPECT_EQ(records_of(messages).size(), 3000u);
  EXPECT_EQ(messages.back().type, "synced");
  // Sent, and the rule done: nothing of the snapshot is held any more, only
  // the buffer a batch is made in.
  all.snapshot_drained();
  some.snapshot_drained();
  EXPECT_LT(all.bytes(), events::kMaxRecordSize + 2 * events::kBatchBytes);  // its batch buffer
  // Only the test's own pointer is left, so both subscribers have let go of theirs.
  EXPECT_EQ(snapshot.use_count(), 1);
}

TEST(Subscriber, ConflatesPerVariableInSeqOrderWithSkippedCounts) {
  Subscriber sub = synced();
  std::uint64_t seq = 0;
  for (int round = 0; round < 1000; ++round) {
    // The ids are written out of order so that sorting by id cannot pass for sorting by seq. The
    // last round gives id 3 seq 2998, id 1 seq 2999 and id 2 seq 3000; the late write then moves
    // id 3 to 3001, behind both.
    for (int id : {3, 1, 2}) {
      ++seq;
      sub.offer(OwnedChange(VAR_CHANGE_VALUE, id, "v" + std::to_string(id), std::to_string(round),
                            seq, round + 1)
                    .change(),
                0);
    }
  }
  EXPECT_EQ(sub.pending(), 3u);  // one per variable, whatever the write count
  // The feed's own conflation adds to the count.
  OwnedChange late(VAR_CHANGE_VALUE, 3, "v3", "last", ++seq, 2000);
  late.c.skipped = 5;
  sub.offer(late.change(), 0);
  OwnedChange fresh(VAR_CHANGE_VALUE, 4, "v4", "x", ++seq, 8);
  fresh.c.skipped = 7;  // conflated by the feed alone
  sub.offer(fresh.change(), 0);
  const auto records = records_of(take_all(sub, 0));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].skipped, 7u);
  EXPECT_EQ(records[0].id, 1);
  EXPECT_EQ(records[1].id, 2);
  EXPECT_EQ(records[2].id, 3);
  EXPECT_LT(records[0].seq, records[1].seq);
  EXPECT_LT(records[1].seq, records[2].seq);
  EXPECT_EQ(records[0].value, "999");
  // A thousand writes, one sent: 999 skipped. For id 3 the late write replaces all 1,000 and
  // brings 5 of its own.
  EXPECT_EQ(records[0].skipped, 999u);
  EXPECT_EQ(records[2].value, "last");
  EXPECT_EQ(records[2].skipped, 1000u + 5u);
  EXPECT_EQ(sub.pending(), 0u);
}

TEST(Subscriber, SlotsOfSentChangesComeBackFreshForOtherVariables) {
  // Sent slots are kept for reuse: nothing of a sent change (its pending
  // mark, its skipped count, its texts) may reach the next variable's.
  Subscriber sub = synced();
  std::uint64_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    for (int id = 1; id <= 4; ++id) {
      // Two writes each leave a skipped count of 1 in the slot, and the long texts leave their
      // mark too; either would show in the next user of the slot.
      for (int n = 0; n < 2; ++n) {
        ++seq;
        sub.offer(OwnedChange(VAR_CHANGE_VALUE, id, "long.name.of.variable." + std::to_string(id),
                              std::string(40, 'x'), seq, seq)
                      .change(),
                  0);
      }
    }
    // Sending everything frees the slots, so the next round and the new ids below can take them
    // over.
    take_all(sub, 0);
  }
  for (int id = 10; id <= 13; ++id) {
    ++seq;
    sub.offer(OwnedChange(VAR_CHANGE_VALUE, id, "v" + std::to_string(id), "y", seq, seq).change(),
              0);
  }
  const auto records = records_of(take_all(sub, 0));
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].id, static_cast<std::int32_t>(10 + i));
    EXPECT_EQ(records[i].name, "v" + std::to_string(10 + i));
    EXPECT_EQ(records[i].value, "y");
    EXPECT_EQ(records[i].skipped, 0u);
  }
  EXPECT_EQ(sub.pending(), 0u);
}

TEST(Subscriber, DefinitionSurvivesALaterValueAndClearEndsWhatIsPending) {
  Subscriber sub = synced();
  OwnedChange def(VAR_CHANGE_DEFINE, 1, "speed", "0", 1, 1);
  def.desc = "rpm";
  def.point();
  sub.offer(def.change(), 0);
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "speed", "7", 2, 2).change(), 0);
  auto records = records_of(take_all(sub, 0));
  ASSERT_EQ(records.size(), 1u);
  // The record stays a definition with its description, but carries the newer value; the merged
  // write counts as skipped.
  EXPECT_EQ(records[0].kind, events::kKindDefine);
  EXPECT_EQ(records[0].desc, "rpm");
  EXPECT_EQ(records[0].value, "7");
  EXPECT_EQ(records[0].skipped, 1u);

  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "speed", "8", 3, 3).change(), 0);
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 2, "other", "1", 4, 1).change(), 0);
  sub.offer(OwnedChange(VAR_CHANGE_CLEAR, 0, "", "", 5, 0).change(), 0);
  // Version 1 is below the 3 this id had before the clear, yet it must pass: a clear also ends the
  // versions known so far.
  sub.offer(OwnedChange(VAR_CHANGE_DEFINE, 1, "fresh", "1", 6, 1).change(), 0);
  records = records_of(take_all(sub, 0));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, events::kKindClear);
  EXPECT_EQ(records[0].skipped, 2u);  // the two values of variables it ended
  EXPECT_EQ(records[1].name, "fresh");
  EXPECT_EQ(records[1].seq, 6u);
}

TEST(Subscriber, RenameAwayFromThePatternsIsToldOnce) {
  Subscriber sub = synced(names({"motor_*"}));
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "motor_a", "1", 1, 1).change(), 0);
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 2, "pump", "1", 2, 1).change(), 0);
  EXPECT_EQ(records_of(take_all(sub, 0)).size(), 1u);
  sub.offer(OwnedChange(VAR_CHANGE_DEFINE, 1, "pump_a", "1", 3, 2).change(), 0);
  // The subscriber has been told of the new name, which its patterns do not cover, so this write
  // adds no record.
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "pump_a", "2", 4, 3).change(), 0);
  // Id 2 was filtered out as "pump"; its new name matches, so the definition introduces it.
  sub.offer(OwnedChange(VAR_CHANGE_DEFINE, 2, "motor_b", "1", 5, 2).change(), 0);
  const auto records = records_of(take_all(sub, 0));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "pump_a");  // so the subscriber drops id 1
  EXPECT_EQ(records[0].kind, events::kKindDefine);
  EXPECT_EQ(records[1].name, "motor_b");  // renamed into the patterns
}

// The deadband's rule itself is on the engine (stream_engine_test.cpp); here
// what the flag for the final value after quiet adds, on a clock of its own.
TEST(Subscriber, DeadbandWithTheFinalValueAfterQuietSendsItOnceSettled) {
  SubscriptionFilter f;
  f.deadband = 1.0;
  f.final_after_quiet = true;
  Subscriber sub = synced(f);
  std::int64_t now = 1'000'000'000;
  std::uint64_t seq = 0;
  // Each write takes the next seq as its version too, so none is dropped as old, and reads the
  // clock at the time of the call.
  auto write = [&](const char *value, int type = VAR_TYPE_DOUBLE) {
    ++seq;
    sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "t", value, seq, seq, type).change(), now);
  };
  write("10");  // the first value always goes
  EXPECT_EQ(records_of(take_all(sub, now)).size(), 1u);
  // Both are within 1.0 of the 10 last sent, by 0.4 and 0.5. The 11.2 that follows is 1.2 away and
  // goes out, counting these two as skipped.
  write("10.4");
  write("9.5");
  EXPECT_TRUE(records_of(take_all(sub, now)).empty());
  write("11.2");  // beyond the band
  auto records = records_of(take_all(sub, now));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, "11.2");
  EXPECT_EQ(records[0].skipped, 2u);
  write("11.5");
  now += Subscriber::kSettleNs / 2;
  sub.release_due(now);
  EXPECT_TRUE(records_of(take_all(sub, now)).empty());
  // One and a half settle times have now passed since 11.5 was written, which is only 0.3 from the
  // value last sent and would otherwise stay held.
  now += Subscriber::kSettleNs;
  sub.release_due(now);
  records = records_of(take_all(sub, now));
  ASSERT_EQ(records.size(), 1u);  // the final value, once it settled
  EXPECT_EQ(records[0].value, "11.5");
  // Text is never held back.
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 2, "s", "x", ++seq, 1, VAR_TYPE_STRING).change(), now);
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 2, "s", "y", ++seq, 2, VAR_TYPE_STRING).change(), now);
  // One record for two writes, because they were merged before anything was taken, not because of
  // the deadband.
  EXPECT_EQ(records_of(take_all(sub, now)).size(), 1u);
}

TEST(Subscriber, IntervalSendsTheLatestValueWhenItIsOver) {
  SubscriptionFilter f;
  f.interval_ms = 100;
  Subscriber sub = synced(f);
  std::int64_t now = 5'000'000'000;
  sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "a", "1", 1, 1).change(), now);
  EXPECT_EQ(records_of(take_all(sub, now)).size(), 1u);
  // Four writes at 10, 20, 30 and 40 ms after the value sent, all inside the 100 ms interval, so
  // they are held and merged.
  for (int i = 2; i <= 5; ++i) {
    now += 10'000'000;
    sub.offer(OwnedChange(VAR_CHANGE_VALUE, 1, "a", std::to_string(i), i, i).change(), now);
  }
  sub.release_due(now);
  EXPECT_TRUE(records_of(take_all(sub, now)).empty());
  EXPECT_TRUE(sub.has_held());
  now += 60'000'000;  // 100 ms after the last value sent
  sub.release_due(now);
  const auto records = records_of(take_all(sub, now));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, "5");
  // Values 2, 3 and 4 were replaced by 5; the first value was sent and does not count.
  EXPECT_EQ(records[0].skipped, 3u);
}

}  // namespace
