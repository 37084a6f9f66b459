/*
 * Parses and checks the query of a history request, which asks either for the value at one time or
 * for a window given by since or by from and to. parse_history_query refuses repeated and
 * conflicting parameters first, then reads the numbers. The first problem found fills the caller's
 * error with a word and a message and ends the parse with nullopt.
 */
#include "history_query.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/name_rule.h"
#include "query_params.h"
#include "varstore/varstore.h"

namespace varstore::vard::http {

namespace {

// The latest time a request may name: a clock a little ahead of vard's is
// no mistake, a time centuries ahead is.
constexpr double kAhead = 86400;
constexpr double kEarliest = 0;

// Returning nullopt_t lets functions with different optional results all write `return fail(...)`.
// The error pointer must not be null.
std::nullopt_t fail(HistoryQueryError *error, std::string word, std::string message) {
  *error = {std::move(word), std::move(message)};
  return std::nullopt;
}

std::optional<std::vector<std::string>> parse_names(const std::string &list,
                                                    HistoryQueryError *error) {
  std::vector<std::string> names;
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    // Empty items are skipped, so "a,,b" names two variables; a list of commas alone ends at the
    // check for no names below.
    if (item.empty()) continue;
    if (item.size() >= VAR_NAME_SIZE || !names::is_name(item)) {
      return fail(error, "bad_names",
                  "'" + item +
                      "' is not a variable's name (letters, digits and '_', not starting with a "
                      "digit; at most 31 characters)");
    }
    if (std::find(names.begin(), names.end(), item) != names.end())
      return fail(error, "bad_names", item + " is named more than once");
    names.push_back(item);
    // Checked after each name, so a long list stops at one over the limit and the linear search
    // for duplicates stays short.
    if (names.size() > kMaxHistoryNames) {
      return fail(error, "bad_names",
                  "at most " + std::to_string(kMaxHistoryNames) + " names in one request");
    }
  }
  if (names.empty()) {
    return fail(error, "bad_names", "names=NAME[,NAME...] says which variables to read");
  }
  return names;
}

}  // namespace

std::optional<HistoryQuery> parse_history_query(const char *query, double now,
                                                HistoryQueryError *error) {
  // Each parameter is read as a single value below, so since=60&since=3600 is refused here rather
  // than settled by picking one.
  for (const char *name : {"names", "since", "from", "to", "points", "at"}) {
    if (query_count(query, name) > 1) {
      return fail(error, "bad_request", std::string(name) + " is given more than once");
    }
  }
  HistoryQuery out;
  const auto names = query_value(query, "names");
  if (!names) return fail(error, "bad_names", "names=NAME[,NAME...] says which variables to read");
  auto parsed = parse_names(*names, error);
  if (!parsed) return std::nullopt;
  out.names = std::move(*parsed);

  const bool since = query_value(query, "since").has_value();
  const bool from = query_value(query, "from").has_value();
  const bool to = query_value(query, "to").has_value();
  const bool at = query_value(query, "at").has_value();
  const bool points = query_value(query, "points").has_value();
  // Only presence counts here, so a conflict is reported before any number is looked at.
  if (since && (from || to)) {
    return fail(error, "bad_range", "give since (seconds back from now) or from and to, not both");
  }
  if (at && (since || from || to || points)) {
    return fail(error, "bad_range", "at asks for the value at one time: no window, no points");
  }
  std::string message;
  // With now at 1000000 the latest time accepted is 1086400, one day ahead.
  const double latest = now + kAhead;
  if (at) {
    const auto t = query_number(query, "at", 0, kEarliest, latest, &message);
    if (!t) return fail(error, "bad_range", message + " (seconds since the epoch)");
    out.at = *t;
    // The window and points keep their defaults in this form.
    return out;
  }
  if (since) {
    const auto back = query_number(query, "since", 0, 0, kMaxHistoryRange, &message);
    // A since of exactly 0 would make an empty window, so it is refused apart from the range given
    // to query_number.
    if (!back || *back <= 0) {
      return fail(error, "bad_range",
                  "since must be a number of seconds above 0, at most " +
                      std::to_string(static_cast<long long>(kMaxHistoryRange)));
    }
    // Both ends come from the same `now`: since=3600 at 1000000 gives 996400 to 1000000.
    out.from = now - *back;
    out.to = now;
  } else {
    const auto end = query_number(query, "to", now, kEarliest, latest, &message);
    if (!end) return fail(error, "bad_range", message + " (seconds since the epoch)");
    // The default start is counted back from the end just read, so `to` must be parsed first. With
    // `from` alone the window runs up to now.
    const auto start =
        query_number(query, "from", *end - kDefaultHistorySpan, kEarliest, latest, &message);
    if (!start) return fail(error, "bad_range", message + " (seconds since the epoch)");
    // An early `to` can put the default start before the epoch; it is moved up to 0.
    out.from = std::max(kEarliest, *start);
    out.to = *end;
    // Equal ends are refused too, and so is a NaN, for which the comparison is false.
    if (!(out.to > out.from)) return fail(error, "bad_range", "to must be after from");
    if (out.to - out.from > kMaxHistoryRange) {
      return fail(error, "bad_range",
                  "a window is at most " +
                      std::to_string(static_cast<long long>(kMaxHistoryRange)) +
                      " seconds (366 days) long");
    }
  }
  if (points) {
    const auto n = query_number(query, "points", 0, 1, kMaxHistoryPoints, &message);
    // A fraction such as 1.5 is refused, so the cast to int below drops nothing.
    if (!n || *n != std::floor(*n)) {
      return fail(error, "bad_points",
                  "points must be a whole number from 1 to " + std::to_string(kMaxHistoryPoints));
    }
    out.points = static_cast<int>(*n);
  }
  return out;
}

}  // namespace varstore::vard::http
