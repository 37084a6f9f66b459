// Each procedure's request frames and the decoding of its reply, against a
// fake server that checks the request and answers as a real one would.
#include <cstring>
#include <functional>
#include <map>

#include "client_fixture.h"

namespace varstore::testing {
namespace {

// Each test runs a client against a fake server and compares what the C calls return and store
// with the scripted frames. A request is the procedure name followed by one frame per item. A
// reply starts with a status frame, usually followed by the procedure's own result and then its
// data; the list and id lookups have no result frame, so their data follows the status directly.
// Some text travels as a 256-byte block padded with zeros, which block() builds from text of at
// most 256 bytes.
std::string block(const std::string &text) {
  std::string b(256, '\0');
  text.copy(b.data(), text.size());
  return b;
}

struct Exchange {
  Frames request;  // what the client must send
  Frames reply;    // what the server answers
};

// The server answers a request only when it matches the expected one.
FakeServer::Handler scripted(const std::map<std::string, Exchange> &script) {
  // The script is captured by value, so the handler does not depend on the caller's map staying
  // alive.
  return [script](const Frames &request) -> std::optional<Frames> {
    auto it = script.find(request.empty() ? "" : request[0]);
    // A mismatch is answered with status -1000, which the client reports as VAR_ERR_PARAM, so a
    // wrongly built request shows up as a failed call and not as a wait for a reply.
    if (it == script.end() || it->second.request != request) return Frames{int32_frame(-1000)};
    return it->second.reply;
  };
}

class ClientProcedures : public ClientTest {};

TEST_F(ClientProcedures, EveryProcedureSendsItsItemsAndDecodesItsReply) {
  const std::string ok = int32_frame(0);
  // Numbers travel as int32 frames. Most text has its own length, but the name in wait_int_var and
  // the value in setd_var are full blocks. A list entry takes five frames: name, description,
  // initial value, id and persist flag.
  const std::map<std::string, Exchange> script = {
      {"create_var",
       {{"create_var", "speed", "motor speed", "12", int32_frame(1)}, {ok, ok, int32_frame(101)}}},
      {"update_var",
       {{"update_var", int32_frame(101), "speed", "rpm", "0", int32_frame(0)}, {ok, ok}}},
      {"get_var_info",
       {{"get_var_info", int32_frame(101)}, {ok, ok, "speed", "rpm", "7", int32_frame(1)}}},
      {"get_var_list",
       {{"get_var_list"},
        {ok, int32_frame(2), "a", "first", "1", int32_frame(101), int32_frame(0), "b", "", "x",
         int32_frame(102), int32_frame(1)}}},
      {"get_var_id", {{"get_var_id", "speed"}, {ok, int32_frame(101)}}},
      {"set_var", {{"set_var", "speed", "3.5"}, {ok, ok}}},
      {"get_var", {{"get_var", "speed"}, {ok, ok, "3.50000000"}}},
      {"wait_int_var", {{"wait_int_var", block("flag"), int32_frame(0)}, {ok, ok}}},
      {"setd_var", {{"setd_var", int32_frame(101), block("hello")}, {ok, ok}}},
      {"getd_var", {{"getd_var", int32_frame(101)}, {ok, ok, "hello"}}},
      {"waitd_int_var", {{"waitd_int_var", int32_frame(102), int32_frame(-5)}, {ok, ok}}},
      {"get_status",
       {{"get_status"}, {ok, ok, int32_frame(2), "journal", "appending", "disk", "ok"}}},
  };
  serve(scripted(script));
  varc_client *c = open();

  var_info def = definition("speed", "motor speed", "12", 1, 77);  // the id is not sent
  int32_t id = 0;
  EXPECT_EQ(varc_create_var(c, &def, &id), VAR_OK);
  EXPECT_EQ(id, 101);

  def = definition("speed", "rpm", "0", 0, 101);
  EXPECT_EQ(varc_update_var(c, &def), VAR_OK);

  var_info info{};
  ASSERT_EQ(varc_get_var_info(c, 101, &info), VAR_OK);
  EXPECT_STREQ(info.name, "speed");
  EXPECT_STREQ(info.desc, "rpm");
  EXPECT_STREQ(info.initval, "7");
  // The reply carries no id; the client fills it in from the argument.
  EXPECT_EQ(info.id, 101);
  EXPECT_EQ(info.persist, 1);

  var_info *list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(varc_get_var_list(c, &list, &count), VAR_OK);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(list[0].name, "a");
  EXPECT_STREQ(list[0].desc, "first");
  EXPECT_EQ(list[0].id, 101);
  EXPECT_EQ(list[0].persist, 0);
  EXPECT_STREQ(list[1].name, "b");
  EXPECT_STREQ(list[1].initval, "x");
  EXPECT_EQ(list[1].id, 102);
  EXPECT_EQ(list[1].persist, 1);
  varc_free_list(list);

  EXPECT_EQ(varc_get_var_id(c, "speed", &id), VAR_OK);
  EXPECT_EQ(id, 101);
  EXPECT_EQ(varc_set_var(c, "speed", "3.5"), VAR_OK);
  char buf[VAR_TEXT_SIZE];
  EXPECT_EQ(varc_get_var(c, "speed", buf), VAR_OK);
  EXPECT_STREQ(buf, "3.50000000");
  EXPECT_EQ(varc_wait_int_var(c, "flag", 0), VAR_OK);
  EXPECT_EQ(varc_setd_var(c, 101, "hello"), VAR_OK);
  EXPECT_EQ(varc_getd_var(c, 101, buf), VAR_OK);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(varc_waitd_int_var(c, 102, -5), VAR_OK);
  varc_status_item *items = nullptr;
  ASSERT_EQ(varc_get_status(c, &items, &count), VAR_OK);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(items[0].key, "journal");
  EXPECT_STREQ(items[0].value, "appending");
  EXPECT_STREQ(items[1].key, "disk");
  EXPECT_STREQ(items[1].value, "ok");
  varc_free_status(items);
  // Every call above succeeded, so no error text may be left behind.
  EXPECT_STREQ(varc_last_error(c), "");
}

// A status whose count does not match its pairs is the server's fault, not
// a short answer.
TEST_F(ClientProcedures, StatusWithAWrongCountIsAProtocolError) {
  // A count of 3 needs six text frames, but only one pair follows.
  serve_reply({int32_frame(0), int32_frame(0), int32_frame(3), "journal", "appending"});
  varc_client *c = open();
  varc_status_item *items = nullptr;
  int32_t count = 0;
  EXPECT_EQ(varc_get_status(c, &items, &count), VARC_ERR_PROTOCOL);
  EXPECT_EQ(items, nullptr);
}

// Status 0 says that the request was handled; the second frame is the procedure's own failure and
// becomes the return value.
TEST_F(ClientProcedures, ProcedureResultsComeBackWithoutData) {
  // A failed procedure replies its result alone; the out-arguments stay.
  serve_reply({int32_frame(0), int32_frame(VAR_ERR_NOT_FOUND)});
  varc_client *c = open();
  char buf[VAR_TEXT_SIZE] = "unchanged";
  EXPECT_EQ(varc_get_var(c, "nope", buf), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(varc_getd_var(c, 5, buf), VAR_ERR_NOT_FOUND);
  EXPECT_STREQ(buf, "unchanged");
  var_info info{};
  EXPECT_EQ(varc_get_var_info(c, 5, &info), VAR_ERR_NOT_FOUND);
  int32_t id = 42;
  var_info def = definition("x", "", "", 0);
  EXPECT_EQ(varc_create_var(c, &def, &id), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(id, 42);
  EXPECT_EQ(varc_set_var(c, "x", "1"), VAR_ERR_NOT_FOUND);
}

// Both replies have the same bytes but different meanings: for the list the second frame is a
// count of 0, for the lookup it is id 0, which is still VAR_OK.
TEST_F(ClientProcedures, EmptyListAndUnknownName) {
  serve([](const Frames &request) -> std::optional<Frames> {
    if (request[0] == "get_var_list") return Frames{int32_frame(0), int32_frame(0)};
    return Frames{int32_frame(0), int32_frame(0)};  // get_var_id: none
  });
  varc_client *c = open();
  // The odd starting values show that the client writes both out-arguments even for an empty list.
  var_info *list = reinterpret_cast<var_info *>(1);
  int32_t count = -1;
  EXPECT_EQ(varc_get_var_list(c, &list, &count), VAR_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  int32_t id = -1;
  EXPECT_EQ(varc_get_var_id(c, "nobody", &id), VAR_OK);
  EXPECT_EQ(id, 0);
}

TEST_F(ClientProcedures, ServerStatusesAreReported) {
  struct Case {
    int32_t status;
    int expected;
  };
  // The first two statuses are translated to other codes; the last two reach the caller unchanged.
  for (const Case &k :
       {Case{-988, VARC_ERR_NO_PROCEDURE}, Case{-1000, VAR_ERR_PARAM},
        Case{VAR_ERR_RPC, VAR_ERR_RPC}, Case{VAR_ERR_UNAVAILABLE, VAR_ERR_UNAVAILABLE}}) {
    // Declared before the server, so it is destroyed after it and the socket's folder outlasts the
    // server.
    TempDir dir;
    FakeServer server("ipc://" + dir.path() + "/rpc", [&](const Frames &) {
      return std::optional<Frames>(Frames{int32_frame(k.status)});
    });
    varc_options options{};
    // Kept in a named string because options.endpoint only points to its characters, which must
    // live through varc_open().
    const std::string ep = "ipc://" + dir.path() + "/rpc";
    options.endpoint = ep.c_str();
    varc_client *c = nullptr;
    ASSERT_EQ(varc_open(&options, &c), VAR_OK);
    EXPECT_EQ(varc_set_var(c, "x", "1"), k.expected) << k.status;
    varc_close(c);
  }
}

TEST_F(ClientProcedures, ArgumentsThatCannotTravelAreRefusedUnsent) {
  serve_reply({int32_frame(0), int32_frame(0)});
  varc_client *c = open();
  // The name fills its field to the last byte, leaving no terminator, and the value is one
  // character over the limit of 255.
  const std::string long_name(32, 'n');
  const std::string long_value(256, 'v');
  var_info def = definition("ok", "", "", 0);
  std::memcpy(def.name, long_name.data(), sizeof(def.name));  // no NUL in the field
  int32_t id = 0;
  char buf[VAR_TEXT_SIZE];
  EXPECT_EQ(varc_create_var(c, &def, &id), VAR_ERR_PARAM);
  EXPECT_EQ(varc_update_var(c, &def), VAR_ERR_PARAM);
  EXPECT_EQ(varc_create_var(c, nullptr, &id), VAR_ERR_PARAM);
  EXPECT_EQ(varc_set_var(c, "x", long_value.c_str()), VAR_ERR_PARAM);
  EXPECT_EQ(varc_setd_var(c, 1, long_value.c_str()), VAR_ERR_PARAM);
  EXPECT_EQ(varc_get_var(c, long_value.c_str(), buf), VAR_ERR_PARAM);
  EXPECT_EQ(varc_set_var(c, nullptr, "1"), VAR_ERR_PARAM);
  EXPECT_EQ(varc_get_var(c, "x", nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(varc_set_var(nullptr, "x", "1"), VAR_ERR_PARAM);
  // The server has recorded nothing, so each refusal above was made in the client.
  EXPECT_TRUE(server_->requests().empty());
  // 255 characters is the longest value that travels.
  EXPECT_EQ(varc_set_var(c, "x", long_value.substr(0, 255).c_str()), VAR_OK);
  ASSERT_EQ(server_->requests().size(), 1u);
  // Frame 2 is the value, after the procedure and variable names; its 255 bytes include no
  // terminator.
  EXPECT_EQ(server_->requests()[0][2].size(), 255u);
}

}  // namespace
}  // namespace varstore::testing
