// The value cell: typing rules, conversions, wait, dirty and trace lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "api/library.h"
#include "companion/trace.h"
#include "store/registry.h"
#include "test_env.h"

namespace {

// Each test gets one variable "v", made with empty text and not persisted, and works on its cell
// directly. The cell belongs to the library, so tests don't delete it.
class CellTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    var_init();
    id_ = make("v", "");
    cell_ = get_ipvar(id_);
    ASSERT_NE(cell_, nullptr);
    // Drops the trace lines of the setup, so that a test sees only the lines it causes. It has to
    // come last.
    FakeWorld::get().reset();
  }
  // Reads the value as text through gets(), which also leaves a trace line. It isn't the same as
  // the cell's own text(), which gives its text buffer.
  std::string text() {
    char buf[256];
    EXPECT_EQ(cell_->gets(buf), VAR_OK);
    return buf;
  }
  bool dirty() { return GetVarManage()->dirty(); }
  // Saving is what clears the dirty mark. A failed ASSERT in here leaves only this helper, and the
  // test goes on.
  void clean() {
    ASSERT_EQ(var_save(), VAR_OK);
    ASSERT_FALSE(dirty());
  }

  int id_ = 0;
  ipvar *cell_ = nullptr;
};

TEST_F(CellTest, NeverSetCellIsEmptyText) {
  EXPECT_EQ(cell_->type(), VAR_TYPE_STRING);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(cell_->geti(), 0);
  EXPECT_EQ(cell_->getd(), 0.0);
  EXPECT_FALSE(cell_->islock());
}

TEST_F(CellTest, SetdAppliesTheIntegralRule) {
  // A real becomes an integer only if it is whole or a hair above a whole number, and fits in 32
  // bits. 3.00000000001 is stored as 3, but 3.000000001 stays real though its eight decimals also
  // read as 3. Just below doesn't count, so 2.99999999999 stays real, as does 3e9 for its size.
  struct Case {
    double in;
    int32_t type;
    const char *text;
    double read_back;
  } cases[] = {
      {2.0, VAR_TYPE_INT, "2", 2.0},
      {-7.0, VAR_TYPE_INT, "-7", -7.0},
      {2.5, VAR_TYPE_DOUBLE, "2.50000000", 2.5},
      {3.00000000001, VAR_TYPE_INT, "3", 3.0},
      {3.000000001, VAR_TYPE_DOUBLE, "3.00000000", 3.000000001},
      {2.99999999999, VAR_TYPE_DOUBLE, "3.00000000", 2.99999999999},
      {3e9, VAR_TYPE_DOUBLE, "3000000000.00000000", 3e9},
      {-1e12, VAR_TYPE_DOUBLE, "-1000000000000.00000000", -1e12},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cell_->setd(c.in), VAR_OK);
    EXPECT_EQ(cell_->type(), c.type) << c.in;
    EXPECT_EQ(text(), c.text) << c.in;
    EXPECT_EQ(cell_->getd(), c.read_back) << c.in;
  }
  // No real holds a NaN or an infinity: refused, the value kept.
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(cell_->setd(bad), VAR_ERR_PARAM) << bad;
    // Compares with the last row of the table above, so a row added after it means changing this
    // value too.
    EXPECT_EQ(cell_->getd(), -1e12) << bad;
  }
}

TEST_F(CellTest, SetsTypesByTextKind) {
  // Reading a real as an integer drops the fraction toward zero, 2.5 to 2 and -2.5 to -2, and
  // stops at the largest int32 for 3000000000. Text that isn't a number reads as 0.
  struct Case {
    const char *in;
    int32_t type;
    int32_t as_int;
    double as_real;
    const char *text;
  } cases[] = {
      {"abc", VAR_TYPE_STRING, 0, 0.0, "abc"},
      {"42", VAR_TYPE_INT, 42, 42.0, "42"},
      {"-3", VAR_TYPE_INT, -3, -3.0, "-3"},
      {"2.0", VAR_TYPE_INT, 2, 2.0, "2"},
      {"2.5", VAR_TYPE_DOUBLE, 2, 2.5, "2.50000000"},
      {"-2.5", VAR_TYPE_DOUBLE, -2, -2.5, "-2.50000000"},
      {"3000000000", VAR_TYPE_DOUBLE, std::numeric_limits<int32_t>::max(), 3e9,
       "3000000000.00000000"},
      {"", VAR_TYPE_STRING, 0, 0.0, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cell_->sets(c.in), VAR_OK);
    EXPECT_EQ(cell_->type(), c.type) << c.in;
    EXPECT_EQ(cell_->geti(), c.as_int) << c.in;
    EXPECT_EQ(cell_->getd(), c.as_real) << c.in;
    EXPECT_EQ(text(), c.text) << c.in;
  }
}

TEST_F(CellTest, TextBufferKeepsTheLastTextAndCutsLongOnes) {
  cell_->sets("abc");
  cell_->seti(5);
  EXPECT_EQ(text(), "5");
  // seti() leaves the text buffer alone, so it still holds the last text set, while gets() formats
  // the current value.
  EXPECT_STREQ(cell_->text(), "abc");
  std::string long_text(300, 'y');
  cell_->sets(long_text.c_str());
  // 255 characters and the closing zero fill a buffer of 256.
  EXPECT_EQ(text(), std::string(255, 'y'));
  // A cell's own buffer may be written back into it.
  EXPECT_EQ(cell_->sets(cell_->text()), VAR_OK);
  EXPECT_EQ(text(), std::string(255, 'y'));
}

