/* varstore companion modules: the entries that the library looks up by name
 * in the settings, trace and remote-call modules.  A module of one's own
 * that exports these entries can take the place of ours; the library finds
 * a module through the dynamic loader's search for its file name:
 *
 *   settings module     libvarstore-settings.so   settings_get, settings_set
 *   trace module        libvarstore-trace.so      trace_write, trace_enabled
 *   remote-call module  libvarstore-rpc.so        rpc_register, rpc_push_params,
 *                                                 rpc_pop_params, rpc_push_strings,
 *                                                 rpc_pop_strings; optional:
 *                                                 rpc_hold, rpc_changes, rpc_call,
 *                                                 rpc_view (and those a host binds
 *                                                 itself: rpc_call_at, rpc_server_state,
 *                                                 rpc_call_stats, rpc_stream_*,
 *                                                 rpc_view_segment)
 *
 * A module must start no thread and open no socket merely by being loaded.
 */
#ifndef VARSTORE_COMPANION_H
#define VARSTORE_COMPANION_H

#define VARSTORE_SETTINGS_MODULE "libvarstore-settings.so"
#define VARSTORE_TRACE_MODULE "libvarstore-trace.so"
#define VARSTORE_RPC_MODULE "libvarstore-rpc.so"

#define VARSTORE_EXPORT __attribute__((visibility("default")))

#include <stdint.h>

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
/* Optional, for a host that checks a section of its own (vard: [vard]), found
 * with dlsym on the module it loaded; the library itself never binds it.  The
 * keys that the settings file holds in the section, in sorted order, each
 * followed by '\n', into buf (at most size - 1 bytes, then a NUL).  Returns
 * the length of the whole list (more than size - 1: buf was too small), 0
 * for no key or no file, VAR_ERR_OPEN (-981) when the file exists but cannot
 * be read, VAR_ERR_PARAM (-1000) for a NULL section or a bad buffer. */
VARSTORE_EXPORT int settings_keys(const char *section, char *buf, int size);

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

/* Optional: holding remote calls until the host has loaded its file.  The
 * library calls rpc_hold(1) in var_init before it registers the procedures
 * and rpc_hold(0) when each var_load has finished, whatever its result.
 * While held, a module that honours the hold answers no request: requests
 * wait (queued by the transport) and are served once the hold is released.
 * A module may honour the hold only when its host asked for it in the
 * module's own configuration, so that a host that never loads a file is
 * still served.  Holds nest: each rpc_hold(1) is undone by one rpc_hold(0),
 * and a release without a hold does nothing, so that a host may hold the
 * calls itself across its own start-up (vard does, until its web face and
 * bridge run) while the library's load releases only the library's hold. */
VARSTORE_EXPORT int rpc_hold(int hold);

/* Optional: a call of a registered procedure from the host process itself,
 * for a front end of the host's own (a web face, a message bus) that must
 * keep the promises of the remote calls.  It runs in the calling thread
 * through the same dispatch as a request that arrives on the server's
 * socket, with the server's policies (the bound on variables that the
 * module's configuration sets); the library's handlers add theirs (the wait
 * for the disk, the refusal of writes while the disk takes none).
 *
 * request holds count items in the procedure's order, each as it travels on
 * the wire: an int32 as 4 bytes little-endian, a text as its bytes without
 * NUL (at most 255), a text block as 256 bytes.  Returns the call's status
 * as the wire's frame 0 carries it: 0 when the handler ran, VAR_ERR_NOT_FOUND
 * (-988) when no procedure of that name is registered, VAR_ERR_PARAM (-1000)
 * for a missing or malformed item (or more than 64), else the handler's
 * code.  Only with status 0, reply (when not NULL) receives each reply item
 * in order (data valid during that call only; ctx handed back unchanged)
 * before rpc_call returns.  Safe from any thread, also before the server
 * started or when it could not start. */
typedef struct rpc_item {
  const void *data;
  int size;
} rpc_item;
typedef void (*rpc_reply_fn)(void *ctx, const void *data, int size);
VARSTORE_EXPORT int rpc_call(const char *procedure, const rpc_item *request, int count,
                             rpc_reply_fn reply, void *ctx);

