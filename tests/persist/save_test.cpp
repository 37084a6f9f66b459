// Saving the variable file and loading it back: the bytes written, the values
// that come back, and when a save happens at all.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "var_file_bytes.h"

namespace {

using varfile::file_bytes;
using varfile::read_file;
using varfile::record;
using varfile::write_file;

using SaveTest = VarFileTest;

// Changes variables through the public calls, saves, and compares the file with an image built by
// file_bytes. A restart then empties the registry, so what a load brings back can only come from
// the file. Saving depends on the dirty flag: a change sets it, loading a persisted record sets it
// too, and a successful save clears it. Loading another file and stopping both save pending
// changes first, to the path of the last load.
TEST_F(SaveTest, TwoVariablesMake664BytesAndComeBack) {
  // The file does not exist yet, so the load fails, but the save below goes to its path.
  ASSERT_EQ(var_load("p.dat"), VAR_ERR_OPEN);
  EXPECT_EQ(make("alpha", "0", 1, "first"), 101);
  EXPECT_EQ(make("beta", "x", 0, "second"), 102);
  ASSERT_EQ(set_int_var("alpha", 7), VAR_OK);
  FakeWorld::get().reset();
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(FakeWorld::get().lines_at(4), std::vector<std::string>{"save var file."});
  EXPECT_TRUE(FakeWorld::get().lines_at(1).empty());

  std::string bytes = read_file("p.dat");
  ASSERT_EQ(bytes.size(), 664u);
  // Both numbers are stored low byte first: db 07 is 0x07db, the version 2011, and then comes the
  // count 2. The length 8 is given because the literal holds NUL bytes.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xdb\x07\x00\x00\x02\x00\x00\x00", 8));
  EXPECT_EQ(bytes, file_bytes({record("alpha", "7", 101, 1, "first"),
                               record("beta", "x", 102, 0, "second")}));

  restart();
  ASSERT_EQ(var_load("p.dat"), VAR_OK);
  EXPECT_TRUE(varfile::same_record(info_of(101), record("alpha", "7", 101, 1, "first")));
  EXPECT_TRUE(varfile::same_record(info_of(102), record("beta", "x", 102, 0, "second")));
  EXPECT_EQ(get_int_var("alpha"), 7);
  EXPECT_EQ(value("beta"), "x");
}

// The type and the real number in each case are those found after loading, not after set_var. For
// example "+17" is saved as "17", and 2.5 gets eight decimals. The two huge values are saved in
// exponent form, where plain digits would take more than 250 places.
TEST_F(SaveTest, EveryValueTypeComesBack) {
  struct Case {
    const char *name;
    std::string text;  // set through set_var
    int type;
    std::string saved;  // initval in the file
    double real;
  } cases[] = {
      {"words", "hello world", VAR_TYPE_STRING, "hello world", 0.0},
      {"empty", "", VAR_TYPE_STRING, "", 0.0},
      {"long_text", std::string(255, 't'), VAR_TYPE_STRING, std::string(255, 't'), 0.0},
      {"minus", "-2147483648", VAR_TYPE_INT, "-2147483648", -2147483648.0},
      {"plus", "+17", VAR_TYPE_INT, "17", 17.0},
      {"half", "2.5", VAR_TYPE_DOUBLE, "2.50000000", 2.5},
      {"wide", "3000000000", VAR_TYPE_DOUBLE, "3000000000.00000000", 3e9},
      // Eight digits after the point lose a tiny real: it comes back as 0.
      {"tiny", "1e-9", VAR_TYPE_INT, "0.00000000", 0.0},
      {"huge", "1.7976931348623157e308", VAR_TYPE_DOUBLE, "1.7976931348623157e+308",
       1.7976931348623157e308},
      {"huge_neg", "-3.3e250", VAR_TYPE_DOUBLE, "-3.3e+250", -3.3e250},
  };
  for (const Case &c : cases) {
    // The initial value is empty, so a saved text can only come from the set_var that follows.
    make(c.name, "", 1);
    ASSERT_EQ(set_var(c.name, c.text.c_str()), VAR_OK) << c.name;
  }
  ASSERT_EQ(var_save(), VAR_OK);
  auto records = varfile::parse(read_file("var.dat"));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), std::size(cases));
  restart();
  ASSERT_EQ(var_load("var.dat"), VAR_OK);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    // Records and cases share an index, because ids rise in order of making and the file is sorted
    // by id.
    EXPECT_EQ(varfile::field((*records)[i].initval, VAR_TEXT_SIZE), c.saved);
    ipvar *h = get_ipvars(c.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ipvar_type(h), c.type);
    // Numbers are compared as reals because their text may change on the way: "+17" would not
    // match "17".
    if (c.type == VAR_TYPE_STRING) {
      EXPECT_EQ(value(c.name), c.text);
    } else {
      EXPECT_EQ(ipvar_getd(h), c.real);
    }
  }
}

