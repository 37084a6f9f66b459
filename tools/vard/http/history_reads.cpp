#include "history_reads.h"

#include "common/procedure_catalog.h"

namespace varstore::vard::http {

HistoryAnswer read_history(const HistoryQuery &) {
  HistoryAnswer answer;
  answer.outcome = HistoryAnswer::Outcome::kUnavailable;
  answer.message = "this vard keeps no history";
  return answer;
}

}  // namespace varstore::vard::http