/* Optional: rpc_call for a host that answers calls one after another on a
 * thread (vard's local endpoint).  *clock_ns (CLOCK_MONOTONIC, in ns)
 * holds when this call began (the end of the call before it, or a fresh
 * reading) and receives when it ended, so that a run of calls reads the
 * clock once a call; the call's duration in rpc_call_stats runs from one to
 * the other.  Otherwise as rpc_call. */
VARSTORE_EXPORT int rpc_call_at(const char *procedure, const rpc_item *request, int count,
                                rpc_reply_fn reply, void *ctx, int64_t *clock_ns);
typedef int (*rpc_call_at_fn)(const char *, const rpc_item *, int, rpc_reply_fn, void *, int64_t *);

/* ---- The change stream ----
 *
 * While a module watches, the library records every change of the store:
 * a value written (also a write of the same value), a variable created,
 * loaded or redefined, and the end of every variable (the clear before a
 * load, the stop of the store).  The writer's share is a few plain stores
 * and one atomic exchange under the lock it holds anyway: no system call,
 * no allocation, no wait for the module.  Changes of one variable between
 * two drains are conflated: the drain hands over its latest state and
 * counts the values that were left out. */

#define VAR_CHANGE_VALUE 1   /* a value was written */
#define VAR_CHANGE_DEFINE 2  /* a variable was created, loaded or redefined */
#define VAR_CHANGE_CLEAR 3   /* every variable is gone */
#define VAR_CHANGE_CURRENT 4 /* one variable's current state, in a snapshot */

typedef struct var_change {
  /* Position in the stream of this run: strictly increasing over drained
   * changes.  A snapshot entry carries the seq of the variable's last
   * drained change (0 when none was). */
  uint64_t seq;
  /* Time of the change (of the latest write, when conflated), nanoseconds
   * since the epoch. */
  int64_t time_ns;
  /* Changes of this variable recorded in this run, counting every write:
   * a drained change and a snapshot entry of the same variable compare by
   * it (an entry already holds every change up to its version). */
  uint64_t version;
  /* Values of this variable that conflation left out before this one. */
  uint32_t skipped;
  int32_t kind; /* VAR_CHANGE_* */
  /* The variable (0, "" for VAR_CHANGE_CLEAR). */
  int32_t id;
  int32_t type;    /* VAR_TYPE_* */
  int32_t persist; /* 0 or 1 */
  /* NUL-terminated texts, valid only during the call that hands them: the
   * name, the value as get_var gives it and, for VAR_CHANGE_DEFINE and
   * VAR_CHANGE_CURRENT, the description and initial value ("" otherwise). */
  const char *name;
  const char *value;
  const char *desc;
  const char *initval;
} var_change;

/* Takes one change.  It runs under the library's locks: it must not call the
 * library, and should only copy what it needs. */
typedef void (*var_change_fn)(void *ctx, const var_change *change);

typedef struct var_change_feed {
  /* Differs between runs of the store (one var_init to its var_deinit), so
   * that a subscriber can tell a restart. */
  uint64_t run_id;
  /* Starts (nonzero) or stops (0) recording.  Nothing is recorded while
   * stopped; changes pending when it stops may still come through a later
   * drain. */
  void (*watch)(int on);
  /* Hands the pending changes over in stream order through fn, at most max
   * of them (0: all); returns how many.  One thread at a time. */
  int (*drain)(var_change_fn fn, void *ctx, int max);
  /* Hands each variable's current state to fn (VAR_CHANGE_CURRENT, sorted by
   * id) and returns the seq of the last change drained so far.  Call while
   * watching, from the thread that drains: every change that the snapshot
   * does not hold comes through a later drain with a greater version; a
   * change that it holds may come through once more with a version not
   * greater than the entry's (skip it).  A VAR_CHANGE_CLEAR ends every
   * variable and with them that rule: every change after it is new. */
  uint64_t (*snapshot)(var_change_fn fn, void *ctx);
  /* For a drainer that sleeps in poll(2): arm() returns 0 when changes are
   * pending (drain them instead of sleeping), 1 when none is, and then
   * wake_fd becomes readable at the next change.  Read 8 bytes from wake_fd
   * to clear it after waking; it may be readable with nothing pending (look
   * again).  From the thread that drains.  wake_fd is -1 (and arm always
   * returns 0) when the library could not make the descriptor. */
  int (*arm)(void);
  int wake_fd;
} var_change_feed;

