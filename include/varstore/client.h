/* varstore client: calls the remote procedures of a varstore server (vard or
 * any host of libvarstore with the remote-call module) over ZeroMQ.
 *
 * One call per remote procedure, each returning a result code: the
 * procedure's own result (VAR_OK or a VAR_ERR_* code of varstore.h), or one
 * of the client's VARC_ERR_* codes below when the call did not get a proper
 * answer.  No call blocks longer than the client's timeout: a call that gets
 * no answer in time returns VARC_ERR_TIMEOUT, and the next call starts on a
 * fresh connection, so a late answer is never taken for the reply to another
 * request.
 *
 * Threads: a varc_client may be used by one thread at a time (it may move
 * between threads, with the caller providing the ordering, e.g. a mutex).
 * Different clients may be used at the same time from different threads;
 * give each thread its own.  varc_open, varc_open_error,
 * varc_default_endpoint, varc_result_word and varc_curve_keypair may be
 * called from any thread at any time.
 */
#ifndef VARSTORE_CLIENT_H
#define VARSTORE_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "varstore/varstore.h"

#if defined(VARSTORE_BUILDING_CLIENT)
#define VARC_API __attribute__((visibility("default")))
#else
#define VARC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the client itself.  They never collide with the VAR_*
 * codes of varstore.h. */
#define VARC_ERR_TIMEOUT (-2001) /* no answer within the timeout */
#define VARC_ERR_REFUSED (-2002) /* no server listens at the endpoint */
#define VARC_ERR_HANDSHAKE \
  (-2003) /* the server refused the connection (CURVE keys; local: user, limit) */
#define VARC_ERR_LOST (-2004)         /* the connection broke while the call was open */
#define VARC_ERR_PROTOCOL (-2005)     /* the reply has missing, extra or malformed items */
#define VARC_ERR_NO_PROCEDURE (-2006) /* the server serves no procedure of that name */
#define VARC_ERR_ENDPOINT (-2007)     /* the endpoint text is not usable */
#define VARC_ERR_KEY (-2008)          /* a CURVE key or key file is missing or invalid */
#define VARC_ERR_SYSTEM (-2009)       /* ZeroMQ or memory failure inside the client */
#define VARC_ERR_NOT_RUN (-2010)      /* a call of a batch that has not been run */
#define VARC_ERR_NOT_PRIVATE (-2011)  /* the default endpoint's folder is not this user's own */
#define VARC_ERR_STALE (-2012)        /* the view's store stopped or restarted: reopen the view */

/* Arguments that the client refuses before sending anything give
 * VAR_ERR_PARAM, as the server would: a NULL pointer, a name or description
 * of 32 characters or more, a value of 256 characters or more. */

#define VARC_DEFAULT_TIMEOUT_MS 5000

/* A z85 CURVE key is 40 characters; buffers for one hold 41 bytes. */
#define VARC_KEY_SIZE 41

typedef struct varc_client varc_client;

typedef struct varc_options {
  /* Server endpoint; NULL or "": varc_default_endpoint(). */
  const char *endpoint;
  /* Longest time one call may take, in milliseconds; 0: VARC_DEFAULT_TIMEOUT_MS. */
  int timeout_ms;
  /* CURVE, used when a server key is given (as z85 text or as a file that
   * holds it: one key on a line of its own, '#' comment lines allowed).
   * The client's secret key comes the same way; the public key is derived
   * from it.  Without a client key the client makes a fresh key pair, which
   * only a server that lets in any client accepts.  Keys are copied at
   * varc_open; a key file is read there. */
  const char *server_public_key;
  const char *server_public_key_file;
  const char *client_secret_key;
  const char *client_secret_key_file;
} varc_options;

