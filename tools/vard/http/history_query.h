// What GET /api/v1/history asks for, read from its query and checked
// against the web face's bounds before anything is asked of the archive:
// the names (at most kMaxHistoryNames), the window in seconds since the
// epoch (`since`, or `from` and `to`, at most kMaxHistoryRange long), and
// either buckets (`points`, at most kMaxHistoryPoints) or raw values, or
// the value at one time (`at`).  Bounds keep one request from tying up the
// archive or the server's memory: a raw answer holds at most
// kMaxHistoryValues values of each variable.
#ifndef VARSTORE_HTTP_HISTORY_QUERY_H
#define VARSTORE_HTTP_HISTORY_QUERY_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace varstore::vard::http {

constexpr std::size_t kMaxHistoryNames = 16;
constexpr int kMaxHistoryPoints = 2000;
constexpr double kMaxHistoryRange = 366.0 * 86400;  // a year and a day
constexpr std::size_t kMaxHistoryValues = 10000;
constexpr double kDefaultHistorySpan = 3600;  // the last hour

struct HistoryQuery {
  std::vector<std::string> names;  // each a variable's name, each once
  double from = 0;                 // seconds since the epoch
  double to = 0;
  int points = 0;            // buckets; 0: raw values
  std::optional<double> at;  // the value at this time instead of a window
};

struct HistoryQueryError {
  std::string word;  // bad_names, bad_range, bad_points, bad_request
  std::string message;
};

// The query of a request made at `now` (seconds since the epoch); nullopt
// with *error when a parameter is missing, malformed, repeated or out of
// bounds.
std::optional<HistoryQuery> parse_history_query(const char *query, double now,
                                                HistoryQueryError *error);

}  // namespace varstore::vard::http

#endif
