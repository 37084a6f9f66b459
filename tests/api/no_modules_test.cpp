// No companion module can be loaded: the library works without them.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/library.h"
#include "companion/trace.h"
#include "companion/modules.h"
#include "test_env.h"

namespace {

using NoModulesTest = LibraryTest;

TEST_F(NoModulesTest, LibraryRunsWithoutModules) {
  EXPECT_EQ(var_init(), VAR_OK);
  const ModuleHandles &h = module_handles();
  EXPECT_EQ(h.trace, -1);
  EXPECT_EQ(h.settings, -1);
  EXPECT_EQ(h.rpc, -1);
  EXPECT_EQ(var_trace(1, nullptr, nullptr, 0, "x"), VAR_ERR_PARAM);
  EXPECT_EQ(set_path_setting("x.dat"), VAR_ERR_UNAVAILABLE);
  make("v", "5", 1);
  EXPECT_EQ(get_int_var("v"), 5);
  // The location comes from the default.
  EXPECT_EQ(var_load(nullptr), VAR_ERR_OPEN);
  make("w", "6", 1);
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_TRUE(std::filesystem::exists("data/var.dat"));
  EXPECT_TRUE(FakeWorld::get().events().empty());
  EXPECT_EQ(var_deinit(), VAR_OK);
}

}  // namespace
