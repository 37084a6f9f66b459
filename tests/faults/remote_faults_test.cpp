// Hostile remote clients against vard: malformed requests mixed with good
// ones, clients that disconnect in the middle of a call, clients that never
// read their replies.  vard answers every good request correctly meanwhile,
// and its resident memory stays bounded: after a first round of the hostile
// load (the warm-up), more rounds add no more than a small margin.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "process.h"
#include "raw_calls.h"
#include "vard_process.h"

namespace {

using faults::call;
using faults::dealer;
using faults::Frames;
using faults::i32;
using faults::int_of;
using faults::kFreedMemoryGoesBack;
using faults::kMarginFactor;
using faults::kMemoryIsTheServers;
using faults::send;
using faults::Vard;

constexpr int kVariables = 100;

// A good request and its check: set a variable, read it back.
class GoodCalls {
 public:
  GoodCalls(zmq::context_t &context, const std::string &endpoint)
      : socket_(dealer(context, endpoint)) {}
  void once(int i) {
    std::string name = "v" + std::to_string(i % kVariables);
    std::string value = std::to_string(i);
    Frames reply = call(socket_, {"set_var", name, value});
    ASSERT_EQ(reply, (Frames{i32(0), i32(0)})) << "set_var " << name;
    reply = call(socket_, {"get_var", name});
    ASSERT_EQ(reply, (Frames{i32(0), i32(0), value})) << "get_var " << name;
    ++calls_;
  }
  int calls() const { return calls_; }

 private:
  zmq::socket_t socket_;
  int calls_ = 0;
};

class RemoteFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    vard_ = std::make_unique<Vard>(dir_.path(), std::vector<std::string>{"--trace-level", "1"});
    ASSERT_TRUE(vard_->answering()) << vard_->process().err();
    zmq::socket_t s = dealer(context_, vard_->endpoint());
    ASSERT_EQ(call(s, {"create_var", "hostile", "", "0", i32(0)}).size(), 3u);
    for (int i = 0; i < kVariables; ++i) {
      Frames reply = call(s, {"create_var", "v" + std::to_string(i), "", "0", i32(0)});
      ASSERT_EQ(reply.size(), 3u);  // status, result, id
      ASSERT_EQ(int_of(reply[0]), 0);
      ASSERT_EQ(int_of(reply[1]), 0);
    }
  }
  void TearDown() override {
    if (vard_) {
      EXPECT_EQ(vard_->stop(), 0) << vard_->process().err();
    }
  }

  long rss() const { return vard_->process().resident_kib(); }

  long settled_rss() const { return vard_->process().settled_resident_kib(); }

  // Runs `round` (hostile load with good calls) at least `min_rounds` times
  // and until the memory levels off: two rounds in a row add less than 1 MiB
  // each (the first
  // rounds fill queues and caches: ZeroMQ keeps up to its high-water mark of
  // replies for a client that does not read them, a sanitizer fills its
  // quarantine).  Then three more rounds may add 8 MiB and 5% at most (the
  // allocator's per-thread arenas of the server settle over several rounds).  A
  // server that keeps memory for every request never levels off (40 rounds
  // at most).
  void expect_levels_off(const char *what, int min_rounds, const std::function<void(int)> &round) {
    long start = settled_rss();
    long before = start;
    int r = 0;
    // Two quiet rounds in a row: on a loaded machine the server may lag a
    // round behind the load, so one quiet round can be a pause, not the level.
    int quiet = 0;
    for (; r < 40; ++r) {
      round(r);
      long now = settled_rss();
      quiet = now - before < 1024 ? quiet + 1 : 0;
      if (r + 4 >= min_rounds && (!kMemoryIsTheServers || quiet >= 2)) break;
      before = now;
    }
    if (kMemoryIsTheServers) {
      ASSERT_LT(r, 40) << what << ": memory grew in each of 40 rounds, to " << rss() << " KiB";
    }
    long warm = settled_rss();
    for (int k = 1; k <= 3; ++k) round(r + k);
    long end = settled_rss();
    std::cout << what << ": resident " << start << " KiB at start, " << warm << " KiB after "
              << r + 1 << " rounds, " << end << " KiB after " << r + 4 << " rounds\n";
    RecordProperty("rss_start_kib", std::to_string(start));
    RecordProperty("rss_warm_kib", std::to_string(warm));
    RecordProperty("rss_end_kib", std::to_string(end));
    if (kMemoryIsTheServers) {
      EXPECT_LE(end, warm + warm / 20 + 8192) << what;
    }
  }

  faults::TempFolder dir_;
  zmq::context_t context_;
  std::unique_ptr<Vard> vard_;
};

