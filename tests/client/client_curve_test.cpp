// CURVE: the right keys get in, wrong or missing ones are told apart from
// an absent server, and keys come from text or from files.
#include <fstream>

#include "client_fixture.h"

namespace varstore::testing {
namespace {

// Checks the client's CURVE keys against a server that lets in a single client key. Each test
// makes fresh key pairs, fills varc_options with text keys or key files, and goes through
// open_with or call_with. A key that is well formed but wrong shows up as a handshake failure,
// while a key that cannot be used is refused by varc_open with a reason.
struct KeyPair {
  std::string public_key;
  std::string secret_key;
};

KeyPair make_pair() {
  char pub[VARC_KEY_SIZE];
  char sec[VARC_KEY_SIZE];
  EXPECT_EQ(varc_curve_keypair(pub, sec), VAR_OK);
  return {pub, sec};
}

class ClientCurve : public ClientTest {
 protected:
  void SetUp() override {
    serve_keys_ = make_pair();
    allowed_ = make_pair();
    // The server must start after both pairs exist, since it takes copies of the keys at that
    // point.
    serve_reply_frames();
  }

  void serve_reply_frames() {
    // A status and a result of zero are a full reply to set_var, the only call these tests make.
    serve(
        [](const Frames &) {
          return std::optional<Frames>(Frames{int32_frame(0), int32_frame(0)});
        },
        CurveServerKeys{serve_keys_.public_key, serve_keys_.secret_key, {allowed_.public_key}});
  }

  // The options come by value, so the caller's keys stay as they are while endpoint and timeout
  // are filled in. The long timeout keeps a rejected handshake from being mistaken for a slow
  // server.
  int open_with(varc_options options, varc_client **client) {
    const std::string ep = endpoint();
    options.endpoint = ep.c_str();
    options.timeout_ms = 60000;
    return varc_open(&options, client);
  }

  int call_with(const varc_options &options) {
    varc_client *c = nullptr;
    // A failure to open is returned as it is; the call is tried only on an open client.
    int rc = open_with(options, &c);
    if (rc == VAR_OK) rc = varc_set_var(c, "x", "1");
    varc_close(c);
    return rc;
  }

  std::string write_file(const std::string &name, const std::string &content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  KeyPair serve_keys_;
  KeyPair allowed_;
};

TEST_F(ClientCurve, LetInClientGetsThroughOthersFailTheHandshake) {
  varc_options o{};
  o.server_public_key = serve_keys_.public_key.c_str();
  o.client_secret_key = allowed_.secret_key.c_str();
  EXPECT_EQ(call_with(o), VAR_OK);

  const KeyPair stranger = make_pair();
  o.client_secret_key = stranger.secret_key.c_str();
  EXPECT_EQ(call_with(o), VARC_ERR_HANDSHAKE);

  o.client_secret_key = nullptr;  // a fresh pair: not let in either
  EXPECT_EQ(call_with(o), VARC_ERR_HANDSHAKE);

  const KeyPair wrong_server = make_pair();
  o.server_public_key = wrong_server.public_key.c_str();
  o.client_secret_key = allowed_.secret_key.c_str();
  EXPECT_EQ(call_with(o), VARC_ERR_HANDSHAKE);

  EXPECT_EQ(call_with(varc_options{}), VARC_ERR_HANDSHAKE);  // no CURVE at all
}

TEST_F(ClientCurve, KeysAreReadFromFiles) {
  varc_options o{};
  // The key is found past a comment line, an empty line and the blanks around it.
  const std::string server_file =
      write_file("server.pub", "# the server\n\n  " + serve_keys_.public_key + "  \n");
  const std::string client_file = write_file("client.key", allowed_.secret_key + "\n");
  o.server_public_key_file = server_file.c_str();
  o.client_secret_key_file = client_file.c_str();
  EXPECT_EQ(call_with(o), VAR_OK);
}

TEST_F(ClientCurve, BadKeysAreRefusedAtOpenWithAReason) {
  const std::string missing = dir_.path() + "/missing.key";
  const std::string empty = write_file("empty.key", "# nothing here\n");
  const std::string garbage = write_file("garbage.key", "not a key\n");
  struct Case {
    const char *what;
    varc_options options;
    const char *reason;
  };
  // The fields are, in order, endpoint, timeout, server key, server key file, client key and
  // client key file. The first two are placeholders that open_with replaces.
  const Case cases[] = {
      {"short key", {nullptr, 0, "abc", nullptr, nullptr, nullptr}, "not a z85 key"},
      {"missing file", {nullptr, 0, nullptr, missing.c_str(), nullptr, nullptr}, "missing.key"},
      {"empty file", {nullptr, 0, nullptr, empty.c_str(), nullptr, nullptr}, "holds no key"},
      {"garbage file", {nullptr, 0, nullptr, garbage.c_str(), nullptr, nullptr}, "not a z85 key"},
      {"text and file",
       {nullptr, 0, serve_keys_.public_key.c_str(), empty.c_str(), nullptr, nullptr},
       "not both"},
      {"client key alone",
       {nullptr, 0, nullptr, nullptr, allowed_.secret_key.c_str(), nullptr},
       "server's public key"},
  };
  for (const Case &k : cases) {
    varc_client *c = nullptr;
    EXPECT_EQ(open_with(k.options, &c), VARC_ERR_KEY) << k.what;
    EXPECT_EQ(c, nullptr);
    // No client exists after a failed open, so the reason comes from varc_open_error and not from
    // varc_last_error.
    const std::string reason = varc_open_error();
    EXPECT_NE(reason.find(k.reason), std::string::npos) << k.what << ": " << reason;
    // Key material never shows up in a reason.
    EXPECT_EQ(reason.find(allowed_.secret_key), std::string::npos);
  }
}

}  // namespace
}  // namespace varstore::testing
