// Hooks through which the fake companion modules of the tests call back into
// the test program.  The fakes are thin: every entry forwards to the hook of
// the same name with a "fake_" prefix, which the test program exports.
#ifndef VARSTORE_TESTS_FAKE_HOOKS_H
#define VARSTORE_TESTS_FAKE_HOOKS_H

#include "varstore/companion.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_HOOK __attribute__((visibility("default")))

FAKE_HOOK void fake_module_event(const char *module, const char *event);
FAKE_HOOK int fake_trace_write(int level, const char *line);
FAKE_HOOK int fake_trace_enabled(int level);
FAKE_HOOK const char *fake_settings_get(const char *section, const char *key);
FAKE_HOOK int fake_settings_set(const char *section, const char *key, const char *value);
FAKE_HOOK int fake_rpc_register(const char *name, var_rpc_handler handler);
FAKE_HOOK int fake_rpc_pop_params(void *ctx, void *b1, int n1, void *b2, int n2, void *b3, int n3,
                                  void *b4, int n4, void *b5, int n5, void *b6, int n6);
FAKE_HOOK int fake_rpc_push_params(void *ctx, const void *b1, int n1, const void *b2, int n2,
                                   const void *b3, int n3, const void *b4, int n4, const void *b5,
                                   int n5, const void *b6, int n6);
FAKE_HOOK int fake_rpc_pop_strings(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5,
                                   char *s6);
FAKE_HOOK int fake_rpc_push_strings(void *ctx, const char *s1, const char *s2, const char *s3,
                                    const char *s4, const char *s5, const char *s6);

#ifdef __cplusplus
}
#endif

#endif
