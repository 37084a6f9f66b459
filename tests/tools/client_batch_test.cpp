// Batches of the C++ client against a running vard, over ZeroMQ and over
// the local endpoint: every procedure with per-call errors among good calls,
// results in order, deep windows.
#include <string>
#include <vector>

#include "vard_fixture.h"
#include "varstore/client.hpp"

namespace varstore::testing {
namespace {

enum class Transport { kZeroMq, kLocal };

// Each TEST_P below runs once per Transport, so one set of expectations holds for both ways to the
// server.
class ClientBatch : public VardTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // Must stay non-void to hand back the client, so it checks with EXPECT: an ASSERT would not
  // compile here. After a failed open the test goes on with the client it got.
  Client open() {
    ClientOptions options;
    options.endpoint = GetParam() == Transport::kLocal ? "unix://" + dir() + "/local" : endpoint();
    options.timeout_ms = 20000;
    auto opened = Client::open(options);
    EXPECT_TRUE(opened.ok()) << opened.value.last_error();
    // A member of a local is not moved on return by itself, hence the explicit move.
    return std::move(opened.value);
  }
};

TEST_P(ClientBatch, EveryProcedureWithErrorsAmongGoodCalls) {
  auto vard = start_vard();
  Client client = open();
  Batch batch;
  // From here to get_var_list the calls are only queued; each returns a handle whose result can be
  // read once run() has carried the batch out.
  const auto made = batch.create_var("speed", "motor", "0", true);
  const auto taken = batch.create_var("speed", "", "", false);  // name exists
  // Gets id 102: speed took 101 and the refused duplicate used up none. The literal ids below rest
  // on this, as no result is known while queueing.
  const auto flag = batch.create_var("flag", "", "0", false);
  const auto bad_name = batch.create_var("9x", "", "", false);
  const auto too_long = batch.set_var(std::string(300, 'n'), "1");  // refused unsent
  const auto set = batch.set_var("speed", "1500");
  const auto set_missing = batch.set_var("nope", "1");
  const auto got = batch.get_var("speed");
  const auto got_missing = batch.get_var("nope");
  const auto id = batch.get_var_id("speed");
  const auto no_id = batch.get_var_id("nope");
  const auto setd = batch.setd_var(102, "2.5");
  const auto getd = batch.getd_var(102);
  const auto getd_missing = batch.getd_var(999);
  const auto wait_flag = batch.wait_int_var("flag", 2);  // flag holds 2.5: wait fails
  // Puts flag back to 0, which the next two waits need: the first takes it from 0 to 1, the second
  // from 1 to 0.
  const auto setd_flag = batch.setd_var(102, "0");
  const auto waitd_flag = batch.waitd_int_var(102, 0);    // 0 held: now 1
  const auto wait_again = batch.wait_int_var("flag", 1);  // 1 held: now 0
  const auto update = batch.update_var({101, "speed", "motor speed", "7", true});
  const auto update_missing = batch.update_var({999, "ghost", "", "", false});
  const auto info = batch.get_var_info(101);
  const auto info_missing = batch.get_var_info(999);
  const auto list = batch.get_var_list();
  // The call refused unsent counts too: it keeps its place, so later handles still match their
  // results.
  ASSERT_EQ(batch.size(), 23);
  EXPECT_EQ(batch.result(got).code, VARC_ERR_NOT_RUN);

  // Fewer places in the window than calls, so the batch cannot go out in one piece. Calls that
  // fail on their own do not fail run(); their codes are in their results.
  ASSERT_TRUE(batch.run(client, 8).ok()) << client.last_error();
  EXPECT_EQ(batch.result(made).value, 101);
  EXPECT_EQ(batch.result(taken).code, VAR_ERR_NAME_EXISTS);
  EXPECT_EQ(batch.result(flag).value, 102);
  EXPECT_EQ(batch.result(bad_name).code, VAR_ERR_NAME);
  EXPECT_EQ(batch.result(too_long).code, VAR_ERR_PARAM);
  EXPECT_TRUE(batch.result(set).ok());
  EXPECT_EQ(batch.result(set_missing).code, VAR_ERR_NOT_FOUND);
  EXPECT_EQ(batch.result(got).value, "1500");
  EXPECT_EQ(batch.result(got_missing).code, VAR_ERR_NOT_FOUND);
  EXPECT_EQ(batch.result(got_missing).value, "");
  EXPECT_EQ(batch.result(id).value, 101);
  // Unlike get_var, asking the id of a missing name is no error: it succeeds with id 0.
  EXPECT_TRUE(batch.result(no_id).ok());
  EXPECT_EQ(batch.result(no_id).value, 0);
  EXPECT_TRUE(batch.result(setd).ok());
  // A number set as a double reads back with eight decimals, 2.5 as 2.50000000.
  EXPECT_EQ(batch.result(getd).value, "2.50000000");
  EXPECT_EQ(batch.result(getd_missing).code, VAR_ERR_NOT_FOUND);
  EXPECT_EQ(batch.result(wait_flag).code, VAR_ERR_WAIT);
  EXPECT_TRUE(batch.result(setd_flag).ok());
  EXPECT_TRUE(batch.result(waitd_flag).ok());
  EXPECT_TRUE(batch.result(wait_again).ok());
  EXPECT_TRUE(batch.result(update).ok());
  EXPECT_EQ(batch.result(update_missing).code, VAR_ERR_NOT_FOUND);
  const auto definition = batch.result(info);
  ASSERT_TRUE(definition.ok());
  EXPECT_EQ(definition.value.id, 101);
  EXPECT_EQ(definition.value.desc, "motor speed");
  EXPECT_EQ(batch.result(info_missing).code, VAR_ERR_NOT_FOUND);
  const auto all = batch.result(list);
  ASSERT_TRUE(all.ok());
  // Only the two good creates left a variable. Speed comes before flag, so the list is not sorted
  // by name.
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[1].name, "flag");
  // Asking a call for a result of another kind is refused.
  EXPECT_EQ(varc_batch_id(batch.handle(), got.index, nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(varc_batch_value(batch.handle(), set.index), nullptr);
  // Valid indexes run from 0 to 22; 23 is the first past the end.
  EXPECT_EQ(batch.code(batch.size()), VAR_ERR_PARAM);

  // The calls ran in order: the flag was flipped twice and is back at 0.
  EXPECT_EQ(client.get_var("flag").value, "0");
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_P(ClientBatch, ThousandsOfCallsKeepTheirOrderAtEveryWindow) {
  auto vard = start_vard();
  Client client = open();
  constexpr int kVariables = 200;
  Batch setup;
  for (int i = 0; i < kVariables; ++i) {
    // Every variable holds a different value, so a reply given to the wrong neighbour shows.
    setup.create_var("v" + std::to_string(i), "", std::to_string(i * 7), false);
  }
  ASSERT_TRUE(setup.run(client).ok()) << client.last_error();
  for (const int window : {1, 2, VARC_DEFAULT_WINDOW, VARC_MAX_WINDOW}) {
    Batch batch;
    std::vector<Pending<std::string>> reads;
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < kVariables; ++i) reads.push_back(batch.get_var("v" + std::to_string(i)));
    }
    ASSERT_TRUE(batch.run(client, window).ok()) << window << ": " << client.last_error();
    for (std::size_t k = 0; k < reads.size(); ++k) {
      // Call k read variable k % 200: for k = 405 that is v5, which holds 35.
      ASSERT_EQ(batch.result(reads[k]).value, std::to_string(static_cast<int>(k % kVariables) * 7))
          << "window " << window << " call " << k;
    }
  }
  EXPECT_EQ(stop_vard(*vard), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientBatch,
                         ::testing::Values(Transport::kZeroMq, Transport::kLocal),
                         [](const ::testing::TestParamInfo<Transport> &info) {
                           // Becomes the ending of the test's name, which may hold only letters,
                           // digits and underscores.
                           return info.param == Transport::kLocal ? "local" : "zeromq";
                         });

}  // namespace
}  // namespace varstore::testing
