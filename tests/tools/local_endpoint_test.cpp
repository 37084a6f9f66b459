// vard's local endpoint as its clients meet it: the clients take it by
// default, peers and servers are judged by their kernel credentials, and
// hostile peers (bad frames, stalls, floods, readers that never read) cost
// only their own connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/memory_bounds.h"
#include "common/event_format.h"
#include "vard_fixture.h"
#include "varstore/client.h"

namespace varstore::testing {
namespace {

constexpr uid_t kStranger = 65534;
constexpr uid_t kLetIn = 65533;

std::string local_message(const std::vector<std::string> &frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::uint32_t header = static_cast<std::uint32_t>(frames[i].size());
    if (i + 1 < frames.size()) header |= 0x80000000u;
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(header >> (8 * b)));
    out += frames[i];
  }
  return out;
}

// A raw connection; reads wait at most 20 s.
int connect_raw(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_all(int fd, const std::string &bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t put = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (put <= 0) return false;
    at += static_cast<std::size_t>(put);
  }
  return true;
}

// Reads until the peer closes: the bytes read, or nullopt when it did not
// close within the receive time-out.
std::optional<std::string> read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return got;
    if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(got) : std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads one message of the local framing; nullopt when the connection
// ended or the read timed out.
std::optional<std::vector<std::string>> read_message(int fd, std::string &buffer) {
  std::vector<std::string> frames;
  for (bool more = true; more;) {
    for (;;) {
      if (buffer.size() >= 4) {
        std::uint32_t header = 0;
        for (int b = 0; b < 4; ++b)
          header |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[b])) << (8 * b);
        const std::size_t length = header & 0x7fffffffu;
        if (buffer.size() >= 4 + length) {
          frames.push_back(buffer.substr(4, length));
          buffer.erase(0, 4 + length);
          more = (header & 0x80000000u) != 0;
          break;
        }
      }
      char chunk[65536];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return frames;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sets a variable of this process for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

class LocalEndpoint : public VardTest {
 protected:
  std::string socket_path() const { return dir() + "/local"; }

  // A client on the endpoint gets an answer.
  bool answers(const std::string &endpoint) {
    varc_options options{};
    options.endpoint = endpoint.c_str();
    options.timeout_ms = 20000;
    varc_client *client = nullptr;
    if (varc_open(&options, &client) != VAR_OK) return false;
    int32_t id = -1;
    const int rc = varc_get_var_id(client, "nothing", &id);
    varc_close(client);
    return rc == 0;
  }
};

TEST_F(LocalEndpoint, ClientsWithoutAnEndpointTakeItWhenTheServerOffersOne) {
  const ScopedEnv rpc("VARSTORE_RPC_ENDPOINT", endpoint());
  const ScopedEnv local("VARSTORE_LOCAL_ENDPOINT", "");
  for (const bool offered : {true, false}) {
    auto vard = start_vard(offered ? std::vector<std::string>{}
                                   : std::vector<std::string>{"--local-endpoint", "off"});
    varc_client *client = nullptr;
    ASSERT_EQ(varc_open(nullptr, &client), VAR_OK) << varc_open_error();
    EXPECT_EQ(varc_endpoint(client), offered ? "unix://" + socket_path() : endpoint());
    var_info info{};
    std::strcpy(info.name, offered ? "on_local" : "on_zeromq");
    int32_t id = 0;
    EXPECT_EQ(varc_create_var(client, &info, &id), VAR_OK) << varc_last_error(client);
    varc_close(client);
    const RunResult got = varctl({"id", info.name});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
    // The socket file goes with the server.
    struct stat st {};
    EXPECT_NE(lstat(socket_path().c_str(), &st), 0);
  }
}

TEST_F(LocalEndpoint, TheChangeStreamComesOnTheConnectionOfTheCalls) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "motor_a", "--init", "42"}).status, 0);
  const int fd = connect_raw(socket_path());
  ASSERT_GE(fd, 0);
  // token 7, no interval, no deadband; then a call before the stream's first word
  const std::string parameters = std::string("\x07\0\0\0", 4) + std::string(12, '\0');
  ASSERT_TRUE(send_all(fd, local_message({"subscribe", parameters, "motor_*"}) +
                               local_message({"get_var", "motor_a"})));
  std::string buffer;
  std::vector<std::vector<std::string>> got;
  std::optional<std::vector<std::string>> synced;
  while (!synced) {
    auto message = read_message(fd, buffer);
    ASSERT_TRUE(message.has_value());
    if (message->front() == "synced") synced = message;
    got.push_back(std::move(*message));
  }
  // The reply to the call (a status frame of 4 bytes), and the stream's
  // subscribed, the snapshot and synced, each with the run id.
  bool replied = false, subscribed = false, current = false;
  std::string run_id;
  for (const auto &m : got) {
    if (m.front().size() == 4) {
      replied = m.size() == 3 && m[2] == "42";
      continue;
    }
    ASSERT_GE(m.size(), 2u);
    ASSERT_EQ(m[1].size(), 8u);
    if (run_id.empty()) run_id = m[1];
    EXPECT_EQ(m[1], run_id);
    if (m.front() == "subscribed") subscribed = m.size() == 3 && m[2] == parameters.substr(0, 4);
    if (m.front() == "events") current = m[2].find("motor_a42") != std::string::npos;
  }
  EXPECT_TRUE(replied && subscribed && current);
  ASSERT_EQ(varctl({"set", "motor_a", "43"}).status, 0);
  const auto change = read_message(fd, buffer);
  ASSERT_TRUE(change.has_value());
  ASSERT_EQ(change->size(), 3u);
  EXPECT_EQ((*change)[0], "events");
  EXPECT_EQ((*change)[2][24], 1);  // kind: value
  EXPECT_NE((*change)[2].find("motor_a43"), std::string::npos);
  ASSERT_TRUE(send_all(fd, local_message({"ping"})));
  const auto alive = read_message(fd, buffer);
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->front(), "alive");
  // A refused subscribe is said on the same connection.
  ASSERT_TRUE(send_all(fd, local_message({"subscribe", parameters, "a*b"})));
  const auto refused = read_message(fd, buffer);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->front(), "error");
  close(fd);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(LocalEndpoint, ASubscriberIsToldStoppedWhenVardStops) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "motor_a", "--init", "42"}).status, 0);
  const int fd = connect_raw(socket_path());
  ASSERT_GE(fd, 0);
  const std::string parameters = std::string("\x07\0\0\0", 4) + std::string(12, '\0');
  ASSERT_TRUE(send_all(fd, local_message({"subscribe", parameters, "motor_*"})));
  std::string buffer;
  for (bool synced = false; !synced;) {
    const auto message = read_message(fd, buffer);
    ASSERT_TRUE(message.has_value());
    synced = message->front() == "synced";
  }
  // A caller on the endpoint is closed by the stop, not left waiting.
  const int caller = connect_raw(socket_path());
  ASSERT_GE(caller, 0);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
  std::vector<std::string> types;
  while (const auto message = read_message(fd, buffer)) types.push_back(message->front());
  ASSERT_FALSE(types.empty()) << "the stream ended without a word";
  EXPECT_EQ(types.back(), "stopped");
  EXPECT_TRUE(read_to_end(caller).has_value());
  close(caller);
  close(fd);
}