/* Makes a client for the endpoint.  It connects on its first call, so a
 * server that is not running yet is no error here.  On success *client is
 * set; on failure it is NULL and the result is VARC_ERR_ENDPOINT,
 * VARC_ERR_KEY, VARC_ERR_SYSTEM, VARC_ERR_NOT_PRIVATE or VAR_ERR_PARAM.
 *
 * With no endpoint given and VARSTORE_RPC_ENDPOINT not set, the client
 * connects only into a folder of its own user that group and others cannot
 * enter (mode 0700 or less, not a link), as the server makes it; otherwise
 * varc_open, and any call that would connect, gives VARC_ERR_NOT_PRIVATE
 * with the folder, its owner and mode in the reason.  An endpoint given
 * explicitly is trusted as given. */
VARC_API int varc_open(const varc_options *options, varc_client **client);

/* Why the last varc_open of the calling thread failed ("" after one that
 * succeeded); valid until that thread's next varc_open. */
VARC_API const char *varc_open_error(void);

/* Closes the connection and frees the client; NULL does nothing. */
VARC_API void varc_close(varc_client *client);

/* The endpoint this client calls (valid until varc_close). */
VARC_API const char *varc_endpoint(const varc_client *client);

/* Changes the timeout of the calls that follow (milliseconds, > 0). */
VARC_API int varc_set_timeout(varc_client *client, int timeout_ms);

/* A short English text in the client's own words for the last failure of a
 * call ("no server listens at ipc:///run/varstore/rpc"), or "" after a call
 * that got a proper answer.  Valid until the next call on this client. */
VARC_API const char *varc_last_error(const varc_client *client);

/* The endpoint that a server uses when none is configured:
 * VARSTORE_RPC_ENDPOINT when set and not empty, else
 * ipc://$XDG_RUNTIME_DIR/varstore/rpc when XDG_RUNTIME_DIR is an absolute
 * path, else ipc:///tmp/varstore-$UID/rpc.  Writes it NUL-terminated into
 * buf and returns its length, or VAR_ERR_PARAM when it does not fit. */
VARC_API int varc_default_endpoint(char *buf, size_t size);

/* A word or two for any result code: "ok", "locked", "timeout", ...
 * "unknown" for a code that neither the library nor the client defines. */
VARC_API const char *varc_result_word(int code);

/* Makes a new CURVE key pair as z85 texts (buffers of VARC_KEY_SIZE). */
VARC_API int varc_curve_keypair(char *public_key, char *secret_key);

/* The remote procedures.  Each returns the procedure's result, or a VARC_ERR_*
 * code; the out-arguments are written only when the result is VAR_OK. */

/* Creates a variable from the name, desc, initval and persist of *info (its
 * id is not sent: the server assigns one) and stores the new id in *id. */
VARC_API int varc_create_var(varc_client *client, const var_info *info, int32_t *id);

/* Replaces the definition of variable info->id. */
VARC_API int varc_update_var(varc_client *client, const var_info *info);

/* The definition of variable id; info->id is set to id. */
VARC_API int varc_get_var_info(varc_client *client, int32_t id, var_info *info);

/* All definitions, ascending by id, in an array that the caller frees with
 * varc_free_list (NULL when *count is 0).  For persisted variables initval
 * may hold the current value. */
VARC_API int varc_get_var_list(varc_client *client, var_info **list, int32_t *count);
VARC_API void varc_free_list(var_info *list);

/* The store's status, as get_status answers it: how its changes reach the
 * disk (the file, the journal's state, the last whole-file save, the disk
 * state, a recovery from damage, other processes refused the file), as
 * pairs of texts in an array that the caller frees with varc_free_status
 * (docs/protocol.md lists the keys; a newer server may add keys).  A
 * server without the procedure answers VARC_ERR_NO_PROCEDURE. */
typedef struct varc_status_item {
  char key[VAR_TEXT_SIZE];
  char value[VAR_TEXT_SIZE];
} varc_status_item;
VARC_API int varc_get_status(varc_client *client, varc_status_item **items, int32_t *count);
VARC_API void varc_free_status(varc_status_item *items);

/* The id of the variable called name; *id is 0 when there is none (the
 * result is still VAR_OK, as the procedure gives no result code). */
