// varstore client in C++: the archive of every change (docs/history.md)
// over a Client, on top of the C calls of varstore/history.h.  Times are
// seconds since the epoch; 0 or less counts back from the server's now.
#ifndef VARSTORE_HISTORY_HPP
#define VARSTORE_HISTORY_HPP

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "varstore/client.hpp"
#include "varstore/history.h"

namespace varstore {

struct HistoryPoint {
  double time = 0;  // the sample's time, or the bucket's start
  std::int32_t samples = 0;
  std::int32_t skipped = 0;
  double min = 0, max = 0, mean = 0;  // NaN when the point holds no number
  std::string last;
};

struct HistorySeries {
  std::int32_t type = VAR_TYPE_STRING;  // of the variable's last archived value
  std::vector<HistoryPoint> points;
  // Raw: true when `most` cut the range short (ask again from the last
  // point's time to go on).
  bool cut = false;
};

struct HistoryValue {
  double time = 0;
  std::int32_t type = VAR_TYPE_STRING;
  std::string value;
};

// The value of `name` in force at `time`.
inline Result<HistoryValue> history_at(Client &client, const std::string &name, double time) {
  Result<HistoryValue> result;
  char value[VAR_TEXT_SIZE] = {};
  result.code = varc_history_at(client.handle(), name.c_str(), time, &result.value.time,
                                &result.value.type, value);
  result.value.value = value;
  return result;
}

// [from, to] of `name`: points 0 gives every sample (asking piece after
// piece, at most `most` of them), else that many buckets.
inline Result<HistorySeries> history_range(Client &client, const std::string &name, double from,
                                           double to, std::int32_t points = 0,
                                           std::size_t most = 1000000) {
  Result<HistorySeries> result;
  for (;;) {
    varc_history_point *array = nullptr;
    std::int32_t count = 0, type = 0;
    double next = 0;
    result.code = varc_history_range(client.handle(), name.c_str(), from, to, points, 0, &array,
                                     &count, &type, &next);
    if (result.code != VAR_OK) return result;
    result.value.type = type;
    for (std::int32_t i = 0; i < count; ++i) {
      const varc_history_point &p = array[i];
      result.value.points.push_back({p.time, p.samples, p.skipped, p.min, p.max, p.mean, p.last});
    }
    varc_free_history(array);
    if (next == 0) return result;
    if (result.value.points.size() >= most) {
      result.value.cut = true;
      return result;
    }
    from = next;
  }
}

// The same for several variables, by name; the first failure ends it.
inline Result<std::map<std::string, HistorySeries>> history_range(
    Client &client, const std::vector<std::string> &names, double from, double to,
    std::int32_t points = 0, std::size_t most = 1000000) {
  Result<std::map<std::string, HistorySeries>> result;
  for (const std::string &name : names) {
    auto one = history_range(client, name, from, to, points, most);
    if (!one) {
      result.code = one.code;
      return result;
    }
    result.value[name] = std::move(one.value);
  }
  return result;
}

// The archive's figures (history_status), in the server's order.
inline Result<std::vector<std::pair<std::string, std::string>>> history_status(Client &client) {
  Result<std::vector<std::pair<std::string, std::string>>> result;
  varc_status_item *items = nullptr;
  std::int32_t count = 0;
  result.code = varc_history_status(client.handle(), &items, &count);
  if (result.code != VAR_OK) return result;
  for (std::int32_t i = 0; i < count; ++i) result.value.emplace_back(items[i].key, items[i].value);
  varc_free_status(items);
  return result;
}

}  // namespace varstore

#endif
