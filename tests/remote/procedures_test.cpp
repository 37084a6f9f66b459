// The eleven procedure handlers with every remote-call entry bound: request
// items taken, reply items put, and requests that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "companion/modules.h"
#include "record.h"
#include "remote/register.h"
#include "remote_call.h"

namespace {

var_info record(const std::string &name, const std::string &desc, const std::string &initval,
                int32_t id, int32_t persist) {
  return test_support::make_record(name, desc, initval, id, persist);
}

// Compares whole records, including the bytes behind each text's NUL, so a stored record matches
// just when its fields are padded as make_record pads them.
bool same(const var_info &a, const var_info &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// In these tests a successful reply opens with this item, save for get_var_id and get_var_list,
// which answer with the id or the count itself.
const std::string kOk = item_int(VAR_OK);

// Three variables: alpha (101, integer 5, persisted), beta (102, text),
// flag (103, integer 0).
class ProceduresTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // Ids count up from 101 in an empty registry, and the tests address the variables by these
    // numbers. A different id is a fatal failure in SetUp, after which gtest skips the test's
    // body.
    ASSERT_EQ(make("alpha", "5", 1, "first"), 101);
    ASSERT_EQ(make("beta", "hello", 0, "second"), 102);
    ASSERT_EQ(make("flag", "0", 0), 103);
  }
};

TEST_F(ProceduresTest, Definitions) {
  expect_call("create_var", {"delta", "fourth", "42", item_int(1)}, {kOk, item_int(104)});
  EXPECT_TRUE(same(info_of(104), record("delta", "fourth", "42", 104, 1)));
  // A refused create answers with the error alone; no id item follows it.
  expect_call("create_var", {"alpha", "", "1", item_int(0)}, {item_int(VAR_ERR_NAME_EXISTS)});
  expect_call("create_var", {"9x", "", "1", item_int(0)}, {item_int(VAR_ERR_NAME)});
  // With a null pointer the function just returns the number of variables: three from SetUp and
  // delta. The two refused creates have added none.
  EXPECT_EQ(get_var_list(nullptr), 4);

  expect_call("update_var", {item_int(102), "beta", "changed", "hi", item_int(1)}, {kOk});
  EXPECT_TRUE(same(info_of(102), record("beta", "changed", "hi", 102, 1)));
  EXPECT_EQ(value("beta"), "hello") << "an update keeps the value";
  // The id exists, but the new name belongs to variable 101, so the update would leave two
  // variables with one name.
  expect_call("update_var", {item_int(102), "alpha", "", "", item_int(0)},
              {item_int(VAR_ERR_NAME_EXISTS)});
  expect_call("update_var", {item_int(999), "zeta", "", "", item_int(0)},
              {item_int(VAR_ERR_NOT_FOUND)});
  // A lock holds off a change of the definition too, not just a change of the value.
  ipvar_lock(get_ipvar(103));
  expect_call("update_var", {item_int(103), "flag", "", "1", item_int(0)},
              {item_int(VAR_ERR_LOCKED)});

  set_int_var("alpha", 6);
  // The stored definition, not the current value, and no id.
  expect_call("get_var_info", {item_int(101)}, {kOk, "alpha", "first", "5", item_int(1)});
  expect_call("get_var_info", {item_int(999)}, {item_int(VAR_ERR_NOT_FOUND)});

  // The reply has no status item, so an unknown name shows as id 0.
  expect_call("get_var_id", {"beta"}, {item_int(102)});
  expect_call("get_var_id", {"nobody"}, {item_int(0)});
}

TEST_F(ProceduresTest, CreateInAnEmptyRegistryGets101) {
  // The restart drops the three variables of SetUp and starts the ids over; without it the next id
  // would be 104.
  var_deinit();
  var_init();
  expect_call("create_var", {"first", "", "", item_int(0)}, {kOk, item_int(101)});
  EXPECT_EQ(get_var_id("first"), 101);
}

