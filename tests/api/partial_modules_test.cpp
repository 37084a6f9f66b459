// Modules that lack entries: the slots stay empty and each user answers so.
#include <gtest/gtest.h>

#include "companion/modules.h"
#include "test_env.h"

namespace {

using PartialModulesTest = LibraryTest;

TEST_F(PartialModulesTest, MissingEntriesLeaveEmptySlots) {
  auto &w = FakeWorld::get();
  w.put_setting("var", "path", "stored.dat");
  var_init();
  CompanionTable &t = companions();
  EXPECT_NE(slot(t.trace_write), nullptr);
  EXPECT_EQ(slot(t.trace_enabled), nullptr);
  EXPECT_NE(slot(t.settings_get), nullptr);
  EXPECT_EQ(slot(t.settings_set), nullptr);
  EXPECT_NE(slot(t.rpc_register), nullptr);
  EXPECT_EQ(slot(t.rpc_pop_params), nullptr);
  EXPECT_EQ(w.registrations().size(), 12u);

  // Without trace_enabled every line reaches trace_write.
  w.set_enabled_level(0);
  make("v");
  set_int_var("v", 1);
  EXPECT_EQ(w.lines_at(5).size(), 2u);

  // The stored location is read; storing a new one is unavailable.
  EXPECT_EQ(set_path_setting("other.dat"), VAR_ERR_UNAVAILABLE);
  var_load(nullptr);
  EXPECT_EQ(w.lines_at(2).size(), 1u);
  EXPECT_NE(w.lines_at(2)[0].find("open file stored.dat error."), std::string::npos);
  var_load("other.dat");
  EXPECT_EQ(w.setting("var", "path"), "stored.dat");
  EXPECT_EQ(w.set_calls(), 0);
}

}  // namespace
