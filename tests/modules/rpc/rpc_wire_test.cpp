// The wire format of pops and pushes, and how the server answers requests
// that are not well formed.
#include <gtest/gtest.h>

#include <memory>

#include "rpc_test_support.h"
#include "varstore/varstore.h"

namespace rpc_test {
namespace {

// Drives the built remote-call module through real ZeroMQ requests and checks the frames that come
// back. SetUp puts an ipc endpoint in a fresh folder into the environment before it loads the
// module, then registers the test procedures, so they exist before the first request. call() sends
// the procedure name as the first frame, followed by the arguments, and splits the answer into a
// status and its items. TearDown unloads the module while the folder and the variable still exist,
// since the members are destroyed after it.
class RpcWire : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = "ipc://" + dir_.path() + "/rpc";
    env_ = std::make_unique<ScopedEnv>("VARSTORE_RPC_ENDPOINT", endpoint_);
    ASSERT_TRUE(load_module());
    ASSERT_EQ(register_test_procedures(), 0);
  }
  void TearDown() override { unload_module(); }

  // Each call makes its own REQ socket, because one that got no reply could not send again. A
  // time-out throws, so a test fails there instead of reading an empty reply.
  Reply call(const Frames &request) {
    TestClient client(endpoint_);
    auto frames = client.call(request);
    if (!frames) throw std::runtime_error("no reply");
    return parse_reply(*frames);
  }

  // Declared first and so destroyed last: env_ restores the variable before the folder goes.
  TempDir dir_;
  std::string endpoint_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(RpcWire, ValuesTravelAsLittleEndianInt32AndWholeBlocks) {
  std::string block(256, '\0');
  for (int i = 0; i < 256; ++i) block[i] = static_cast<char>(i);
  // The bytes 04 03 02 01 are 0x01020304 with the low byte first; the procedure adds 1, so only
  // the first byte changes, to 05. The block holds every byte value, zero included, so a copy that
  // stopped at a NUL would show.
  const Reply reply = call({"int_block", std::string("\x04\x03\x02\x01", 4), block});
  EXPECT_EQ(reply.status, 0);
  ASSERT_EQ(reply.items.size(), 2u);
  EXPECT_EQ(reply.items[0], std::string("\x05\x03\x02\x01", 4));
  EXPECT_EQ(reply.items[1], block);

  const Reply negative = call({"int_block", int32_frame(-2), block});
  EXPECT_EQ(int32_of(negative.items[0]), -1);
}

TEST_F(RpcWire, TextsTravelWithoutNulAndNeverOverrunTheirBuffers) {
  const std::string longest(255, 'z');
  // The three lengths are the edges: nothing, a few bytes, and 255, which with its NUL exactly
  // fills a 256-byte buffer. The procedure returns them in reverse, so a mixed-up order shows too.
  const Reply reply = call({"texts3", "", "abc", longest});
  EXPECT_EQ(reply.status, 0);
  ASSERT_EQ(reply.items.size(), 4u);
  EXPECT_EQ(reply.items[0], longest);
  EXPECT_EQ(reply.items[1], "abc");
  EXPECT_EQ(reply.items[2], "");
  EXPECT_EQ(int32_of(reply.items[3]), 1) << "a pop wrote past a 256-byte buffer";
}

TEST_F(RpcWire, PopsTakeFramesInOrderAcrossCalls) {
  // The handler pops twice; the second pop must go on at the frame behind the one that the first
  // took.
  const Reply reply = call({"int_then_text", int32_frame(42), "after"});
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.items, (Frames{int32_frame(42), "after"}));
}

TEST_F(RpcWire, PushedTextIsCutAt255Bytes) {
  const Reply reply = call({"long_text"});
  ASSERT_EQ(reply.items.size(), 1u);
  // The handler pushes 300 bytes; 255 arrive, the same limit that a popped text has.
  EXPECT_EQ(reply.items[0], std::string(255, 'x'));
}

