// The change feed of a registry built directly, with no module on the
// loader's path: what each kind of change hands over, conflation, and a
// drainer that mirrors the store while threads write.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "record.h"
#include "store/registry.h"

namespace {

// Follows the change feed of registries that the tests build themselves. Changes wait in the feed,
// at most one per variable, until a drain hands them to a callback in the order of the writes,
// with the value the cell has by then. Most tests turn watching on, change cells through the
// pointers from FindVarById, and compare the drained copies with what they expect. The last one
// starts from a snapshot taken while threads write, applies later drains on top, and needs the
// version of each value to tell old news from new.
struct Seen {
  uint64_t seq;
  int32_t kind;
  int32_t id;
  int32_t type;
  int32_t persist;
  uint32_t skipped;
  uint64_t version;
  std::string name, value, desc, initval;
};

// The values go in by position, so their order has to match the fields of Seen. Names and texts
// become strings here, which keeps the entries usable after the callback returns.
void collect(void *ctx, const var_change *c) {
  static_cast<std::vector<Seen> *>(ctx)->push_back({c->seq, c->kind, c->id, c->type, c->persist,
                                                    c->skipped, c->version, c->name, c->value,
                                                    c->desc, c->initval});
}

// A limit of 0 means no limit, so this empties the feed.
std::vector<Seen> drain(CVarManage &reg) {
  std::vector<Seen> seen;
  reg.changes().drain(collect, &seen, 0);
  return seen;
}

// EXPECT and not ASSERT, because ASSERT returns without a value and can't stand in a function that
// returns one. CreateVar writes the assigned id back into the record.
int create(CVarManage &reg, const char *name, const char *init, int persist = 0) {
  var_info info = test_support::make_record(name, "about", init, 0, persist);
  EXPECT_EQ(reg.CreateVar(&info), VAR_OK);
  return info.id;
}

TEST(ChangeLog, NothingIsRecordedUntilSomeoneWatches) {
  CVarManage reg;
  int id = create(reg, "a", "1");
  reg.FindVarById(id)->seti(2);
  EXPECT_TRUE(drain(reg).empty());
  reg.changes().watch(true);
  reg.FindVarById(id)->seti(3);
  reg.changes().watch(false);
  // This write is not recorded itself, but the entry left by the 3 is still pending, and the drain
  // reads the cell when it runs, so it delivers 4.
  reg.FindVarById(id)->seti(4);
  std::vector<Seen> seen = drain(reg);
  ASSERT_EQ(seen.size(), 1u) << "a change pending when watching stops still comes through";
  EXPECT_EQ(seen[0].value, "4") << "as the latest state";
}

TEST(ChangeLog, EachKindOfChangeWithItsFields) {
  CVarManage reg;
  reg.changes().watch(true);
  int id = create(reg, "speed", "1.5", 1);
  cpvar *cell = reg.FindVarById(id);
  // One change and the single entry it must produce. Value changes carry an empty desc and
  // initval, definition changes carry both, and skipped counts the earlier value changes merged
  // into the entry.
  struct Step {
    const char *what;
    std::function<void()> change;
    int32_t kind;
    const char *name, *value, *desc, *initval;
    int32_t type, persist;
    uint32_t skipped;
  };
  const std::vector<Step> steps = {
      {"create", [] {}, VAR_CHANGE_DEFINE, "speed", "1.50000000", "about", "1.5", VAR_TYPE_DOUBLE,
       1, 0},
      {"int", [&] { cell->seti(7); }, VAR_CHANGE_VALUE, "speed", "7", "", "", VAR_TYPE_INT, 1, 0},
      {"same value again", [&] { cell->seti(7); }, VAR_CHANGE_VALUE, "speed", "7", "", "",
       VAR_TYPE_INT, 1, 0},
      {"three writes conflated",
       [&] {
         // The type goes from text to real and back to text; only the last state comes out, and
         // skipped is 2 for the two writes before it.
         cell->sets("x");
         cell->setd(2.25);
         cell->sets("last words");
       },
       VAR_CHANGE_VALUE, "speed", "last words", "", "", VAR_TYPE_STRING, 1, 2},
      {"handshake flip",
       [&] {
         // The write of 0 and the flip to 1 are two changes, so the entry has value 1 and skipped
         // 1. A flip reaches the feed like a write.
         cell->seti(0);
         EXPECT_EQ(cell->wait(0), VAR_OK);
       },
       VAR_CHANGE_VALUE, "speed", "1", "", "", VAR_TYPE_INT, 1, 1},
      {"rename, persist and description",
       [&] {
         // The value 1 left by the flip survives the new definition; the initval "9" does not
         // replace it.
         var_info info = test_support::make_record("rpm", "new words", "9", id, 0);
         EXPECT_EQ(reg.UpdateVar(&info), VAR_OK);
       },
       VAR_CHANGE_DEFINE, "rpm", "1", "new words", "9", VAR_TYPE_INT, 0, 0},
      {"write then redefine: one definition change carrying the value",
       [&] {
         // The pending write of 5 is absorbed by the definition change, and skipped stays 0
         // because a definition is not counted as a merged write.
         cell->seti(5);
         var_info info = test_support::make_record("rpm", "again", "9", id, 0);
         EXPECT_EQ(reg.UpdateVar(&info), VAR_OK);
       },
       VAR_CHANGE_DEFINE, "rpm", "5", "again", "9", VAR_TYPE_INT, 0, 0},
  };
  // Kept across the steps, so seq has to grow from one drain to the next and not just within one;
  // the first must be above 0.
  uint64_t last_seq = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    std::vector<Seen> seen = drain(reg);
    ASSERT_EQ(seen.size(), 1u);
    const Seen &e = seen[0];
    EXPECT_GT(e.seq, last_seq);
    last_seq = e.seq;
    EXPECT_EQ(e.kind, s.kind);
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.name, s.name);
    EXPECT_EQ(e.value, s.value);
    EXPECT_EQ(e.desc, s.desc);
    EXPECT_EQ(e.initval, s.initval);
    EXPECT_EQ(e.type, s.type);
    EXPECT_EQ(e.persist, s.persist);
    EXPECT_EQ(e.skipped, s.skipped);
  }
  cell->seti(1);
  // The cells are freed here, so the cell pointer must not be used after this call.
  reg.Clear();
  std::vector<Seen> seen = drain(reg);
  ASSERT_EQ(seen.size(), 1u) << "the clear replaces what was pending for the freed cells";
  EXPECT_EQ(seen[0].kind, VAR_CHANGE_CLEAR);
  EXPECT_GT(seen[0].seq, last_seq);
  create(reg, "fresh", "abc");
  seen = drain(reg);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, VAR_CHANGE_DEFINE);
  EXPECT_EQ(seen[0].value, "abc");
}

