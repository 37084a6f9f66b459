/* varstore companion modules: the entries that the library looks up by name
 * in the settings, trace and remote-call modules.  A module of one's own
 * that exports these entries can take the place of ours; the library finds
 * a module through the dynamic loader's search for its file name:
 *
 *   settings module     libvarstore-settings.so   settings_get, settings_set
 *   trace module        libvarstore-trace.so      trace_write, trace_enabled
 *   remote-call module  libvarstore-rpc.so        rpc_register, rpc_push_params,
 *                                                 rpc_pop_params, rpc_push_strings,
 *                                                 rpc_pop_strings
 *
 * A module must start no thread and open no socket merely by being loaded.
 */
#ifndef VARSTORE_COMPANION_H
#define VARSTORE_COMPANION_H

#define VARSTORE_SETTINGS_MODULE "libvarstore-settings.so"
#define VARSTORE_TRACE_MODULE "libvarstore-trace.so"
#define VARSTORE_RPC_MODULE "libvarstore-rpc.so"

#define VARSTORE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* A procedure handler; ctx is the call context, handed back unchanged to
 * every push and pop of the same call. */
typedef int (*var_rpc_handler)(void *ctx);

/* Settings: the text returned stays valid at least until the same thread
 * calls the module again; NULL means that no such setting exists. */
VARSTORE_EXPORT const char *settings_get(const char *section, const char *key);
VARSTORE_EXPORT int settings_set(const char *section, const char *key, const char *value);

/* Trace: level 0 or more, one complete line without line break. */
VARSTORE_EXPORT int trace_write(int level, const char *line);
/* Optional: nonzero when a line of this level would be recorded. */
VARSTORE_EXPORT int trace_enabled(int level);

/* Remote calls.  Unused places are NULL / 0; used places come first. */
VARSTORE_EXPORT int rpc_register(const char *name, var_rpc_handler handler);
VARSTORE_EXPORT int rpc_pop_params(void *ctx, void *b1, int n1, void *b2, int n2, void *b3, int n3,
                                   void *b4, int n4, void *b5, int n5, void *b6, int n6);
VARSTORE_EXPORT int rpc_push_params(void *ctx, const void *b1, int n1, const void *b2, int n2,
                                    const void *b3, int n3, const void *b4, int n4, const void *b5,
                                    int n5, const void *b6, int n6);
VARSTORE_EXPORT int rpc_pop_strings(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5,
                                    char *s6);
VARSTORE_EXPORT int rpc_push_strings(void *ctx, const char *s1, const char *s2, const char *s3,
                                     const char *s4, const char *s5, const char *s6);

/* Entry types, as the library binds them. */
typedef const char *(*settings_get_fn)(const char *, const char *);
typedef int (*settings_set_fn)(const char *, const char *, const char *);
typedef int (*trace_write_fn)(int, const char *);
typedef int (*trace_enabled_fn)(int);
typedef int (*rpc_register_fn)(const char *, var_rpc_handler);
typedef int (*rpc_pop_params_fn)(void *, void *, int, void *, int, void *, int, void *, int, void *,
                                 int, void *, int);
typedef int (*rpc_push_params_fn)(void *, const void *, int, const void *, int, const void *, int,
                                  const void *, int, const void *, int, const void *, int);
typedef int (*rpc_pop_strings_fn)(void *, char *, char *, char *, char *, char *, char *);
typedef int (*rpc_push_strings_fn)(void *, const char *, const char *, const char *, const char *,
                                   const char *, const char *);

#ifdef __cplusplus
}
#endif

#endif /* VARSTORE_COMPANION_H */
