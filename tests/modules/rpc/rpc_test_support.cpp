/*
 * Loads the built module with dlopen and keeps its entries in the global table rpc, through which
 * both the tests and the handlers below call. A test calls load_module, then
 * register_test_procedures, sends requests through TestClient or the in-process entries, and ends
 * with unload_module, which empties the table again. The handlers run inside the module's calls
 * and take their arguments from ctx and put their results back there. The rest gives tests a
 * temporary folder, scoped environment variables and conversion between integers and 4-byte
 * frames.
 */
#include "rpc_test_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace rpc_test {

RpcEntries rpc;

namespace {

void *module_handle = nullptr;
// Counts over the whole process: unload_module does not reset it, so a test has to compare with
// the count it read before.
std::atomic<int> slow_finished{0};
std::atomic<void *> kept_ctx{nullptr};  // written by a serving thread

int handle_echo_text(void *ctx) {
  char text[256] = {};
  const int rc = rpc.pop_strings(ctx, text, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  rpc.push_strings(ctx, text, nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

int handle_int_block(void *ctx) {
  std::int32_t value = 0;
  char block[256] = {};
  const int rc =
      rpc.pop_params(ctx, &value, 4, block, 256, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != 0) return rc;
  const std::int32_t next = value + 1;
  rpc.push_params(ctx, &next, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  rpc.push_params(ctx, block, 256, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  return 0;
}

// Each text goes into a 256-byte buffer followed by guard bytes that a pop
// must never touch.
struct GuardedText {
  char text[256];
  unsigned char guard[64];
};

int handle_texts3(void *ctx) {
  GuardedText t[3];
  // The text part is filled too, so the terminator of each string has to come from the pop and not
  // from a buffer that was zero beforehand.
  std::memset(t, 0xAA, sizeof(t));
  const int rc = rpc.pop_strings(ctx, t[0].text, t[1].text, t[2].text, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  std::int32_t intact = 1;
  for (const GuardedText &g : t) {
    // The comparison binds before the &=, so one changed guard byte turns intact to 0 and it stays
    // 0.
    for (unsigned char byte : g.guard) intact &= byte == 0xAA;
  }
  // Sent back in reverse order, so a mix-up of positions shows in the reply.
  rpc.push_strings(ctx, t[2].text, t[1].text, t[0].text, nullptr, nullptr, nullptr);
  rpc.push_params(ctx, &intact, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  return 0;
}

int handle_int_then_text(void *ctx) {
  std::int32_t value = 0;
  char text[256] = {};
  int rc =
      rpc.pop_params(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != 0) return rc;
  rc = rpc.pop_strings(ctx, text, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  rpc.push_params(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  rpc.push_strings(ctx, text, nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

int handle_long_text(void *ctx) {
  std::string text(300, 'x');
  rpc.push_strings(ctx, text.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

int handle_fail(void *ctx) {
  const std::int32_t seven = 7;
  // Pushed before the failure so that a test can see whether a failed call still hands out its
  // items.
  rpc.push_params(ctx, &seven, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  return -5;
}

int handle_empty(void *) {
  return 0;
}

int handle_slow(void *ctx) {
  std::int32_t ms = 0;
  const int rc =
      rpc.pop_params(ctx, &ms, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != 0) return rc;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  rpc.push_params(ctx, &ms, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  // Counted only after the sleep and the push; a call whose pop fails returns earlier and is not
  // counted.
  slow_finished.fetch_add(1);
  return 0;
}

int handle_keep_ctx(void *ctx) {
  kept_ctx = ctx;
  return 0;
}

int handle_bad_sizes(void *ctx) {
  const std::int32_t one = 1;
  // The valid first value stands beside one of size -4, and the result of that push is itself sent
  // as the reply.
  const std::int32_t result =
      rpc.push_params(ctx, &one, 4, &one, -4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  rpc.push_params(ctx, &result, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  return 0;
}

int handle_registrar(void *ctx) {
  // Registers from inside a running call; the result travels back as a value, so the call itself
  // succeeds whatever the registration gives.
  const std::int32_t result = rpc.reg("late", handle_echo_text);
  rpc.push_params(ctx, &result, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  return 0;
}

template <typename Fn>
Fn bind_entry(const char *name) {
  // A name the module does not export gives a null pointer, which load_module checks for the five
  // required entries only.
  return reinterpret_cast<Fn>(dlsym(module_handle, name));
}

}  // namespace

bool load_module() {
  module_handle = dlopen(VARSTORE_RPC_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module_handle == nullptr) return false;
  rpc.reg = bind_entry<rpc_register_fn>("rpc_register");
  rpc.pop_params = bind_entry<rpc_pop_params_fn>("rpc_pop_params");
  rpc.push_params = bind_entry<rpc_push_params_fn>("rpc_push_params");
  rpc.pop_strings = bind_entry<rpc_pop_strings_fn>("rpc_pop_strings");
  rpc.push_strings = bind_entry<rpc_push_strings_fn>("rpc_push_strings");
  rpc.hold = bind_entry<rpc_hold_fn>("rpc_hold");
  rpc.server_state = bind_entry<int (*)(char *, int)>("rpc_server_state");
  rpc.call = bind_entry<rpc_call_fn>("rpc_call");
  rpc.call_at = bind_entry<rpc_call_at_fn>("rpc_call_at");
  rpc.call_stats = bind_entry<rpc_call_stats_fn>("rpc_call_stats");
  // A false result here leaves the module open with the table partly filled; unload_module still
  // closes it.
  return rpc.reg && rpc.pop_params && rpc.push_params && rpc.pop_strings && rpc.push_strings;
}

// May be called again after a test has unloaded the module itself, as the null handle skips
// dlclose. The table is emptied after dlclose, so a handler that still runs while the module shuts
// down finds its entries.
void unload_module() {
  if (module_handle != nullptr) dlclose(module_handle);
  module_handle = nullptr;
  rpc = RpcEntries{};
  kept_ctx = nullptr;
}

int register_test_procedures() {
  const std::pair<const char *, var_rpc_handler> procedures[] = {
      {"echo_text", handle_echo_text}, {"int_block", handle_int_block},
      {"texts3", handle_texts3},       {"int_then_text", handle_int_then_text},
      {"long_text", handle_long_text}, {"fail", handle_fail},
      {"empty", handle_empty},         {"slow", handle_slow},
      {"keep_ctx", handle_keep_ctx},   {"bad_sizes", handle_bad_sizes},
      {"registrar", handle_registrar},
  };
  int first_failure = 0;
  for (const auto &[name, handler] : procedures) {
    const int rc = rpc.reg(name, handler);
    // The remaining procedures are registered even after a failure, and the first code is kept:
    // results 0, -3, -7 give -3.
    if (rc != 0 && first_failure == 0) first_failure = rc;
  }
  return first_failure;
}

int slow_calls_finished() {
  return slow_finished.load();
}

void *kept_context() {
  return kept_ctx;
}

// Least significant byte first, whatever the host's order: 258 (0x0102) becomes 02 01 00 00. The
// unsigned copy keeps the shifts well defined for negatives; -1 becomes FF FF FF FF.
std::string int32_frame(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return frame;
}

std::int32_t int32_of(const std::string &frame) {
  if (frame.size() != 4) throw std::runtime_error("not an int32 frame");
  std::uint32_t bits = 0;
  // Without the step through unsigned char, a byte such as 0x80 could be sign-extended and set all
  // the higher bits.
  for (int i = 0; i < 4; ++i)
    bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "varstore-rpc-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so the path is taken only after it returns.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from the folder, so they are given back before its removal.
  // The error_code forms keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
  // Copied, because the setenv below may invalidate the pointer from getenv. A variable that was
  // set but empty is kept as such, apart from one that was unset.
  if (const char *old = std::getenv(name)) saved_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

zmq::context_t &client_context() {
  static zmq::context_t context;
  return context;
}

TestClient::TestClient(const std::string &endpoint, zmq::socket_type type,
                       const CurveClientKeys *curve)
    : socket_(client_context(), type) {
  // Unsent messages are dropped on close; otherwise a request to a server that never came up would
  // block the end of the shared context.
  socket_.set(zmq::sockopt::linger, 0);
  // The keys must be set before connect, as they apply only to connections made afterwards.
  if (curve != nullptr) {
    socket_.set(zmq::sockopt::curve_serverkey, curve->server_public);
    socket_.set(zmq::sockopt::curve_publickey, curve->client_public);
    socket_.set(zmq::sockopt::curve_secretkey, curve->client_secret);
  }
  socket_.connect(endpoint);
}

std::optional<Frames> TestClient::call(const Frames &request, std::chrono::milliseconds timeout) {
  // A REQ socket adds the empty delimiter frame itself, while a DEALER needs it sent explicitly.
  if (socket_.get(zmq::sockopt::type) == ZMQ_DEALER) return call_raw(request, true, timeout);
  return call_raw(request, false, timeout);
}

std::optional<Frames> TestClient::call_raw(const Frames &request, bool delimiter,
                                           std::chrono::milliseconds timeout) {
  // With an empty request the delimiter is the whole message, so it must not announce more frames.
  // Without a delimiter an empty request sends nothing, and the call only waits for a message.
  if (delimiter) {
    socket_.send(zmq::message_t(),
                 request.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
  }
  for (std::size_t i = 0; i < request.size(); ++i) {
    const auto flags = i + 1 < request.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    socket_.send(zmq::buffer(request[i]), flags);
  }
  zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
  // After a time-out a REQ socket still owes a receive and cannot send again, and on a DEALER a
  // late reply would be taken by the next call. Use a new client then.
  if (zmq::poll(&item, 1, timeout) == 0) return std::nullopt;
  Frames reply;
  bool more = true;
  // ZeroMQ delivers a multipart message as a whole, so once the poll reports the first frame the
  // others are there too.
  while (more) {
    zmq::message_t frame;
    (void)socket_.recv(frame);
    reply.emplace_back(static_cast<const char *>(frame.data()), frame.size());
    more = frame.more();
  }
  // A DEALER sees the delimiter that the server sent back.
  if (delimiter && !reply.empty() && reply.front().empty()) reply.erase(reply.begin());
  return reply;
}

// The first frame is the status, and int32_of throws unless it has exactly 4 bytes; a reply with a
// status alone gives no items.
Reply parse_reply(const Frames &frames) {
  if (frames.empty()) throw std::runtime_error("empty reply");
  return Reply{int32_of(frames[0]), Frames(frames.begin() + 1, frames.end())};
}

}  // namespace rpc_test
