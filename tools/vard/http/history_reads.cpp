/*
 * Calls the archive's procedures for the variables of a checked query, one variable after another,
 * and unpacks their flat reply items into series. A window takes a call for the points inside it
 * and, when that succeeds, another for the value in force at its start; a single time takes just
 * the second kind. Both readers put their reply through one check that fills in the shared answer
 * on failure, and their false then ends the whole read.
 */
#include "history_reads.h"

#include <cmath>

#include "common/procedure_catalog.h"
#include "common/type_words.h"
#include "common/wire_format.h"
#include "procedure_call.h"
#include "varstore/varstore.h"

namespace varstore::vard::http {

namespace {

using common::ProcedureId;

// history_range's reply: result, type, next, count, then count points.
constexpr std::size_t kRangeHead = 4;
constexpr std::size_t kPointItems = 7;  // time, samples, skipped, min, max, mean, last

// An item that is absent or not kRealSize bytes long gives NaN, so the vectors of a series stay
// equally long; the route writes such a number as null.
double real_at(const ProcedureReply &reply, std::size_t i) {
  if (i >= reply.items.size() || reply.items[i].size() != common::kRealSize) return NAN;
  return common::decode_real_le(reinterpret_cast<const unsigned char *>(reply.items[i].data()));
}

std::string type_of(const ProcedureReply &reply, std::size_t i) {
  return std::string(words::type_word(reply.int_at(i, VAR_TYPE_STRING)));
}

// Why the archive gave no answer; false when it answered (also "nothing of
// that name", which is an empty series).
bool refused(const ProcedureReply &reply, HistoryAnswer &answer) {
  const std::int32_t result = reply.result();
  if (reply.status == VAR_OK && (result == VAR_OK || result == VAR_ERR_NOT_FOUND)) return false;
  // A call that failed outright counts as unavailable whatever result it carries, so the status is
  // tested ahead of the result's own code.
  if (reply.status != VAR_OK || result == VAR_ERR_UNAVAILABLE) {
    answer.outcome = HistoryAnswer::Outcome::kUnavailable;
    answer.message =
        "this vard keeps no history (the archive is off, or did not start: vard's log "
        "and the procedure history_status say why) (" +
        std::to_string(result) + ")";
  } else {
    answer.outcome = HistoryAnswer::Outcome::kRefused;
    answer.result = result;
    answer.message = "the archive refused the request (" + std::to_string(result) + ")";
  }
  return true;
}

// The value in force at `time`; false when the archive refused.
bool read_at(const std::string &name, double time, HistorySeries &s, HistoryAnswer &answer) {
  const ProcedureReply reply = call_procedure(ProcedureId::kHistoryAt, {name, real_item(time)});
  if (refused(reply, answer)) return false;
  if (reply.result() == VAR_OK && reply.items.size() >= 4) {
    s.time.push_back(real_at(reply, 1));
    s.type = type_of(reply, 2);
    s.value.push_back(reply.items[3]);
  }
  return true;
}

bool read_range(const HistoryQuery &query, const std::string &name, HistorySeries &s,
                HistoryAnswer &answer) {
  const ProcedureReply reply =
      call_procedure(ProcedureId::kHistoryRange,
                     {name, real_item(query.from), real_item(query.to), int_item(query.points),
                      int_item(static_cast<std::int32_t>(kMaxHistoryValues))});
  if (refused(reply, answer)) return false;
  // A name the archive does not know ends here as an empty series, without the second call for the
  // value before the window.
  if (reply.result() != VAR_OK || reply.items.size() < kRangeHead) return true;
  s.type = type_of(reply, 1);
  const double next = real_at(reply, 2);
  // NaN compares false, so an unreadable time and a zero both leave next unset.
  if (next > 0) s.next = next;
  const std::int32_t count = reply.int_at(3, 0);
  for (std::int32_t p = 0; p < count; ++p) {
    const std::size_t at = kRangeHead + kPointItems * static_cast<std::size_t>(p);
    // The count is followed just as far as the items reach: with a count of 3 and 20 items, points
    // 0 and 1 end before items 11 and 18, but point 2 would need 25 items and is dropped.
    if (at + kPointItems > reply.items.size()) break;
    s.time.push_back(real_at(reply, at));
    if (query.points > 0) {
      s.count.push_back(reply.int_at(at + 1, 0));
      s.min.push_back(real_at(reply, at + 3));
      s.max.push_back(real_at(reply, at + 4));
      s.mean.push_back(real_at(reply, at + 5));
      s.last.push_back(reply.items[at + 6]);
    } else {
      // A raw point has the same seven items as a bucket, and its value is the one in the last
      // place.
      s.value.push_back(reply.items[at + 6]);
    }
  }
  // A variable that did not change in the window still had a value in it.
  HistorySeries before;
  if (!read_at(name, query.from, before, answer)) return false;
  if (!before.time.empty()) {
    s.before = HistorySample{before.time.front(), before.value.front()};
    if (s.type.empty()) s.type = before.type;
  }
  return true;
}

}  // namespace

HistoryAnswer read_history(const HistoryQuery &query) {
  HistoryAnswer answer;
  for (const std::string &name : query.names) {
    HistorySeries s;
    s.name = name;
    const bool read =
        query.at ? read_at(name, *query.at, s, answer) : read_range(query, name, s, answer);
    // The first refusal ends the read. The answer then still carries the series finished before
    // it, so a caller must look at outcome first.
    if (!read) return answer;
    answer.series.push_back(std::move(s));
  }
  return answer;
}

}  // namespace varstore::vard::http