TEST_F(ProceduresTest, ValuesByName) {
  expect_call("set_var", {"alpha", "17"}, {kOk});
  EXPECT_EQ(get_int_var("alpha"), 17);
  // The type follows the text that is set: beta held "hello" and becomes a double. Its value is
  // then given back with eight decimals, so "2.5" returns as "2.50000000".
  expect_call("set_var", {"beta", "2.5"}, {kOk});
  EXPECT_EQ(ipvar_type(get_ipvar(102)), VAR_TYPE_DOUBLE);
  expect_call("set_var", {"nobody", "1"}, {item_int(VAR_ERR_NOT_FOUND)});
  expect_call("get_var", {"alpha"}, {kOk, "17"});
  expect_call("get_var", {"beta"}, {kOk, "2.50000000"});
  expect_call("get_var", {"nobody"}, {item_int(VAR_ERR_NOT_FOUND)});

  // The lock refuses the write but not the read, which still finds the 17 set above.
  ipvar_lock(get_ipvar(101));
  expect_call("set_var", {"alpha", "18"}, {item_int(VAR_ERR_LOCKED)});
  expect_call("get_var", {"alpha"}, {kOk, "17"});

  // The call succeeds when the variable equals the second item, and then flips it. flag starts at
  // 0, so waiting for 0 succeeds and leaves 1, and the same request fails the next time. The name
  // travels as a fixed-size block here, not as a plain text.
  expect_call("wait_int_var", {item_block("flag"), item_int(0)}, {kOk});
  EXPECT_EQ(get_int_var("flag"), 1);
  expect_call("wait_int_var", {item_block("flag"), item_int(0)}, {item_int(VAR_ERR_WAIT)});
  expect_call("wait_int_var", {item_block("nobody"), item_int(0)}, {item_int(VAR_ERR_NOT_FOUND)});
}

TEST_F(ProceduresTest, ValuesById) {
  expect_call("setd_var", {item_int(102), item_block("world")}, {kOk});
  EXPECT_EQ(value("beta"), "world");
  expect_call("setd_var", {item_int(999), item_block("x")}, {item_int(VAR_ERR_NOT_FOUND)});
  // The lock stays on for the reads below, which must still return "world".
  ipvar_lock(get_ipvar(102));
  expect_call("setd_var", {item_int(102), item_block("again")}, {item_int(VAR_ERR_LOCKED)});

  expect_call("getd_var", {item_int(102)}, {kOk, "world"});
  expect_call("getd_var", {item_int(999)}, {item_int(VAR_ERR_NOT_FOUND)});

  // flag goes from 0 to 1 with this call and back to 0 with the next. The third call waits for 1
  // while flag is 0 and fails.
  expect_call("waitd_int_var", {item_int(103), item_int(0)}, {kOk});
  expect_call("waitd_int_var", {item_int(103), item_int(1)}, {kOk});
  EXPECT_EQ(get_int_var("flag"), 0);
  expect_call("waitd_int_var", {item_int(103), item_int(1)}, {item_int(VAR_ERR_WAIT)});
  expect_call("waitd_int_var", {item_int(999), item_int(0)}, {item_int(VAR_ERR_NOT_FOUND)});
}

TEST_F(ProceduresTest, ListInOrderOfIdWithPersistedValues) {
  // alpha is persisted, so the list shows its current value 9, where its definition was made with
  // 5.
  set_int_var("alpha", 9);
  // The count comes first, then five items for each variable: name, description, value, id and
  // persist flag. Three variables make 1 + 5 * 3 = 16 items.
  expect_call("get_var_list", {},
              {item_int(3),                                            //
               "alpha", "first", "9", item_int(101), item_int(1),      //
               "beta", "second", "hello", item_int(102), item_int(0),  //
               "flag", "", "0", item_int(103), item_int(0)});
  // After a restart the registry is empty, and the reply is the count 0 by itself, not an error.
  var_deinit();
  var_init();
  expect_call("get_var_list", {}, {item_int(0)});
}

// Names and descriptions have fields of 32 bytes, so 31 characters and a NUL are the longest
// accepted; 32 characters already give VAR_ERR_PARAM.
TEST_F(ProceduresTest, OverLongNamesAndDescriptionsAreRefusedAsTheCheckWould) {
  struct Case {
    std::string name;
    std::string desc;
    std::string initval;
    // What create_var must answer and, for an error, what both update_var calls must answer as
    // well.
    int32_t result;
  } cases[] = {
      {std::string(31, 'n'), std::string(31, 'd'), std::string(255, 'i'), VAR_OK},
      {std::string(32, 'm'), "", "", VAR_ERR_PARAM},
      {std::string(255, 'o'), "", "", VAR_ERR_PARAM},
      {"desc32", std::string(32, 'd'), "", VAR_ERR_PARAM},
      {"desc255", std::string(255, 'd'), "", VAR_ERR_PARAM},
      // The name's characters are checked before any length.
      {"9" + std::string(40, 'n'), "", "", VAR_ERR_NAME},
      {std::string(40, 'n') + "-", std::string(40, 'd'), "", VAR_ERR_NAME},
      {"", std::string(40, 'd'), "", VAR_ERR_NAME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 12) + "/" + c.desc.substr(0, 12));
    int before = get_var_list(nullptr);
    // The fixed id 104 holds because a single row succeeds, so no other create takes an id from
    // the count.
    FakeCall call =
        expect_call("create_var", {c.name, c.desc, c.initval, item_int(0)},
                    c.result == VAR_OK ? Items{kOk, item_int(104)} : Items{item_int(c.result)});
    EXPECT_EQ(get_var_list(nullptr), before + (c.result == VAR_OK ? 1 : 0));
    // The accepted row stops here: sent on to update_var it would rename variable 101, and the
    // check after the loop needs alpha as SetUp made it.
    if (c.result == VAR_OK) {
      EXPECT_TRUE(same(info_of(104), record(c.name, c.desc, c.initval, 104, 0)));
      continue;
    }
    expect_call("update_var", {item_int(101), c.name, c.desc, c.initval, item_int(0)},
                {item_int(c.result)});
    // A missing id does not come first either.
    expect_call("update_var", {item_int(999), c.name, c.desc, c.initval, item_int(0)},
                {item_int(c.result)});
  }
  // Variable 101 was the target of each refused update, so an unchanged record shows that none of
  // them was carried out in part.
  EXPECT_TRUE(same(info_of(101), record("alpha", "first", "5", 101, 1)));
}

