// The exported functions' answers: not started, not found, locked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/library.h"
#include "common/type_words.h"
#include "common/value_text.h"
#include "companion/trace.h"
#include "store/registry.h"
#include "test_env.h"
#include "value_type_cases.h"

namespace {

using ApiTest = LibraryTest;

// The call is kept as a callable, so it runs when expect_all reaches its row and not while the
// table is built. The lambdas capture by reference, so the locals they use must outlive the
// expect_all call.
struct IntCase {
  const char *what;
  std::function<int()> call;
  int expected;
};

// Rows run in the order written. EXPECT lets the remaining rows run after a failure, and since all
// rows share this one line, the label is what tells which of them failed.
void expect_all(const std::vector<IntCase> &cases) {
  for (const IntCase &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// A variable of that name and initial value (the library started).
var_info create(const char *name, const char *initval) {
  // Zeroing matters: the fields not filled here go to create_var as zero, and
  // ValuesByNameIdAndHandle compares whole records byte by byte.
  var_info info{};
  // snprintf cuts to fit and always terminates: 31 characters remain of a name and 255 of an
  // initial value.
  std::snprintf(info.name, sizeof info.name, "%s", name);
  std::snprintf(info.initval, sizeof info.initval, "%s", initval);
  // create_var writes the new id into info, which is why callers can use the returned record's id.
  EXPECT_EQ(create_var(&info), VAR_OK);
  return info;
}

// No var_init here. The answer depends on what a function returns: a status gives
// VAR_ERR_UNAVAILABLE, a number, count or id gives 0, a handle gives null.
TEST_F(ApiTest, NotStarted) {
  char buf[256];
  var_info info{};
  std::snprintf(info.name, sizeof info.name, "v");
  // The started check comes before the argument check: getd_var without a buffer is unavailable
  // here, but VAR_ERR_PARAM once the library runs.
  expect_all({
      {"create_var", [&] { return create_var(&info); }, VAR_ERR_UNAVAILABLE},
      {"update_var", [&] { return update_var(&info); }, VAR_ERR_UNAVAILABLE},
      {"get_var_info", [&] { return get_var_info(101, &info); }, VAR_ERR_UNAVAILABLE},
      {"get_var_list", [&] { return get_var_list(nullptr); }, 0},
      {"get_var_id", [&] { return get_var_id("v"); }, 0},
      {"get_var", [&] { return get_var("v", buf); }, VAR_ERR_UNAVAILABLE},
      {"set_var", [&] { return set_var("v", "1"); }, VAR_ERR_UNAVAILABLE},
      {"get_int_var", [&] { return get_int_var("v"); }, 0},
      {"set_int_var", [&] { return set_int_var("v", 1); }, VAR_ERR_UNAVAILABLE},
      {"set_double_var", [&] { return set_double_var("v", 1.5); }, VAR_ERR_UNAVAILABLE},
      {"wait_int_var", [&] { return wait_int_var("v", 0); }, VAR_ERR_UNAVAILABLE},
      {"getd_var", [&] { return getd_var(101, buf); }, VAR_ERR_UNAVAILABLE},
      {"getd_var no buffer", [&] { return getd_var(101, nullptr); }, VAR_ERR_UNAVAILABLE},
      {"setd_var", [&] { return setd_var(101, "1"); }, VAR_ERR_UNAVAILABLE},
      {"getd_int_var", [&] { return getd_int_var(101); }, 0},
      {"setd_int_var", [&] { return setd_int_var(101, 1); }, VAR_ERR_UNAVAILABLE},
      {"setd_double_var", [&] { return setd_double_var(101, 1.5); }, VAR_ERR_UNAVAILABLE},
      {"waitd_int_var", [&] { return waitd_int_var(101, 0); }, VAR_ERR_UNAVAILABLE},
      {"var_load", [&] { return var_load(nullptr); }, VAR_ERR_UNAVAILABLE},
      {"var_save", [&] { return var_save(); }, VAR_ERR_UNAVAILABLE},
  });
  // These results stay out of the table because IntCase calls return int: a wrong 0.5 would be cut
  // to 0 and pass.
  EXPECT_EQ(get_double_var("v"), 0.0);
  EXPECT_EQ(getd_double_var(101), 0.0);
  EXPECT_EQ(get_ipvar(101), nullptr);
  EXPECT_EQ(get_ipvars("v"), nullptr);
  EXPECT_TRUE(FakeWorld::get().lines().empty());
}

TEST_F(ApiTest, NotFound) {
  var_init();
  // With another variable present, a miss comes from the lookup itself and not from an empty
  // registry.
  make("other");
  // Drops what starting and make recorded, so the last check sees only lines from the failing
  // calls.
  FakeWorld::get().reset();
  char buf[256];
  var_info info{};
  std::snprintf(info.name, sizeof info.name, "v");
  info.id = 555;
  // By name, the lookup comes before the argument check, so a null buffer or text still gives
  // VAR_ERR_NOT_FOUND. By id, getd_var checks its buffer first and gives VAR_ERR_PARAM.
  expect_all({
      {"update_var", [&] { return update_var(&info); }, VAR_ERR_NOT_FOUND},
      {"get_var_info", [&] { return get_var_info(555, &info); }, VAR_ERR_NOT_FOUND},
      {"get_var_id", [&] { return get_var_id("v"); }, 0},
      {"get_var", [&] { return get_var("v", buf); }, VAR_ERR_NOT_FOUND},
      {"get_var no buffer", [&] { return get_var("v", nullptr); }, VAR_ERR_NOT_FOUND},
      {"get_var no name", [&] { return get_var(nullptr, buf); }, VAR_ERR_NOT_FOUND},
      {"set_var", [&] { return set_var("v", "1"); }, VAR_ERR_NOT_FOUND},
      {"set_var no text", [&] { return set_var("v", nullptr); }, VAR_ERR_NOT_FOUND},
      {"get_int_var", [&] { return get_int_var("v"); }, -988},
      {"set_int_var", [&] { return set_int_var("v", 1); }, VAR_ERR_NOT_FOUND},
      {"set_double_var", [&] { return set_double_var("v", 1.5); }, VAR_ERR_NOT_FOUND},
      {"wait_int_var", [&] { return wait_int_var("v", 0); }, VAR_ERR_NOT_FOUND},
      {"getd_var", [&] { return getd_var(555, buf); }, VAR_ERR_NOT_FOUND},
      {"getd_var no buffer", [&] { return getd_var(555, nullptr); }, VAR_ERR_PARAM},
      {"setd_var", [&] { return setd_var(555, "1"); }, VAR_ERR_NOT_FOUND},
      {"getd_int_var", [&] { return getd_int_var(555); }, 0},
      {"setd_int_var", [&] { return setd_int_var(555, 1); }, VAR_ERR_NOT_FOUND},
      {"setd_double_var", [&] { return setd_double_var(555, 1.5); }, VAR_ERR_NOT_FOUND},
      {"waitd_int_var", [&] { return waitd_int_var(555, 0); }, VAR_ERR_NOT_FOUND},
  });
  // The answers for a miss are crossed: by name an int gives -988 and a double 0.0, by id an int
  // gives 0 and a double -988.0.
  EXPECT_EQ(get_double_var("v"), 0.0);
  EXPECT_EQ(getd_double_var(555), -988.0);
  EXPECT_EQ(get_ipvar(555), nullptr);
  EXPECT_EQ(get_ipvars("v"), nullptr);
  EXPECT_TRUE(FakeWorld::get().lines().empty());
}

TEST_F(ApiTest, LockedVariableRefusesSetsOnly) {
  var_init();
  int id = make("v", "3", 1);
  ipvar *h = get_ipvars("v");
  ipvar_lock(h);
  // Saving first clears the dirty mark, so dirty() below would show a refused set that still
  // marked the registry as changed.
  ASSERT_EQ(var_save(), VAR_OK);
  FakeWorld::get().reset();
  // The lock is checked before the text: set_var with null is VAR_ERR_LOCKED here, and
  // VAR_ERR_PARAM on an unlocked variable.
  expect_all({
      {"set_var", [&] { return set_var("v", "1"); }, VAR_ERR_LOCKED},
      {"set_var no text", [&] { return set_var("v", nullptr); }, VAR_ERR_LOCKED},
      {"set_int_var", [&] { return set_int_var("v", 1); }, VAR_ERR_LOCKED},
      {"set_double_var", [&] { return set_double_var("v", 1.5); }, VAR_ERR_LOCKED},
      {"setd_var", [&] { return setd_var(id, "1"); }, VAR_ERR_LOCKED},
      {"setd_int_var", [&] { return setd_int_var(id, 1); }, VAR_ERR_LOCKED},
      {"setd_double_var", [&] { return setd_double_var(id, 1.5); }, VAR_ERR_LOCKED},
  });
  EXPECT_TRUE(FakeWorld::get().lines().empty());
  EXPECT_FALSE(GetVarManage()->dirty());
  EXPECT_EQ(get_int_var("v"), 3);
  char buf[256];
  EXPECT_EQ(get_var("v", buf), VAR_OK);
  EXPECT_EQ(wait_int_var("v", 3), VAR_OK);
  // The lock binds the setters by name and id, not the handle's own: 3 becomes 8 here while the
  // lock stays held.
  EXPECT_EQ(ipvar_seti(h, 8), VAR_OK);
  EXPECT_EQ(getd_int_var(id), 8);
  EXPECT_EQ(ipvar_islock(h), 1);
  ipvar_unlock(h);
  EXPECT_EQ(ipvar_islock(h), 0);
  EXPECT_EQ(set_int_var("v", 1), VAR_OK);
}

TEST_F(ApiTest, ValuesByNameIdAndHandle) {
  var_init();
  const var_info info = create("v", "0");
  EXPECT_EQ(info.id, 101);
  EXPECT_EQ(get_var_id("v"), 101);
  var_info back{};
  ASSERT_EQ(get_var_info(101, &back), VAR_OK);
  // Compares all 328 bytes, including those after each text's end, so the library must hand back
  // the record exactly as create_var left it.
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
  EXPECT_EQ(get_ipvar(101), get_ipvars("v"));

  char buf[256];
  // A real with no fraction is stored as an integer: 4.0 reads back as "4" with type int, where
  // 2.25 stays a real.
  EXPECT_EQ(set_double_var("v", 4.0), VAR_OK);
  EXPECT_EQ(get_var("v", buf), VAR_OK);
  EXPECT_STREQ(buf, "4");
  EXPECT_EQ(ipvar_type(get_ipvar(101)), VAR_TYPE_INT);
  EXPECT_EQ(set_var("v", "hello"), VAR_OK);
  EXPECT_EQ(get_int_var("v"), 0);
  EXPECT_EQ(getd_var(101, buf), VAR_OK);
  EXPECT_STREQ(buf, "hello");
  // The variable exists and is unlocked, so the null argument itself is now what gets refused.
  EXPECT_EQ(get_var("v", nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(set_var("v", nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(setd_var(101, "2.25"), VAR_OK);
  EXPECT_EQ(getd_double_var(101), 2.25);
  EXPECT_EQ(get_double_var("v"), 2.25);

  // A wait that matches also flips the value: waiting for 0 turns 0 into 1, so the second wait for
  // 0 fails, and waiting for 1 then turns it back to 0.
  EXPECT_EQ(set_int_var("v", 0), VAR_OK);
  EXPECT_EQ(wait_int_var("v", 0), VAR_OK);
  EXPECT_EQ(get_int_var("v"), 1);
  EXPECT_EQ(wait_int_var("v", 0), VAR_ERR_WAIT);
  EXPECT_EQ(waitd_int_var(101, 1), VAR_OK);
  EXPECT_EQ(getd_int_var(101), 0);
  // The number get_int_var gives for a missing name is also an ordinary value, so only a call that
  // returns a status can tell the two apart.
  EXPECT_EQ(setd_int_var(101, -988), VAR_OK);
  EXPECT_EQ(get_int_var("v"), -988);
  EXPECT_EQ(setd_double_var(101, 0.5), VAR_OK);
  EXPECT_EQ(ipvar_getd(get_ipvar(101)), 0.5);
  // With a null list pointer only the count comes back.
  EXPECT_EQ(get_var_list(nullptr), 1);
}

// The shared table of texts and their types holds for the library itself,
// through a write and through an initial value, and for the rule that the
// readers of values share (common/value_text.h).
TEST_F(ApiTest, EachTextOfTheSharedTableGetsItsType) {
  var_init();
  create("v", "0");
  int n = 0;
  for (const ValueTypeCase &c : value_type_cases()) {
    SCOPED_TRACE("'" + c.text + "'");
    // The same variable takes every text in turn, so its type must follow the latest write and
    // keep nothing of the row before.
    ASSERT_EQ(set_var("v", c.text.c_str()), VAR_OK);
    EXPECT_EQ(varstore::words::type_word(ipvar_type(get_ipvars("v"))), c.type);
    // The counter gives a new name per row (i1, i2, ...), since a name can be created only once.
    // Texts in the table must fit the 255 characters that create keeps.
    const var_info initial = create(("i" + std::to_string(++n)).c_str(), c.text.c_str());
    EXPECT_EQ(varstore::words::type_word(ipvar_type(get_ipvar(initial.id))), c.type);
    EXPECT_EQ(varstore::words::type_word(varstore::common::stored_type(c.text.c_str())), c.type);
  }
}

// strtod("1e999") gives an infinity: no real holds it, and nothing read back
// could say it.  Every way of writing a real refuses it and keeps the value.
TEST_F(ApiTest, InfiniteOrNanRealIsRefusedAndTheValueKept) {
  var_init();
  const var_info info = create("r", "1.5");
  ipvar *handle = get_ipvar(info.id);
  for (const double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    expect_all({
        {"set_double_var", [&] { return set_double_var("r", bad); }, VAR_ERR_PARAM},
        {"setd_double_var", [&] { return setd_double_var(info.id, bad); }, VAR_ERR_PARAM},
        {"ipvar_setd", [&] { return ipvar_setd(handle, bad); }, VAR_ERR_PARAM},
    });
    char buf[256];
    ASSERT_EQ(get_var("r", buf), VAR_OK);
    EXPECT_STREQ(buf, "1.50000000");
  }
  // A very large but finite real is accepted, so the refusal concerns infinity and NaN, not size.
  EXPECT_EQ(set_double_var("r", 1e308), VAR_OK);
  EXPECT_EQ(get_double_var("r"), 1e308);
}

// The library is not started here, so the null check has to work without it.
TEST_F(ApiTest, NullHandlesDoNothing) {
  char buf[256];
  EXPECT_EQ(ipvar_type(nullptr), 0);
  EXPECT_EQ(ipvar_islock(nullptr), 0);
  ipvar_lock(nullptr);
  ipvar_unlock(nullptr);
  EXPECT_EQ(ipvar_wait(nullptr, 0), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_geti(nullptr), 0);
  EXPECT_EQ(ipvar_getd(nullptr), 0.0);
  EXPECT_EQ(ipvar_gets(nullptr, buf), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_seti(nullptr, 1), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_setd(nullptr, 1.0), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_sets(nullptr, "1"), VAR_ERR_PARAM);
}

TEST_F(ApiTest, HandlesWorkWithoutTheStartedFlag) {
  var_init();
  ipvar *h = get_ipvar(make("v", "1"));
  // Handles stay usable until the registry frees the cells, whatever the flag.
  EXPECT_EQ(ipvar_seti(h, 4), VAR_OK);
  EXPECT_EQ(ipvar_geti(h), 4);
  char buf[256];
  EXPECT_EQ(ipvar_gets(h, buf), VAR_OK);
  EXPECT_STREQ(buf, "4");
  // The type follows the last write: integer 4, then the text "x", then the real 1.25, all through
  // one handle.
  EXPECT_EQ(ipvar_sets(h, "x"), VAR_OK);
  EXPECT_EQ(ipvar_type(h), VAR_TYPE_STRING);
  EXPECT_EQ(ipvar_setd(h, 1.25), VAR_OK);
  EXPECT_EQ(ipvar_type(h), VAR_TYPE_DOUBLE);
}

}  // namespace