VARC_API int varc_get_var_id(varc_client *client, const char *name, int32_t *id);

/* Value by name, as text.  buf holds at least VAR_TEXT_SIZE bytes. */
VARC_API int varc_set_var(varc_client *client, const char *name, const char *value);
VARC_API int varc_get_var(varc_client *client, const char *name, char *buf);

/* Test-and-flip: when the integer variable holds expected, it is flipped
 * (0 becomes 1, anything else 0) and the result is VAR_OK; otherwise
 * VAR_ERR_WAIT.  It does not block. */
VARC_API int varc_wait_int_var(varc_client *client, const char *name, int32_t expected);

/* The same by id. */
VARC_API int varc_setd_var(varc_client *client, int32_t id, const char *value);
VARC_API int varc_getd_var(varc_client *client, int32_t id, char *buf);
VARC_API int varc_waitd_int_var(varc_client *client, int32_t id, int32_t expected);

/* Batches: many calls on one connection with their replies collected in
 * order.  A batch holds calls queued with the varc_batch_* functions below
 * (any mix of the eleven procedures) and, once run, their results.
 * varc_run_batch sends the calls with up to `window` of them in flight at
 * once (the server answers the requests of one connection in order), so
 * that a batch of N calls costs about one round trip instead of N.
 *
 * Each queueing function returns the call's index in the batch (0, 1, ...)
 * or VAR_ERR_PARAM (NULL batch) / VARC_ERR_SYSTEM (out of memory).  A call
 * whose arguments cannot travel is queued all the same and gets the result
 * VAR_ERR_PARAM without being sent.  Before the batch has run, every call's
 * result is VARC_ERR_NOT_RUN.
 *
 * A batch is used by one thread at a time, with one client at a time; it
 * is independent of any client and may be run again (it then sends all its
 * calls again). */
typedef struct varc_batch varc_batch;

/* The window varc_run_batch uses when given 0.  A server answers every
 * request it takes and holds back a client that does not read; it drops a
 * connection with more than 1024 requests waiting, so no window goes
 * beyond VARC_MAX_WINDOW.  Any window up to that is answered in full; 64 in
 * flight hide the round trip on ipc and tcp alike. */
#define VARC_DEFAULT_WINDOW 64
#define VARC_MAX_WINDOW 1024

/* A new, empty batch; NULL when memory runs out. */
VARC_API varc_batch *varc_batch_new(void);
/* Frees the batch; NULL does nothing. */
VARC_API void varc_batch_free(varc_batch *batch);
/* Forgets every call and result. */
VARC_API void varc_batch_clear(varc_batch *batch);
/* The number of calls queued (0 for NULL). */
VARC_API int varc_batch_size(const varc_batch *batch);

VARC_API int varc_batch_create_var(varc_batch *batch, const var_info *info);
VARC_API int varc_batch_update_var(varc_batch *batch, const var_info *info);
VARC_API int varc_batch_get_var_info(varc_batch *batch, int32_t id);
VARC_API int varc_batch_get_var_list(varc_batch *batch);
VARC_API int varc_batch_get_var_id(varc_batch *batch, const char *name);
VARC_API int varc_batch_set_var(varc_batch *batch, const char *name, const char *value);
VARC_API int varc_batch_get_var(varc_batch *batch, const char *name);
VARC_API int varc_batch_wait_int_var(varc_batch *batch, const char *name, int32_t expected);
VARC_API int varc_batch_setd_var(varc_batch *batch, int32_t id, const char *value);
VARC_API int varc_batch_getd_var(varc_batch *batch, int32_t id);
VARC_API int varc_batch_waitd_int_var(varc_batch *batch, int32_t id, int32_t expected);

