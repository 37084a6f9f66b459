// The location with a settings module that cannot write settings.
#include <gtest/gtest.h>

#include "var_file_bytes.h"

namespace {

using varfile::file_bytes;
using varfile::record;

using LocationPartialTest = VarFileTest;

// Loads once without a path, so that the setting var/path picks x.dat, then with y.dat given, and
// checks that the differing path is used while the setting stays x.dat and no write is attempted.
TEST_F(LocationPartialTest, SettingIsReadButNeverWritten) {
  varfile::write_file("x.dat", file_bytes({record("from_x", "1", 2)}));
  varfile::write_file("y.dat", file_bytes({record("from_y", "1", 3)}));
  FakeWorld::get().put_setting("var", "path", "x.dat");
  ASSERT_EQ(var_load(nullptr), VAR_OK);
  EXPECT_NE(get_ipvars("from_x"), nullptr);
  ASSERT_EQ(var_load("y.dat"), VAR_OK);
  EXPECT_NE(get_ipvars("from_y"), nullptr);
  EXPECT_EQ(FakeWorld::get().setting("var", "path"), "x.dat");
  EXPECT_EQ(FakeWorld::get().set_calls(), 0);
}

}  // namespace
