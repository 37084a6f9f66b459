// Samples gathered into the body of one remote-write request.
//
// Each numeric change becomes one sample of the series named by the
// variable's name and id (and the fixed labels), stamped with the change's
// time in milliseconds.  A series never goes back in time and never holds
// two samples of one millisecond, which receivers refuse (the whole request
// with them): a change in the millisecond of the series' last sample
// replaces that sample's value while its request is still open (the latest
// value of the millisecond is what arrives), and once that request is
// sealed it is stamped one millisecond later; a change stamped earlier than
// the series' last sample (a clock set back) is handled the same way.
//
// A sealed batch is the request's body exactly as it goes out, every time:
// a protobuf WriteRequest compressed in snappy's block format.  Not
// thread-safe: one thread adds and seals.
#ifndef VARSTORE_REMOTE_WRITE_SAMPLE_BATCH_H
#define VARSTORE_REMOTE_WRITE_SAMPLE_BATCH_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varstore::vard::remote_write {

struct SealedBatch {
  std::string body;  // snappy-compressed WriteRequest
  uint32_t samples = 0;
  int64_t oldest_ms = 0;  // the earliest sample's time
};

class SampleBatch {
 public:
  // labels: added to every series beside __name__ (metric), id and name.
  SampleBatch(std::string metric, std::vector<std::pair<std::string, std::string>> labels);
  ~SampleBatch();
  SampleBatch(const SampleBatch &) = delete;
  SampleBatch &operator=(const SampleBatch &) = delete;

  void add(std::string_view name, int32_t id, double value, int64_t time_ns);
  uint32_t samples() const { return count_; }
  // Changes folded into the sample of their series' millisecond since start.
  uint64_t merged() const { return merged_; }
  // The open samples as one request; the batch is empty afterwards.
  SealedBatch seal();

 private:
  struct SeriesState {
    int64_t last_ms = INT64_MIN;
    uint64_t generation = 0;  // of the open batch that holds its last sample
    uint32_t open_index = 0;
  };
  struct OpenSeries {
    std::string name;
    int32_t id = 0;
    std::vector<std::pair<int64_t, double>> samples;
  };
  // One label of every series, in the order sent: a fixed text, or the
  // variable's id or name.
  struct LabelSlot {
    enum Kind { kFixed, kId, kName } kind = kFixed;
    std::string name, value;
  };
  struct Encoder;

  std::vector<LabelSlot> slots_;
  std::unordered_map<std::string, SeriesState> series_;
  std::vector<OpenSeries> open_;
  uint64_t generation_ = 1;
  uint32_t count_ = 0;
  int64_t oldest_ms_ = INT64_MAX;
  uint64_t merged_ = 0;
  std::string key_;  // scratch
  std::unique_ptr<Encoder> encoder_;
};

// The metric-name rule of the receivers: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool valid_metric_name(std::string_view name);
// The label-name rule: [a-zA-Z_][a-zA-Z0-9_]*, and no name of the form
// __*__ (kept for the receivers' own use).
bool valid_label_name(std::string_view name);

}  // namespace varstore::vard::remote_write

#endif
