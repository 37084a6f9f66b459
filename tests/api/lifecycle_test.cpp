// Starting and stopping the library, and the binding of its modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "companion/modules.h"
#include "test_env.h"

namespace {

using LifecycleTest = LibraryTest;

// Compared as a whole with what the fake rpc module recorded, so both the names and their order
// count. A procedure added to the library must be added here at its place.
const std::vector<std::string> kProcedures = {
    "create_var", "update_var",   "get_var_info", "get_var_list", "get_var_id",    "set_var",
    "get_var",    "wait_int_var", "setd_var",     "getd_var",     "waitd_int_var", "get_status"};

// Lists the slots by hand: a slot added to CompanionTable is checked after a stop only if it is
// added here too.
bool all_slots_empty() {
  CompanionTable &t = companions();
  return !slot(t.settings_get) && !slot(t.settings_set) && !slot(t.trace_write) &&
         !slot(t.trace_enabled) && !slot(t.rpc_register) && !slot(t.rpc_push_params) &&
         !slot(t.rpc_pop_params) && !slot(t.rpc_push_strings) && !slot(t.rpc_pop_strings);
}

TEST_F(LifecycleTest, InitBindsEveryModuleOnceAndRegistersInOrder) {
  auto &w = FakeWorld::get();
  EXPECT_EQ(var_init(), VAR_OK);
  // The second start succeeds but does nothing, so the load counts below stay at 1 and the
  // procedures are registered once.
  EXPECT_EQ(var_init(), VAR_OK);
  EXPECT_EQ(w.count("trace:load"), 1);
  EXPECT_EQ(w.count("settings:load"), 1);
  EXPECT_EQ(w.count("rpc:load"), 1);
  EXPECT_EQ(w.registrations(), kProcedures);
  const ModuleHandles &h = module_handles();
  EXPECT_NE(h.trace, -1);
  EXPECT_NE(h.settings, -1);
  EXPECT_NE(h.rpc, -1);
  EXPECT_EQ(set_path_setting("x.dat"), 0);
  EXPECT_EQ(w.setting("var", "path"), "x.dat");
}

TEST_F(LifecycleTest, DeinitBeforeInitDoesNothing) {
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_TRUE(FakeWorld::get().events().empty());
}

TEST_F(LifecycleTest, RestartStartsAfresh) {
  auto &w = FakeWorld::get();
  var_init();
  make("gone");
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_EQ(w.count("trace:unload"), 1);
  EXPECT_EQ(w.count("settings:unload"), 1);
  EXPECT_EQ(w.count("rpc:unload"), 1);
  const ModuleHandles &h = module_handles();
  // -1 marks a module that is not loaded, the same value as when loading fails.
  EXPECT_EQ(h.trace, -1);
  EXPECT_EQ(h.settings, -1);
  EXPECT_EQ(h.rpc, -1);
  EXPECT_TRUE(all_slots_empty());
  EXPECT_EQ(set_path_setting("x.dat"), VAR_ERR_UNAVAILABLE);

  var_init();
  EXPECT_EQ(get_var_id("gone"), 0);
  EXPECT_EQ(get_var_list(nullptr), 0);
  // Nothing resets the fake world between the two runs, so counts add up: two loads, and 24
  // registrations for 12 procedures.
  EXPECT_EQ(w.count("trace:load"), 2);
  EXPECT_EQ(w.count("rpc:load"), 2);
  EXPECT_EQ(w.registrations().size(), 2 * kProcedures.size());
}

TEST_F(LifecycleTest, DeinitStopsRemoteCallsThenSavesThenReleasesTheRest) {
  auto &w = FakeWorld::get();
  var_init();
  make("kept", "1", 1);
  // Clears the events of starting, so the timeline holds only what var_deinit does.
  w.reset();
  var_deinit();
  std::vector<std::string> t = w.timeline();
  // Gives the position of the first match, or the timeline's size when there is none.
  auto at = [&](const std::string &what) {
    return std::find(t.begin(), t.end(), what) - t.begin();
  };
  // A missing entry would sit at the size and could pass a later "less than", so these two are
  // first shown to be present.
  ASSERT_LT(at("rpc:unload"), static_cast<long>(t.size()));
  ASSERT_LT(at("4 save var file."), static_cast<long>(t.size()));
  EXPECT_LT(at("rpc:unload"), at("4 save var file."));
  EXPECT_LT(at("4 save var file."), at("settings:unload"));
  EXPECT_LT(at("settings:unload"), at("trace:unload"));
}

}  // namespace
