#include "sample_batch.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "write_request.pb.h"

namespace varstore::vard::remote_write {

namespace {

bool name_char(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return letter || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

bool follows_rule(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!name_char(name[i], i == 0, colon)) return false;
  }
  return true;
}

// Series that a long run of renamed and new variables leaves behind are
// forgotten at a seal beyond this many (their guard against going back in
// time with them).
constexpr std::size_t kMostSeriesKept = 1 << 20;

}  // namespace

bool valid_metric_name(std::string_view name) {
  return follows_rule(name, true);
}

bool valid_label_name(std::string_view name) {
  const bool reserved = name.size() >= 4 && name.starts_with("__") && name.ends_with("__");
  return follows_rule(name, false) && !reserved;
}

// The request message, kept from one seal to the next so that its parts are
// reused.
struct SampleBatch::Encoder {
  WriteRequest request;
  std::string plain;
};

SampleBatch::SampleBatch(std::string metric,
                         std::vector<std::pair<std::string, std::string>> labels)
    : encoder_(std::make_unique<Encoder>()) {
  slots_.push_back({LabelSlot::kFixed, "__name__", std::move(metric)});
  slots_.push_back({LabelSlot::kId, "id", ""});
  slots_.push_back({LabelSlot::kName, "name", ""});
  for (auto &[name, value] : labels) slots_.push_back({LabelSlot::kFixed, name, value});
  // Receivers want the labels of a series sorted by name.
  std::sort(slots_.begin(), slots_.end(),
            [](const LabelSlot &a, const LabelSlot &b) { return a.name < b.name; });
}

SampleBatch::~SampleBatch() = default;

void SampleBatch::add(std::string_view name, int32_t id, double value, int64_t time_ns) {
  // Floor division: a time before the epoch stays in its own millisecond.
  int64_t ms = time_ns / 1'000'000;
  if (time_ns % 1'000'000 < 0) --ms;
  key_.assign(reinterpret_cast<const char *>(&id), sizeof(id));
  key_.append(name);
  SeriesState &state = series_[key_];
  const bool open = state.generation == generation_;
  if (ms <= state.last_ms) {
    if (open) {
      // The open sample of this millisecond (or of a later one, for a clock
      // set back) takes the newer value.
      open_[state.open_index].samples.back().second = value;
      ++merged_;
      return;
    }
    ms = state.last_ms + 1;
  }
  if (!open) {
    state.generation = generation_;
    state.open_index = static_cast<uint32_t>(open_.size());
    OpenSeries &series = open_.emplace_back();
    series.name.assign(name);
    series.id = id;
  }
  open_[state.open_index].samples.emplace_back(ms, value);
  state.last_ms = ms;
  ++count_;
  oldest_ms_ = std::min(oldest_ms_, ms);
}

SealedBatch SampleBatch::seal() {
  SealedBatch sealed;
  sealed.samples = count_;
  sealed.oldest_ms = count_ > 0 ? oldest_ms_ : 0;
  WriteRequest &request = encoder_->request;
  request.Clear();
  for (const OpenSeries &series : open_) {
    TimeSeries *ts = request.add_timeseries();
    for (const LabelSlot &slot : slots_) {
      Label *label = ts->add_labels();
      label->set_name(slot.name);
      if (slot.kind == LabelSlot::kId)
        label->set_value(std::to_string(series.id));
      else if (slot.kind == LabelSlot::kName)
        label->set_value(series.name);
      else
        label->set_value(slot.value);
    }
    for (const auto &[ms, value] : series.samples) {
      Sample *sample = ts->add_samples();
      sample->set_value(value);
      sample->set_timestamp(ms);
    }
  }
  request.SerializeToString(&encoder_->plain);
  snappy::Compress(encoder_->plain.data(), encoder_->plain.size(), &sealed.body);
  open_.clear();
  ++generation_;
  count_ = 0;
  oldest_ms_ = INT64_MAX;
  if (series_.size() > kMostSeriesKept) series_.clear();
  return sealed;
}

}  // namespace varstore::vard::remote_write
