// The default endpoint, the result words, the C++ interface and the C
// header seen from a C compiler.
#include <cstdlib>

#include "client_fixture.h"
#include "varstore/client.hpp"

// C linkage keeps the name unmangled, so that it links with a function compiled as C. It answers 1
// for success.
extern "C" int client_header_works_from_c(void);

namespace varstore::testing {
namespace {

// Null removes the variable while "" sets it to empty, two states that the cases below need to
// tell apart.
void set_or_unset(const char *name, const char *value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(ClientDefaultEndpoint, FollowsTheServersRule) {
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char *configured;
    const char *runtime;
    std::string expected;
  };
  // A configured endpoint wins as it stands, and an empty one counts as unset. Next comes the
  // runtime folder, but only as an absolute path; "relative/dir", "" and unset all fall back to a
  // folder in /tmp named by the user id, such as /tmp/varstore-1000 for uid 1000.
  const Case cases[] = {
      {"tcp://127.0.0.1:7000", "/run/user/5", "tcp://127.0.0.1:7000"},
      {"", "/run/user/5", "ipc:///run/user/5/varstore/rpc"},
      {nullptr, "/run/user/5", "ipc:///run/user/5/varstore/rpc"},
      {nullptr, "relative/dir", "ipc:///tmp/varstore-" + uid + "/rpc"},
      {nullptr, "", "ipc:///tmp/varstore-" + uid + "/rpc"},
      {nullptr, nullptr, "ipc:///tmp/varstore-" + uid + "/rpc"},
  };
  for (const Case &k : cases) {
    set_or_unset("VARSTORE_RPC_ENDPOINT", k.configured);
    set_or_unset("XDG_RUNTIME_DIR", k.runtime);
    char buf[256];
    EXPECT_EQ(varc_default_endpoint(buf, sizeof(buf)), static_cast<int>(k.expected.size()));
    EXPECT_EQ(std::string(buf), k.expected);
    EXPECT_EQ(default_endpoint(), k.expected);
    EXPECT_EQ(varc_default_endpoint(buf, k.expected.size()), VAR_ERR_PARAM);  // no room for NUL
  }
  EXPECT_EQ(varc_default_endpoint(nullptr, 10), VAR_ERR_PARAM);
}

TEST(ClientResultWords, EveryCodeHasItsOwnWord) {
  // Written out by hand, so a new code is covered only once it is added here.
  const int codes[] = {VAR_OK,
                       VAR_ERR_PARAM,
                       VAR_ERR_WAIT,
                       VAR_ERR_UNAVAILABLE,
                       VAR_ERR_RPC,
                       VAR_ERR_NOT_FOUND,
                       VAR_ERR_NAME,
                       VAR_ERR_NAME_EXISTS,
                       VAR_ERR_LOCKED,
                       VAR_ERR_OPEN,
                       VAR_ERR_FILE,
                       VARC_ERR_TIMEOUT,
                       VARC_ERR_REFUSED,
                       VARC_ERR_HANDSHAKE,
                       VARC_ERR_LOST,
                       VARC_ERR_PROTOCOL,
                       VARC_ERR_NO_PROCEDURE,
                       VARC_ERR_ENDPOINT,
                       VARC_ERR_KEY,
                       VARC_ERR_SYSTEM};
  std::set<std::string> words;
  for (int code : codes) {
    const std::string word = varc_result_word(code);
    EXPECT_NE(word, "unknown") << code;
    // insert reports false for a word already in the set, which is how two codes sharing a word
    // are caught.
    EXPECT_TRUE(words.insert(word).second) << word;
  }
  EXPECT_STREQ(varc_result_word(VAR_ERR_LOCKED), "locked");
  EXPECT_STREQ(varc_result_word(12345), "unknown");
}

TEST(ClientCHeader, CompilesAndLinksFromC) {
  EXPECT_EQ(client_header_works_from_c(), 1);
}

class ClientCpp : public ClientTest {};

TEST_F(ClientCpp, TypedResultsOverTheCInterface) {
  serve([](const Frames &request) -> std::optional<Frames> {
    // The same zero frame serves twice: first as the status of the remote call, then as the
    // procedure's own result.
    const std::string ok = int32_frame(0);
    if (request[0] == "get_var_list") {
      // After the status comes the count, then five frames per variable: name, desc, initval, id,
      // persist.
      return Frames{ok, int32_frame(1), "speed", "rpm", "7", int32_frame(101), int32_frame(1)};
    }
    if (request[0] == "get_var") return Frames{ok, ok, "7"};
    if (request[0] == "create_var") return Frames{ok, int32_frame(VAR_ERR_NAME_EXISTS)};
    return Frames{ok, int32_frame(VAR_ERR_LOCKED)};
  });
  ClientOptions options;
  options.endpoint = endpoint();
  Result<Client> opened = Client::open(options);
  // The value is present even when opening fails, and then carries the reason.
  ASSERT_TRUE(opened.ok()) << opened.value.last_error();
  Client client = std::move(opened.value);
  EXPECT_EQ(client.endpoint(), endpoint());

  auto list = client.get_var_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].name, "speed");
  EXPECT_EQ(list.value[0].desc, "rpm");
  EXPECT_EQ(list.value[0].initval, "7");
  EXPECT_EQ(list.value[0].id, 101);
  EXPECT_TRUE(list.value[0].persist);

