// What a load makes of a journal that is damaged before its tail or crafted:
// the damage is said, copied and passed over, and no record may leave a
// store that the store's own operations could not have made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "persist/journal_format.h"
#include "platform/checksum.h"
#include "var_file_bytes.h"

namespace {

namespace fs = std::filesystem;
using varfile::read_file;
using varfile::record;
using varfile::write_file;

constexpr const char *kFile = "r.dat";
constexpr const char *kJournal = "r.dat.journal";

JournalEntry value_entry(int32_t id, const std::string &text) {
  JournalEntry e{};
  e.definition = false;
  e.id = id;
  text.copy(e.value, sizeof e.value - 1);
  return e;
}

JournalEntry definition_entry(const var_info &info) {
  JournalEntry e{};
  e.definition = true;
  e.id = info.id;
  e.info = info;
  return e;
}

// A journal begun on the file of these bytes (or, with continues, the
// .next of the journal whose id is given), and the offset of each record.
struct JournalBytes {
  std::string bytes;
  std::vector<size_t> at;
};
JournalBytes journal_bytes(const std::string &file, const std::vector<JournalEntry> &entries,
                           uint32_t continues = 0) {
  journal_format::Header h;
  h.id = 77;
  if (continues != 0) {
    h.flags = journal_format::kContinues;
    h.base_crc = continues;
    h.id = 78;
  } else {
    h.flags = journal_format::kHasBaseFile;
    h.base_size = file.size();
    h.base_crc = varstore::platform::crc32_continue(0, file.data(), file.size());
  }
  JournalBytes j{journal_format::encode_header(h), {}};
  for (const JournalEntry &e : entries) {
    j.at.push_back(j.bytes.size());
    journal_format::append_record(&j.bytes, e);
  }
  return j;
}

class JournalReplayTest : public VarFileTest {
 protected:
  void SetUp() override {
    VarFileTest::SetUp();
    FakeWorld::get().put_setting("var", "journal", "on");
  }
  // Restarts on these files, as a new process after a crash, and loads.
  static int32_t load(const std::map<std::string, std::string> &files) {
    var_deinit();
    for (const auto &entry : fs::directory_iterator("."))
      if (entry.path().filename().string().rfind("r.dat", 0) == 0) fs::remove(entry.path());
    for (const auto &[name, bytes] : files) write_file(name, bytes);
    var_init();
    FakeWorld::get().reset();
    FakeWorld::get().put_setting("var", "journal", "on");
    return var_load(kFile);
  }
  static std::vector<std::string> level1() { return FakeWorld::get().lines_at(1); }
  static StoreHealthFigures health() { return GetVarManage()->health().read(); }
  static std::vector<std::string> copies() {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator("."))
      if (entry.path().filename().string().rfind("r.dat.journal.damaged-", 0) == 0)
        out.push_back(entry.path().filename().string());
    return out;
  }
};

