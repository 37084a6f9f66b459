/* varstore client: the archive of every change that vard keeps
 * (docs/history.md), through its procedures history_at, history_range and
 * history_status.  Times are seconds since the epoch (UTC); a time of 0 or
 * less counts back from the server's now (-3600: an hour ago, 0: now).
 * Each call returns the procedure's result (VAR_OK, VAR_ERR_NOT_FOUND,
 * VAR_ERR_PARAM, VAR_ERR_UNAVAILABLE when the archive is off) or a
 * VARC_ERR_* code (VARC_ERR_NO_PROCEDURE: a server without an archive);
 * out-arguments are written only on VAR_OK. */
#ifndef VARSTORE_HISTORY_H
#define VARSTORE_HISTORY_H

#include "varstore/client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most points one answer holds. */
#define VARC_HISTORY_MAX_POINTS 10000

/* A sample (raw) or a bucket: time is the sample's time or the bucket's
 * start; samples the values archived in it, skipped those left out before
 * them; min, max and mean of its numbers (NaN when it holds none); last the
 * text of its last value. */
typedef struct varc_history_point {
  double time;
  int32_t samples;
  int32_t skipped;
  double min;
  double max;
  double mean;
  char last[VAR_TEXT_SIZE];
} varc_history_point;

/* The value in force at `time`: its own time, type (VAR_TYPE_*) and text
 * (value holds VAR_TEXT_SIZE bytes).  Any out-argument may be NULL. */
VARC_API int varc_history_at(varc_client *client, const char *name, double time, double *at,
                             int32_t *type, char *value);

/* The samples of [from, to]: points 0 gives them raw, at most limit of them
 * (0: VARC_HISTORY_MAX_POINTS), with *next the time to ask from for the rest
 * (0 when none is left); points 1 to VARC_HISTORY_MAX_POINTS cuts the range
 * into that many buckets (docs/history.md).  *out is an array that the
 * caller frees with varc_free_history (NULL when *count is 0); type (the
 * variable's last type) and next may be NULL. */
VARC_API int varc_history_range(varc_client *client, const char *name, double from, double to,
                                int32_t points, int32_t limit, varc_history_point **out,
                                int32_t *count, int32_t *type, double *next);
VARC_API void varc_free_history(varc_history_point *points);

/* The archive's figures as history_status answers them, freed with
 * varc_free_status. */
VARC_API int varc_history_status(varc_client *client, varc_status_item **items, int32_t *count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARSTORE_HISTORY_H */
