// Handlers with a remote-call module that has no rpc_push_params: every
// procedure runs and its handler returns 0; only the texts reach the reply.
#include <gtest/gtest.h>

#include "remote_call.h"

namespace {

using UnboundPushTest = RemoteTest;

TEST_F(UnboundPushTest, ProceduresRunAndRepliesHoldOnlyTexts) {
  ASSERT_EQ(make("alpha", "5", 1, "first"), 101);
  ASSERT_EQ(make("flag", "0"), 102);
  // The rows run in order and build on each other: alpha becomes 6 and then 7, and the update
  // addresses delta by 103, the id after flag's, because the creation's reply could not carry it.
  // In the final list delta shows its value "4", although the update changed its initial text to
  // "44".
  struct Case {
    const char *procedure;
    Items request;
    Items reply;
  } cases[] = {
      {"create_var", {"delta", "d", "4", item_int(0)}, {}},
      {"update_var", {item_int(103), "delta", "dd", "44", item_int(1)}, {}},
      {"get_var_info", {item_int(101)}, {"alpha", "first", "5"}},
      {"get_var_info", {item_int(999)}, {}},
      {"get_var_id", {"alpha"}, {}},
      {"set_var", {"alpha", "6"}, {}},
      {"get_var", {"alpha"}, {"6"}},
      {"get_var", {"nobody"}, {}},
      {"wait_int_var", {item_block("flag"), item_int(0)}, {}},
      {"setd_var", {item_int(101), item_block("7")}, {}},
      {"getd_var", {item_int(101)}, {"7"}},
      {"getd_var", {item_int(999)}, {}},
      {"waitd_int_var", {item_int(102), item_int(1)}, {}},
      {"get_var_list", {}, {"alpha", "first", "7", "flag", "", "0", "delta", "dd", "4"}},
  };
  for (const Case &c : cases) expect_call(c.procedure, c.request, c.reply);
  // Each ran.
  var_info delta{};
  // The replies carry no status here, so success is read from the registry: "dd" requires both the
  // creation and the update of delta.
  ASSERT_EQ(get_var_info(103, &delta), VAR_OK);
  EXPECT_STREQ(delta.desc, "dd");
  EXPECT_EQ(get_int_var("alpha"), 7);
  EXPECT_EQ(get_int_var("flag"), 0) << "set by the first wait, cleared by the second";
}

}  // namespace
