// Every front end keeps the same promises: a write through ZeroMQ, the web
// face or the NATS subjects is answered only once on disk with
// --sync-writes, create_var is held to --max-variables, and a write of a
// persisted value is refused (no space left on device) while the journal
// cannot write.  One vard process each, reached as a client reaches it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fleet_helpers.h"
#include "fleet_host.h"
#include "full_disk.h"
#include "nats_cluster.h"
#include "temp_dir.h"
#include "varstore/client.h"
#include "varstore/varstore.h"

namespace fleet_test {
namespace {

using nlohmann::json;

// kZeroMq and kLocal call through the client, over ZeroMQ or the local
// endpoint.
enum class FrontEnd { kZeroMq, kLocal, kHttp, kNats };

std::string front_end_name(const ::testing::TestParamInfo<FrontEnd> &info) {
  switch (info.param) {
    case FrontEnd::kZeroMq:
      return "zeromq";
    case FrontEnd::kLocal:
      return "local";
    case FrontEnd::kHttp:
      return "http";
    case FrontEnd::kNats:
      return "nats";
  }
  return "unknown";
}

constexpr const char *kHost = "promises";
constexpr const char *kToken = "promises-token-0123456789";

class FrontEndPromises : public ::testing::TestWithParam<FrontEnd> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.wait_ready());
    nc_ = cluster_.connect();
    ASSERT_NE(nc_, nullptr);
    token_file_ = scratch_.file("token");
    varstore::testing::write_file(token_file_, kToken);
    chmod(token_file_.c_str(), 0600);
  }
  void TearDown() override {
    varc_close(client_);
    client_ = nullptr;
    host_.stop();
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }

  // Starts (or starts again) the host with the web face, the bridge and the
  // flags given, and connects a client (on the local endpoint for kLocal).
  void start(const std::vector<std::string> &flags, const std::string &file = "") {
    flags_ = flags;
    std::vector<std::string> all = {
        "--nats",      cluster_.urls(), "--nats-host",       kHost,      "--http",
        "127.0.0.1:0", "--http-write",  "--http-token-file", token_file_};
    all.insert(all.end(), flags.begin(), flags.end());
    ASSERT_TRUE(host_.start(all, file)) << host_.log();
    url_ = host_.web_url();
    ASSERT_FALSE(url_.empty()) << host_.output();
    varc_close(client_);
    varc_options options{};
    const std::string endpoint =
        GetParam() == FrontEnd::kLocal ? host_.local_endpoint() : host_.endpoint();
    options.endpoint = endpoint.c_str();
    options.timeout_ms = 30000;
    ASSERT_EQ(varc_open(&options, &client_), VAR_OK);
    // The subjects answer once the bridge is up.
    ASSERT_TRUE(wait_until([&] {
      return nats_call("get_var_id", {{"name", "x"}}).contains("id");
    })) << host_.log();
  }

  json nats_call(const std::string &procedure, const json &body) {
    const std::string reply =
        request(nc_, "vs." + std::string(kHost) + ".rpc." + procedure, body.dump());
    return reply.empty() ? json::object() : json::parse(reply, nullptr, false);
  }

  // A write of a value through the front end, as its result code.
  int write(const std::string &name, const std::string &value) {
    switch (GetParam()) {
      case FrontEnd::kZeroMq:
      case FrontEnd::kLocal:
        return varc_set_var(client_, name.c_str(), value.c_str());
      case FrontEnd::kHttp: {
        const auto put = varstore::testing::run_program(
            {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
             std::string("X-Varstore-Token: ") + kToken, "-H", "Content-Type: application/json",
             "--data", json{{"value", value}}.dump(), url_ + "api/v1/vars/" + name},
            {}, scratch_.path().string());
        if (put.out == "200") return VAR_OK;
        if (put.out == "507") return VAR_ERR_NO_SPACE;
        ADD_FAILURE() << "PUT " << name << ": " << put.out << " " << put.err;
        return VAR_ERR_PARAM;
      }
      case FrontEnd::kNats: {
        const json reply = nats_call("set_var", {{"name", name}, {"value", value}});
        return reply.value("result", VAR_ERR_PARAM);
      }
    }
    return VAR_ERR_PARAM;
  }

  // A create through the front end; nullopt where it has none (the web face).
  std::optional<int> create(const std::string &name, bool persist) {
    switch (GetParam()) {
      case FrontEnd::kZeroMq:
      case FrontEnd::kLocal: {
        var_info info{};
        std::strncpy(info.name, name.c_str(), sizeof info.name - 1);
        info.persist = persist ? 1 : 0;
        int32_t id = 0;
        return varc_create_var(client_, &info, &id);
      }
      case FrontEnd::kHttp:
        return std::nullopt;
      case FrontEnd::kNats:
        return nats_call("create_var", {{"name", name}, {"persist", persist}})
            .value("result", VAR_ERR_PARAM);
    }
    return std::nullopt;
  }

  int make(const std::string &name, bool persist) {
    var_info info{};
    std::strncpy(info.name, name.c_str(), sizeof info.name - 1);
    info.persist = persist ? 1 : 0;
    int32_t id = 0;
    return varc_create_var(client_, &info, &id);
  }

  std::string value_of(const std::string &name) {
    char value[VAR_TEXT_SIZE] = {};
    return varc_get_var(client_, name.c_str(), value) == VAR_OK ? value : "(none)";
  }

  std::string status_figure(const std::string &key) {
    varc_status_item *items = nullptr;
    int32_t count = 0;
    std::string value;
    if (varc_get_status(client_, &items, &count) != VAR_OK) return value;
    for (int32_t i = 0; i < count; ++i) {
      if (key == items[i].key) value = items[i].value;
    }
    varc_free_status(items);
    return value;
  }

  NatsCluster cluster_;
  test_support::TempDir scratch_{"promises"};
  FleetHost host_{kHost};
  natsConnection *nc_ = nullptr;
  varc_client *client_ = nullptr;
  std::string token_file_;
  std::string url_;
  std::vector<std::string> flags_;
};

