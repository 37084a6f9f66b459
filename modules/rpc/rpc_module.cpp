/*
 * Registers procedures, starts the RPC server on the first valid registration, runs procedures in
 * the host's own thread and connects in-process subscribers to the change stream. start_mutex_
 * guards the start, the holds and the making of the engine; call() takes no part in that lock. The
 * stream functions that must not lock read engine_ready_ instead, and do nothing while it is null.
 * The server is tried once: its outcome stays in state_, and later registrations only add to the
 * table and report that outcome.
 */
#include "rpc_module.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calls/call_context.h"
#include "calls/call_recording.h"
#include "calls/request_loop.h"
#include "calls/wire_format.h"
#include "platform/environment.h"
#include "varstore/varstore.h"

namespace varstore::rpc {

namespace {

// The variable is looked up at each hold() and only the exact text "1" counts, so "01" or "true"
// leaves holds ignored.
bool hold_requested() {
  const char *value = platform::environment("VARSTORE_RPC_HOLD");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

RpcModule::RpcModule() {
  prepare_call_stats();
}

RpcModule::~RpcModule() {
  // Stopped outside the lock: a call in progress may still register.
  std::unique_ptr<RpcServer> server;
  // The resets below are explicit because locals are destroyed in reverse order of declaration:
  // left to themselves, the engine would go before the server that was started with a reference to
  // it.
  std::unique_ptr<StreamEngine> engine;
  {
    std::lock_guard lock(start_mutex_);
    server = std::move(server_);
    engine = std::move(engine_);
    // From here on release_stream, close_stream, pump_stream and stream_figures find no engine and
    // do nothing. state_ is left alone, so a late registration on a running module does not start
    // a second server.
    engine_ready_.store(nullptr);
  }
  server.reset();
  engine.reset();
}

// The caller holds start_mutex_, which is not recursive, so this must not lock it again. The
// release store pairs with the acquire loads in the lock-free functions: whoever sees the pointer
// sees a fully built engine.
StreamEngine &RpcModule::engine() {
  if (!engine_) {
    // A bad setting is said when the server starts; the engine keeps its
    // defaults for it meanwhile.
    StreamSettings settings;
    std::string error;
    read_stream_settings(settings, error);
    engine_ = std::make_unique<StreamEngine>(settings);
    engine_ready_.store(engine_.get(), std::memory_order_release);
  }
  return *engine_;
}

int RpcModule::register_procedure(const char *name, var_rpc_handler handler) {
  if (name == nullptr || name[0] == '\0' || handler == nullptr) return VAR_ERR_PARAM;
  // The table is filled before the server can start, so the first request to arrive already finds
  // this handler. The handler stays in the table even when the start fails, and call() can still
  // run it.
  procedures_.set(name, handler);

  std::lock_guard lock(start_mutex_);
  if (state_ == State::kIdle) {
    ServerSettings settings;
    std::string error;
    if (read_server_settings(settings, error)) {
      max_variables_.store(settings.max_variables, std::memory_order_relaxed);
      if (settings.default_endpoint) {
        make_private_folder(varstore::platform::default_endpoint_folder(), error);
      }
      // The checks share one error text: the first failure fills it and every later step, the
      // start included, is skipped, so the reason reported is the first one met.
      if (error.empty() && settings.endpoint_info.transport == Transport::kIpc &&
          !settings.endpoint_info.ipc_path.empty()) {
        check_ipc_path_free(settings.endpoint_info.ipc_path, error);
      }
      if (error.empty() && settings.events_endpoint_info.transport == Transport::kIpc &&
          !settings.events_endpoint_info.ipc_path.empty()) {
        check_ipc_path_free(settings.events_endpoint_info.ipc_path, error);
      }
      if (error.empty()) {
        // Holds taken before the first registration were only counted; they reach the server here,
        // so it starts held if any is outstanding.
        server_ = RpcServer::start(settings, procedures_, engine(), holds_ > 0, error);
      }
    }
    state_ = server_ ? State::kRunning : State::kFailed;
    if (!server_) {
      // The endpoint is still empty when an earlier setting was refused: a bad
      // VARSTORE_RPC_WORKERS gives "(no endpoint)" followed by the reason.
      failure_ = "cannot start the server on " +
                 (settings.endpoint.empty() ? std::string("(no endpoint)") : settings.endpoint) +
                 ": " + (error.empty() ? std::string("unknown error") : error);
      std::fprintf(stderr, "varstore-rpc: %s\n", failure_.c_str());
    }
  }
  return state_ == State::kRunning ? VAR_OK : VAR_ERR_UNAVAILABLE;
}

int RpcModule::call(const char *procedure, const rpc_item *request, int count, rpc_reply_fn reply,
                    void *ctx, std::int64_t *clock_ns) {
  if (procedure == nullptr || count < 0 || (count > 0 && request == nullptr)) {
    return kStatusBadRequest;
  }
  // The items as the socket would have delivered them: the same checks of
  // size and count apply, so a host's call is held to the wire's rules.
  if (static_cast<std::size_t>(count) > kMaxItemFrames) return kStatusBadRequest;
  for (int i = 0; i < count; ++i) {
    const rpc_item &item = request[i];
    if (item.size < 0 || item.size > kMaxFrameSize || (item.size > 0 && item.data == nullptr)) {
      return kStatusBadRequest;
    }
  }
  // The caller's items are read where they lie, for the length of the call.
  RequestLimits limits;
  limits.max_variables = max_variables_.load(std::memory_order_relaxed);
  // The name is measured no further than kMaxFrameSize, so a text without an end is not read
  // beyond that.
  const std::string_view name(procedure, strnlen(procedure, kMaxFrameSize));
  return contexts_.with_context([&](CallContext &context) {
    // A caller answering calls one after another hands in the end of the
    // one before: one clock reading a call.
    const CallClock::time_point started =
        clock_ns != nullptr ? CallClock::time_point(std::chrono::nanoseconds(*clock_ns))
                            : CallClock::now();
    bool served = false;
    const std::int32_t status = run_procedure(name, request, static_cast<std::size_t>(count),
                                              procedures_, limits, context, served);
    // Read before the replies are handed out: time spent in reply is not in this call's record,
    // but falls into the next one's when the caller passes the same clock on.
    const CallClock::time_point ended = CallClock::now();
    if (clock_ns != nullptr) {
      *clock_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count();
    }
    // A call that was not served is recorded under an empty name rather than the one the caller
    // gave.
    record_call(served ? name : std::string_view(), status, ended - started);
    // Replies go out only on status 0; those of a failed call are discarded. Their bytes are
    // released by the clear below, so the host must copy what it wants to keep while inside reply.
    if (status == 0 && reply != nullptr) {
      for (const zmq::message_t &item : context.replies()) {
        reply(ctx, item.data(), static_cast<int>(item.size()));
      }
    }
    context.replies().clear();
    return status;
  });
}

void RpcModule::set_change_feed(const var_change_feed *feed) {
  std::lock_guard lock(start_mutex_);
  engine().set_feed(feed);
  // The store stops (var_deinit): no hold outlives it, should the module
  // stay loaded for the next start.
  if (feed == nullptr) holds_ = 0;
}

// Holds are counted: after two hold(true), one hold(false) leaves 1 and the server stays held; the
// second releases it. A surplus hold(false) is ignored, so it cannot cancel a later hold.
int RpcModule::hold(bool held) {
  if (!hold_requested()) return VAR_OK;
  std::lock_guard lock(start_mutex_);
  if (held) {
    ++holds_;
  } else if (holds_ > 0) {
    --holds_;
  }
  if (server_) server_->hold(holds_ > 0);
  return VAR_OK;
}

int RpcModule::server_state(std::string &text) {
  std::lock_guard lock(start_mutex_);
  switch (state_) {
    case State::kRunning:
      text = server_->bound_endpoint();
      return 1;
    case State::kFailed:
      text = failure_;
      return -1;
    case State::kIdle:
      break;
  }
  text.clear();
  return 0;
}

}  // namespace varstore::rpc

namespace varstore::rpc {

std::int64_t RpcModule::open_stream(const rpc_item *request, int count, const rpc_stream_sink *sink,
                                    const char *peer) {
  if (sink == nullptr || sink->deliver == nullptr || count < 0 ||
      (count > 0 && request == nullptr)) {
    return VAR_ERR_PARAM;
  }
  // The frames are views into the caller's items, not copies, so the items must stay in place
  // until this function returns.
  std::vector<std::string_view> frames;
  frames.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (request[i].size < 0 || (request[i].size > 0 && request[i].data == nullptr)) {
      return VAR_ERR_PARAM;
    }
    frames.emplace_back(static_cast<const char *>(request[i].data),
                        static_cast<std::size_t>(request[i].size));
  }
  StreamEngine *stream = nullptr;
  {
    std::lock_guard lock(start_mutex_);
    stream = &engine();
  }
  // The handle is drawn before the stream is opened because HostSink enters itself in windows_
  // under it as it is built.
  const std::int64_t handle = stream->new_handle();
  const std::string who = peer != nullptr ? peer : "";
  const std::int64_t opened = stream->open(
      frames, std::make_unique<HostSink>(*sink, windows_, handle), who, peer != nullptr, handle);
  // Only a positive result is a subscription. The wake comes after start, so that the engine looks
  // again at a sink that may now deliver.
  if (opened > 0) {
    windows_.start(handle);
    stream->wake();
  }
  return opened;
}

void RpcModule::release_stream(std::int64_t handle, std::int64_t bytes) {
  // From within deliver too: no lock but the windows' own.
  if (windows_.release(handle, bytes)) {
    if (StreamEngine *stream = engine_ready_.load(std::memory_order_acquire)) stream->wake();
  }
}

// An engine is not made just to close or pump: without one there is no subscription to act on.
void RpcModule::close_stream(std::int64_t handle) {
  if (StreamEngine *stream = engine_ready_.load(std::memory_order_acquire)) stream->close(handle);
}

void RpcModule::pump_stream() {
  if (StreamEngine *stream = engine_ready_.load(std::memory_order_acquire)) stream->pump();
}

StreamFigures RpcModule::stream_figures() {
  StreamEngine *stream = engine_ready_.load(std::memory_order_acquire);
  return stream != nullptr ? stream->figures() : StreamFigures{};
}

}  // namespace varstore::rpc

namespace varstore::rpc {

int RpcModule::set_evaluator(const rpc_stream_evaluator *evaluator) {
  StreamEngine *stream = nullptr;
  {
    // The lock covers only the finding or making of the engine, which then lives until the module
    // unloads, so the pointer stays good after the lock is let go.
    std::lock_guard lock(start_mutex_);
    stream = &engine();
  }
  stream->set_evaluator(evaluator);
  return 0;
}

}  // namespace varstore::rpc