TEST_F(ProceduresTest, TextBlocksAreReadWithinTheirBytes) {
  // A block without NUL is refused; one with bytes after its NUL is read up
  // to the NUL.
  expect_call("wait_int_var", {std::string(256, 'f'), item_int(0)}, {item_int(VAR_ERR_PARAM)});
  expect_call("setd_var", {item_int(102), std::string(256, 'x')}, {item_int(VAR_ERR_PARAM)});
  EXPECT_EQ(value("beta"), "hello");
  // "flag" and its NUL take bytes 0 to 4, so the garbage starts at offset 5, right behind the end
  // of the name.
  std::string flag = item_block("flag");
  std::memcpy(flag.data() + 5, "garbage", 7);
  expect_call("wait_int_var", {flag, item_int(0)}, {kOk});
  // 255 characters and the NUL fill the 256 bytes exactly: the longest text a block can carry.
  std::string text = std::string(255, 'y') + '\0';
  expect_call("setd_var", {item_int(102), text}, {kOk});
  EXPECT_EQ(value("beta"), std::string(255, 'y'));
}

// Here the error is the handler's own result and the reply stays empty, unlike the errors in the
// tests above, which are sent as reply items.
TEST_F(ProceduresTest, RequestsThatDoNotFitRunNothing) {
  // The fake module's pops refuse a missing item, an item of the wrong size
  // and a text over 255 bytes with VAR_ERR_PARAM, which the handler returns.
  struct Case {
    // The rows differ in what is wrong: an item left out, an integer of 2, 3 or 8 bytes, a text of
    // 256 bytes, or a plain text such as "flag" where a whole block is due.
    const char *procedure;
    Items request;
  } cases[] = {
      {"create_var", {"late", "", "1"}},
      {"create_var", {"late", "", "1", "xy"}},
      {"create_var", {std::string(256, 'n'), "", "1", item_int(0)}},
      {"update_var", {"101", "alpha", "", "7", item_int(0)}},
      {"update_var", {item_int(101), "alpha", "", "7"}},
      {"update_var", {item_int(101), "alpha", "", std::string(256, 'v'), item_int(0)}},
      {"get_var_info", {}},
      {"get_var_info", {std::string(8, '\0')}},
      {"get_var_id", {}},
      {"set_var", {"alpha"}},
      {"set_var", {"alpha", std::string(256, '7')}},
      {"get_var", {}},
      {"wait_int_var", {"flag", item_int(0)}},
      {"wait_int_var", {item_block("flag")}},
      {"setd_var", {item_int(101), "7"}},
      {"getd_var", {"ab"}},
      {"waitd_int_var", {item_int(103)}},
  };
  for (const Case &c : cases) {
    expect_call(c.procedure, c.request, {}, VAR_ERR_PARAM);
  }
  // Many rows start with valid items, so a handler that acted before taking them all would show
  // here: "late" would exist, alpha would have changed, or a wait would have flipped flag to 1.
  EXPECT_EQ(get_var_list(nullptr), 3);
  EXPECT_EQ(get_var_id("late"), 0);
  EXPECT_TRUE(same(info_of(101), record("alpha", "first", "5", 101, 1)));
  EXPECT_EQ(get_int_var("alpha"), 5);
  EXPECT_EQ(get_int_var("flag"), 0);
}

