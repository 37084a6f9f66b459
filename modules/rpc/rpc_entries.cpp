// The entries that the library binds by name, and those a host asks for
// itself (rpc_server_state, rpc_stream_*).
#include <algorithm>
#include <cstring>
#include <string>

#include "calls/call_context.h"
#include "rpc_module.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

// Destroyed when the module is unloaded (or the process ends), which stops
// the server and joins its threads.
varstore::rpc::RpcModule module_state;

}  // namespace

using varstore::rpc::CallContext;
using varstore::rpc::kPlaces;

extern "C" {

// Like the other entries, this one has C linkage: its exported name is the plain function name,
// and renaming it breaks whoever binds it by name. The entries keep no state of their own but hand
// their arguments to the one module_state, or to the call context behind ctx.
VARSTORE_EXPORT int rpc_register(const char *name, var_rpc_handler handler) {
  return module_state.register_procedure(name, handler);
}

// The C interface has no bool, so every nonzero value, negative ones too, means hold.
VARSTORE_EXPORT int rpc_hold(int hold) {
  return module_state.hold(hold != 0);
}

// Whether the server runs: 1 serving (text: the endpoint bound, a wildcard
// resolved), -1 failed to start (text: why), 0 not started yet (no procedure
// registered).  text receives at most size - 1 bytes and a NUL.
VARSTORE_EXPORT int rpc_server_state(char *text, int size) {
  // The state is asked for even without a buffer, so a caller that wants only the number may pass
  // a null text or a size of 0.
  std::string detail;
  const int state = module_state.server_state(detail);
  if (text != nullptr && size > 0) {
    // The test of size above must come first: with 0, size - 1 would turn into a huge unsigned
    // length. With size 8 and a detail of 20 characters, 7 are copied and the NUL goes to text[7];
    // with size 1 only the NUL is written.
    const std::size_t n = std::min(detail.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(text, detail.data(), n);
    text[n] = '\0';
  }
  return state;
}

// Gathers the six pointer and size pairs into two arrays in which the same index belongs to the
// same parameter, so the order of both lists must stay in step. A handle that from_handle turns
// into null ends in VAR_ERR_PARAM before any buffer is touched.
VARSTORE_EXPORT int rpc_pop_params(void *ctx, void *b1, int n1, void *b2, int n2, void *b3, int n3,
                                   void *b4, int n4, void *b5, int n5, void *b6, int n6) {
  CallContext *context = CallContext::from_handle(ctx);
  if (context == nullptr) return VAR_ERR_PARAM;
  void *const buffers[kPlaces] = {b1, b2, b3, b4, b5, b6};
  const int sizes[kPlaces] = {n1, n2, n3, n4, n5, n6};
  return context->pop_params(buffers, sizes);
}

// The counterpart of rpc_pop_params, with the same pairing by index and the same check of the
// handle; the values are only read, hence the const pointers.
VARSTORE_EXPORT int rpc_push_params(void *ctx, const void *b1, int n1, const void *b2, int n2,
                                    const void *b3, int n3, const void *b4, int n4, const void *b5,
                                    int n5, const void *b6, int n6) {
  CallContext *context = CallContext::from_handle(ctx);
  if (context == nullptr) return VAR_ERR_PARAM;
  const void *const values[kPlaces] = {b1, b2, b3, b4, b5, b6};
  const int sizes[kPlaces] = {n1, n2, n3, n4, n5, n6};
  return context->push_params(values, sizes);
}

// No sizes come with these pointers, unlike in rpc_pop_params, so each buffer the caller gives
// must have room for the longest text that pop_strings can write.
VARSTORE_EXPORT int rpc_pop_strings(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5,
                                    char *s6) {
  CallContext *context = CallContext::from_handle(ctx);
  if (context == nullptr) return VAR_ERR_PARAM;
  char *const buffers[kPlaces] = {s1, s2, s3, s4, s5, s6};
  return context->pop_strings(buffers);
}

// Texts carry no lengths here either; the order of the arguments alone decides which place a text
// takes.
VARSTORE_EXPORT int rpc_push_strings(void *ctx, const char *s1, const char *s2, const char *s3,
                                     const char *s4, const char *s5, const char *s6) {
  CallContext *context = CallContext::from_handle(ctx);
  if (context == nullptr) return VAR_ERR_PARAM;
  const char *const texts[kPlaces] = {s1, s2, s3, s4, s5, s6};
  return context->push_strings(texts);
}

// Hands the caller's reply function and its ctx on together. Here ctx is the caller's own pointer
// and is not resolved through CallContext::from_handle, as the ctx of the pop and push entries is.
VARSTORE_EXPORT int rpc_call(const char *procedure, const rpc_item *request, int count,
                             rpc_reply_fn reply, void *ctx) {
  return module_state.call(procedure, request, count, reply, ctx);
}

// The same call as rpc_call, with clock_ns passed on as one more argument.
VARSTORE_EXPORT int rpc_call_at(const char *procedure, const rpc_item *request, int count,
                                rpc_reply_fn reply, void *ctx, int64_t *clock_ns) {
  return module_state.call(procedure, request, count, reply, ctx, clock_ns);
}

// The answer is VAR_OK whatever the feed, since nothing is taken back from set_change_feed.
VARSTORE_EXPORT int rpc_changes(const var_change_feed *feed) {
  module_state.set_change_feed(feed);
  return VAR_OK;
}

// The returned number is the handle by which rpc_stream_release and rpc_stream_close name the
// stream, so the caller has to keep it in its full 64 bits.
VARSTORE_EXPORT int64_t rpc_stream_open(const rpc_item *request, int count,
                                        const rpc_stream_sink *sink, const char *peer) {
  return module_state.open_stream(request, count, sink, peer);
}

// Returns nothing, as rpc_stream_close does, so a caller gets no word from here about whether the
// handle was known.
VARSTORE_EXPORT void rpc_stream_release(int64_t handle, int64_t bytes) {
  module_state.release_stream(handle, bytes);
}

VARSTORE_EXPORT void rpc_stream_close(int64_t handle) {
  module_state.close_stream(handle);
}

VARSTORE_EXPORT void rpc_stream_pump(void) {
  module_state.pump_stream();
}

// Takes the figures once, by value, and then copies them field by field, because the C struct and
// StreamFigures are separate types. A figure added to both stays unset in out until it is copied
// here too. A null out gives -1, and 0 means that out was filled.
VARSTORE_EXPORT int rpc_stream_figures(rpc_stream_figure_set *out) {
  if (out == nullptr) return -1;
  const varstore::rpc::StreamFigures f = module_state.stream_figures();
  out->subscribers = f.subscribers;
  out->held_bytes = f.held_bytes;
  out->budget_bytes = f.budget_bytes;
  out->drops = f.drops;
  out->events_sent = f.events_sent;
  return 0;
}

// Unlike rpc_changes, this passes the module's own result back, so the caller can see what became
// of the evaluator.
VARSTORE_EXPORT int rpc_stream_evaluate(const rpc_stream_evaluator *evaluator) {
  return module_state.set_evaluator(evaluator);
}

}  // extern "C"