TEST(ChangeLog, DrainHandsOverAtMostMaxInWriteOrder) {
  CVarManage reg;
  reg.changes().watch(true);
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(create(reg, ("v" + std::to_string(i)).c_str(), "0"));
  // Takes the definitions out first; otherwise the writes below would be absorbed by them and keep
  // no order of their own.
  drain(reg);
  // Written from the last id to the first, so that order of writing and order of ids can't be
  // confused.
  for (int i = 4; i >= 0; --i) reg.FindVarById(ids[i])->seti(i);
  std::vector<Seen> seen;
  EXPECT_EQ(reg.changes().drain(collect, &seen, 2), 2);
  EXPECT_EQ(reg.changes().drain(collect, &seen, 0), 3);
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i].id, ids[4 - i]) << "oldest change first";
}

// A drainer that keeps a mirror of the store: the snapshot, then every
// drained change newer than what the mirror holds.
struct Mirror {
  // Version 0 lets a variable that was not in the snapshot accept its first change.
  struct Entry {
    uint64_t version = 0;
    std::string value;
  };
  std::map<int32_t, Entry> vars;
  uint64_t last_seq = 0;
  bool ordered = true;

  // Overwrites without comparing versions, since it fills an empty mirror; last_seq comes from
  // what SnapshotChanges returns.
  static void take_current(void *ctx, const var_change *c) {
    static_cast<Mirror *>(ctx)->vars[c->id] = {c->version, c->value};
  }
  static void take_change(void *ctx, const var_change *c) {
    auto *m = static_cast<Mirror *>(ctx);
    // Only noted here and checked at the end, so the callback finishes its work in either case.
    if (c->seq <= m->last_seq) m->ordered = false;
    m->last_seq = c->seq;
    if (c->kind == VAR_CHANGE_CLEAR) {
      m->vars.clear();
      return;
    }
    Entry &e = m->vars[c->id];
    // A change may be older than the snapshot. With version 9 in the mirror, a change of version 8
    // or 9 is dropped and 10 replaces it.
    if (c->version > e.version) e = {c->version, c->value};
  }
};

TEST(ChangeLog, ASubscriberJoiningWhileEightThreadsWriteEndsWithTheFinalValues) {
  CVarManage reg;
  constexpr int kVars = 200;
  std::vector<cpvar *> cells;
  for (int i = 0; i < kVars; ++i)
    cells.push_back(reg.FindVarById(create(reg, ("n" + std::to_string(i)).c_str(), "0")));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      // Each writer goes on until stop is set and it has made at least 2000 writes, so a quick
      // drainer can't leave a thread idle.
      for (int n = 0; !stop.load(std::memory_order_relaxed) || n < 2000; ++n)
        cells[rng() % kVars]->seti(static_cast<int32_t>(rng() % 1000));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Mirror mirror;
  // Watching starts before the snapshot, so a write between the two can show up twice but not be
  // lost. The other way round, it could miss both the snapshot and the feed.
  reg.changes().watch(true);
  mirror.last_seq = reg.SnapshotChanges(Mirror::take_current, &mirror);
  // The limit of 64 is below the 200 variables, so one drain can leave changes waiting while new
  // writes merge into them.
  for (int round = 0; round < 200; ++round) reg.changes().drain(Mirror::take_change, &mirror, 64);
  stop = true;
  // The writers must have ended before the last drain, or a later write would make the mirror
  // differ from the cells.
  for (std::thread &w : writers) w.join();
  reg.changes().drain(Mirror::take_change, &mirror, 0);
  EXPECT_TRUE(mirror.ordered) << "seq strictly increasing";
  ASSERT_EQ(mirror.vars.size(), static_cast<size_t>(kVars));
  char value[VAR_TEXT_SIZE];
  for (cpvar *cell : cells) {
    cell->gets(value);
    EXPECT_EQ(mirror.vars[cell->info().id].value, value) << "variable " << cell->info().id;
  }
}

}  // namespace