struct Malformed {
  Frames frames;
  Frames reply;  // the reply it must get
};

// Requests that break the wire format or the procedures' rules, each with
// the reply it must get.
std::vector<Malformed> malformed_requests() {
  const int32_t kBad = VAR_ERR_PARAM, kUnknown = VAR_ERR_NOT_FOUND;
  return {
      {{"no_such_procedure", "x"}, {i32(kUnknown)}},
      {{std::string("set_var\0", 8), "v1", "1"}, {i32(kUnknown)}},
      {{""}, {i32(kBad)}},
      {{"set_var", "v1"}, {i32(kBad)}},
      {{"set_var", "v1", std::string(300, 'x')}, {i32(kBad)}},
      {{"set_var", "v1", std::string("1\0002", 3)}, {i32(kBad)}},
      {{"get_var", std::string(256, 'n')}, {i32(kBad)}},
      {{"getd_var", std::string("\x65\x00\x00", 3)}, {i32(kBad)}},
      {{"getd_var"}, {i32(kBad)}},
      {{"setd_var", i32(101), std::string(255, '1')}, {i32(kBad)}},
      {{"update_var", i32(101), "v0", "", "1"}, {i32(kBad)}},
      {{"waitd_int_var", i32(101), "\x01"}, {i32(kBad)}},
      {{"wait_int_var", std::string(256, 'a'), i32(0)}, {i32(0), i32(kBad)}},
      {{"setd_var", i32(101), std::string(256, '7')}, {i32(0), i32(kBad)}},
      {{"create_var", std::string(40, 'n'), "", "1", i32(0)}, {i32(0), i32(kBad)}},
      {{"create_var", "9bad", "", "1", i32(0)}, {i32(0), i32(VAR_ERR_NAME)}},
      {{"update_var", i32(99999), "v0", "", "1", i32(0)}, {i32(0), i32(VAR_ERR_NOT_FOUND)}},
      {{"getd_var", i32(-7)}, {i32(0), i32(VAR_ERR_NOT_FOUND)}},
  };
}

// Random frames: a procedure name or garbage, then up to 80 items.
Frames random_request(std::mt19937 &random) {
  static const char *names[] = {"create_var", "update_var", "get_var_info", "get_var_list",
                                "get_var_id", "set_var",    "get_var",      "wait_int_var",
                                "setd_var",   "getd_var",   "waitd_int_var"};
  std::uniform_int_distribution<int> byte(0, 255);
  Frames frames;
  if (random() % 4 == 0) {
    std::string garbage(random() % 20, '\0');
    for (char &c : garbage) c = static_cast<char>(byte(random));
    frames.push_back(garbage);
  } else {
    frames.push_back(names[random() % 11]);
  }
  int items = static_cast<int>(random() % 8 == 0 ? random() % 80 : random() % 6);
  static const size_t sizes[] = {0, 1, 3, 4, 4, 4, 5, 31, 32, 255, 256, 256, 257, 1000};
  for (int i = 0; i < items; ++i) {
    std::string item(sizes[random() % (sizeof sizes / sizeof sizes[0])], '\0');
    for (char &c : item) c = random() % 3 == 0 ? static_cast<char>(byte(random)) : 'a';
    frames.push_back(item);
  }
  return frames;
}

void check_reply_shape(const Frames &request, const Frames &reply) {
  ASSERT_FALSE(reply.empty()) << "no reply to " << request[0];
  int32_t status = int_of(reply[0]);
  ASSERT_TRUE(status == 0 || status == VAR_ERR_PARAM || status == VAR_ERR_NOT_FOUND) << status;
  if (status != 0) {
    EXPECT_EQ(reply.size(), 1u);
  }
}

