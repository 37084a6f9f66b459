// The body of a request as receivers read it back: labels, samples and the
// rule that a series never goes back in time nor holds two samples of one
// millisecond.
#include "sample_batch.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <string>
#include <vector>

#include "write_request.pb.h"

namespace varstore::vard::remote_write {
namespace {

constexpr int64_t kMs = 1'000'000;  // ns
// A whole number of milliseconds, so kT0 / kMs is exact and any offset below kMs stays within that
// first millisecond.
constexpr int64_t kT0 = 1'767'225'600'000 * kMs;

// The body is a raw snappy block around a protobuf message. The checks are EXPECT because ASSERT
// can't be used in a function that returns a value, so after a failure the caller goes on with
// whatever was parsed.
WriteRequest decoded(const SealedBatch &sealed) {
  std::string plain;
  EXPECT_TRUE(snappy::Uncompress(sealed.body.data(), sealed.body.size(), &plain));
  WriteRequest request;
  EXPECT_TRUE(request.ParseFromString(plain));
  return request;
}

// (time ms, value) of each sample of the series of variable `name`.
std::vector<std::pair<int64_t, double>> samples_of(const WriteRequest &r, const std::string &name) {
  std::vector<std::pair<int64_t, double>> out;
  for (const TimeSeries &ts : r.timeseries()) {
    for (const Label &l : ts.labels()) {
      // Series are found by their "name" label and not by position. If a variable were split over
      // several series, the samples of all of them would be collected, in request order.
      if (l.name() != "name" || l.value() != name) continue;
      for (const Sample &s : ts.samples()) out.emplace_back(s.timestamp(), s.value());
    }
  }
  return out;
}

TEST(SampleBatch, SealsSeriesWithSortedLabelsAndTheirSamplesInOrder) {
  SampleBatch batch("varstore_value", {{"site", "plant_a"}, {"host", "h1"}});
  batch.add("speed", 3, 10, kT0);
  batch.add("temp", 4, 21.5, kT0 + kMs / 2);
  // The time is cut to the millisecond, not rounded: 5 ms plus 999,999 ns is sent as 5, not 6.
  batch.add("speed", 3, -7, kT0 + 5 * kMs + 999'999);  // the millisecond it falls in
  ASSERT_EQ(batch.samples(), 3u);
  const SealedBatch sealed = batch.seal();
  EXPECT_EQ(sealed.samples, 3u);
  EXPECT_EQ(sealed.oldest_ms, kT0 / kMs);
  EXPECT_EQ(batch.samples(), 0u);
  const WriteRequest r = decoded(sealed);
  // Three samples but two series: both "speed" samples share one. "temp" falls in the same
  // millisecond as the first of them and isn't merged with it, since the rule holds for each
  // series apart.
  ASSERT_EQ(r.timeseries_size(), 2);
  std::vector<std::pair<std::string, std::string>> labels;
  for (const Label &l : r.timeseries(0).labels()) labels.emplace_back(l.name(), l.value());
  // The batch was given site before host, so this order shows the sorting. It is by byte value,
  // where the underscore of "__name__" comes before the lower-case letters.
  const std::vector<std::pair<std::string, std::string>> want = {{"__name__", "varstore_value"},
                                                                 {"host", "h1"},
                                                                 {"id", "3"},
                                                                 {"name", "speed"},
                                                                 {"site", "plant_a"}};
  EXPECT_EQ(labels, want);
  EXPECT_EQ(samples_of(r, "speed"),
            (std::vector<std::pair<int64_t, double>>{{kT0 / kMs, 10}, {kT0 / kMs + 5, -7}}));
  EXPECT_EQ(samples_of(r, "temp"), (std::vector<std::pair<int64_t, double>>{{kT0 / kMs, 21.5}}));
  // Nothing added: an empty request, which the spool does not keep.
  EXPECT_EQ(batch.seal().samples, 0u);
}

TEST(SampleBatch, KeepsEverySeriesStrictlyRisingInTime) {
  struct Change {
    int64_t time_ns;
    double value;
    bool seal_before;  // the request open so far is sealed first
  };
  struct Case {
    const char *what;
    std::vector<Change> changes;
    std::vector<std::pair<int64_t, double>> sent;  // ms after kT0, value
    uint64_t merged;
  };
  // Take the clock set back after a seal: 5 ms is sent with value 1, then the change at 2 ms can't
  // go back and moves to 6. The change at 3 ms is still behind 6, and that sample is in the open
  // request, so it replaces the value there. The result is {5, 1}, {6, 3} and one merge.
  const Case cases[] = {
      {"two changes in one millisecond: the later value",
       {{0, 1, false}, {kMs / 3, 2, false}},
       {{0, 2}},
       1},
      {"the same millisecond after a seal: one millisecond later",
       {{0, 1, false}, {kMs / 3, 2, true}},
       {{0, 1}, {1, 2}},
       0},
      {"a clock set back, request open: the latest value at the last time",
       {{5 * kMs, 1, false}, {2 * kMs, 2, false}},
       {{5, 2}},
       1},
      {"a clock set back after a seal: just after the last time",
       {{5 * kMs, 1, false}, {2 * kMs, 2, true}, {3 * kMs, 3, false}},
       {{5, 1}, {6, 3}},
       1},
      {"apart in time: each its own sample",
       {{0, 1, false}, {kMs, 2, false}, {10 * kMs, 3, true}},
       {{0, 1}, {1, 2}, {10, 3}},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new batch for each case, because a series' last time outlives a seal and would shift the
    // times of the next case.
    SampleBatch batch("m", {});
    std::vector<std::pair<int64_t, double>> sent;
    // Seals the open request and adds its "x" samples to the list, so the list runs across all
    // requests of the case.
    const auto take = [&] {
      for (const auto &[ms, value] : samples_of(decoded(batch.seal()), "x"))
        sent.emplace_back(ms - kT0 / kMs, value);
    };
    for (const Change &change : c.changes) {
      if (change.seal_before) take();
      batch.add("x", 1, change.value, kT0 + change.time_ns);
      // Another variable in the same millisecond is a series of its own.
      batch.add("y", 2, change.value, kT0 + change.time_ns);
    }
    take();
    EXPECT_EQ(sent, c.sent);
    // Read after the last seal, so the count must survive sealing.
    EXPECT_EQ(batch.merged(), 2 * c.merged);  // x and y alike
  }
}

TEST(SampleBatch, NameRules) {
  const struct {
    const char *name;
    // A colon is allowed in a metric name only. "__name__" is refused as a label, being the one
    // that carries the metric name, while "__x" shows that two leading underscores alone are no
    // reason to refuse.
    bool metric, label;
  } cases[] = {
      {"varstore_value", true, true}, {"a:b", true, false}, {"_x9", true, true},
      {"9x", false, false},           {"", false, false},   {"a-b", false, false},
      {"__name__", true, false},      {"__x", true, true},  {"é", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(valid_metric_name(c.name), c.metric) << c.name;
    EXPECT_EQ(valid_label_name(c.name), c.label) << c.name;
  }
}

}  // namespace
}  // namespace varstore::vard::remote_write
