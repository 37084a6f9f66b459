// Faults that the fuzzers found, each as the case that showed it.
#include <gtest/gtest.h>

#include <string>

#include "test_env.h"
#include "varstore/varstore.h"

namespace {

class FaultsFuzzFindings : public LibraryTest {};

// A real text whose value lies outside the range of double was told apart
// as too small or too large by the sign of its exponent part alone: a tiny
// value written without an exponent became a plain text, and a huge one
// written with a negative exponent became 0.
TEST_F(FaultsFuzzFindings, RealsOutOfRangeAreToldApartByMagnitude) {
  struct Case {
    std::string text;
    int type;
    const char *reads_as;
  } cases[] = {
      {"0." + std::string(400, '0') + "481238950", VAR_TYPE_INT, "0"},
      {"-000." + std::string(330, '0') + "7e+3", VAR_TYPE_INT, "0"},
      {"1e-400", VAR_TYPE_INT, "0"},
      {"1" + std::string(400, '0') + "e-5", VAR_TYPE_STRING, nullptr},
      {"1e999", VAR_TYPE_STRING, nullptr},
      {"0." + std::string(300, '0') + "1e+700", VAR_TYPE_STRING, nullptr},
  };
  ASSERT_EQ(var_init(), VAR_OK);
  int id = make("v");
  ipvar *h = get_ipvar(id);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(setd_var(id, c.text.c_str()), VAR_OK);
    EXPECT_EQ(ipvar_type(h), c.type);
    char value[VAR_TEXT_SIZE];
    ASSERT_EQ(getd_var(id, value), VAR_OK);
    EXPECT_EQ(std::string(value), c.reads_as != nullptr ? c.reads_as : c.text.substr(0, 255));
  }
}

}  // namespace
