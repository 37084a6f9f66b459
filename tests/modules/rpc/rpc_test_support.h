// What the remote-call module tests share: loading the built module, the
// test procedures registered with it, temporary folders and a ZeroMQ client.
#ifndef VARSTORE_RPC_RPC_TEST_SUPPORT_H
#define VARSTORE_RPC_RPC_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "varstore/companion.h"

namespace rpc_test {

using Frames = std::vector<std::string>;

// The module's entries as the test host binds them with dlsym.
struct RpcEntries {
  rpc_register_fn reg = nullptr;
  rpc_pop_params_fn pop_params = nullptr;
  rpc_push_params_fn push_params = nullptr;
  rpc_pop_strings_fn pop_strings = nullptr;
  rpc_push_strings_fn push_strings = nullptr;
  // Optional entries: the host's hold, and the server's state for a host.
  rpc_hold_fn hold = nullptr;
  int (*server_state)(char *text, int size) = nullptr;
  // The host's own calls and their figures.
  rpc_call_fn call = nullptr;
  rpc_call_at_fn call_at = nullptr;
  rpc_call_stats_fn call_stats = nullptr;
};

// The entries of the module loaded now; the test handlers call through them.
extern RpcEntries rpc;

// dlopen/dlclose of the built module.  load() binds the five entries and
// the optional ones.
bool load_module();
void unload_module();

// Registers the test procedures:
//   "echo_text"   texts(t 256)                       -> texts(t)
//   "int_block"   values(i 4, block 256)             -> values(i + 1 4), values(block 256)
//   "texts3"      texts(a, b, c) into guarded buffers -> texts(c, b, a), values(guards intact 4)
//   "int_then_text" values(i 4); texts(t)            -> values(i 4), texts(t)
//   "long_text"   nothing                             -> texts(300 'x', cut by the module)
//   "fail"        nothing; pushes values(7), returns -5
//   "empty"       nothing                             -> nothing
//   "slow"        values(ms 4); sleeps ms             -> values(ms 4)
//   "keep_ctx"    keeps its ctx (see kept_context)    -> nothing
//   "bad_sizes"   pushes with a negative size         -> values(that push's result 4)
//   "registrar"   registers "late" (an echo_text)     -> values(rpc_register result 4)
// Returns the first nonzero rpc_register result, else 0.
int register_test_procedures();

// Finished calls of "slow" so far.
int slow_calls_finished();

// The ctx that the last "keep_ctx" call received.
void *kept_context();

std::string int32_frame(std::int32_t value);
std::int32_t int32_of(const std::string &frame);

// A folder of its own under the temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

zmq::context_t &client_context();

struct CurveClientKeys {
  std::string server_public;  // z85
  std::string client_public;  // z85
  std::string client_secret;  // z85
};

// A REQ client (or a DEALER, which then puts the delimiter itself when
// asked to).  call() returns the reply's frames, or nothing on time-out.
class TestClient {
 public:
  explicit TestClient(const std::string &endpoint, zmq::socket_type type = zmq::socket_type::req,
                      const CurveClientKeys *curve = nullptr);
  std::optional<Frames> call(const Frames &request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // DEALER only: sends the frames as they are, with or without a delimiter.
  std::optional<Frames> call_raw(const Frames &request, bool delimiter,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  zmq::socket_t socket_;
};

// Status and items of a reply.
struct Reply {
  std::int32_t status;
  Frames items;
};
Reply parse_reply(const Frames &frames);

}  // namespace rpc_test

#endif
