// The location without a settings module: the caller's path or the default.
#include <gtest/gtest.h>

#include "var_file_bytes.h"

namespace {

using varfile::file_bytes;
using varfile::record;

using LocationNoModulesTest = VarFileTest;

TEST_F(LocationNoModulesTest, DefaultBelowTheWorkingFolder) {
  varfile::write_file("data/var.dat", file_bytes({record("from_default", "1", 1)}));
  varfile::write_file("y.dat", file_bytes({record("from_y", "1", 3)}));
  for (const char *path : {static_cast<const char *>(nullptr), ""}) {
    ASSERT_EQ(var_load("y.dat"), VAR_OK);
    ASSERT_EQ(var_load(path), VAR_OK);
    EXPECT_NE(get_ipvars("from_default"), nullptr);
    EXPECT_STREQ(GetVarManage()->file_path(), "data\\var.dat");
  }
  // The default folder is made by a save when it is missing.
  std::filesystem::remove_all("data");
  ASSERT_EQ(var_load(nullptr), VAR_ERR_OPEN);
  make("made", "1", 1);
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(varfile::read_file("data/var.dat"), file_bytes({record("made", "1", 101, 1)}));
}

}  // namespace