/* Optional: the library hands its feed to the remote-call module after
 * var_init has bound it, and hands NULL in var_deinit before it unloads the
 * module.  Within the call that hands NULL the module may drain a last time;
 * once it returns the module never calls the feed again, and tells its
 * subscribers that the store has stopped. */
VARSTORE_EXPORT int rpc_changes(const var_change_feed *feed);

/* Entry types, as the library binds them. */
typedef const char *(*settings_get_fn)(const char *, const char *);
typedef int (*settings_set_fn)(const char *, const char *, const char *);
typedef int (*settings_keys_fn)(const char *, char *, int);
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
typedef int (*rpc_hold_fn)(int);
typedef int (*rpc_changes_fn)(const var_change_feed *);
typedef int (*rpc_call_fn)(const char *, const rpc_item *, int, rpc_reply_fn, void *);

/* Optional, for a host that shows the remote-call module's figures (vard's
 * /metrics), found with dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_NOLOAD)
 * and dlsym; the library itself never binds it. */
/* Upper bounds of the call duration buckets, in seconds; a last bucket
 * counts the calls above the highest bound. */
#define RPC_CALL_BUCKETS 12
#define RPC_CALL_BUCKET_BOUNDS \
  { 0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05 }

typedef struct rpc_call_stat {
  /* The procedure called; "" for requests that named none that is served
   * (so that callers cannot make up figures of their own). */
  char procedure[32];
  /* The reply's status: 0 when the handler ran, else the code that
   * stopped it (-988 no such procedure, -1000 bad request items, ...). */
  int32_t status;
  uint32_t reserved;
  uint64_t calls;
  double seconds_sum;
  /* Calls per duration bucket (not cumulative). */
  uint64_t buckets[RPC_CALL_BUCKETS];
} rpc_call_stat;

/* Copies at most max figures into out, one per procedure and status seen
 * since the module was loaded; returns how many there are (may exceed max). */
VARSTORE_EXPORT int rpc_call_stats(rpc_call_stat *out, int max);
typedef int (*rpc_call_stats_fn)(rpc_call_stat *, int);

/* Optional, for a host that checks that the server runs (vard), found like
 * rpc_call_stats: 1 serving (text: the endpoint bound, a wildcard resolved),
 * -1 failed to start (text: why), 0 not started yet (no procedure
 * registered).  text receives at most size - 1 bytes and a NUL. */
VARSTORE_EXPORT int rpc_server_state(char *text, int size);
typedef int (*rpc_server_state_fn)(char *, int);

/* ---- Subscribers of the change stream in the host's own process ----
 *
 * Optional, for a host whose own front ends consume the change stream (vard's
 * web face, its message-bus bridge, its local transport), found like
 * rpc_call_stats.  An in-process subscriber is one more subscriber of the one
 * stream that the events endpoint serves: it gets exactly the messages that
 * a subscriber on the endpoint gets (the same types, run id and payloads,
 * records as docs/protocol.md gives them), in the same order, under the same
 * promises and the same limits (the stream's memory budget over every
 * subscriber, the most subscribers, the caps per peer), only without a
 * socket between. */

/* Where an in-process subscriber's messages go.  deliver runs on the stream's
 * thread (or within rpc_stream_pump, below), one message at a time in stream
 * order: type is the message's name
 * ("subscribed", "events", "synced", "stopped", "dropped", "error"), payload
 * its bytes after the run id (valid during the call only).  It must copy what
 * it keeps and return at once, and must not call the library or the entries
 * below (but rpc_stream_release).  It returns 0, or nonzero when the
 * subscriber has gone: the stream then forgets it at once, as after
 * rpc_stream_close.  The bytes delivered and not yet handed back with
 * rpc_stream_release count as held by this subscriber (against the stream's
 * budget); while they exceed window_bytes the stream delivers nothing more
 * to it, and its changes wait in the stream, conflated per variable. */