/* Runs every call of the batch on the client's connection with at most
 * `window` calls unanswered at a time (0: VARC_DEFAULT_WINDOW; at most
 * VARC_MAX_WINDOW), the whole batch within the client's timeout.  VAR_OK
 * when every call got its answer, whatever each call's own result;
 * otherwise the VARC_ERR_* code that stopped the batch (timeout, refused,
 * lost...), with the reason in varc_last_error: the calls answered before
 * keep their results and every other call gets that code.  As with single
 * calls, the client then starts on a fresh connection, so no late reply is
 * ever taken for another call's.  VAR_ERR_PARAM for a NULL argument or a
 * window out of range. */
VARC_API int varc_run_batch(varc_client *client, varc_batch *batch, int window);

/* The result of call `index`: as the single call would return it.
 * VAR_ERR_PARAM for an index that the batch does not hold. */
VARC_API int varc_batch_result(const varc_batch *batch, int index);
/* create_var: the new id; get_var_id: the id, 0 when none.  Returns the
 * call's result; *id is written only when it is VAR_OK. */
VARC_API int varc_batch_id(const varc_batch *batch, int index, int32_t *id);
/* get_var, getd_var: the value, valid until the batch is run again,
 * cleared or freed; NULL unless the call's result is VAR_OK. */
VARC_API const char *varc_batch_value(const varc_batch *batch, int index);
/* get_var_info: the definition (info->id set to the id asked for).
 * Returns the call's result; *info is written only when it is VAR_OK. */
VARC_API int varc_batch_info(const varc_batch *batch, int index, var_info *info);
/* get_var_list: the definitions, held by the batch (valid as for
 * varc_batch_value).  Returns the call's result. */
VARC_API int varc_batch_list(const varc_batch *batch, int index, const var_info **list,
                             int32_t *count);

/* ---- The change stream ----
 *
 * A subscription receives the changes of a server's store from its events
 * endpoint: first the current state of every matching variable (the
 * snapshot: VARC_EVENT_CURRENT events, closed by one VARC_EVENT_SYNCED that
 * carries the seq the snapshot stands at), then every later change in seq
 * order, with no gap and no duplicate.  A subscriber that reads slower than
 * the store changes gets each watched variable's latest value (the server
 * keeps at most one pending value per variable and subscriber); `skipped`
 * says how many values of that variable were left out before it.  When the
 * writes stop, a subscriber that reads on ends with exactly the store's
 * final values (with a deadband: within the deadband of them).
 *
 * The subscription reconnects by itself.  Whenever its picture of the store
 * may have gone stale (the server restarted with a new run id, the server
 * dropped it for not reading, or the connection broke and came back), it
 * hands over one VARC_EVENT_RESYNC, with the reason, before a fresh
 * snapshot: the application forgets every variable it holds and rebuilds
 * from the snapshot that follows.  VARC_EVENT_STOPPED says that the store
 * stopped (every variable is gone); the subscription keeps trying, and a
 * RESYNC with a fresh snapshot follows once a store serves again.
 *
 * Threads: one varc_subscription is used by one thread at a time, as a
 * varc_client is.  A subscription and a varc_client are independent. */

#define VARC_EVENT_VALUE 1   /* a value was written (also the same value again) */
#define VARC_EVENT_DEFINE 2  /* a variable was created, loaded or redefined */
#define VARC_EVENT_CLEAR 3   /* every variable is gone (a load's clear, ...) */
#define VARC_EVENT_CURRENT 4 /* one variable's current state, in a snapshot */
#define VARC_EVENT_SYNCED 5  /* end of the snapshot; seq is where it stands */
#define VARC_EVENT_RESYNC 6  /* forget every variable: a fresh snapshot follows */
#define VARC_EVENT_STOPPED 7 /* the store stopped: every variable is gone */

/* Why a VARC_EVENT_RESYNC came (its `reason`). */
#define VARC_RESYNC_RESTART 1   /* the server runs a new store (new run id) */
#define VARC_RESYNC_DROPPED 2   /* the server dropped this subscriber for not reading */
#define VARC_RESYNC_RECONNECT 3 /* the connection broke and came back */

/* Longest list of names or prefixes that a subscription may give, and the
 * longest pattern (a name, or a prefix with a trailing '*'). */
