// A remote-call module without rpc_register: nothing is registered, though
// its push and pop entries are bound.
#include <gtest/gtest.h>

#include "companion/modules.h"
#include "remote_call.h"

namespace {

using UnboundRegisterTest = RemoteTest;

TEST_F(UnboundRegisterTest, NoProcedureIsRegistered) {
  EXPECT_NE(module_handles().rpc, -1);
  EXPECT_NE(slot(companions().rpc_pop_params), nullptr);
  EXPECT_NE(slot(companions().rpc_push_params), nullptr);
  EXPECT_EQ(slot(companions().rpc_register), nullptr);
  EXPECT_TRUE(FakeWorld::get().registrations().empty());
  var_deinit();
  var_init();
  EXPECT_TRUE(FakeWorld::get().registrations().empty());
}

}  // namespace