  auto value = client.get_var("speed");
  EXPECT_TRUE(value);
  EXPECT_EQ(value.value, "7");

  // The server's refusal has no id frame. That is a proper reply, because an id is due only when
  // the result is zero.
  auto created = client.create_var("speed", "", "0", false);
  EXPECT_EQ(created.code, VAR_ERR_NAME_EXISTS);
  EXPECT_STREQ(created.word(), "name exists");

  Status set = client.set_var("speed", "1");
  EXPECT_EQ(set.code, VAR_ERR_LOCKED);
  // Texts that C cannot carry are refused, not cut.
  EXPECT_EQ(client.set_var(std::string("a\0b", 3), "1").code, VAR_ERR_PARAM);
  // 32 characters leave no room for the NUL in the 32-byte name field, so 31 is the longest name.
  EXPECT_EQ(client.create_var(std::string(32, 'n'), "", "", false).code, VAR_ERR_PARAM);
  // List, get, create and set make four; the two calls refused just above never reached the
  // server.
  EXPECT_EQ(server_->requests().size(), 4u);
}

// A subscription sends the parameters frame that every server takes (16
// bytes) unless it asks for a flag: then 20 bytes with the flags word.  An
// unknown flag is refused before anything is sent.
TEST_F(ClientCpp, SubscribeParametersCarryFlagsOnlyWhenAsked) {
  const std::string events = "ipc://" + dir_.path() + "/events";
  for (const bool final_after_quiet : {false, true}) {
    SCOPED_TRACE(final_after_quiet ? "final after quiet" : "no flags");
    // Each pass has its own server, so the first request it holds belongs to this pass. It never
    // answers, as only the subscribe frame matters.
    FakeServer server(events, [](const Frames &) { return std::optional<Frames>(); });
    SubscribeOptions options;
    options.connection.endpoint = events;
    options.deadband = 5;
    options.final_after_quiet = final_after_quiet;
    Result<Subscription> opened = Subscription::open(options);
    ASSERT_TRUE(opened.ok()) << varc_open_error();
    // Calls next until the subscribe arrives, at most 100 times 100 ms, so a failure ends after
    // about ten seconds.
    for (int i = 0; i < 100 && server.requests().empty(); ++i) opened.value.next(100);
    ASSERT_FALSE(server.requests().empty()) << "no subscribe came";
    const std::string parameters = server.requests().front().at(0);
    ASSERT_EQ(parameters.size(), final_after_quiet ? 20u : 16u);
    if (final_after_quiet) {
      // The flags word is 1 as four bytes, lowest first. The explicit length is needed because the
      // literal contains NUL bytes.
      EXPECT_EQ(parameters.substr(16), std::string("\x01\0\0\0", 4));
    }
  }
  varc_options options{};
  const std::string endpoint = events;
  options.endpoint = endpoint.c_str();
  varc_subscription *sub = nullptr;
  // 2 is a flag the client does not know. The call must leave sub null, so there is nothing to
  // unsubscribe.
  EXPECT_EQ(varc_subscribe_flags(&options, nullptr, 2, &sub), VAR_ERR_PARAM);
  EXPECT_EQ(sub, nullptr);
  EXPECT_NE(std::string(varc_open_error()).find("flags"), std::string::npos);
}

// The reason has to travel in the closed client that comes with the failure, since there is no
// open one to ask.
TEST(ClientCppOpen, OpenFailureCarriesTheReason) {
  ClientOptions options;
  options.endpoint = "bogus";
  Result<Client> opened = Client::open(options);
  EXPECT_EQ(opened.code, VARC_ERR_ENDPOINT);
  EXPECT_FALSE(opened.value.is_open());
  EXPECT_NE(opened.value.last_error().find("bogus"), std::string::npos);
}

}  // namespace
}  // namespace varstore::testing