// The subscribe parameters with their flags word travel on the local endpoint
// as on the events endpoint: a value that the deadband left out comes once
// its variable has been quiet, because the subscribe asked for it.
TEST_F(LocalEndpoint, ASubscribeWithFlagsGetsTheFinalValueAfterQuiet) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "t", "--init", "0"}).status, 0);
  const int fd = connect_raw(socket_path());
  ASSERT_GE(fd, 0);
  const std::string parameters =
      events::subscribe_parameters(7, 0, 5.0, events::kFlagFinalAfterQuiet);
  ASSERT_TRUE(send_all(fd, local_message({"subscribe", parameters, "t"})));
  std::string buffer;
  for (bool synced = false; !synced;) {
    const auto message = read_message(fd, buffer);
    ASSERT_TRUE(message.has_value());
    ASSERT_NE(message->front(), "error") << message->back();
    synced = message->front() == "synced";
  }
  ASSERT_EQ(varctl({"set", "t", "2"}).status, 0);  // within the band
  const auto change = read_message(fd, buffer);
  ASSERT_TRUE(change.has_value()) << "no final value after quiet";
  ASSERT_EQ(change->size(), 3u);
  EXPECT_EQ((*change)[0], "events");
  std::size_t at = 0;
  events::RecordView r;
  ASSERT_TRUE(events::read_record((*change)[2], at, r));
  EXPECT_EQ(std::string(r.value), "2");
  close(fd);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(LocalEndpoint, AClientCallsOnAfterTheServerRestarted) {
  auto vard = start_vard();
  varc_options options{};
  const std::string local = "unix://" + socket_path();
  options.endpoint = local.c_str();
  options.timeout_ms = 20000;
  varc_client *client = nullptr;
  ASSERT_EQ(varc_open(&options, &client), VAR_OK) << varc_open_error();
  ASSERT_EQ(varc_set_var(client, "nothing", "1"), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(stop_vard(*vard), 0);
  // Between the stop and the start: nobody listens.
  EXPECT_EQ(varc_set_var(client, "nothing", "1"), VARC_ERR_REFUSED);
  vard = start_vard();
  EXPECT_EQ(varc_set_var(client, "nothing", "1"), VAR_ERR_NOT_FOUND) << varc_last_error(client);
  // Idle connections that the server closed are taken over without a word.
  EXPECT_EQ(stop_vard(*vard), 0);
  vard = start_vard();
  EXPECT_EQ(varc_set_var(client, "nothing", "1"), VAR_ERR_NOT_FOUND) << varc_last_error(client);
  varc_close(client);
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(LocalEndpoint, HostileFramesCloseOnlyTheirOwnConnection) {
  set_env("VARSTORE_RPC_HANDSHAKE_MS", "300");
  auto vard = start_vard();
  const std::string huge(1 << 20, 'x');
  struct Case {
    const char *what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"the longest length a header can say", std::string("\xff\xff\xff\x7f", 4) + "abc"},
      {"a frame over 1 MiB", local_message({"set_var", huge + "y"})},
      {"a request over its bound in all", local_message({"set_var", huge, huge})},
      {"a request begun and never finished", std::string("\x10\x00\x00\x00", 4) + "get_"},
      {"garbage that never ends a message", std::string(64, '\x81')},
  };
  for (const Case &c : cases) {
    const int fd = connect_raw(socket_path());
    ASSERT_GE(fd, 0) << c.what;
    send_all(fd, c.bytes);  // the server may close before it took all
    const auto rest = read_to_end(fd);
    EXPECT_TRUE(rest.has_value()) << c.what << ": the connection stayed open";
    EXPECT_EQ(rest.value_or(""), "") << c.what << ": answered";
    close(fd);
    EXPECT_TRUE(answers("unix://" + socket_path())) << c.what;
  }
  // A peer that sends half a request and goes costs nothing either.
  const int fd = connect_raw(socket_path());
  send_all(fd, local_message({"get_var", "speed"}).substr(0, 9));
  close(fd);
  // Frames a procedure does not take are ignored, and an unknown or empty
  // name is answered as on the ZeroMQ endpoint, on a connection that goes on.
  const int good = connect_raw(socket_path());
  ASSERT_TRUE(send_all(good, local_message({"get_var_id", "x", "extra", "more"}) +
                                 local_message({"no_such"}) + local_message({""})));
  shutdown(good, SHUT_WR);
  const auto replies = read_to_end(good);
  close(good);
  ASSERT_TRUE(replies.has_value());
  const std::string expected = local_message({std::string(4, '\0'), std::string(4, '\0')}) +
                               local_message({std::string("\x24\xfc\xff\xff", 4)}) +
                               local_message({std::string("\x18\xfc\xff\xff", 4)});
  EXPECT_EQ(*replies, expected);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(LocalEndpoint, AReaderThatNeverReadsHoldsBoundedMemoryAndOthersAreServed) {
  auto vard = start_vard();
  const std::string value(255, 'v');
  ASSERT_EQ(varctl({"create", "big", "--init", value}).status, 0);
  const long before = resident_kib(vard->pid());
  const int fd = connect_raw(socket_path());
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // get_var_list replies are larger than the requests: the replies back up
  // first, and the server stops reading; the requests then fill the socket.
  std::string requests;
  for (int i = 0; i < 4096; ++i) requests += local_message({"get_var", "big"});
  std::size_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int idle = 0; idle < 50 && std::chrono::steady_clock::now() < give_up;) {
    const ssize_t put = send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_LT(sent, std::size_t{256} << 20) << "the server kept reading a client that never reads";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(answers("unix://" + socket_path())) << i;
  const long held = resident_kib(vard->pid());
  EXPECT_LT(held - before, 32 * 1024) << before << " KiB before, " << held << " KiB after";
  close(fd);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(LocalEndpoint, ManyClientsThatNeverReadAreHeldToTheReplyBudget) {
  constexpr long kBudgetMiB = 8;
  set_env("VARSTORE_RPC_REPLY_BUDGET_MIB", std::to_string(kBudgetMiB));
  auto vard = start_vard();
  const std::string value(255, 'v');
  ASSERT_EQ(varctl({"create", "big", "--init", value}).status, 0);
  const long before = resident_kib(vard->pid());
  std::string requests;
  for (int i = 0; i < 4096; ++i) requests += local_message({"get_var", "big"});
  // Each client pipelines calls until neither the server nor the kernel
  // takes more, and never reads.
  std::vector<int> fds;
  for (int c = 0; c < 200; ++c) {
    const int fd = connect_raw(socket_path());
    ASSERT_GE(fd, 0) << c;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int idle = 0; idle < 25 && std::chrono::steady_clock::now() < give_up;) {
    bool moved = false;
    for (const int fd : fds) {
      if (send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) > 0) moved = true;
    }
    idle = moved ? 0 : idle + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(answers("unix://" + socket_path())) << i;
  const long held = resident_kib(vard->pid());
  // The budget, the loops' own buffers and what the allocator keeps; not
  // a share per client.
  // Under AddressSanitizer the replies sent and freed stay in its
  // quarantine (hundreds of MiB): the figure is not the server's there.
  const long allowed = (kBudgetMiB + 40) * 1024;
  if (memory_bounds::kFreedMemoryGoesBack) {
    EXPECT_LT(held - before, allowed) << before << " KiB before, " << held << " KiB after";
  }
  for (const int fd : fds) close(fd);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(LocalEndpoint, AFloodOfConnectionsUnderALowDescriptorLimitLeavesTheServerServing) {
  ChildProcess vard({"/usr/bin/prlimit", "--nofile=160:160", VARD_PATH, "--file", file()},
                    environment(), dir() + "/vard.out", dir() + "/vard.err");
  ASSERT_TRUE(wait_until_answering(vard)) << vard_log();
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_raw(socket_path());
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_TRUE(vard.running()) << vard_log();
  for (const int fd : held) close(fd);
  bool served = false;
  for (int i = 0; i < 300 && !served; ++i) {
    served = answers("unix://" + socket_path());
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << vard_log();
  EXPECT_EQ(stop_vard(vard), 0) << vard_log();
}

// In a child of another user: connects, asks get_var_id and exits 0 when
// the reply came, 1 when the server closed without one, 2 on any failure.
int call_as(uid_t uid, const std::string &path) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = connect_raw(path);
    if (fd < 0) _exit(2);
    if (!send_all(fd, local_message({"get_var_id", "x"}))) _exit(1);
    // A reply's frame 0 is its 4-byte status; a peer not let in is told
    // why, then closed.
    std::string buffer;
    const auto message = read_message(fd, buffer);
    if (!message) _exit(2);
    if (message->front().size() == 4) _exit(0);
    _exit(*message == std::vector<std::string>{"refused", "user not let in"} ? 1 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(LocalEndpoint, PingNamesTheEndpointInUseAndTheCauseOfARefusal) {
  set_env("VARSTORE_RPC_MAX_CONNECTIONS", "1");
  auto vard = start_vard();
  const std::string local = "unix://" + socket_path();
  const RunResult served = varctl({"ping"});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out.rfind(local + " answers (after ", 0), 0u) << served.out;
  const RunResult json = varctl({"ping", "--json"});
  EXPECT_NE(json.out.find("\"endpoint\":\"" + local + "\""), std::string::npos) << json.out;
  // One connection, answered, holds the only place.
  const int held = connect_raw(socket_path());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(send_all(held, local_message({"get_var_id", "x"})));
  std::string buffer;
  ASSERT_TRUE(read_message(held, buffer).has_value());
  const RunResult full = varctl({"ping"});
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("ping " + local + ":"), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("connection limit"), std::string::npos) << full.err;
  EXPECT_EQ(full.err.find("ipc://"), std::string::npos) << full.err;
  EXPECT_EQ(full.err.find("let this user"), std::string::npos) << full.err;
  close(held);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(LocalEndpoint, ASocketOpenToOtherUsersIsMode0666) {
  chmod(dir().c_str(), 0711);
  const std::string open = dir() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0711), 0);
  chmod(open.c_str(), 0711);
  auto vard = start_vard({"--local-endpoint", "unix://" + open + "/local", "--local-allow-user",
                          std::to_string(kStranger)});
  struct stat st {};
  ASSERT_EQ(lstat((open + "/local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(LocalEndpoint, PeersAreLetInByTheirKernelCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root to be made";
  // A folder that others may pass through but not write to.
  chmod(dir().c_str(), 0711);
  const std::string open = dir() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0711), 0);
  chmod(open.c_str(), 0711);
  auto vard = start_vard({"--local-endpoint", "unix://" + open + "/local", "--local-allow-user",
                          std::to_string(kLetIn)});
  EXPECT_EQ(call_as(kLetIn, open + "/local"), 0);
  EXPECT_EQ(call_as(kStranger, open + "/local"), 1);
  EXPECT_TRUE(answers("unix://" + open + "/local"));
  EXPECT_EQ(stop_vard(*vard), 0);
  EXPECT_NE(vard_log().find("refused user " + std::to_string(kStranger)), std::string::npos)
      << vard_log();
}

TEST_F(LocalEndpoint, AServerOfAnotherUserFoundByTheDefaultRuleIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a server of another user needs root to be made";
  chmod(dir().c_str(), 0711);  // the other user passes through to a folder of their own
  const std::string theirs = dir() + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), kStranger, kStranger), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    if (setgid(kStranger) != 0 || setuid(kStranger) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (theirs + "/local").c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        chmod(address.sun_path, 0666) != 0 || listen(fd, 8) != 0)
      _exit(2);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    for (;;) {
      const int peer = accept(fd, nullptr, nullptr);
      if (peer < 0) _exit(0);
      char buf[4096];
      while (recv(peer, buf, sizeof buf, 0) > 0) {
        // answers nothing: a client must not even ask
      }
      close(peer);
    }
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  {
    const ScopedEnv rpc("VARSTORE_RPC_ENDPOINT", "ipc://" + theirs + "/rpc");
    const ScopedEnv local("VARSTORE_LOCAL_ENDPOINT", "");
    varc_options options{};
    options.timeout_ms = 5000;
    varc_client *client = nullptr;
    ASSERT_EQ(varc_open(&options, &client), VAR_OK) << varc_open_error();
    int32_t id = -1;
    EXPECT_EQ(varc_get_var_id(client, "x", &id), VARC_ERR_NOT_PRIVATE);
    EXPECT_NE(std::string(varc_last_error(client)).find("uid " + std::to_string(kStranger)),
              std::string::npos)
        << varc_last_error(client);
    varc_close(client);
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace varstore::testing