TEST_F(RemoteFaults, TenThousandMalformedRequestsAmongGoodOnes) {
  GoodCalls good(context_, vard_->endpoint());
  zmq::socket_t hostile = dealer(context_, vard_->endpoint());
  std::vector<Malformed> table = malformed_requests();
  std::mt19937 random(7);
  int malformed = 0;
  int random_requests = 0;
  expect_levels_off("malformed requests", 10, [&](int round) {
    for (int i = 0; i < 1000; ++i) {
      const Malformed &m = table[i % table.size()];
      ASSERT_EQ(call(hostile, m.frames), m.reply) << "request " << i << " of round " << round;
      ++malformed;
      Frames request = random_request(random);
      check_reply_shape(request, call(hostile, request));
      ++random_requests;
      good.once(round * 1000 + i);
    }
    // A frame larger than the server takes: it drops that peer.
    zmq::socket_t oversized = dealer(context_, vard_->endpoint());
    send(oversized, {"", "set_var", "v1", std::string(2 << 20, 'x')});
  });
  EXPECT_GE(malformed, 10000);
  EXPECT_EQ(random_requests, malformed);
  EXPECT_EQ(good.calls(), malformed);
}

// Makes a stream connection to the ipc endpoint, writes `bytes` and (unless
// kept) closes it.
int raw_connection(const std::string &endpoint, const std::string &bytes) {
  std::string path = endpoint.substr(std::strlen("ipc://"));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  if (!bytes.empty()) (void)::write(fd, bytes.data(), bytes.size());
  return fd;
}

TEST_F(RemoteFaults, ClientsThatDisconnectInTheMiddleOfACall) {
  GoodCalls good(context_, vard_->endpoint());
  std::vector<int> idle;  // connections that never say anything
  expect_levels_off("disconnecting clients", 5, [&](int round) {
    std::atomic<bool> done{false};
    std::thread hostile([&] {
      zmq::context_t context;
      for (int i = 0; i < 200; ++i) {
        // A whole request, then gone before the reply.
        zmq::socket_t s = dealer(context, vard_->endpoint());
        send(s, {"", i % 2 == 0 ? "get_var_list" : "set_var", "hostile", "5"});
        zmq::socket_t req(context, zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 0);
        req.connect(vard_->endpoint());
        zmq::message_t name("get_var_list", 12);
        (void)req.send(name, zmq::send_flags::none);
        // Half a greeting, or garbage, on the bare socket.
        std::string greeting("\xff\0\0\0\0\0\0\0\x01\x7f\x03", 11);
        int fd = raw_connection(
            vard_->endpoint(), i % 3 == 0 ? std::string(1000, '\x55') : greeting.substr(0, i % 11));
        if (fd >= 0) close(fd);
      }
      done = true;
    });
    for (int i = 0; i < 20; ++i) {
      int fd = raw_connection(vard_->endpoint(), "");
      if (fd >= 0) idle.push_back(fd);
    }
    int i = 0;
    while (!done) good.once(round * 100000 + i++);
    hostile.join();
    for (int k = 0; k < 200; ++k) good.once(round * 100000 + i++);
  });
  for (int fd : idle) close(fd);
  for (int i = 0; i < 100; ++i) good.once(i);
}

TEST_F(RemoteFaults, ClientsThatNeverReadTheirReplies) {
  GoodCalls good(context_, vard_->endpoint());
  std::vector<zmq::socket_t> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(dealer(context_, vard_->endpoint()));
  expect_levels_off("clients that never read", 4, [&](int round) {
    // Each sends and never receives; small replies for most, lists of every
    // definition for two.
    for (int k = 0; k < 40; ++k) {
      for (size_t c = 0; c < silent.size(); ++c) {
        Frames request =
            c % 25 == 0 ? Frames{"", "get_var_list"} : Frames{"", "get_var", "hostile"};
        for (int j = 0; j < 25; ++j) send(silent[c], request, false);
      }
      good.once(round * 1000 + k);
    }
  });
  silent.clear();
  for (int i = 0; i < 100; ++i) good.once(i);
}

