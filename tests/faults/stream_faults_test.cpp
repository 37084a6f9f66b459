// Hostile subscribers of vard's change stream over a store of many
// variables: subscribers that never read, each joining on its own so that
// each is owed a snapshot of its own, and subscribers that vanish in the
// middle of their snapshot.  vard's resident memory stays within the
// stream's budget and a margin for the allocator, the log says who was
// dropped, and a subscriber that reads gets its whole snapshot meanwhile.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "process.h"
#include "raw_calls.h"
#include "vard_process.h"

namespace {

using namespace faults;

// Before the bound, each never-reading subscriber held about 350 bytes per
// variable (about 7 MB here); 20,000 variables show it as well as 50,000.
constexpr int kVariables = 20000;
constexpr int kSubscribers = 64;
constexpr int kBudgetMiB = 16;
// What the allocator and ZeroMQ's buffers may hold beyond the budget.
constexpr long kMarginKiB = 24 * 1024;

std::string name_of(int i) {
  return "stream_variable_" + std::to_string(i);
}

// The subscribe request for every variable, token 1.
Frames subscribe_request() {
  std::string parameters(16, '\0');
  parameters[0] = 1;
  return {"subscribe", parameters};
}

// One message of the stream: its type and payload (frames 0 and 2).
std::optional<Frames> receive(zmq::socket_t &s) {
  Frames frames;
  for (;;) {
    zmq::message_t part;
    if (!s.recv(part)) return std::nullopt;
    frames.emplace_back(static_cast<const char *>(part.data()), part.size());
    if (!part.more()) break;
  }
  return frames;
}

class StreamFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops after a full queue are put off, so that only the budget frees.
    vard_ = std::make_unique<Vard>(dir_.path(),
                                   std::vector<std::string>{"--trace-level", "1", "--events-budget",
                                                            std::to_string(kBudgetMiB)},
                                   Environment{{"VARSTORE_EVENTS_DROP_MS", "600000"}});
    ASSERT_TRUE(vard_->answering()) << vard_->process().err();
    events_ = "ipc://" + dir_.path() + "/events";
    // Calls in windows: a DEALER that sent everything before reading would
    // wait on the server, which holds back a client's requests while its
    // replies are not read.
    zmq::socket_t s = dealer(context_, vard_->endpoint());
    const std::string initval(48, 'i');
    constexpr int kWindow = 500;
    for (int first = 0; first < kVariables; first += kWindow) {
      const int last = std::min(kVariables, first + kWindow);
      for (int i = first; i < last; ++i)
        send(s, {"", "create_var", name_of(i), "", initval, i32(0)});
      for (int i = first; i < last; ++i) {
        const auto reply = receive(s);
        ASSERT_TRUE(reply && reply->size() == 4 && int_of((*reply)[2]) == 0) << name_of(i);
      }
    }
  }

  void TearDown() override {
    if (vard_) {
      EXPECT_EQ(vard_->stop(), 0) << vard_->process().err();
    }
  }

  long rss() const { return vard_->process().settled_resident_kib(); }

  // A subscriber that reads "subscribed" (its snapshot was taken by then,
  // so that the next one is owed a snapshot of its own) and nothing more.
  zmq::socket_t never_reading() {
    zmq::socket_t s(context_, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvhwm, 1);
    s.set(zmq::sockopt::rcvtimeo, 30000);
    s.connect(events_);
    send(s, subscribe_request());
    const auto first = receive(s);
    EXPECT_TRUE(first && (*first)[0] == "subscribed") << (first ? (*first)[0] : "nothing");
    return s;
  }

  // Every value written once more, so that each subscriber kept is owed a
  // change of every variable.
  void write_all(const std::string &value) {
    zmq::socket_t s = dealer(context_, vard_->endpoint());
    constexpr int kWindow = 500;
    for (int first = 0; first < kVariables; first += kWindow) {
      const int last = std::min(kVariables, first + kWindow);
      for (int i = first; i < last; ++i) send(s, {"", "set_var", name_of(i), value});
      for (int i = first; i < last; ++i) ASSERT_TRUE(receive(s)) << name_of(i);
    }
  }

  // A subscriber that reads: every variable in its snapshot, then synced.
  void expect_whole_snapshot() {
    zmq::socket_t s = dealer(context_, events_);
    send(s, subscribe_request());
    std::size_t records = 0;
    for (;;) {
      const auto m = receive(s);
      ASSERT_TRUE(m) << "the snapshot stopped after " << records << " records";
      if ((*m)[0] == "synced") break;
      if ((*m)[0] != "events") continue;
      // Records of 32 header bytes and their texts.
      const std::string &payload = (*m)[2];
      for (std::size_t at = 0; at + 32 <= payload.size(); ++records) {
        const auto *p = reinterpret_cast<const unsigned char *>(payload.data() + at);
        at += 32 + p[27] + p[28] + p[29] + p[30];
      }
    }
    EXPECT_EQ(records, static_cast<std::size_t>(kVariables));
  }

  // Resident memory at most `allowed` KiB above `start` (and the margin).
  void expect_within(const char *what, long start, long allowed, long now) {
    std::cout << what << ": resident " << start << " KiB at start, " << now << " KiB now\n";
    if (kMemoryIsTheServers) {
      EXPECT_LE(now, start + allowed + kMarginFactor * kMarginKiB) << what;
    }
  }
  void expect_within_budget(const char *what, long start, long now) {
    expect_within(what, start, kBudgetMiB * 1024L, now);
  }

  TempFolder dir_;
  zmq::context_t context_;
  std::unique_ptr<Vard> vard_;
  std::string events_;
};

TEST_F(StreamFaults, SubscribersThatNeverReadStayWithinTheBudget) {
  const long start = rss();
  std::vector<zmq::socket_t> held;
  for (int i = 0; i < kSubscribers; ++i) held.push_back(never_reading());
  expect_within_budget("after the subscribes", start, rss());
  write_all("changed once");
  write_all("changed twice");
  expect_within_budget("after the writes", start, rss());
  expect_whole_snapshot();
  EXPECT_NE(vard_->process().err().find("over its budget"), std::string::npos)
      << vard_->process().err();

  // A subscriber dropped for the budget is told so once it reads again
  // (unless its connection was shut for the budget later: the latest
  // dropped are the likeliest to be told).
  bool told = false;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    zmq::socket_t &s = *it;
    s.set(zmq::sockopt::rcvtimeo, 100);
    for (int n = 0; n < 200 && !told; ++n) {
      const auto m = receive(s);
      if (!m) break;
      told = (*m)[0] == "dropped";
    }
    if (told) break;
  }
  EXPECT_TRUE(told) << "no subscriber was told that it was dropped";
}

TEST_F(StreamFaults, SubscribersThatVanishMidSnapshotFreeWhatTheyHeld) {
  const long start = rss();
  for (int round = 0; round < 4; ++round) {
    std::vector<zmq::socket_t> vanishing;
    for (int i = 0; i < kSubscribers; ++i) vanishing.push_back(never_reading());
    vanishing.clear();  // closed with their snapshots unread
    expect_within_budget("after a round of vanished subscribers", start, rss());
  }
  // Once they are gone, what they held is handed back.
  const long after = rss();
  if (kFreedMemoryGoesBack) expect_within("after the last round", start, 0, after);
  expect_whole_snapshot();
}

}  // namespace