TEST_F(ProceduresTest, LoadedTextsWithoutNulGoOutWithinTheirFields) {
  // The texts fill their fields of 32, 32 and 256 bytes to the last byte, so code that looked for
  // a NUL would run on into the next field.
  var_info full = record(std::string(32, 'n'), std::string(32, 'd'), std::string(256, 'v'), 7, 0);
  // The file's header holds the version and the record count, here 1, as two little-endian
  // integers of 4 bytes. The length 8 is given because the bytes contain NULs, at the first of
  // which the string would otherwise end.
  std::string bytes("\xdb\x07\x00\x00\x01\x00\x00\x00", 8);
  bytes.append(reinterpret_cast<const char *>(&full), sizeof full);
  FILE *f = std::fopen("nul.dat", "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // The load replaces what SetUp created, so the list below holds one record.
  ASSERT_EQ(var_load("nul.dat"), VAR_OK);
  const Items texts = {std::string(32, 'n'), std::string(32, 'd'), std::string(256, 'v')};
  expect_call("get_var_info", {item_int(7)}, {kOk, texts[0], texts[1], texts[2], item_int(0)});
  expect_call("get_var_list", {},
              {item_int(1), texts[0], texts[1], texts[2], item_int(7), item_int(0)});
  // The current value keeps a byte for its NUL and so returns 255 characters, while the definition
  // sent above has all 256.
  expect_call("getd_var", {item_int(7)}, {kOk, std::string(255, 'v')});
}

TEST_F(ProceduresTest, RegisteredInOrderOncePerStart) {
  // SetUp has already started the library once. Stopping it and resetting the fake world removes
  // that start's registrations from the record.
  var_deinit();
  FakeWorld::get().reset();
  var_init();
  // A second var_init while the library runs must register nothing more.
  var_init();
  EXPECT_EQ(FakeWorld::get().registrations(), kProcedures);
  // A stop and a new start register the whole list again. The fake world is not reset in between,
  // so the expected record is the list twice over.
  var_deinit();
  var_init();
  std::vector<std::string> twice = kProcedures;
  twice.insert(twice.end(), kProcedures.begin(), kProcedures.end());
  EXPECT_EQ(FakeWorld::get().registrations(), twice);
  // The handlers of the new start serve the new registry.
  expect_call("create_var", {"again", "", "", item_int(0)}, {kOk, item_int(101)});
}

// Handlers reached while the library is stopped: the remote-call module is
// bound and the procedures registered, but var_init has not run.
class NotStartedTest : public LibraryTest {
 protected:
  // var_init would register the procedures but also start the library, so the binding and the
  // registration are done by hand here.
  void SetUp() override {
    LibraryTest::SetUp();
    bind_rpc_module();
    register_procedures(nullptr);
  }
  void TearDown() override {
    // The modules bound in SetUp are released before the base class takes down its own part, the
    // reverse of the order in which they were set up.
    release_modules();
    LibraryTest::TearDown();
  }
};

TEST_F(NotStartedTest, EveryProcedureAnswersAsItsFunctionDoes) {
  // Being stopped is reported ahead of any check of the request: the names and descriptions of 40
  // characters below would give VAR_ERR_PARAM in a running library. get_var_list and get_var_id
  // have no status item and answer 0 instead.
  const Items unavailable = {item_int(VAR_ERR_UNAVAILABLE)};
  struct Case {
    const char *procedure;
    Items request;
    Items reply;
  } cases[] = {
      {"create_var", {"a", "", "", item_int(0)}, unavailable},
      {"create_var", {std::string(40, 'a'), "", "", item_int(0)}, unavailable},
      {"update_var", {item_int(101), "a", "", "", item_int(0)}, unavailable},
      {"update_var", {item_int(101), "a", std::string(40, 'd'), "", item_int(0)}, unavailable},
      {"get_var_info", {item_int(101)}, unavailable},
      {"get_var_list", {}, {item_int(0)}},
      {"get_var_id", {"a"}, {item_int(0)}},
      {"set_var", {"a", "1"}, unavailable},
      {"get_var", {"a"}, unavailable},
      {"wait_int_var", {item_block("a"), item_int(0)}, unavailable},
      {"setd_var", {item_int(101), item_block("1")}, unavailable},
      {"getd_var", {item_int(101)}, unavailable},
      {"waitd_int_var", {item_int(101), item_int(0)}, unavailable},
      {"get_status", {}, unavailable},
  };
  // Makes sure the handlers are really registered, so that the answers below come from them and
  // not from a missing procedure.
  ASSERT_EQ(FakeWorld::get().registrations(), kProcedures);
  for (const Case &c : cases) expect_call(c.procedure, c.request, c.reply);
}

}  // namespace