#define VARC_MAX_PATTERNS 1024
#define VARC_PATTERN_SIZE VAR_NAME_SIZE

typedef struct varc_subscription varc_subscription;

typedef struct varc_filter {
  /* What to receive: NULL or count 0: every variable.  Otherwise each entry
   * is a variable name, or a prefix followed by '*' ("motor_*"); a lone "*"
   * matches every variable.  At most VARC_MAX_PATTERNS entries, each shorter
   * than VARC_PATTERN_SIZE (the '*' counted). */
  const char *const *patterns;
  int count;
  /* Absolute deadband for integer and real variables (0: off): a value goes
   * out when it differs from the last value sent by more than it; one within
   * it is left out (counted in the next value's `skipped`), so the value
   * held is always within the deadband of the store's.  A type change, text
   * values, definitions and clears always go out. */
  double deadband;
  /* Minimum time between two values of one variable (0: off), in
   * milliseconds; values in between are conflated (counted in `skipped`),
   * the latest is sent when the interval is over. */
  int interval_ms;
} varc_filter;

typedef struct varc_event {
  int32_t kind; /* VARC_EVENT_* */
  /* Values of this variable that the server left out before this one
   * (conflation, deadband or interval). */
  uint32_t skipped;
  /* Position in the stream of this run: strictly increasing over
   * VARC_EVENT_VALUE, DEFINE and CLEAR; for CURRENT the seq of the
   * variable's last change (0: none since the store started); for SYNCED
   * the seq the snapshot stands at (every later change has a greater one). */
  uint64_t seq;
  /* The store's run: differs after every restart of the store. */
  uint64_t run_id;
  /* Time of the change, nanoseconds since the epoch (0 for SYNCED, RESYNC,
   * STOPPED). */
  int64_t time_ns;
  int32_t id;      /* the variable; 0 for CLEAR, SYNCED, RESYNC, STOPPED */
  int32_t type;    /* VAR_TYPE_* */
  int32_t persist; /* 0 or 1 (DEFINE, CURRENT) */
  int32_t reason;  /* VARC_RESYNC_* for RESYNC, else 0 */
  char name[VAR_NAME_SIZE];
  char value[VAR_TEXT_SIZE];   /* as get_var gives it (VALUE, DEFINE, CURRENT) */
  char desc[VAR_DESC_SIZE];    /* DEFINE and CURRENT, else "" */
  char initval[VAR_TEXT_SIZE]; /* DEFINE and CURRENT, else "" */
} varc_event;

/* The events endpoint that a server uses when none is configured:
 * VARSTORE_EVENTS_ENDPOINT when set and not empty, else the folder of
 * varc_default_endpoint() with "events" in place of "rpc" (when that is an
 * ipc endpoint).  A server on tcp has no default events endpoint: this then
 * gives VAR_ERR_NOT_FOUND.  Writes it NUL-terminated into buf and returns its
 * length, or VAR_ERR_PARAM when it does not fit. */
VARC_API int varc_default_events_endpoint(char *buf, size_t size);

/* Starts a subscription.  options->endpoint is the EVENTS endpoint here, or
 * a local endpoint (unix://PATH), which carries the stream on its own
 * connection (NULL or "": VARSTORE_EVENTS_ENDPOINT when set, else the local
 * endpoint where varc_open would take it by default, under the same checks,
 * else varc_default_events_endpoint()); the CURVE keys are those of
 * the server's rpc endpoint, and timeout_ms bounds each connection attempt.
 * filter NULL: every variable, no deadband, no interval.  It connects in the
 * background: a server that is not running yet is no error.  On success
 * *sub is set; on failure it is NULL and the result is VAR_ERR_PARAM (a bad
 * filter: too many or too long patterns, '*' not at the end, a negative
 * deadband or interval), VARC_ERR_ENDPOINT, VARC_ERR_KEY, VARC_ERR_SYSTEM or
 * VARC_ERR_NOT_PRIVATE (the default endpoint's folder is not private, as for
 * varc_open; checked again on every connection), with the reason in
 * varc_open_error(). */