typedef struct rpc_stream_sink {
  int (*deliver)(void *ctx, const char *type, uint64_t run_id, const void *payload, int size);
  void *ctx;
  /* 0 or less: 1 MiB.  A subscriber whose window stays full for the drop
   * time (VARSTORE_EVENTS_DROP_MS, 10 s) is dropped: deliver gets "dropped"
   * (whatever the window) and is not called again; the handle is void. */
  int64_t window_bytes;
} rpc_stream_sink;

/* Opens a subscription.  request holds the frames of a subscribe request
 * after its type frame, as they travel (the parameters frame, then one frame
 * per pattern); peer names who holds it, for the caps per peer ("user 1000",
 * an address, ...; NULL: the host itself, under no cap per peer).  Returns a
 * handle (> 0); the sink's first message, "subscribed", comes once
 * rpc_stream_open has returned, so that every byte delivered can be handed
 * back by handle (while no store runs it waits for the next start).
 * A refused request gets "error" (its code and reason, as on the endpoint),
 * delivered within rpc_stream_open on the calling thread, and a negative
 * return: VAR_ERR_PARAM for a malformed request (without "error" for items
 * that cannot be read, or a NULL sink or deliver), VAR_ERR_UNAVAILABLE for
 * the most subscribers or the most per peer (16 by default,
 * VARSTORE_EVENTS_MAX_PER_PEER).  After
 * "stopped" (var_deinit) or "dropped" the stream never calls the sink again
 * and the handle is void. */
VARSTORE_EXPORT int64_t rpc_stream_open(const rpc_item *request, int count,
                                        const rpc_stream_sink *sink, const char *peer);
/* Hands back bytes that the sink has sent on (or dropped): room in its window
 * again.  Safe from any thread, also from within deliver. */
VARSTORE_EXPORT void rpc_stream_release(int64_t handle, int64_t bytes);
/* Ends a subscription: its slot is free when this returns, and deliver is not
 * called again for it.  Safe from any thread but the stream's own. */
VARSTORE_EXPORT void rpc_stream_close(int64_t handle);
typedef int64_t (*rpc_stream_open_fn)(const rpc_item *, int, const rpc_stream_sink *, const char *);
typedef void (*rpc_stream_release_fn)(int64_t, int64_t);
typedef void (*rpc_stream_close_fn)(int64_t);

/* Optional: called by a host's thread right after it wrote to the store
 * (vard's local endpoint, after a request that may change it): the changes
 * waiting go out at once, on the calling thread, to the in-process
 * subscribers that have handed back all they were given, instead of after
 * the stream's thread wakes.  Their deliver then runs on the calling thread,
 * still one message at a time in stream order (the stream's lock is held)
 * and under the same rules.  It returns at once, doing nothing, while the
 * stream's thread is at work, when nobody subscribes, or when a snapshot is
 * due.  Safe from any thread but the stream's own; never from within
 * deliver. */
VARSTORE_EXPORT void rpc_stream_pump(void);
typedef void (*rpc_stream_pump_fn)(void);

/* The stream's figures, for a host that shows them (vard's /metrics). */
typedef struct rpc_stream_figure_set {
  uint64_t subscribers;  /* subscriptions kept now, over every sink */
  uint64_t held_bytes;   /* what the stream holds for them, as its budget counts */
  uint64_t budget_bytes; /* the budget (VARSTORE_EVENTS_BUDGET_MIB) */
  uint64_t drops;        /* subscribers dropped (slow, or over the budget) since load */
  uint64_t events_sent;  /* event records handed to sinks since load */
} rpc_stream_figure_set;

/* Fills *out; 0, or -1 for a NULL out. */
VARSTORE_EXPORT int rpc_stream_figures(rpc_stream_figure_set *out);
typedef int (*rpc_stream_figures_fn)(rpc_stream_figure_set *);

