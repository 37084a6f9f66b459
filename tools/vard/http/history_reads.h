// The archive as the web face's history route reads it: one call of the
// history procedure (rpc_call, in process: the one procedure layer that
// every front end goes through), its reply items turned into series.  The
// web face keeps no history of its own.  Callers hold a pass of the web
// face's store gate.
#ifndef VARSTORE_HTTP_HISTORY_READS_H
#define VARSTORE_HTTP_HISTORY_READS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history_query.h"

namespace varstore::vard::http {

struct HistorySample {
  double time = 0;
  std::string value;  // the library's text
};

// One variable's answer.  Raw values (and `at`): time and value; buckets:
// time (the bucket's start), min, max, mean (NaN where a bucket holds no
// number), last and count of each bucket that holds a value.
struct HistorySeries {
  std::string name;
  std::string type;  // a type word ("int", "real", "text"); empty when the archive has none
  std::vector<double> time;
  std::vector<std::string> value;
  std::vector<double> min, max, mean;
  std::vector<std::string> last;
  std::vector<std::int64_t> count;
  // A window: the value in force at its start (the last one at or before it).
  std::optional<HistorySample> before;
  // Raw values: where the rest begins when the window held more than
  // kMaxHistoryValues of them.
  std::optional<double> next;
};

struct HistoryAnswer {
  enum class Outcome { kOk, kUnavailable, kRefused };
  Outcome outcome = Outcome::kOk;
  std::int32_t result = 0;  // the procedure's result when it refused
  std::string message;
  std::vector<HistorySeries> series;  // in the order of the query's names
};

HistoryAnswer read_history(const HistoryQuery &query);

}  // namespace varstore::vard::http

#endif
