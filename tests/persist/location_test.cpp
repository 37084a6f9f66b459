// The location of the variable file: the caller's path, the setting var/path
// of the settings module, or the default, and when the setting is written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "var_file_bytes.h"

namespace {

using varfile::file_bytes;
using varfile::record;
using varfile::write_file;

class LocationTest : public VarFileTest {
 protected:
  void SetUp() override {
    VarFileTest::SetUp();
    // Each candidate file holds one variable that tells it apart.
    write_file("data/var.dat", file_bytes({record("from_default", "1", 1)}));
    write_file("x.dat", file_bytes({record("from_x", "1", 2)}));
    write_file("y.dat", file_bytes({record("from_y", "1", 3)}));
    write_file("Y.dat", file_bytes({record("from_Y", "1", 4)}));
    write_file("sub/dir/z.dat", file_bytes({record("from_z", "1", 5)}));
  }
  static std::optional<std::string> setting() { return FakeWorld::get().setting("var", "path"); }

  // A relative path of exactly n characters (n >= 250) below two folders.
  static std::string path_of_length(size_t n) {
    std::string folders = std::string(120, 'd') + "/" + std::string(120, 'e') + "/";
    return folders + std::string(n - folders.size() - 4, 'f') + ".dat";
  }
};

TEST_F(LocationTest, PathThenSettingThenDefault) {
  struct Case {
    const char *path;
    std::optional<std::string> setting;
    int result;
    const char *loaded;  // the variable the chosen file holds
    const char *file_path;
    std::optional<std::string> setting_after;
    int set_calls;
  } cases[] = {
      {nullptr, std::nullopt, VAR_OK, "from_default", "data\\var.dat", std::nullopt, 0},
      {"", std::nullopt, VAR_OK, "from_default", "data\\var.dat", std::nullopt, 0},
      {nullptr, "x.dat", VAR_OK, "from_x", "x.dat", "x.dat", 0},
      {"", "x.dat", VAR_OK, "from_x", "x.dat", "x.dat", 0},
      {nullptr, "data\\var.dat", VAR_OK, "from_default", "data\\var.dat", "data\\var.dat", 0},
      // A load never creates the setting, and writes it only when it differs.
      {"y.dat", std::nullopt, VAR_OK, "from_y", "y.dat", std::nullopt, 0},
      {"y.dat", "x.dat", VAR_OK, "from_y", "y.dat", "y.dat", 1},
      {"y.dat", "y.dat", VAR_OK, "from_y", "y.dat", "y.dat", 0},
      {"Y.dat", "y.dat", VAR_OK, "from_Y", "Y.dat", "Y.dat", 1},
      {"y.dat", "", VAR_OK, "from_y", "y.dat", "y.dat", 1},
      {"sub\\dir\\z.dat", std::nullopt, VAR_OK, "from_z", "sub\\dir\\z.dat", std::nullopt, 0},
      // An empty setting is a location of its own, which cannot be opened.
      {nullptr, "", VAR_ERR_OPEN, nullptr, "", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path ? c.path : "(none)") + " / " + c.setting.value_or("(none)"));
    FakeWorld::get().reset();
    if (c.setting) FakeWorld::get().put_setting("var", "path", *c.setting);
    EXPECT_EQ(var_load(c.path), c.result);
    if (c.loaded != nullptr) {
      EXPECT_NE(get_ipvars(c.loaded), nullptr);
    }
    EXPECT_EQ(get_var_list(nullptr), c.loaded != nullptr ? 1 : 0);
    EXPECT_STREQ(GetVarManage()->file_path(), c.file_path);
    EXPECT_EQ(setting(), c.setting_after);
    EXPECT_EQ(FakeWorld::get().set_calls(), c.set_calls);
  }
  FakeWorld::get().reset();
  FakeWorld::get().put_setting("var", "path", "");
  ASSERT_EQ(var_load(nullptr), VAR_ERR_OPEN);
  expect_reports({{2, "CVarManage::ReadCfg", "open file  error."}});
}

