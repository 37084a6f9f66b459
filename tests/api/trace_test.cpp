// Forming trace lines.
#include <gtest/gtest.h>

#include <string>

#include "api/library.h"
#include "companion/trace.h"
#include "test_env.h"

namespace {

// Checks how var_trace forms a line, when it drops one and what it returns. SetUp starts the
// library on the fake modules and then resets the fake world, so the tests can compare the
// recorded lines exactly. The last test stands outside the fixture because it needs the library to
// be down.
class TraceTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    var_init();
    FakeWorld::get().reset();
  }
  static int trace_text(int level, const char *file, const std::string &message) {
    // The message travels as an argument of "%s", so a percent sign in it is not taken as a
    // format.
    return var_trace(level, file, "fn", 12, "%s", message.c_str());
  }
};

// The prefix needs a level of 1 or 2 and a file name: level 3 with a file, and level 1 without
// one, give the bare message.
TEST_F(TraceTest, PrefixOnlyForLowLevelsThatNameTheirSource) {
  auto &w = FakeWorld::get();
  EXPECT_EQ(var_trace(2, "a.cpp", "C::f", 12, "open %s.", "x"), 0);
  EXPECT_EQ(var_trace(1, "a.cpp", "C::f", 7, "bad"), 0);
  EXPECT_EQ(var_trace(3, "a.cpp", "C::f", 12, "three"), 0);
  EXPECT_EQ(var_trace(1, nullptr, "C::f", 12, "no file"), 0);
  EXPECT_EQ(var_trace(0, nullptr, nullptr, 0, "zero"), 0);
  EXPECT_EQ(var_trace(9, nullptr, nullptr, 0, "nine"), 0);
  EXPECT_EQ(w.lines(), (std::vector<TraceLine>{{2, "File:a.cpp C::f(Line:12) open x."},
                                               {1, "File:a.cpp C::f(Line:7) bad"},
                                               {3, "three"},
                                               {1, "no file"},
                                               {0, "zero"},
                                               {9, "nine"}}));
}

TEST_F(TraceTest, NothingRecordedIsParam) {
  auto &w = FakeWorld::get();
  EXPECT_EQ(var_trace(-1, nullptr, nullptr, 0, "x"), VAR_ERR_PARAM);
  EXPECT_EQ(var_trace(4, nullptr, nullptr, 0, nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(trace_text(4, nullptr, ""), VAR_ERR_PARAM);
  // The prefix alone does not count as a line; an empty message is refused even where a prefix
  // would be added.
  EXPECT_EQ(trace_text(1, "a.cpp", ""), VAR_ERR_PARAM);
  w.set_enabled_level(3);
  EXPECT_EQ(trace_text(4, nullptr, "filtered"), VAR_ERR_PARAM);
  EXPECT_EQ(trace_text(3, nullptr, "kept"), 0);
  EXPECT_EQ(w.lines(), (std::vector<TraceLine>{{3, "kept"}}));
}

TEST_F(TraceTest, LineThatDoesNotFitIsDroppedWhole) {
  auto &w = FakeWorld::get();
  EXPECT_EQ(trace_text(4, nullptr, std::string(1023, 'a')), 0);
  EXPECT_EQ(trace_text(4, nullptr, std::string(1024, 'b')), VAR_ERR_PARAM);
  std::string prefix = "File:f.cpp fn(Line:12) ";
  // The prefix counts towards the limit of 1023 characters. It is 23 long here, which leaves 1000
  // for the message; 1001 drops the line.
  size_t room = 1023 - prefix.size();
  EXPECT_EQ(trace_text(1, "f.cpp", std::string(room, 'c')), 0);
  EXPECT_EQ(trace_text(1, "f.cpp", std::string(room + 1, 'd')), VAR_ERR_PARAM);
  auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(1023, 'a'));
  EXPECT_EQ(lines[1].text, prefix + std::string(room, 'c'));
}

TEST_F(TraceTest, PassesOnTheModulesResult) {
  FakeWorld::get().write_result = 7;
  EXPECT_EQ(trace_text(4, nullptr, "x"), 7);
}

TEST(TraceWithoutLibrary, NoModuleNoLine) {
  // An earlier test may have left the library running.
  var_deinit();
  EXPECT_EQ(var_trace(4, nullptr, nullptr, 0, "x"), VAR_ERR_PARAM);
}

}  // namespace