VARC_API int varc_subscribe(const varc_options *options, const varc_filter *filter,
                            varc_subscription **sub);

/* Flags of varc_subscribe_flags. */
/* With a deadband: the latest value that the band left out is sent once its
 * variable has stayed unchanged for 100 ms (the final value after quiet);
 * without this flag no such trailing value comes. */
#define VARC_SUBSCRIBE_FINAL_AFTER_QUIET 1

/* varc_subscribe with flags: 0 or VARC_SUBSCRIBE_* or-ed together (0 is
 * varc_subscribe).  Any other bit: VAR_ERR_PARAM.  A server older than the
 * flags refuses a subscription with flags (varc_next_event: VAR_ERR_PARAM);
 * without flags every server takes it. */
VARC_API int varc_subscribe_flags(const varc_options *options, const varc_filter *filter,
                                  unsigned flags, varc_subscription **sub);

/* Waits at most timeout_ms (0: only what is already here; negative: no
 * limit) for the next event and fills *event.  VAR_OK, or VARC_ERR_TIMEOUT
 * when none came; varc_subscription_error() then says why when the server
 * cannot be reached or refused the connection ("" when it is merely quiet).
 * VAR_ERR_PARAM when the server refused the subscription itself (a filter it
 * does not take), and VARC_ERR_NOT_PRIVATE when a connection was made into a
 * default folder that is not private: both are final. */
VARC_API int varc_next_event(varc_subscription *sub, varc_event *event, int timeout_ms);

/* The endpoint, and the reason of the last trouble ("" while connected). */
VARC_API const char *varc_subscription_endpoint(const varc_subscription *sub);
VARC_API const char *varc_subscription_error(const varc_subscription *sub);

/* Ends the subscription and frees it; NULL does nothing. */
VARC_API void varc_unsubscribe(varc_subscription *sub);

/* A word for an event kind: "value", "define", "clear", "current", "synced",
 * "resync", "stopped"; "unknown" otherwise. */
VARC_API const char *varc_event_word(int kind);

/* ---- A call of any procedure by name ----
 *
 * For procedures the client has no call of its own for (vard's alarm
 * procedures, docs/alarms.md).  request holds count items as they travel:
 * an int32 as 4 bytes little-endian, a text as its bytes without NUL (at
 * most 255), a text block as 256 bytes.  Returns the reply's status (0: the
 * procedure ran; VAR_ERR_NOT_FOUND: no procedure of that name;
 * VAR_ERR_PARAM: the request was malformed), or a VARC_ERR_* code when no
 * proper reply came, or VAR_ERR_PARAM without sending for a NULL client or
 * procedure, a name longer than 255 bytes or more than 64 items.  Only with
 * status 0, reply (when not NULL) gets each reply item in order (data valid
 * during that call only). */
typedef struct varc_item {
  const void *data;
  int size;
} varc_item;
typedef void (*varc_reply_fn)(void *ctx, const void *data, int size);
VARC_API int varc_call(varc_client *client, const char *procedure, const varc_item *request,
                       int count, varc_reply_fn reply, void *ctx);

/* ---- The shared view (docs/view.md) ----
 *
 * A read-only image of the whole store that the server on this machine
 * hands over on its local endpoint, for reads without a round trip: a get
 * copies a value out of shared memory (no system call, no lock; a get that
 * meets a write in progress retries).  Only a peer that may read every
 * variable gets it (the server's own user, and those its --view-allow-user
 * and --view-allow-group name).
 *
 * A varc_view is used by one thread at a time (several threads: a view
 * each, or a lock of the caller's).  A varc_view_var is a handle of one
 * variable, filled by varc_view_find or varc_view_find_id and kept current
 * by the gets: when its variable's place changed (a load, a restart after
 * varc_view_reopen) a get finds it again by the name or id it was found by.
 * The version grows with every change of the variable's value or name; two
 * reads with the same version read the same value. */