// Both variables hold 7 at the time of the save. The persisted one writes 7 into its initval,
// while the other writes the 0 it was made with.
TEST_F(SaveTest, PersistedVariablesKeepTheirValueOthersTheirInitialValue) {
  make("kept", "0", 1);
  make("reset", "0", 0);
  set_int_var("kept", 7);
  set_int_var("reset", 7);
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(read_file("var.dat"),
            file_bytes({record("kept", "7", 101, 1), record("reset", "0", 102, 0)}));
  restart();
  ASSERT_EQ(var_load("var.dat"), VAR_OK);
  EXPECT_EQ(get_int_var("kept"), 7);
  EXPECT_EQ(get_int_var("reset"), 0);
}

// The ids are compared as signed numbers: 900, 7, -4 become -4, 7, 900. Unsigned order would put
// -4 last.
TEST_F(SaveTest, RecordsAreWrittenInOrderOfId) {
  write_file("f.dat",
             file_bytes({record("c", "3", 900), record("a", "1", 7, 1), record("b", "2", -4)}));
  ASSERT_EQ(var_load("f.dat"), VAR_OK);
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(read_file("f.dat"),
            file_bytes({record("b", "2", -4), record("a", "1", 7, 1), record("c", "3", 900)}));
}

TEST_F(SaveTest, LoadingPersistedVariablesLeavesTheRegistryDirty) {
  write_file("with.dat", file_bytes({record("p", "2.5", 7, 1), record("q", "x", 8)}));
  write_file("without.dat", file_bytes({record("q", "x", 8)}));

  ASSERT_EQ(var_load("with.dat"), VAR_OK);
  // One persisted record is enough to make the registry dirty, so the next save rewrites the file
  // although no value was set.
  EXPECT_TRUE(GetVarManage()->dirty());
  FakeWorld::get().reset();
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(count_lines(4, "save var file."), 1);
  // The value is written in the text form of a read.
  EXPECT_EQ(read_file("with.dat"),
            file_bytes({record("p", "2.50000000", 7, 1), record("q", "x", 8)}));
  EXPECT_FALSE(GetVarManage()->dirty());
  FakeWorld::get().reset();
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(count_lines(4, "save var file."), 0);

  ASSERT_EQ(var_load("without.dat"), VAR_OK);
  EXPECT_FALSE(GetVarManage()->dirty());
  // With the file removed, a save that wrote anything would bring it back, so its absence shows
  // that nothing was written.
  std::filesystem::remove("without.dat");
  FakeWorld::get().reset();
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(count_lines(4, "save var file."), 0);
  EXPECT_FALSE(std::filesystem::exists("without.dat"));
}

// The pending change must go to first.dat, the path in force when it was made, and must be written
// before the registry is cleared for second.dat.
TEST_F(SaveTest, LoadingAnotherFileSavesPendingChangesFirst) {
  ASSERT_EQ(var_load("first.dat"), VAR_ERR_OPEN);
  make("mine", "1", 1);
  set_var("mine", "changed");
  const std::string other = file_bytes({record("theirs", "9", 7)});
  write_file("second.dat", other);
  FakeWorld::get().reset();
  ASSERT_EQ(var_load("second.dat"), VAR_OK);

  EXPECT_EQ(read_file("first.dat"), file_bytes({record("mine", "changed", 101, 1)}));
  EXPECT_EQ(read_file("second.dat"), other);
  EXPECT_EQ(get_var_id("mine"), 0);
  EXPECT_EQ(value("theirs"), "9");
  std::vector<std::string> t = FakeWorld::get().timeline();
  // A line that is not found gives the size of the timeline. The last check proves that the read
  // line exists, and with it the first check proves the same for the save line.
  auto at = [&](const std::string &line) {
    return std::find(t.begin(), t.end(), line) - t.begin();
  };
  EXPECT_LT(at("4 save var file."), at("4 read var file."));
  EXPECT_LT(at("4 read var file."), static_cast<long>(t.size()));
}

// There is no var_save here; the 2 in the file comes from var_deinit alone.
TEST_F(SaveTest, StoppingSavesPendingChanges) {
  write_file("f.dat", file_bytes({record("n", "1", 7, 1)}));
  ASSERT_EQ(var_load("f.dat"), VAR_OK);
  set_int_var("n", 2);
  var_deinit();
  EXPECT_EQ(read_file("f.dat"), file_bytes({record("n", "2", 7, 1)}));
}

// An unchanged registry reports success without making a file, both on save and on stop. After the
// stop, saving and loading are refused as unavailable.
TEST_F(SaveTest, NothingIsWrittenUntilSomethingChanges) {
  ASSERT_EQ(var_save(), VAR_OK);
  var_deinit();
  EXPECT_FALSE(std::filesystem::exists("var.dat"));
  EXPECT_EQ(var_save(), VAR_ERR_UNAVAILABLE);
  EXPECT_EQ(var_load("var.dat"), VAR_ERR_UNAVAILABLE);
}

}  // namespace
