// A remote-call module whose calls the test program makes itself: it hands
// registrations and every push and pop to the test program.
#include "fake_hooks.h"

namespace {
// A static object of the module: its constructor runs when the library is loaded and its
// destructor when it is unloaded, so the test program records "rpc:load" and "rpc:unload".
struct Presence {
  Presence() { fake_module_event("rpc", "load"); }
  ~Presence() { fake_module_event("rpc", "unload"); }
} presence;
}  // namespace

#ifndef FAKE_NO_RPC_REGISTER
// Defining FAKE_NO_RPC_REGISTER leaves this export out, giving a module without the entry; the pop
// and push of parameters have switches of the same kind.
extern "C" VARSTORE_EXPORT int rpc_register(const char *name, var_rpc_handler handler) {
  return fake_rpc_register(name, handler);
}
#endif

#ifndef FAKE_NO_RPC_POP_PARAMS
// The context is passed on untouched; the hook takes it for the FakeCall that FakeCall::run gave
// to the handler.
extern "C" VARSTORE_EXPORT int rpc_pop_params(void *ctx, void *b1, int n1, void *b2, int n2,
                                              void *b3, int n3, void *b4, int n4, void *b5, int n5,
                                              void *b6, int n6) {
  return fake_rpc_pop_params(ctx, b1, n1, b2, n2, b3, n3, b4, n4, b5, n5, b6, n6);
}
#endif

#ifndef FAKE_NO_RPC_PUSH_PARAMS
extern "C" VARSTORE_EXPORT int rpc_push_params(void *ctx, const void *b1, int n1, const void *b2,
                                               int n2, const void *b3, int n3, const void *b4,
                                               int n4, const void *b5, int n5, const void *b6,
                                               int n6) {
  return fake_rpc_push_params(ctx, b1, n1, b2, n2, b3, n3, b4, n4, b5, n5, b6, n6);
}
#endif

// No sizes travel with the strings: the hook copies up to 255 bytes and a NUL, so a buffer needs
// 256 bytes.
extern "C" VARSTORE_EXPORT int rpc_pop_strings(void *ctx, char *s1, char *s2, char *s3, char *s4,
                                               char *s5, char *s6) {
  return fake_rpc_pop_strings(ctx, s1, s2, s3, s4, s5, s6);
}

extern "C" VARSTORE_EXPORT int rpc_push_strings(void *ctx, const char *s1, const char *s2,
                                                const char *s3, const char *s4, const char *s5,
                                                const char *s6) {
  return fake_rpc_push_strings(ctx, s1, s2, s3, s4, s5, s6);
}
