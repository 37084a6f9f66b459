// The registry: definition check, id allocation, update, lists and lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/library.h"
#include "companion/trace.h"
#include "record.h"
#include "persist/var_file.h"
#include "store/registry.h"
#include "test_env.h"

namespace {

// Tests the registry by calling create, update, list and lookup and comparing their results,
// records and trace lines. The fixture starts the library afresh, so ids can be given as fixed
// numbers: the first variable gets 101. A test that expects no change saves and resets the fake
// world first, because creating variables leaves trace lines and may leave the store dirty. An
// update replaces the definition while the current value lives on in the cell, and for persisted
// variables that value later flows back into the initial text.
class RegistryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    var_init();
  }
  // The arguments stand in another order than in make_record, so that the ones tests change most
  // come first.
  static var_info record(const std::string &name, const std::string &initval = "0", int persist = 0,
                         int id = 0, const std::string &desc = "") {
    return test_support::make_record(name, desc, initval, id, persist);
  }
  // Sends a complete record: an argument left out is not kept from the old definition but sent as
  // "0", 0 or empty text.
  static int update(int id, const std::string &name, const std::string &initval = "0",
                    int persist = 0, const std::string &desc = "") {
    var_info info = record(name, initval, persist, id, desc);
    return update_var(&info);
  }
  bool dirty() { return GetVarManage()->dirty(); }
};