TEST_F(CellTest, HugeRealsReadBackWithinTheBuffer) {
  // With eight decimals this value would take 310 characters, more than the buffer holds, so it
  // must be written in a shorter form that still reads back exactly.
  cell_->setd(1e300);
  std::string t = text();
  EXPECT_LT(t.size(), 256u);
  EXPECT_EQ(std::strtod(t.c_str(), nullptr), 1e300);
}

// A wait succeeds if the cell holds the expected integer, and then flips it: 0 becomes 1 and any
// other value becomes 0. A failed wait leaves the value as it was.
TEST_F(CellTest, WaitTestsAndFlips) {
  cell_->seti(0);
  EXPECT_EQ(cell_->wait(0), VAR_OK);
  EXPECT_EQ(cell_->geti(), 1);
  EXPECT_EQ(cell_->wait(0), VAR_ERR_WAIT);
  EXPECT_EQ(cell_->geti(), 1);
  EXPECT_EQ(cell_->wait(1), VAR_OK);
  EXPECT_EQ(cell_->geti(), 0);
  cell_->seti(5);
  EXPECT_EQ(cell_->wait(4), VAR_ERR_WAIT);
  EXPECT_EQ(cell_->wait(5), VAR_OK);
  EXPECT_EQ(cell_->geti(), 0);
  // No rounding in the comparison: 2.5 doesn't match 2, although geti() would give 2.
  cell_->setd(2.5);
  EXPECT_EQ(cell_->wait(2), VAR_ERR_WAIT);
  cell_->sets("0x");
  EXPECT_EQ(cell_->wait(0), VAR_ERR_WAIT);
}

TEST_F(CellTest, LockFlagDoesNotCount) {
  cell_->lock();
  EXPECT_TRUE(cell_->islock());
  EXPECT_EQ(cell_->seti(9), VAR_OK);  // the cell itself never refuses
  EXPECT_EQ(cell_->geti(), 9);
  // A second lock isn't counted, so the one unlock that follows frees the cell.
  cell_->lock();
  cell_->unlock();
  EXPECT_FALSE(cell_->islock());
}

TEST_F(CellTest, MissingTextOrBufferChangesNothing) {
  cell_->seti(3);
  // Clears the line written by seti(), so the count below shows that refused calls leave no trace.
  FakeWorld::get().reset();
  EXPECT_EQ(cell_->sets(nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(cell_->gets(nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(cell_->geti(), 3);
  EXPECT_EQ(FakeWorld::get().lines().size(), 1u);  // the geti line only
}

TEST_F(CellTest, TraceLinesOfEveryOperation) {
  auto &w = FakeWorld::get();
  // Compares all lines since the last check and then clears them, so each check covers just the
  // calls between the two.
  auto expect_lines = [&](std::vector<TraceLine> expected) {
    EXPECT_EQ(w.lines(), expected);
    w.reset();
  };
  std::string id = std::to_string(id_);
  cell_->seti(7);
  expect_lines({{5, "var:" + id + " = 7"}});
  cell_->setd(2.0);
  expect_lines({{5, "var:" + id + " = 2.00000000"}});
  cell_->sets("abc");
  expect_lines({{5, "var:" + id + " = abc"}});
  cell_->sets("12");
  expect_lines({{5, "var:" + id + " = 12"}});
  cell_->sets("2.5");
  // Text holding a real leaves two lines, first the value with eight decimals and then the text as
  // given. The integer text "12" above leaves only one.
  expect_lines({{5, "var:" + id + " = 2.50000000"}, {5, "var:" + id + " = 2.5"}});
  cell_->geti();
  expect_lines({{6, "get var:" + id + " = 2"}});
  cell_->getd();
  expect_lines({{6, "get var:" + id + " = 2.50000000"}});
  char buf[256];
  cell_->gets(buf);
  expect_lines({{6, "get var:" + id + " = 2.50000000"}});
  cell_->seti(0);
  w.reset();
  cell_->wait(0);
  cell_->wait(0);
  // The first wait turns 0 into 1 and logs its result 0. The second finds 1 and logs the error
  // code of a failed wait.
  expect_lines({{6, "var:" + id + " wait:0 = 0"}, {6, "var:" + id + " wait:0 = -997"}});
  cell_->type();
  cell_->lock();
  cell_->unlock();
  cell_->islock();
  cell_->text();
  expect_lines({});
}

TEST_F(CellTest, SettersMarkDirtyOnlyForPersistedVariables) {
  clean();
  cell_->seti(1);
  cell_->setd(1.5);
  cell_->sets("x");
  EXPECT_FALSE(dirty());

  ipvar *kept = get_ipvar(make("kept", "0", 1));
  // The plus turns each lambda into a plain function pointer, which gives the three one common
  // type for the loop to run over.
  for (auto write : {+[](ipvar *h) { h->seti(0); }, +[](ipvar *h) { h->setd(0.0); },
                     +[](ipvar *h) { h->sets("0"); }}) {
    clean();
    write(kept);  // the same value as before still marks it
    EXPECT_TRUE(dirty());
  }
  clean();
  // Puts the value at 0 so that the wait below matches. It also marks the store dirty, hence the
  // clean() that follows.
  kept->seti(0);
  clean();
  EXPECT_EQ(kept->wait(0), VAR_OK);
  // The wait has changed the value from 0 to 1, yet it doesn't mark the store dirty, unlike the
  // three setters.
  EXPECT_FALSE(dirty());
}

}  // namespace
