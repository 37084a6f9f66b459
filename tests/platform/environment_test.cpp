// Shared facts read from the environment and from key files: bounded
// numbers, the default endpoint rule, and the checks on key files.
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/bounded_number.h"
#include "common/endpoint_rule.h"
#include "platform/key_file.h"
#include "temp_dir.h"

namespace {

using varstore::common::bounded_number;

// Runs small tables of inputs through the number parser, its reader for environment variables, the
// default endpoint rule and the key file reader. Numbers outside their bounds are refused, not
// moved to the nearest bound. The environment reader also returns the text, which separates a
// refused value from one that is not set. The key file cases use real files and devices, because
// the rules concern type, mode and size.
TEST(BoundedNumber, TakesOnlyWholeNumbersWithinTheBounds) {
  struct Case {
    const char *text;
    std::optional<long long> expected;
  };
  // Both bounds, -1 and 10, are allowed. "0010" is read as decimal 10, not octal 8. A leading
  // space is accepted but anything after the digits is refused, and twenty nines overflow a long
  // long.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"7", 7},
      {"-1", -1},
      {"+3", 3},
      {"0010", 10},
      {"11", std::nullopt},
      {"-2", std::nullopt},
      {" 5", 5},
      {"5 ", std::nullopt},
      {"5k", std::nullopt},
      {"x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(bounded_number(c.text, -1, 10), c.expected);
  }
}

TEST(EnvironmentNumber, UnsetEmptyRefusedAndTaken) {
  const char *name = "VARSTORE_TEST_ENVIRONMENT_NUMBER";
  unsetenv(name);
  EXPECT_EQ(varstore::platform::environment_number(name, 1, 9).text, nullptr);
  // An empty variable counts as unset: the text is null in both cases.
  setenv(name, "", 1);
  EXPECT_EQ(varstore::platform::environment_number(name, 1, 9).text, nullptr);
  setenv(name, "12", 1);
  // 12 is above 9, so there is no value, but the text remains for a message.
  auto refused = varstore::platform::environment_number(name, 1, 9);
  ASSERT_NE(refused.text, nullptr);
  EXPECT_STREQ(refused.text, "12");
  EXPECT_FALSE(refused.value.has_value());
  setenv(name, "4", 1);
  EXPECT_EQ(varstore::platform::environment_number(name, 1, 9).value, 4);
  unsetenv(name);
}

TEST(EndpointRule, RuntimeFolderWhenAbsoluteElseAFolderOfTheUser) {
  using varstore::common::default_endpoint;
  // The user id matters only in the fallback: null, empty and relative folders all lead to
  // /tmp/varstore-<id>.
  EXPECT_EQ(default_endpoint("/run/user/1000", 1000), "ipc:///run/user/1000/varstore/rpc");
  EXPECT_EQ(default_endpoint(nullptr, 42), "ipc:///tmp/varstore-42/rpc");
  EXPECT_EQ(default_endpoint("relative/dir", 42), "ipc:///tmp/varstore-42/rpc");
  EXPECT_EQ(default_endpoint("", 0), "ipc:///tmp/varstore-0/rpc");
}

class KeyFileTest : public ::testing::Test {
 protected:
  // The mode is set by chmod after writing, as the mode at creation would depend on the umask.
  std::string file(const std::string &name, const std::string &content, mode_t mode) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  test_support::TempDir dir_{"varstore-keyfile"};
};

TEST_F(KeyFileTest, RefusesWhatTheRulesForbidAndReadsTheRest) {
  using varstore::platform::KeyFileRules;
  // The first field holds the forbidden mode bits, and 0 forbids none. The last says whether only
  // regular files will do; when it is false a device passes, but a folder is still refused.
  const KeyFileRules secret{S_IRGRP | S_IROTH, "group or others may read it", 64, true};
  const KeyFileRules pipe_ok{0, "", 64, false};
  struct Case {
    const char *what;
    std::string path;
    KeyFileRules rules;
    const char *error;  // nullptr: read
  };
  // The files are made while this table is built. The large one has 65 bytes, one more than the
  // limit of 64.
  const Case cases[] = {
      {"private", file("private", "key\n", 0600), secret, nullptr},
      {"readable by others", file("open", "key\n", 0644), secret,
       "is refused: group or others may read it"},
      {"too large", file("large", std::string(65, 'k'), 0600), secret,
       "is too large for a key file"},
      {"missing", dir_.file("missing"), secret, "cannot open"},
      {"a folder", dir_.path().string(), pipe_ok, "is not a regular file"},
      {"a device where only files go", "/dev/null", secret, "is not a regular file"},
      {"a device where any kind goes", "/dev/null", pipe_ok, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with text so that the empty content expected after a refusal proves it was cleared.
    std::string content = "stale";
    std::string error;
    const bool ok = varstore::platform::read_key_file(c.path, c.rules, content, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << error;
      // The newline of the key stays in the content, and an empty device is a successful read.
      EXPECT_EQ(content, c.path == "/dev/null" ? "" : "key\n");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(content, "") << "nothing of a refused file is handed out";
    }
  }
}

}  // namespace
