// The shared view as a reader on this machine meets it: vard started as a
// process hands it over on its local endpoint; the C/C++ client and varctl
// read through it.  Who gets it, what a reader sees as the store changes
// (new variables, growth into new segments), and a vard that stops,
// restarts or is killed under a reader.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vard_fixture.h"
#include "varstore/client.hpp"

namespace {

using varstore::testing::VardTest;

constexpr uid_t kLetIn = 65533;

class SharedViewTest : public VardTest {
 protected:
  std::string local() const { return "unix://" + dir() + "/local"; }
  varstore::ClientOptions options() const {
    varstore::ClientOptions o;
    o.endpoint = local();
    o.timeout_ms = 20000;
    return o;
  }
  varstore::Client client() {
    auto opened = varstore::Client::open(options());
    EXPECT_TRUE(opened) << varc_open_error();
    return std::move(opened.value);
  }
  varstore::View view() {
    auto opened = varstore::View::open(options());
    EXPECT_TRUE(opened) << varc_open_error();
    return std::move(opened.value);
  }
};

TEST_F(SharedViewTest, ReadsGiveWhatCallsGiveForEveryTypeAndTheVersionTellsAChange) {
  auto vard = start_vard();
  auto c = client();
  ASSERT_TRUE(c.create_var("speed", "", "42", false));
  varstore::View v = view();
  auto speed = v.find("speed");
  ASSERT_TRUE(speed) << v.last_error();
  struct Case {
    std::string written;
    int32_t as_int;
    double as_real;
  };
  const Case cases[] = {
      {"42", 42, 42.0},  {"-7", -7, -7.0},        {"2.75", 2, 2.75},
      {"-0.5", 0, -0.5}, {"hello world", 0, 0.0}, {std::string(255, 'q'), 0, 0.0},
      {"", 0, 0.0},
  };
  uint64_t last = 0;
  for (const Case &k : cases) {
    ASSERT_TRUE(c.set_var("speed", k.written));
    auto called = c.get_var("speed");
    ASSERT_TRUE(called);
    uint64_t version = 0;
    auto text = v.gets(speed.value, &version);
    ASSERT_TRUE(text);
    EXPECT_EQ(text.value, called.value) << k.written;
    EXPECT_NE(version, last) << "each write moves the version";
    last = version;
    EXPECT_EQ(v.geti(speed.value).value, k.as_int) << k.written;
    EXPECT_EQ(v.getd(speed.value).value, k.as_real) << k.written;
    uint64_t again = 0;
    ASSERT_TRUE(v.geti(speed.value, &again));
    EXPECT_EQ(again, version) << "no write, no new version";
  }
  auto by_id = v.find_id(speed.value.id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(std::string(by_id.value.name), "speed");
  EXPECT_EQ(v.find("nothing").code, VAR_ERR_NOT_FOUND);
  EXPECT_EQ(v.find_id(99999).code, VAR_ERR_NOT_FOUND);
  EXPECT_EQ(v.find(std::string(40, 'x')).code, VAR_ERR_PARAM);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(SharedViewTest, VariablesDefinedAfterTheViewOpenedAreFoundAlsoInNewSegments) {
  auto vard = start_vard();
  auto c = client();
  varstore::View v = view();
  EXPECT_EQ(v.find("late").code, VAR_ERR_NOT_FOUND);
  ASSERT_TRUE(c.create_var("late", "", "1", false));
  auto late = v.find("late");
  ASSERT_TRUE(late) << v.last_error();
  EXPECT_EQ(v.geti(late.value).value, 1);
  // Past the first segment's 1024 slots: the view grows by a segment the
  // reader asks for on its connection.
  varstore::Batch batch;
  for (int i = 0; i < 1100; ++i)
    batch.create_var("n" + std::to_string(i), "", std::to_string(i), false);
  ASSERT_TRUE(batch.run(c)) << c.last_error();
  auto last = v.find("n1099");
  ASSERT_TRUE(last) << v.last_error();
  EXPECT_EQ(v.geti(last.value).value, 1099);
  ASSERT_TRUE(c.set_var("n1099", "5"));
  EXPECT_EQ(v.geti(last.value).value, 5);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(SharedViewTest, AStopIsSeenWithoutACallAndAReopenFindsTheRestartedStore) {
  auto vard = start_vard();
  {
    auto c = client();
    ASSERT_TRUE(c.create_var("kept", "", "3", true));
  }
  varstore::View v = view();
  auto kept = v.find("kept");
  ASSERT_TRUE(kept);
  ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
  EXPECT_EQ(v.geti(kept.value).code, VARC_ERR_STALE);
  EXPECT_EQ(v.check().code, VARC_ERR_STALE);
  EXPECT_EQ(v.reopen().code, VARC_ERR_REFUSED) << "nobody serves now";

  vard = start_vard();
  ASSERT_TRUE(v.reopen()) << v.last_error();
  auto again = v.geti(kept.value);
  ASSERT_TRUE(again) << "the handle finds its variable again by name";
  EXPECT_EQ(again.value, 3);
  EXPECT_TRUE(v.check());

  // Killed: nothing marks the view, the connection's end tells.
  vard->signal(SIGKILL);
  vard->wait(std::chrono::seconds(30));
  EXPECT_EQ(v.check().code, VARC_ERR_STALE);
}

TEST_F(SharedViewTest, TheViewGoesOnlyToPeersAllowedToReadEverything) {
  auto off = start_vard({"--view", "off"});
  varc_options o{};
  const std::string endpoint = local();
  o.endpoint = endpoint.c_str();
  varc_view *none = nullptr;
  EXPECT_EQ(varc_view_open(&o, &none), VAR_ERR_UNAVAILABLE) << varc_open_error();
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(stop_vard(*off), 0);
  const std::string zmq = this->endpoint();
  o.endpoint = zmq.c_str();
  EXPECT_EQ(varc_view_open(&o, &none), VARC_ERR_ENDPOINT) << "never over ZeroMQ";

  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root to be made";
  chmod(dir().c_str(), 0711);
  const std::string open = dir() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0711), 0);
  chmod(open.c_str(), 0711);
  const std::string path = "unix://" + open + "/local";
  // In a child of user kLetIn: the view's result.
  const auto open_as = [&path] {
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(kLetIn) != 0 || setuid(kLetIn) != 0) _exit(100);
      varc_options mine{};
      mine.endpoint = path.c_str();
      varc_view *view = nullptr;
      const int rc = varc_view_open(&mine, &view);
      varc_view_var var{};
      int32_t value = 0;
      if (rc == VAR_OK && (varc_view_find(view, "x", &var) != VAR_OK ||
                           varc_view_geti(view, &var, &value, nullptr) != VAR_OK || value != 9))
        _exit(101);
      varc_view_close(view);
      _exit(rc == VAR_OK ? 0 : rc == VAR_ERR_DENIED ? 1 : 102);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (const bool allowed : {false, true}) {
    std::vector<std::string> flags = {"--local-endpoint", path, "--local-allow-user",
                                      std::to_string(kLetIn)};
    if (allowed) flags.insert(flags.end(), {"--view-allow-user", std::to_string(kLetIn)});
    auto vard = start_vard(flags);
    {
      varstore::ClientOptions mine;
      mine.endpoint = path;
      auto c = varstore::Client::open(mine);
      if (!allowed) {
        ASSERT_TRUE(c.value.create_var("x", "", "9", false));  // kept in the file
      }
    }
    EXPECT_EQ(open_as(), allowed ? 0 : 1) << "let in on the endpoint, view allowed: " << allowed;
    EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
  }
}

std::size_t open_descriptors(pid_t pid) {
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

TEST_F(SharedViewTest, APeerThatAsksOverAndOverWithoutReadingHoldsFewDescriptorsOfTheServer) {
  auto vard = start_vard();
  auto c = client();
  ASSERT_TRUE(c.create_var("x", "", "1", false));
  const std::size_t before = open_descriptors(vard->pid());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir() + "/local";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  const std::string one("\x04\x00\x00\x00view", 8);  // the request, one frame
  std::string many;
  for (int i = 0; i < 20000; ++i) many += one;
  // As much as the socket takes; the rest is never sent, nothing is read.
  ASSERT_GT(send(fd, many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL), 0);
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.get_var("x")) << "others are served meanwhile";
    most = std::max(most, open_descriptors(vard->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(most, before + 32) << "descriptors held for one peer that does not read";
  close(fd);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(SharedViewTest, VarctlGetsThroughTheView) {
  auto vard = start_vard();
  auto c = client();
  ASSERT_TRUE(c.create_var("speed", "", "1500", false));
  ASSERT_TRUE(c.create_var("label", "", "a\tb", false));
  const auto got = varctl({"--endpoint", local(), "get", "--view", "speed"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "1500\n");
  const auto json = varctl({"--endpoint", local(), "get", "--view", "label", "--json"});
  EXPECT_EQ(json.out, "{\"name\":\"label\",\"value\":\"a\\tb\"}\n");
  const auto missing = varctl({"--endpoint", local(), "get", "--view", "speed", "nothing"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("view nothing: not found"), std::string::npos) << missing.err;
  EXPECT_NE(missing.out.find("speed  1500"), std::string::npos) << missing.out;
  const auto zmq = varctl({"--endpoint", endpoint(), "get", "--view", "speed"});
  EXPECT_NE(zmq.status, 0);
  EXPECT_NE(zmq.err.find("local endpoint"), std::string::npos) << zmq.err;
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

}  // namespace