TEST_F(JournalReplayTest, DamageBeforeTheTailIsSaidKeptAndPassedOver) {
  const std::string file =
      varfile::file_bytes({record("a", "0", 101, 1), record("b", "0", 102, 1)});
  // Records of one size, 22 bytes: a head of 8, an id, a text of 10.
  auto text = [](char name, int i) {
    return std::string(1, name) + "-value-" + (i < 10 ? "0" : "") + std::to_string(i);
  };
  std::vector<JournalEntry> entries;
  for (int i = 1; i <= 10; ++i) {
    entries.push_back(value_entry(101, text('a', i)));
    entries.push_back(value_entry(102, text('b', i)));
  }
  const JournalBytes j = journal_bytes(file, entries);
  struct Case {
    const char *what;
    size_t from;         // 8 bytes flipped from here
    size_t first, last;  // the records passed over
    const char *records;
    bool in_next;  // the damage is in .next, which continues the journal
  } cases[] = {
      {"8 bytes inside a record", j.at[9] + 12, 9, 9, "1 record", false},
      {"8 bytes over the border of two records", j.at[10] - 4, 9, 10, "2 records", false},
      {"a record's head", j.at[0], 0, 0, "records of a size no longer known", false},
      {"8 bytes inside a record of .next", j.at[9] + 12, 9, 9, "1 record", true},
      // Whole, so not cut short by a crash: damage, though nothing follows.
      {"8 bytes inside the last record", j.at[19] + 12, 19, 19, "1 record", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto flip = [&c](std::string bytes) {
      for (size_t i = c.from; i < c.from + 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);
      return bytes;
    };
    std::map<std::string, std::string> files = {{kFile, file}};
    std::string path = kJournal;
    std::string damaged;
    if (c.in_next) {
      files[kJournal] = journal_bytes(file, {}).bytes;
      path += ".next";
      damaged = files[path] = flip(journal_bytes(file, entries, 77).bytes);
    } else {
      damaged = files[kJournal] = flip(j.bytes);
    }
    ASSERT_EQ(load(files), VAR_OK);
    // Every record after the damage is applied: both hold their last value
    // unless it lay in the damaged bytes.
    const bool last = c.last + 1 == j.at.size();
    EXPECT_EQ(value("a"), text('a', 10));
    EXPECT_EQ(value("b"), text('b', last ? 9 : 10));
    // Said once at level 1, with the offset and what was passed over.
    const size_t skipped = (last ? j.bytes.size() : j.at[c.last + 1]) - j.at[c.first];
    const std::string what =
        last ? "the last record is whole but does not check"
             : "do not check and are passed over up to the next whole record at byte " +
                   std::to_string(j.at[c.last + 1]);
    std::vector<std::string> said = level1();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(
        said[0].find("journal " + path + ": damaged at byte " + std::to_string(j.at[c.first]) +
                     ": " + std::to_string(skipped) + " bytes (" + c.records + ") " + what),
        std::string::npos)
        << said[0];
    // The damaged journal is kept, private, as it was.
    std::vector<std::string> kept = copies();
    if (c.in_next) {
      kept.clear();
      for (const auto &entry : fs::directory_iterator("."))
        if (entry.path().filename().string().rfind("r.dat.journal.next.damaged-", 0) == 0)
          kept.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), damaged);
    struct stat st {};
    ASSERT_EQ(lstat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(said[0].find(kept[0]), std::string::npos);
    StoreHealthFigures f = health();
    EXPECT_TRUE(f.recovered_from_damage);
    EXPECT_EQ(f.damaged_copy, kept[0]);
    EXPECT_EQ(f.damaged_bytes_skipped, skipped);
    EXPECT_EQ(f.records_skipped, c.last - c.first + 1);
    // The journal that follows holds only whole records: the next start is
    // quiet and brings back the same.
    var_deinit();
    var_init();
    FakeWorld::get().reset();
    ASSERT_EQ(var_load(kFile), VAR_OK);
    EXPECT_EQ(value("a"), text('a', 10));
    EXPECT_EQ(value("b"), text('b', last ? 9 : 10));
    EXPECT_TRUE(level1().empty());
    EXPECT_FALSE(health().recovered_from_damage);
  }
}

TEST_F(JournalReplayTest, ATornTailIsCutQuietly) {
  const std::string file = varfile::file_bytes({record("a", "0", 101, 1)});
  const JournalBytes j = journal_bytes(file, {value_entry(101, "1"), value_entry(101, "2")});
  for (size_t cut = j.at[1] + 1; cut < j.bytes.size(); ++cut) {
    ASSERT_EQ(load({{kFile, file}, {kJournal, j.bytes.substr(0, cut)}}), VAR_OK);
    EXPECT_EQ(value("a"), "1") << cut;
    EXPECT_TRUE(level1().empty()) << cut;
    EXPECT_TRUE(copies().empty()) << cut;
    EXPECT_FALSE(health().recovered_from_damage);
  }
  // Zeros where the last group should be (a crash before the data reached
  // the disk) are a tail too.
  ASSERT_EQ(load({{kFile, file}, {kJournal, j.bytes.substr(0, j.at[1]) + std::string(300, '\0')}}),
            VAR_OK);
  EXPECT_EQ(value("a"), "1");
  EXPECT_TRUE(level1().empty());
}

TEST_F(JournalReplayTest, ValuesWhoseDefinitionWasDamagedAreSaidAndCounted) {
  const std::string file = varfile::file_bytes({record("a", "0", 101, 1)});
  struct Case {
    const char *what;
    bool with_y;  // a definition that checks follows the damaged one
  } cases[] = {{"another definition follows", true}, {"values alone follow", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<JournalEntry> entries = {definition_entry(record("x", "0", 201, 1))};
    if (c.with_y) entries.push_back(definition_entry(record("y", "0", 202, 1)));
    for (int i = 1; i <= 5; ++i) {
      entries.push_back(value_entry(201, "x" + std::to_string(i)));
      entries.push_back(value_entry(c.with_y ? 202 : 101, "v" + std::to_string(i)));
    }
    std::string bytes = journal_bytes(file, entries).bytes;
    const size_t at = journal_format::kHeaderSize + 100;  // inside x's definition
    for (size_t i = at; i < at + 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    ASSERT_EQ(load({{kFile, file}, {kJournal, bytes}}), VAR_OK);
    const char *other = c.with_y ? "y" : "a";
    EXPECT_EQ(value(other), "v5");
    char buf[VAR_TEXT_SIZE] = {};
    EXPECT_EQ(get_var("x", buf), VAR_ERR_NOT_FOUND);
    // The damage, then the values it left without a variable, by id.
    std::vector<std::string> said = level1();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("damaged at byte 36"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("journal r.dat.journal: the value records of id 201 (5 records) (5 in "
                           "all) are not applied"),
              std::string::npos)
        << said[1];
    EXPECT_NE(said[1].find("its definition lay in the damaged bytes"), std::string::npos);
    EXPECT_EQ(health().records_skipped, 1u + 5u);
    // The journal that follows leaves them out: the next start is quiet.
    var_deinit();
    var_init();
    FakeWorld::get().reset();
    ASSERT_EQ(var_load(kFile), VAR_OK);
    EXPECT_EQ(value(other), "v5");
    EXPECT_EQ(get_var("x", buf), VAR_ERR_NOT_FOUND);
    EXPECT_TRUE(level1().empty());
  }
}

// The names and ids of a store, each once, as a file must hold them.
std::map<int32_t, std::string> store_names() {
  std::vector<var_info> list(static_cast<size_t>(get_var_list(nullptr)));
  list.resize(static_cast<size_t>(get_var_list(list.data())));
  std::map<int32_t, std::string> out;
  for (const var_info &v : list) out[v.id] = varfile::field(v.name, sizeof v.name);
  return out;
}

TEST_F(JournalReplayTest, CraftedRecordsAreRefusedAndTheStoreStaysAsItWas) {
  const std::string file = varfile::file_bytes(
      {record("a", "1", 101, 1), record("b", "2", 102, 1), record("neg", "n", -5, 1)});
  const std::string name32(32, 'n'), desc32(32, 'd'), init256(256, 'v');
  struct Case {
    const char *what;
    std::vector<JournalEntry> records;
    std::set<size_t> refused;  // which of the records
    std::map<int32_t, std::string> names;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"renaming 101 onto the name of 102",
       {definition_entry(record("b", "x", 101, 1)), value_entry(102, "3")},
       {0},
       {{-5, "neg"}, {101, "a"}, {102, "b"}},
       {{"a", "1"}, {"b", "3"}}},
      {"a new variable under a held name",
       {definition_entry(record("a", "x", 103, 1))},
       {0},
       {{-5, "neg"}, {101, "a"}, {102, "b"}},
       {{"a", "1"}}},
      {"a name with a blank", {definition_entry(record("c d", "x", 103, 1))}, {0}, {}, {}},
      {"an empty name", {definition_entry(record("", "x", 103, 1))}, {0}, {}, {}},
      {"a name without NUL", {definition_entry(record(name32, "x", 103, 1))}, {0}, {}, {}},
      {"a renaming without NUL",
       {definition_entry(record(name32, "x", 101, 1))},
       {0},
       {},
       {{"a", "1"}}},
      {"a description without NUL",
       {definition_entry(record("c", "x", 103, 1, desc32))},
       {0},
       {},
       {}},
      {"an initial value without NUL",
       {definition_entry(record("a", init256, 101, 1))},
       {0},
       {},
       {{"a", "1"}}},
      {"a new variable of id 0", {definition_entry(record("c", "x", 0, 1))}, {0}, {}, {}},
      {"a new variable of id -6", {definition_entry(record("c", "x", -6, 1))}, {0}, {}, {}},
      {"a good record after a refused one",
       {definition_entry(record("c d", "x", 103, 1)), definition_entry(record("c", "y", 103, 1)),
        value_entry(103, "z")},
       {0},
       {{-5, "neg"}, {101, "a"}, {102, "b"}, {103, "c"}},
       {{"c", "z"}}},
      // What the store's own operations can do is taken.
      {"names swapped through a third",
       {definition_entry(record("t", "1", 101, 1)), definition_entry(record("a", "2", 102, 1)),
        definition_entry(record("b", "1", 101, 1))},
       {},
       {{-5, "neg"}, {101, "b"}, {102, "a"}},
       {{"a", "2"}, {"b", "1"}}},
      // A group writes each variable's state at its end, in either order.
      {"names swapped within one group",
       {definition_entry(record("b", "1", 101, 1)), definition_entry(record("a", "2", 102, 1))},
       {},
       {{-5, "neg"}, {101, "b"}, {102, "a"}},
       {{"a", "2"}, {"b", "1"}}},
      {"two new variables under one name: the later keeps it",
       {definition_entry(record("c", "x", 103, 1)), definition_entry(record("c", "y", 104, 1))},
       {0},
       {{-5, "neg"}, {101, "a"}, {102, "b"}, {104, "c"}},
       {{"c", "y"}}},
      {"a file's variable of id -5 changed",
       {definition_entry(record("neg2", "m", -5, 1))},
       {},
       {{-5, "neg2"}, {101, "a"}, {102, "b"}},
       {{"neg2", "m"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const JournalBytes j = journal_bytes(file, c.records);
    ASSERT_EQ(load({{kFile, file}, {kJournal, j.bytes}}), VAR_OK);
    std::map<int32_t, std::string> expected =
        c.names.empty() ? std::map<int32_t, std::string>{{-5, "neg"}, {101, "a"}, {102, "b"}}
                        : c.names;
    EXPECT_EQ(store_names(), expected);
    EXPECT_EQ(value("b"), c.values.count("b") ? c.values.at("b") : "2") << "102 keeps its value";
    for (const auto &[name, v] : c.values) EXPECT_EQ(value(name.c_str()), v) << name;
    // Each refused record said once, with its offset.
    std::vector<std::string> said = level1();
    ASSERT_EQ(said.size(), c.refused.size());
    size_t n = 0;
    for (size_t index : c.refused) {
      EXPECT_NE(said[n].find("at byte " + std::to_string(j.at[index]) + " is not applied: "),
                std::string::npos)
          << said[n];
      // (None of the cases defines a variable before its refused record.)
      const bool made = std::set<int32_t>{-5, 101, 102}.count(c.records[index].id) != 0;
      EXPECT_NE(said[n].find(made ? "; the variable stays as it was; the journal is kept as "
                                  : "; the variable is not made; the journal is kept as "),
                std::string::npos)
          << said[n];
      ++n;
    }
    EXPECT_EQ(health().records_skipped, c.refused.size());
    // The journal that follows leaves a refused record out: the journal
    // that held it is kept.
    std::vector<std::string> kept = copies();
    ASSERT_EQ(kept.size(), c.refused.empty() ? 0u : 1u);
    if (!kept.empty()) {
      EXPECT_EQ(read_file(kept[0]), j.bytes);
      EXPECT_EQ(health().damaged_copy, kept[0]);
      EXPECT_FALSE(health().recovered_from_damage) << "refused, not damaged";
    }
    // What is saved is a file whose ids and names each come once.
    GetVarManage()->mark_dirty();
    ASSERT_EQ(var_save(), VAR_OK);
    auto saved = varfile::parse(read_file(kFile));
    ASSERT_TRUE(saved.has_value());
    std::set<int32_t> ids;
    std::set<std::string> names;
    for (const var_info &r : *saved) {
      EXPECT_TRUE(ids.insert(r.id).second);
      EXPECT_TRUE(names.insert(varfile::field(r.name, sizeof r.name)).second);
    }
    EXPECT_EQ(saved->size(), expected.size());
  }
}

TEST_F(JournalReplayTest, RandomDamageLeavesOnlyStatesThatWereWritten) {
  const std::string file =
      varfile::file_bytes({record("a", "a0", 101, 1), record("b", "b0", 102, 1)});
  // Every state each id was ever given, by its name and value.
  std::map<int32_t, std::set<std::pair<std::string, std::string>>> states = {{101, {{"a", "a0"}}},
                                                                             {102, {{"b", "b0"}}}};
  std::vector<JournalEntry> entries;
  auto define = [&](const std::string &name, const std::string &init, int32_t id) {
    entries.push_back(definition_entry(record(name, init, id, 1)));
    states[id].insert({name, init});
  };
  auto set = [&](int32_t id, const std::string &v) {
    entries.push_back(value_entry(id, v));
    std::set<std::pair<std::string, std::string>> more;
    for (const auto &[name, old] : states[id]) more.insert({name, v});
    states[id].insert(more.begin(), more.end());
  };
  define("c", "c0", 103);
  for (int i = 1; i <= 6; ++i) {
    set(101, "a" + std::to_string(i));
    set(102, "b" + std::to_string(i));
    set(103, "c" + std::to_string(i));
  }
  define("a2", "a7", 101);
  define("a", "c7", 103);
  set(103, "c8");
  const JournalBytes j = journal_bytes(file, entries);

  std::mt19937 random(20261231);
  for (int round = 0; round < 150; ++round) {
    std::string damaged = j.bytes;
    const int flips = 1 + static_cast<int>(random() % 16);
    const size_t from = journal_format::kHeaderSize +
                        random() % (j.bytes.size() - journal_format::kHeaderSize - 24);
    for (int f = 0; f < flips; ++f)
      damaged[from + random() % 24] ^= static_cast<char>(1 + random() % 255);
    ASSERT_EQ(load({{kFile, file}, {kJournal, damaged}}), VAR_OK) << round;
    std::vector<var_info> list(static_cast<size_t>(get_var_list(nullptr)));
    list.resize(static_cast<size_t>(get_var_list(list.data())));
    std::set<std::string> names;
    for (const var_info &v : list) {
      const std::string name = varfile::field(v.name, sizeof v.name);
      EXPECT_TRUE(names.insert(name).second) << round << ": " << name << " twice";
      char text[VAR_TEXT_SIZE] = {};
      ASSERT_EQ(getd_var(v.id, text), VAR_OK);
      EXPECT_EQ(states[v.id].count({name, text}), 1u)
          << round << ": id " << v.id << " as " << name << " = " << text;
    }
    EXPECT_TRUE(names.count("b") == 1) << round << ": 102 is never lost";
    for (const std::string &line : level1())
      EXPECT_TRUE(line.find(": damaged at byte ") != std::string::npos ||
                  line.find(" is not applied: ") != std::string::npos)
          << line;
  }
}

// What the store's own operations write is never refused, however the
// groups fall: names swapped through a third, many times over, then a crash.
TEST_F(JournalReplayTest, RenamingsOfTheStoreItselfComeBackAfterACrash) {
  ASSERT_EQ(load({}), VAR_ERR_OPEN);
  var_info a = record("a", "1", 0, 1), b = record("b", "2", 0, 1);
  ASSERT_EQ(create_var(&a), VAR_OK);
  ASSERT_EQ(create_var(&b), VAR_OK);
  ASSERT_EQ(var_save(), VAR_OK);
  auto rename = [](var_info info, const char *name) {
    std::memset(info.name, 0, sizeof info.name);
    std::strcpy(info.name, name);
    ASSERT_EQ(update_var(&info), VAR_OK) << name;
  };
  for (int i = 0; i < 25; ++i) {
    const bool even = i % 2 == 0;
    rename(a, "t");
    rename(b, even ? "a" : "b");
    rename(a, even ? "b" : "a");
  }
  ASSERT_EQ(set_var("a", "last a"), VAR_OK);  // b's variable now
  var_info c = record("c", "3", 0, 1);
  ASSERT_EQ(create_var(&c), VAR_OK);
  // The crash: the files as they are once the journal holds the last change.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::map<int32_t, std::string> names;
  do {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    names.clear();
    journal_format::read_records(read_file(kJournal), [&](const JournalEntry &e) {
      if (e.definition) names[e.id] = varfile::field(e.info.name, sizeof e.info.name);
    });
  } while (names[c.id] != "c");
  const std::string file = read_file(kFile), journal = read_file(kJournal);
  ASSERT_EQ(load({{kFile, file}, {kJournal, journal}}), VAR_OK);
  EXPECT_TRUE(level1().empty()) << level1().front();
  EXPECT_EQ(store_names(), (std::map<int32_t, std::string>{{a.id, "b"}, {b.id, "a"}, {c.id, "c"}}));
  EXPECT_EQ(value("a"), "last a");
  EXPECT_EQ(value("b"), "1");
}

}  // namespace