// With a group interval of a minute, only the wait for the disk brings a
// write there before the kill.
TEST_P(FrontEndPromises, SyncWritesAnswersAWriteOnlyOnceItIsOnDisk) {
  start({"--sync-writes", "--journal-sync-ms", "60000"});
  ASSERT_EQ(make("kept", true), VAR_OK);
  ASSERT_EQ(write("kept", "41"), VAR_OK);
  ASSERT_EQ(write("kept", "42"), VAR_OK);
  host_.kill();
  start(flags_);
  EXPECT_EQ(value_of("kept"), "42") << host_.log();
}

TEST_P(FrontEndPromises, CreateIsHeldToMaxVariables) {
  if (GetParam() == FrontEnd::kHttp) GTEST_SKIP() << "the web face creates no variables";
  start({"--max-variables", "3"});
  ASSERT_EQ(make("a", false), VAR_OK);
  ASSERT_EQ(make("b", false), VAR_OK);
  EXPECT_EQ(create("c", false), VAR_OK);
  EXPECT_EQ(create("d", false), VAR_ERR_UNAVAILABLE);
  EXPECT_EQ(value_of("d"), "(none)");
}

TEST_P(FrontEndPromises, AFullDiskRefusesWritesOfPersistedValuesOnly) {
  faults::FullDisk disk(faults::DiskKind::kShim, scratch_.file("disk"));
  ASSERT_TRUE(disk.ready()) << disk.why_not();
  // For vard, started below.  Under AddressSanitizer the shim comes before
  // the sanitizer's runtime, which it then must not insist on.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_before = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (asan_before + ":verify_asan_link_order=0").c_str(), 1);
  setenv("LD_PRELOAD", FAULTS_SHIM_PATH, 1);
  start({}, disk.folder() + "/var.dat");
  unsetenv("LD_PRELOAD");
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  ASSERT_EQ(make("kept", true), VAR_OK);
  ASSERT_EQ(make("loose", false), VAR_OK);
  disk.fill(0);
  // The journal finds the disk full at the next group.
  int n = 0;
  ASSERT_TRUE(wait_until([&] {
    varc_set_var(client_, "kept", std::to_string(++n).c_str());
    return status_figure("journal") == "failing";
  })) << host_.log();
  EXPECT_EQ(write("kept", "x"), VAR_ERR_NO_SPACE);
  EXPECT_EQ(write("loose", "x"), VAR_OK);
  EXPECT_EQ(value_of("loose"), "x");
  if (const auto made = create("late", true)) {
    EXPECT_EQ(*made, VAR_ERR_NO_SPACE);
  }
  disk.free_space();
  EXPECT_TRUE(wait_until([&] { return write("kept", "y") == VAR_OK; })) << host_.log();
  EXPECT_EQ(value_of("kept"), "y");
}

INSTANTIATE_TEST_SUITE_P(Promises, FrontEndPromises,
                         ::testing::Values(FrontEnd::kZeroMq, FrontEnd::kLocal, FrontEnd::kHttp,
                                           FrontEnd::kNats),
                         front_end_name);

}  // namespace
}  // namespace fleet_test
