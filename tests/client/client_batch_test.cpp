// Batches against a scripted server: a batch cut by the server's stop, a
// timeout in the middle of a batch, malformed replies among good ones, and
// the window that bounds the calls in flight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "client_fixture.h"

namespace varstore::testing {
namespace {

using namespace std::chrono_literals;

class ClientBatchFailures : public ClientTest {
 protected:
  // A batch of get_var calls for v0, v1, ...
  varc_batch *gets(int count) {
    varc_batch *batch = varc_batch_new();
    batches_.emplace_back(batch, &varc_batch_free);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(varc_batch_get_var(batch, ("v" + std::to_string(i)).c_str()), i);
    }
    return batch;
  }

  // Answers get_var with the name asked for, as the value.
  static Frames echo(const Frames &request) {
    return {int32_frame(0), int32_frame(0), request.size() > 1 ? request[1] : ""};
  }

  std::vector<std::unique_ptr<varc_batch, void (*)(varc_batch *)>> batches_;
};

TEST_F(ClientBatchFailures, BatchCutByTheServersStopKeepsTheAnswersThatCame) {
  std::atomic<int> seen{0};
  serve([&](const Frames &request) -> std::optional<Frames> {
    if (seen++ < 5) return echo(request);
    return std::nullopt;  // the rest stay unanswered until the stop
  });
  varc_client *c = open(60000);
  varc_batch *batch = gets(40);
  std::thread stopper([&] {
    while (seen < 6) std::this_thread::sleep_for(1ms);
    server_->stop();
  });
  EXPECT_EQ(varc_run_batch(c, batch, 4), VARC_ERR_LOST);
  stopper.join();
  for (int i = 0; i < 40; ++i) {
    if (i < 5) {
      EXPECT_EQ(varc_batch_result(batch, i), VAR_OK);
      EXPECT_STREQ(varc_batch_value(batch, i), ("v" + std::to_string(i)).c_str());
    } else {
      EXPECT_EQ(varc_batch_result(batch, i), VARC_ERR_LOST) << i;
      EXPECT_EQ(varc_batch_value(batch, i), nullptr);
    }
  }
  EXPECT_NE(std::string(varc_last_error(c)).find("broke"), std::string::npos);
  // The window held: no more than 4 requests were out when the server stalled.
  EXPECT_LE(server_->requests().size(), 5u + 4u);
}

TEST_F(ClientBatchFailures, TimeoutInTheMiddleThenAGoodCallGetsItsOwnReply) {
  // The fourth request stalls the server past the timeout; its late reply
  // and those queued behind it must never answer a later call.
  std::atomic<int> seen{0};
  serve([&](const Frames &request) -> std::optional<Frames> {
    if (seen++ == 3) std::this_thread::sleep_for(600ms);
    return echo(request);
  });
  varc_client *c = open(300);
  varc_batch *batch = gets(10);
  EXPECT_EQ(varc_run_batch(c, batch, 8), VARC_ERR_TIMEOUT);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(varc_batch_result(batch, i), i < 3 ? VAR_OK : VARC_ERR_TIMEOUT) << i;
  }
  ASSERT_EQ(varc_set_timeout(c, 10000), VAR_OK);
  char buf[VAR_TEXT_SIZE];
  EXPECT_EQ(varc_get_var(c, "after", buf), VAR_OK);
  EXPECT_STREQ(buf, "after");
  // The same batch runs again in full on the fresh connection.
  EXPECT_EQ(varc_run_batch(c, batch, 8), VAR_OK);
  EXPECT_STREQ(varc_batch_value(batch, 9), "v9");
}

TEST_F(ClientBatchFailures, MalformedRepliesFailTheirOwnCallsOnly) {
  serve([&](const Frames &request) -> std::optional<Frames> {
    if (request[1] == "v2") return Frames{int32_frame(0), int32_frame(0)};  // value missing
    if (request[1] == "v4") return Frames{int32_frame(-988)};               // unknown procedure
    if (request[1] == "v5") return Frames{int32_frame(-1000)};              // bad request
    return echo(request);
  });
  varc_client *c = open();
  varc_batch *batch = gets(7);
  EXPECT_EQ(varc_run_batch(c, batch, 3), VAR_OK);
  const int expected[] = {VAR_OK,        VAR_OK, VARC_ERR_PROTOCOL, VAR_OK, VARC_ERR_NO_PROCEDURE,
                          VAR_ERR_PARAM, VAR_OK};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(varc_batch_result(batch, i), expected[i]) << i;
  EXPECT_STREQ(varc_batch_value(batch, 6), "v6");
  EXPECT_NE(std::string(varc_last_error(c)).find("malformed reply to get_var"), std::string::npos);
}

TEST_F(ClientBatchFailures, NoServerAndBadArguments) {
  varc_client *c = open(120000);
  varc_batch *batch = gets(3);
  EXPECT_EQ(varc_run_batch(c, batch, 0), VARC_ERR_REFUSED);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(varc_batch_result(batch, i), VARC_ERR_REFUSED);

  EXPECT_EQ(varc_run_batch(nullptr, batch, 0), VAR_ERR_PARAM);
  EXPECT_EQ(varc_run_batch(c, nullptr, 0), VAR_ERR_PARAM);
  EXPECT_EQ(varc_run_batch(c, batch, -1), VAR_ERR_PARAM);
  EXPECT_EQ(varc_run_batch(c, batch, VARC_MAX_WINDOW + 1), VAR_ERR_PARAM);
  EXPECT_EQ(varc_batch_get_var(nullptr, "x"), VAR_ERR_PARAM);
  EXPECT_EQ(varc_batch_result(batch, -1), VAR_ERR_PARAM);
  EXPECT_EQ(varc_batch_size(nullptr), 0);

  // Calls that cannot travel take their place and are never sent; a batch
  // of nothing else needs no server.
  varc_batch_clear(batch);
  EXPECT_EQ(varc_batch_size(batch), 0);
  EXPECT_EQ(varc_batch_set_var(batch, nullptr, "1"), 0);
  EXPECT_EQ(varc_batch_create_var(batch, nullptr), 1);
  EXPECT_EQ(varc_batch_result(batch, 0), VARC_ERR_NOT_RUN);
  EXPECT_EQ(varc_run_batch(c, batch, 0), VAR_OK);
  EXPECT_EQ(varc_batch_result(batch, 0), VAR_ERR_PARAM);
  EXPECT_EQ(varc_batch_result(batch, 1), VAR_ERR_PARAM);
}

}  // namespace
}  // namespace varstore::testing