TEST_F(RegistryTest, DefinitionCheck) {
  // Names and descriptions may have 31 characters and initial texts 255. The last row breaks both
  // rules, with 32 characters and a hyphen, and has to report the name error.
  struct Case {
    std::string name;
    std::string desc;
    std::string initval;
    int result;
  } cases[] = {
      {"_a1", "", "", VAR_OK},
      {"A", "", "", VAR_OK},
      {"x9_", "", "", VAR_OK},
      {std::string(31, 'n'), std::string(31, 'd'), std::string(255, 'i'), VAR_OK},
      {"", "", "", VAR_ERR_NAME},
      {"1a", "", "", VAR_ERR_NAME},
      {"a-b", "", "", VAR_ERR_NAME},
      {"a b", "", "", VAR_ERR_NAME},
      {"a\xc3\xa9", "", "", VAR_ERR_NAME},
      {std::string(32, 'n'), "", "", VAR_ERR_PARAM},
      {"d32", std::string(32, 'd'), "", VAR_ERR_PARAM},
      {"i256", "", std::string(256, 'i'), VAR_ERR_PARAM},
      // The character rule comes before the length.
      {std::string(20, 'n') + "-" + std::string(11, 'n'), "", "", VAR_ERR_NAME},
  };
  for (const Case &c : cases) {
    var_info info = record(c.name, c.initval, 0, 0, c.desc);
    // Runs before the create, while no such variable exists. A valid definition therefore gives
    // "not found" and a bad one its own error, which shows that the check comes before the lookup.
    EXPECT_EQ(update_var(&info), c.result == VAR_OK ? VAR_ERR_NOT_FOUND : c.result) << c.name;
    EXPECT_EQ(create_var(&info), c.result) << c.name;
  }
  EXPECT_EQ(create_var(nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(update_var(nullptr), VAR_ERR_PARAM);
}

TEST_F(RegistryTest, IdAllocation) {
  // The search starts one above the requested id, and 0 or a negative one counts as 100. So 101
  // gives 104, because 102 and 103 are taken by then, and 99 gives 100, below the usual start.
  struct Step {
    int requested;
    int assigned;
  } steps[] = {
      {0, 101},   {0, 102}, {200, 201}, {-5, 103}, {101, 104},
      {201, 202}, {0, 105}, {99, 100},  {0, 106},
  };
  int n = 0;
  for (const Step &s : steps) {
    var_info info = record("v" + std::to_string(n++), "0", 0, s.requested);
    ASSERT_EQ(create_var(&info), VAR_OK);
    EXPECT_EQ(info.id, s.assigned) << "requested " << s.requested;
  }
}

TEST_F(RegistryTest, IdAllocationAtTheTopOfTheRange) {
  var_info top = record("top", "0", 0, 2147483646);
  ASSERT_EQ(create_var(&top), VAR_OK);
  EXPECT_EQ(top.id, 2147483647);
  // Nothing free above the requested id: the first free id above 100.
  var_info next = record("next", "0", 0, 2147483647);
  ASSERT_EQ(create_var(&next), VAR_OK);
  EXPECT_EQ(next.id, 101);
  // The one id above this request is taken by "top", so the search starts over and finds 102 next
  // to the 101 just given.
  var_info again = record("again", "0", 0, 2147483646);
  ASSERT_EQ(create_var(&again), VAR_OK);
  EXPECT_EQ(again.id, 102);
}

TEST_F(RegistryTest, IdsAfterClearStartAgain) {
  make("a");
  make("b");
  // This test writes no such file; the load matters for emptying the registry, after which 101,
  // held by "a" before, is free again.
  var_load(path("none.dat").c_str());
  EXPECT_EQ(make("c"), 101);
}

TEST_F(RegistryTest, CreateWritesTheDefinitionAndTrace) {
  var_info info = record("speed", "2.5", 1, 0, "rpm");
  ASSERT_EQ(create_var(&info), VAR_OK);
  var_info back{};
  ASSERT_EQ(get_var_info(info.id, &back), VAR_OK);
  // Compares whole records and not just the texts, including the id that create_var wrote into
  // info and the bytes behind each terminator.
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
  EXPECT_EQ(get_var_id("speed"), info.id);
  EXPECT_EQ(FakeWorld::get().lines_at(4),
            std::vector<std::string>{"create var name:speed desc:rpm val:2.5."});
  // Without a buffer the call only tells whether the id exists.
  EXPECT_EQ(get_var_info(info.id, nullptr), VAR_OK);
  EXPECT_EQ(get_var_info(info.id + 1, nullptr), VAR_ERR_NOT_FOUND);
}

TEST_F(RegistryTest, DuplicateNameChangesNothing) {
  make("a");
  ASSERT_EQ(var_save(), VAR_OK);
  FakeWorld::get().reset();
  var_info dup = record("a");
  // A refused create uses up no id, which is why "A" gets 102 below.
  EXPECT_EQ(create_var(&dup), VAR_ERR_NAME_EXISTS);
  EXPECT_FALSE(dirty());
  EXPECT_EQ(get_var_list(nullptr), 1);
  EXPECT_TRUE(FakeWorld::get().lines().empty());
  // Names are case-sensitive.
  EXPECT_EQ(make("A"), 102);
  EXPECT_EQ(get_ipvars("a"), get_ipvar(101));
}

TEST_F(RegistryTest, UpdateKeepsTheValueAndRefusesLockedOrMissing) {
  int id = make("m", "1");
  set_int_var("m", 42);
  ASSERT_EQ(var_save(), VAR_OK);
  FakeWorld::get().reset();
  // The new initial text "9" does not touch the current value of 42.
  EXPECT_EQ(update(id, "m", "9", 1, "new"), VAR_OK);
  EXPECT_TRUE(dirty());
  EXPECT_EQ(get_int_var("m"), 42);
  var_info info{};
  get_var_info(id, &info);
  EXPECT_STREQ(info.desc, "new");
  EXPECT_EQ(info.persist, 1);
  // The numbers in the line are the old and new initial texts, 1 and 9, not the value 42.
  EXPECT_EQ(FakeWorld::get().lines_at(4),
            std::vector<std::string>{"update var m():1 --> m(new):9"});

  EXPECT_EQ(update(id + 50, "m"), VAR_ERR_NOT_FOUND);
  ipvar_lock(get_ipvar(id));
  FakeWorld::get().reset();
  // The lock is checked before the trace line is written, so this refusal leaves no lines, unlike
  // a rename that meets a taken name.
  EXPECT_EQ(update(id, "m", "5"), VAR_ERR_LOCKED);
  EXPECT_TRUE(FakeWorld::get().lines().empty());
}

TEST_F(RegistryTest, Rename) {
  int a = make("a");
  int b = make("b");
  ASSERT_EQ(var_save(), VAR_OK);
  FakeWorld::get().reset();
  EXPECT_EQ(update(a, "b"), VAR_ERR_NAME_EXISTS);
  EXPECT_FALSE(dirty());
  EXPECT_EQ(get_var_id("a"), a);
  EXPECT_EQ(get_var_id("b"), b);
  auto lines = FakeWorld::get().lines();
  // The update line comes before the name check, so a failed rename leaves it together with an
  // error line at level 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (TraceLine{4, "update var a():0 --> b():0"}));
  EXPECT_EQ(lines[1].level, 1);
  // The text is compared in two pieces, because the source line number between them changes with
  // the code.
  EXPECT_EQ(lines[1].text.rfind("File:manage CVarManage::UpdateVar(Line:", 0), 0u);
  EXPECT_NE(lines[1].text.find(") modify var error. name exist.b"), std::string::npos);

  EXPECT_EQ(update(a, "c"), VAR_OK);
  EXPECT_EQ(get_var_id("a"), 0);
  EXPECT_EQ(get_var_id("c"), a);
  var_info info{};
  get_var_info(a, &info);
  EXPECT_STREQ(info.name, "c");
}

TEST_F(RegistryTest, ListIsSortedAndSyncsPersistedValues) {
  // Asks for 500 and gets 501, so the variable made first has to come last in the list.
  make("z", "0", 0, "", 500);
  make("y", "0", 1);
  make("x", "0", 0);
  set_int_var("y", 7);
  set_int_var("x", 8);
  // The call without a buffer only counts, and its result sizes the list for the second call.
  std::vector<var_info> list(get_var_list(nullptr));
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(get_var_list(list.data()), 3);
  EXPECT_EQ(list[0].id, 101);
  EXPECT_EQ(list[1].id, 102);
  EXPECT_EQ(list[2].id, 501);
  EXPECT_STREQ(list[0].initval, "7");  // persisted: the current value
  EXPECT_STREQ(list[1].initval, "0");  // not persisted: as defined
  var_info info{};
  get_var_info(101, &info);
  EXPECT_STREQ(info.initval, "7");
  // While nothing is pending the stored initval is listed as it is.
  ASSERT_EQ(var_save(), VAR_OK);
  ipvar_seti(get_ipvar(101), 9);  // a handle write of a persisted value marks it again
  ASSERT_EQ(var_save(), VAR_OK);
  // The save has taken the pending mark away again, yet the list must show 9 and not the 7 it gave
  // before.
  get_var_list(list.data());
  EXPECT_STREQ(list[0].initval, "9");
}

TEST_F(RegistryTest, UpdatedInitvalOfPersistedVariableGivesWayToTheValue) {
  int id = make("p", "3", 1);
  // The value stays 3, and as the variable is persisted the list writes it over the new initial
  // text, so the 100 is gone.
  ASSERT_EQ(update(id, "p", "100", 1), VAR_OK);
  var_info info{};
  std::vector<var_info> list(1);
  get_var_list(list.data());
  EXPECT_STREQ(list[0].initval, "3");
  get_var_info(id, &info);
  EXPECT_STREQ(info.initval, "3");
}

TEST_F(RegistryTest, ClearEmptiesAndLeavesDirtyFalse) {
  make("a", "0", 1);
  // The current file cannot be written: a folder in its way.
  std::filesystem::create_directory("var.dat");
  // The save fails on the folder, but the variables go all the same, and the flag must not stay up
  // for the persisted one that was not written.
  clear_saving(*GetVarManage());
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_FALSE(dirty());
}

}  // namespace