TEST_F(RemoteFaults, PipeliningClientGetsEveryReplyWhileItReadsSlowly) {
  // 64 calls in flight, and now and then the client stops reading for a
  // while, so that far more replies wait for it than ZeroMQ queues.
  zmq::socket_t s = dealer(context_, vard_->endpoint());
  constexpr int kCalls = 6000;
  constexpr int kInFlight = 64;
  int sent = 0;
  int received = 0;
  auto send_next = [&] {
    send(s, {"", "create_var", "p" + std::to_string(sent), "", "0", i32(0)});
    ++sent;
  };
  while (sent < kInFlight) send_next();
  while (received < kCalls) {
    if (received % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Frames reply;
    for (;;) {
      zmq::message_t part;
      ASSERT_TRUE(s.recv(part)) << "reply " << received << " never came";
      reply.emplace_back(static_cast<const char *>(part.data()), part.size());
      if (!part.more()) break;
    }
    ASSERT_EQ(reply.size(), 4u);  // delimiter, status, result, id
    EXPECT_EQ(int_of(reply[2]), 0) << "create " << received;
    ++received;
    if (sent < kCalls) send_next();
  }
}

TEST_F(RemoteFaults, ClientThatSendsWithoutEverReadingIsCutOffAlone) {
  // Far more requests than a client may have waiting: it loses its
  // connection, and nobody else notices.
  GoodCalls good(context_, vard_->endpoint());
  zmq::socket_t greedy = dealer(context_, vard_->endpoint());
  greedy.set(zmq::sockopt::sndhwm, 0);
  for (int i = 0; i < 20000; ++i) send(greedy, {"", "get_var", "hostile"}, false);
  for (int i = 0; i < 200; ++i) good.once(i);
}

TEST_F(RemoteFaults, MemoryOfClientsThatNeverReadListsIsHandedBackWhenTheyClose) {
  // 2,000 variables with long texts: a list is about 0.5 MB in 10,001
  // frames.
  constexpr int kListed = 2000;
  {
    zmq::socket_t s = dealer(context_, vard_->endpoint());
    for (int i = kVariables; i < kListed; ++i) {
      const Frames made = call(s, {"create_var", "listed_variable_" + std::to_string(i),
                                   std::string(30, 'd'), std::string(200, 'i'), i32(0)});
      ASSERT_EQ(made.size(), 3u);
    }
  }
  const long start = settled_rss();
  {
    std::vector<zmq::socket_t> clients;
    for (int c = 0; c < 20; ++c) {
      clients.push_back(dealer(context_, vard_->endpoint()));
      clients.back().set(zmq::sockopt::rcvhwm, 1);
      for (int k = 0; k < 32; ++k) send(clients.back(), {"", "get_var_list"}, false);
    }
    const long held = settled_rss();
    std::cout << "20 clients never reading 32 lists each: resident " << start << " KiB at start, "
              << held << " KiB while held\n";
    // The reply budget (64 MiB), one list per client in ZeroMQ's hands, and
    // a margin for the allocator.
    if (kMemoryIsTheServers) {
      EXPECT_LT(held, start + (64 + 32 + 24 * kMarginFactor) * 1024L);
    }
    GoodCalls good(context_, vard_->endpoint());
    good.once(0);
  }
  // Once they have closed, what was kept for them is handed back (within a
  // second of the last one going).
  long after = settled_rss();
  for (int i = 0; i < 20 && kFreedMemoryGoesBack && after > start + 16 * 1024; ++i) {
    after = settled_rss();
  }
  std::cout << "after they closed: " << after << " KiB\n";
  if (kFreedMemoryGoesBack) {
    EXPECT_LT(after, start + 16 * 1024);
  }
}

// A flood of connections that send nothing, beyond the descriptors vard
// may open: vard stays up, keeps what it was told, and answers again once
// the flood has gone.
TEST(RemoteFlood, ConnectionsBeyondTheDescriptorLimitCostNoCrash) {
  constexpr int kLimit = 256;
  faults::TempFolder dir;
  Vard vard(
      dir.path(), {"--autosave", "0"}, {}, "",
      {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)});
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  zmq::context_t context;
  {
    zmq::socket_t s = dealer(context, vard.endpoint());
    ASSERT_EQ(call(s, {"create_var", "kept", "", "0", i32(1)}).size(), 3u);
    ASSERT_EQ(call(s, {"set_var", "kept", "42"}), (Frames{i32(0), i32(0)}));
  }
  const std::string path = vard.endpoint().substr(6);
  std::vector<int> flood;
  for (int i = 0; i < kLimit + 100; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "the test itself ran out of descriptors";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A full backlog refuses for a moment: the server accepts meanwhile.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(vard.process().wait(std::chrono::milliseconds(0))) << vard.process().err();
  for (int fd : flood) close(fd);
  // Answered again after the flood, with what it was told before.
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  {
    zmq::socket_t s = dealer(context, vard.endpoint());
    EXPECT_EQ(call(s, {"get_var", "kept"}), (Frames{i32(0), i32(0), "42"}));
  }
  EXPECT_EQ(vard.stop(), 0) << vard.process().err();
}

}  // namespace