/* ---- The shared view ----
 *
 * Optional: the library's read-only view of the store for local readers
 * (docs/view.md), made in var_init when the setting "var"/"view" is on.
 * The library hands the remote-call module a function that gives out its
 * segments: segment(index) returns a new descriptor of segment index (the
 * caller closes it), -1 past the last one.  It hands NULL in var_deinit
 * before the store stops; once rpc_view(NULL) returns the module never calls
 * the function again.  The module holds the function for its host. */
typedef int (*var_view_segment_fn)(int index);
VARSTORE_EXPORT int rpc_view(var_view_segment_fn segment);
typedef int (*rpc_view_fn)(var_view_segment_fn);

/* Optional, for a host that hands the view to its local readers (vard's
 * local endpoint), found like rpc_call_stats: a new descriptor of segment
 * index of the view the library handed over (the caller closes it), -1 past
 * the last segment or while no view is handed.  Safe from any thread. */
VARSTORE_EXPORT int rpc_view_segment(int index);
typedef int (*rpc_view_segment_fn)(int);

/* ---- An evaluator of the change stream in the host's own process ----
 *
 * Optional, for a host that judges the changes as they are drained (vard's
 * alarms), found like rpc_call_stats.  The evaluator runs on the stream's
 * thread, beside the subscribers and never in a writer's way: it sees every
 * drained change in stream order (conflated as for any subscriber: the
 * latest value of each variable per drain), and the records it emits go to
 * the subscribers that asked for them (subscribe flag bit 1, 2: the
 * "alarms" message of docs/protocol.md) in the same pass.  While one is set,
 * the stream records changes whether or not anyone subscribes.
 *
 * Every callback runs on the stream's thread and must return at once; emit
 * may be called from within it only.  id and name: the variable the record
 * is of (the subscribers' patterns match the name); record: its bytes, 20 to
 * 4096 of them, of which bytes 16 to 19 are a uint32 (little-endian) that
 * counts records left out before it: a subscriber that reads slower than
 * the records come keeps one per id, a later one replacing the one waiting
 * and adding 1 + the replaced one's count to its own.  None may call the
 * library or the rpc_stream_* entries. */
typedef void (*rpc_stream_emit_fn)(void *emit_ctx, int32_t id, const char *name, const void *record,
                                   int size);
typedef struct rpc_stream_evaluator {
  void *ctx;
  /* The changes drained in one pass, in stream order.  When the evaluator is
   * set, and again at every start of a store, the first call hands every
   * variable's current state (VAR_CHANGE_CURRENT, as a snapshot does). */
  void (*changes)(void *ctx, const var_change *changes, int count, int64_t now_ns,
                  rpc_stream_emit_fn emit, void *emit_ctx);
  /* At least every 10 ms while the stream runs, and soon after wake_fd
   * becomes readable (the stream clears it): for what the clock decides and
   * for records the host queued meanwhile.  now_ns: CLOCK_REALTIME. */
  void (*tick)(void *ctx, int64_t now_ns, rpc_stream_emit_fn emit, void *emit_ctx);
  /* The records that stand now, for subscribers that join: they get them
   * after "synced". */
  void (*current)(void *ctx, rpc_stream_emit_fn emit, void *emit_ctx);
  /* A descriptor the host makes readable to have tick called soon (-1:
   * none); the stream reads 8 bytes from it to clear it. */
  int wake_fd;
} rpc_stream_evaluator;

/* Sets the evaluator (NULL: none); returns 0 once the stream's thread has
 * taken it, after which the one before is never called again.  The struct is
 * copied.  -1 when the stream cannot take one.  Not from the stream's
 * thread. */
VARSTORE_EXPORT int rpc_stream_evaluate(const rpc_stream_evaluator *evaluator);
typedef int (*rpc_stream_evaluate_fn)(const rpc_stream_evaluator *);

#ifdef __cplusplus
}
#endif

#endif /* VARSTORE_COMPANION_H */