TEST_F(RpcWire, HandlerStatusIsFrameZeroAndAFailureCarriesNoItems) {
  // The handler pushes a 7 before it returns -5, so the empty item list shows that pushed items
  // are dropped on failure.
  const Reply failed = call({"fail"});
  EXPECT_EQ(failed.status, -5);
  EXPECT_TRUE(failed.items.empty());

  const Reply empty = call({"empty"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.items.empty());
}

TEST_F(RpcWire, PushWithANegativeSizeIsRefusedWhole) {
  const Reply reply = call({"bad_sizes"});
  // The single item is the result of the refused push, so nothing of that push itself reached the
  // reply.
  ASSERT_EQ(reply.items.size(), 1u);
  EXPECT_EQ(int32_of(reply.items[0]), VAR_ERR_PARAM);
}

TEST_F(RpcWire, MalformedRequestsGetTheirStatusAndTheServerGoesOn) {
  const std::string block(256, 'b');
  const std::string four = int32_frame(1);
  struct Case {
    const char *what;
    Frames request;
    std::int32_t status;
  };
  // Sizes sit on both sides of each limit: 3 and 5 bytes for an int32, 255 and 257 for a block,
  // and 256 for a text, which would leave no room for the NUL. The explicit string lengths keep
  // the NUL bytes: "echo_text" with length 10 is nine letters and a NUL, hence another name.
  const Case cases[] = {
      {"no items at all", {"int_block"}, VAR_ERR_PARAM},
      {"second value missing", {"int_block", four}, VAR_ERR_PARAM},
      {"int32 of 3 bytes", {"int_block", "abc", block}, VAR_ERR_PARAM},
      {"int32 of 5 bytes", {"int_block", "abcde", block}, VAR_ERR_PARAM},
      {"block of 255 bytes", {"int_block", four, std::string(255, 'b')}, VAR_ERR_PARAM},
      {"block of 257 bytes", {"int_block", four, std::string(257, 'b')}, VAR_ERR_PARAM},
      {"text missing", {"echo_text"}, VAR_ERR_PARAM},
      {"text of 256 bytes", {"echo_text", std::string(256, 't')}, VAR_ERR_PARAM},
      {"text of 1024 bytes", {"echo_text", std::string(1024, 't')}, VAR_ERR_PARAM},
      {"NUL inside a text", {"echo_text", std::string("a\0b", 3)}, VAR_ERR_PARAM},
      {"NUL ending a text", {"echo_text", std::string("ab\0", 3)}, VAR_ERR_PARAM},
      {"third text missing", {"texts3", "a", "b"}, VAR_ERR_PARAM},
      {"second pop finds nothing", {"int_then_text", four}, VAR_ERR_PARAM},
      {"unknown procedure", {"no_such_procedure"}, VAR_ERR_NOT_FOUND},
      {"name with a NUL", {std::string("echo_text\0", 10), "x"}, VAR_ERR_NOT_FOUND},
      {"name differing in case", {"ECHO_TEXT", "x"}, VAR_ERR_NOT_FOUND},
      {"empty name", {""}, VAR_ERR_PARAM},
      {"empty name with items", {"", "x"}, VAR_ERR_PARAM},
  };
  for (const Case &c : cases) {
    const Reply reply = call(c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_TRUE(reply.items.empty()) << c.what;
  }
  EXPECT_EQ(call({"echo_text", "still here"}).items, Frames{"still here"});
}

TEST_F(RpcWire, FramesLeftOverAfterTheHandlerAreIgnored) {
  EXPECT_EQ(call({"echo_text", "x", "extra", "more"}).items, Frames{"x"});
  EXPECT_EQ(call({"empty", "unused"}).status, 0);

  Frames many{"echo_text", "first"};
  // 1000 frames in all: the name, "first" and 998 fillers that the handler does not pop.
  many.resize(1000, "filler");
  const Reply reply = call(many);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.items, Frames{"first"});
}

TEST_F(RpcWire, DealerClientsAreAnsweredWithOrWithoutTheDelimiter) {
  TestClient dealer(endpoint_, zmq::socket_type::dealer);
  auto with = dealer.call_raw({"echo_text", "d"}, true);
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (Frames{int32_frame(0), "d"}));

  auto without = dealer.call_raw({"echo_text", "n"}, false);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, (Frames{int32_frame(0), "n"}));

  // Only the delimiter: a message without procedure name.
  auto bare = dealer.call_raw({}, true);
  // The reply is the status frame alone, as for an empty name.
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, Frames{int32_frame(VAR_ERR_PARAM)});
}

TEST_F(RpcWire, AnOversizedFrameCostsOnlyThatPeerItsConnection) {
  // No valid request has a frame over 256 bytes; the bound lets the CURVE
  // handshake through and nothing much larger.
  for (const std::size_t size : {std::size_t{1025}, std::size_t{2} << 20}) {
    // A new client for each size, as a REQ socket still waiting for a reply cannot send again.
    // 1025 is one byte over the 1024-byte text that the malformed cases still get a status for;
    // here no reply comes at all.
    TestClient greedy(endpoint_);
    EXPECT_FALSE(greedy.call({"echo_text", std::string(size, 'g')}, std::chrono::milliseconds(500)))
        << size;
  }
  EXPECT_EQ(call({"echo_text", "fine"}).items, Frames{"fine"});
}

TEST_F(RpcWire, ContextIsRefusedOutsideItsCall) {
  // The handler stores its ctx, and once the reply is here its call is over. The stale pointer and
  // a null one must both give VAR_ERR_PARAM.
  EXPECT_EQ(call({"keep_ctx"}).status, 0);
  const std::int32_t one = 1;
  char text[256];
  EXPECT_EQ(rpc.push_params(kept_context(), &one, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0),
            VAR_ERR_PARAM);
  EXPECT_EQ(rpc.pop_strings(kept_context(), text, nullptr, nullptr, nullptr, nullptr, nullptr),
            VAR_ERR_PARAM);
  EXPECT_EQ(rpc.push_strings(nullptr, "x", nullptr, nullptr, nullptr, nullptr, nullptr),
            VAR_ERR_PARAM);
  EXPECT_EQ(
      rpc.pop_params(nullptr, &text, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
      VAR_ERR_PARAM);
}

TEST_F(RpcWire, RegistrationChecksItsArgumentsAndWorksFromInsideAHandler) {
  EXPECT_EQ(rpc.reg(nullptr, [](void *) { return 0; }), VAR_ERR_PARAM);
  EXPECT_EQ(rpc.reg("", [](void *) { return 0; }), VAR_ERR_PARAM);
  EXPECT_EQ(rpc.reg("null_handler", nullptr), VAR_ERR_PARAM);

  EXPECT_EQ(call({"late", "x"}).status, VAR_ERR_NOT_FOUND);
  // The handler calls rpc_register while the server is still running it; the 0 it returns and the
  // next request show that this neither blocks nor fails.
  const Reply registered = call({"registrar"});
  ASSERT_EQ(registered.items.size(), 1u);
  EXPECT_EQ(int32_of(registered.items[0]), 0);
  EXPECT_EQ(call({"late", "x"}).items, Frames{"x"});

  // A name registered again takes the new handler.
  ASSERT_EQ(rpc.reg("late", [](void *) { return -7; }), 0);
  EXPECT_EQ(call({"late", "x"}).status, -7);
}

}  // namespace
}  // namespace rpc_test
