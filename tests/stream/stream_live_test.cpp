// The change stream end to end in one process: the library with the real
// remote-call module, subscribers through the client library.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "rpc_test_support.hpp"
#include "varstore/client.hpp"
#include "varstore/varstore.h"

namespace {

class StreamLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace_back("VARSTORE_RPC_ENDPOINT", "ipc://" + dir_.path() + "/rpc");
    env_.emplace_back("VARSTORE_SETTINGS", dir_.path() + "/settings.ini");
    env_.emplace_back("VARSTORE_TRACE_LEVEL", "-1");
    ASSERT_EQ(var_init(), VAR_OK);
    ASSERT_EQ(var_load((dir_.path() + "/var.dat").c_str()), VAR_ERR_OPEN);
  }
  void TearDown() override { var_deinit(); }

  std::string events_endpoint() const { return "ipc://" + dir_.path() + "/events"; }

  varstore::Subscription subscribe(std::vector<std::string> patterns = {}, double deadband = 0,
                                   int interval_ms = 0) {
    varstore::SubscribeOptions o;
    o.connection.endpoint = events_endpoint();
    o.patterns = std::move(patterns);
    o.deadband = deadband;
    o.interval_ms = interval_ms;
    auto r = varstore::Subscription::open(o);
    EXPECT_TRUE(r.ok()) << varc_open_error();
    return std::move(r.value);
  }

  rpc_test::TempDir dir_;
  std::list<rpc_test::ScopedEnv> env_;
};

int32_t make(const char *name, const char *initval) {
  var_info info{};
  std::snprintf(info.name, sizeof(info.name), "%s", name);
  std::snprintf(info.initval, sizeof(info.initval), "%s", initval);
  return create_var(&info) == VAR_OK ? info.id : 0;
}

TEST_F(StreamLiveTest, Smoke) {
  ASSERT_GT(make("speed", "1"), 0);
  auto sub = subscribe();
  auto e = sub.next(5000);
  ASSERT_TRUE(e.ok()) << sub.error();
  EXPECT_EQ(e.value.kind, VARC_EVENT_CURRENT);
  EXPECT_EQ(e.value.name, "speed");
  e = sub.next(5000);
  ASSERT_TRUE(e.ok()) << sub.error();
  EXPECT_EQ(e.value.kind, VARC_EVENT_SYNCED);
  ASSERT_EQ(set_int_var("speed", 5), VAR_OK);
  e = sub.next(5000);
  ASSERT_TRUE(e.ok()) << sub.error();
  EXPECT_EQ(e.value.kind, VARC_EVENT_VALUE);
  EXPECT_EQ(e.value.value, "5");
}

}  // namespace