typedef struct varc_view varc_view;

typedef struct varc_view_var {
  char name[VAR_NAME_SIZE]; /* the variable's name when it was found */
  int32_t id;
  uint32_t slot, serial, opening, by_id; /* the view's own; do not change */
} varc_view_var;

typedef struct varc_view_value {
  int32_t type; /* VAR_TYPE_* */
  int32_t id;
  int32_t int_value; /* type VAR_TYPE_INT */
  int32_t reserved;
  double real_value; /* type VAR_TYPE_DOUBLE */
  uint64_t version;
  char name[VAR_NAME_SIZE + 1];
  char text[VAR_TEXT_SIZE]; /* the value as get_var gives it, for every type */
} varc_view_value;

/* Connects to the local endpoint (options->endpoint unix://PATH, else the
 * default rule's, as varc_open finds it; the timeout bounds the handover)
 * and maps the view.  VAR_OK with *view set, else NULL and: VAR_ERR_DENIED
 * (this user may not read every variable), VAR_ERR_UNAVAILABLE (the server
 * serves no view: --view off, or no local endpoint), VARC_ERR_ENDPOINT (a
 * ZeroMQ endpoint given: the view comes only over a local one),
 * VARC_ERR_REFUSED, VARC_ERR_TIMEOUT, VARC_ERR_NOT_PRIVATE, VARC_ERR_HANDSHAKE,
 * VARC_ERR_PROTOCOL (what was handed is no view), VARC_ERR_SYSTEM; the
 * reason in varc_open_error(). */
VARC_API int varc_view_open(const varc_options *options, varc_view **view);
/* Unmaps the view and closes its connection; NULL does nothing. */
VARC_API void varc_view_close(varc_view *view);
/* Why the view's last call failed (valid until its next call). */
VARC_API const char *varc_view_error(const varc_view *view);

/* Finds a variable by name (also one defined after the view was opened) or
 * by id: VAR_OK with *var filled, VAR_ERR_NOT_FOUND, VARC_ERR_STALE,
 * VAR_ERR_PARAM for a NULL or over-long argument. */
VARC_API int varc_view_find(varc_view *view, const char *name, varc_view_var *var);
VARC_API int varc_view_find_id(varc_view *view, int32_t id, varc_view_var *var);

/* A variable's value, as the library's getd_int_var, getd_double_var and
 * getd_var give it (an integer of a real truncates; a text reads as 0), with
 * its version (version may be NULL): VAR_OK, VAR_ERR_NOT_FOUND (the variable
 * is gone), VARC_ERR_STALE (the store stopped: varc_view_reopen), VAR_ERR_PARAM,
 * or VARC_ERR_TIMEOUT when the variable stayed in mid-write for a second (its
 * writer died while writing).  No system call on the way to VAR_OK (but one
 * round trip on the view's connection the first time a variable is met in a
 * segment that the view grew by since it was opened). */
VARC_API int varc_view_geti(varc_view *view, varc_view_var *var, int32_t *value, uint64_t *version);
VARC_API int varc_view_getd(varc_view *view, varc_view_var *var, double *value, uint64_t *version);
/* buf holds VAR_TEXT_SIZE bytes. */
VARC_API int varc_view_gets(varc_view *view, varc_view_var *var, char *buf, uint64_t *version);
/* Everything at once: type, id, name, number, text and version. */
VARC_API int varc_view_get(varc_view *view, varc_view_var *var, varc_view_value *value);

/* VAR_OK while the store behind the view runs, VARC_ERR_STALE once it stopped,
 * restarted or its server died: one poll(2) of the view's connection (a get
 * sees a stop without one, but not a server that was killed). */
VARC_API int varc_view_check(varc_view *view);
/* Lets go of the old image and takes the running server's; the handles
 * find their variables again by name or id on their next get.  The codes of
 * varc_view_open; on failure the view stays stale. */
VARC_API int varc_view_reopen(varc_view *view);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARSTORE_CLIENT_H */
