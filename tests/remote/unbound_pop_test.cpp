// Handlers with a remote-call module that has no rpc_pop_params: those that
// take values return VAR_ERR_RPC before anything runs; the others still reply.
#include <gtest/gtest.h>

#include "remote_call.h"

namespace {

using UnboundPopTest = RemoteTest;

TEST_F(UnboundPopTest, HandlersThatTakeValuesStopOthersReply) {
  ASSERT_EQ(make("alpha", "5", 1), 101);
  ASSERT_EQ(make("flag", "0"), 102);
  EXPECT_EQ(FakeWorld::get().registrations(), kProcedures);
  struct Case {
    const char *procedure;
    Items request;
    size_t left;  // request items not taken
  } stopped[] = {
      // create_var takes its three texts first, update_var nothing.
      {"create_var", {"late", "", "1", item_int(0)}, 1},
      {"update_var", {item_int(101), "alpha", "", "7", item_int(0)}, 5},
      {"get_var_info", {item_int(101)}, 1},
      {"wait_int_var", {item_block("flag"), item_int(0)}, 2},
      {"setd_var", {item_int(101), item_block("7")}, 2},
      {"getd_var", {item_int(101)}, 1},
      {"waitd_int_var", {item_int(102), item_int(0)}, 2},
  };
  for (const Case &c : stopped) {
    FakeCall call = expect_call(c.procedure, c.request, {}, VAR_ERR_RPC);
    EXPECT_EQ(call.request.size(), c.left) << c.procedure;
  }
  EXPECT_EQ(get_var_list(nullptr), 2);
  EXPECT_EQ(get_int_var("alpha"), 5);
  EXPECT_EQ(get_int_var("flag"), 0);

  expect_call("get_var_id", {"flag"}, {item_int(102)});
  expect_call("set_var", {"alpha", "8"}, {item_int(VAR_OK)});
  expect_call("get_var", {"alpha"}, {item_int(VAR_OK), "8"});
  expect_call("get_var_list", {},
              {item_int(2), "alpha", "", "8", item_int(101), item_int(1), "flag", "", "0",
               item_int(102), item_int(0)});
}

}  // namespace
