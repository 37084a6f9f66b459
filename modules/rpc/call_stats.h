/* Figures of the remote-call module's calls, for a host that shows them
 * (vard's /metrics).  The module exports one optional entry, rpc_call_stats;
 * a host finds it with dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_NOLOAD)
 * and dlsym, and the library itself never binds it. */
#ifndef VARSTORE_RPC_CALL_STATS_H
#define VARSTORE_RPC_CALL_STATS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
int rpc_call_stats(rpc_call_stat *out, int max);
typedef int (*rpc_call_stats_fn)(rpc_call_stat *, int);

#ifdef __cplusplus
}
#endif

#endif /* VARSTORE_RPC_CALL_STATS_H */