TEST_F(LocationTest, VariablesMadeBeforeAnyLoadGoToVarDat) {
  make("early", "1", 1);
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(varfile::read_file("var.dat"), file_bytes({record("early", "1", 101, 1)}));
  ASSERT_EQ(var_load(nullptr), VAR_OK);
  EXPECT_NE(get_ipvars("from_default"), nullptr);
  EXPECT_EQ(get_ipvars("early"), nullptr);
}

TEST_F(LocationTest, GivenPathOf255CharactersLoadsAndOf256IsRefused) {
  std::string p255 = path_of_length(255);
  ASSERT_EQ(p255.size(), 255u);
  write_file(p255, file_bytes({record("far", "1", 6)}));
  ASSERT_EQ(var_load(p255.c_str()), VAR_OK);
  EXPECT_NE(get_ipvars("far"), nullptr);
  EXPECT_EQ(GetVarManage()->file_path(), p255);

  make("pending", "1", 1);
  FakeWorld::get().reset();
  FakeWorld::get().put_setting("var", "path", "x.dat");
  for (size_t n : {256, 257, 1000}) {
    std::string p = n == 256 ? path_of_length(256) : std::string(n, 'p');
    EXPECT_EQ(var_load(p.c_str()), VAR_ERR_PARAM) << n;
  }
  // Nothing happened: no save, no setting, same variables and file.
  EXPECT_TRUE(FakeWorld::get().lines().empty());
  EXPECT_EQ(FakeWorld::get().set_calls(), 0);
  EXPECT_EQ(setting(), "x.dat");
  EXPECT_NE(get_ipvars("far"), nullptr);
  EXPECT_NE(get_ipvars("pending"), nullptr);
  EXPECT_TRUE(GetVarManage()->dirty());
  EXPECT_EQ(GetVarManage()->file_path(), p255);
}

TEST_F(LocationTest, FileNameOf255CharactersIsSaved) {
  // The longest name a folder allows; the save's temporary file must fit too.
  std::string name = std::string(251, 'n') + ".dat";
  ASSERT_EQ(var_load(name.c_str()), VAR_ERR_OPEN);
  make("kept", "1", 1);
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(varfile::read_file(name), file_bytes({record("kept", "1", 101, 1)}));
  restart();
  ASSERT_EQ(var_load(name.c_str()), VAR_OK);
  EXPECT_NE(get_ipvars("kept"), nullptr);
}

TEST_F(LocationTest, SettingOf255CharactersLoadsAndOf256IsRefused) {
  std::string p255 = path_of_length(255);
  write_file(p255, file_bytes({record("far", "1", 6)}));
  FakeWorld::get().put_setting("var", "path", p255);
  ASSERT_EQ(var_load(nullptr), VAR_OK);
  EXPECT_NE(get_ipvars("far"), nullptr);

  make("pending", "1", 1);
  FakeWorld::get().reset();
  for (size_t n : {256, 300}) {
    std::string p = n == 256 ? path_of_length(256) : std::string(n, 's');
    FakeWorld::get().put_setting("var", "path", p);
    EXPECT_EQ(var_load(nullptr), VAR_ERR_PARAM) << n;
    EXPECT_EQ(var_load(""), VAR_ERR_PARAM) << n;
  }
  EXPECT_TRUE(FakeWorld::get().lines().empty());
  EXPECT_EQ(FakeWorld::get().set_calls(), 0);
  EXPECT_NE(get_ipvars("far"), nullptr);
  EXPECT_NE(get_ipvars("pending"), nullptr);
  EXPECT_TRUE(GetVarManage()->dirty());
  EXPECT_EQ(GetVarManage()->file_path(), p255);
  // A given path still wins over the setting that does not fit; the setting is
  // then replaced by the path.
  ASSERT_EQ(var_load("y.dat"), VAR_OK);
  EXPECT_NE(get_ipvars("from_y"), nullptr);
  EXPECT_EQ(setting(), "y.dat");
}

}  // namespace
