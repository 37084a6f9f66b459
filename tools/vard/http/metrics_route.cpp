/*
 * Answers a metrics scrape with one page in the Prometheus text format. serve_metrics has the add_
 * functions append metric families to one vector, from the store, the modules and the counters in
 * the web context, and serializes them together. A source that has nothing to report mostly leaves
 * its families out instead of failing the scrape. The values of variables go another way: they are
 * written straight into the page's text after the serialized families, and a failure there turns
 * the whole reply into a 503.
 */
#include "metrics_route.h"

#include <dlfcn.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "alarm_service.h"
#include "gauge_text.h"
#include "procedure_call.h"
#include "reply.h"
#include "store_snapshot.h"
#include "varstore/client.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"
#if VARD_WITH_REMOTE_WRITE
#include "remote_write_status.h"
#endif
#if VARD_WITH_NATS
#include "bridge_status.h"
#endif

namespace varstore::vard::http {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The upper bound of the last histogram bucket, which the text format writes as +Inf.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts a family without samples. One that is pushed to the page in that state has no values to
// show.
MetricFamily family(const char *name, const char *help, MetricType type) {
  return MetricFamily{name, help, type, {}};
}

ClientMetric value_metric(MetricType type, double value,
                          std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  // The serializer reads the member that belongs to the family's type, so the type given here must
  // be the type of the family the sample goes into. Any type but Counter is stored as a gauge;
  // histograms are built by histogram() instead.
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

// One type serves both the family and its only sample, so the two cannot disagree.
MetricFamily single(const char *name, const char *help, MetricType type, double value) {
  MetricFamily f = family(name, help, type);
  f.metric.push_back(value_metric(type, value));
  return f;
}

// A histogram from per-bucket counts (not cumulative) and their bounds; the
// last count is the one above every bound.
ClientMetric histogram(const double *bounds, std::size_t bound_count, const std::uint64_t *counts,
                       double sum, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  std::uint64_t total = 0;
  // The loop reads bound_count + 1 counts, so the array must be one longer than the bounds.
  // Prometheus wants cumulative buckets: with bounds 0.1 and 1 and counts 2, 3 and 1, the buckets
  // become 2 up to 0.1, 5 up to 1 and 6 up to infinity.
  for (std::size_t i = 0; i <= bound_count; ++i) {
    total += counts[i];
    m.histogram.bucket.push_back({total, i < bound_count ? bounds[i] : kInf});
  }
  // The sample count is the running total and so equals the last bucket, as the format requires.
  m.histogram.sample_count = total;
  m.histogram.sample_sum = sum;
  return m;
}

// The remote-call module's figures, when the module that vard's library
// loaded exports them.
std::vector<rpc_call_stat> rpc_figures() {
  // RTLD_NOLOAD gives a handle only when the module is in the process already, so a scrape never
  // loads it. The handle still counts as a reference, which the dlclose below gives back.
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return {};
  std::vector<rpc_call_stat> stats;
  if (auto fn = reinterpret_cast<rpc_call_stats_fn>(dlsym(module, "rpc_call_stats"))) {
    // The first call, without a buffer, asks how many rows there are. The table may grow before
    // the second call: if 5 rows were wanted and 7 are reported, the loop tries again with room
    // for 7. If 5 or fewer come back, the vector is cut to that number and the loop ends. With no
    // rows at first the loop does not run and the result is empty.
    for (int want = fn(nullptr, 0); want > 0;) {
      stats.resize(static_cast<std::size_t>(want));
      const int got = fn(stats.data(), want);
      if (got <= want) {
        stats.resize(static_cast<std::size_t>(got));
        break;
      }
      want = got;
    }
  }
  dlclose(module);
  return stats;
}

// Makes two families from the same rows: calls are counted by procedure and result, but durations
// by procedure alone. Rows of one procedure with different results are therefore added up before
// their histogram is built. Without figures from the module both families are still pushed,
// without samples.
void add_rpc_families(std::vector<MetricFamily> &out) {
  static constexpr double kBounds[] = RPC_CALL_BUCKET_BOUNDS;
  MetricFamily calls =
      family("vard_rpc_calls_total", "Remote calls by procedure and result", MetricType::Counter);
  MetricFamily durations =
      family("vard_rpc_call_duration_seconds", "Time to serve a remote call, by procedure",
             MetricType::Histogram);
  // The sums for one procedure over all its results. The zero initializers matter, since the map
  // creates an entry on first use and the loop only adds to it.
  struct Merged {
    std::uint64_t buckets[RPC_CALL_BUCKETS] = {};
    double sum = 0;
  };
  std::map<std::string, Merged> by_procedure;
  for (const rpc_call_stat &s : rpc_figures()) {
    // An empty procedure name gets a visible label value, so that its calls still show as a series
    // of their own.
    const std::string procedure = s.procedure[0] != '\0' ? s.procedure : "(none)";
    calls.metric.push_back(value_metric(
        MetricType::Counter, static_cast<double>(s.calls),
        {{"procedure", procedure}, {"result", s.status == 0 ? "ok" : varc_result_word(s.status)}}));
    // If a procedure has one row for "ok" and one for an error, both end up in this entry: bucket
    // counts 4 and 1 at the same place give 5.
    Merged &m = by_procedure[procedure];
    // These are still counts per bucket; histogram() accumulates them later. Accumulating here as
    // well would count the lower buckets twice.
    for (int i = 0; i < RPC_CALL_BUCKETS; ++i) m.buckets[i] += s.buckets[i];
    m.sum += s.seconds_sum;
  }
  for (const auto &[procedure, m] : by_procedure) {
    // histogram() reads one count more than there are bounds, so RPC_CALL_BUCKETS has to be at
    // least one above the number of entries in kBounds.
    durations.metric.push_back(
        histogram(kBounds, std::size(kBounds), m.buckets, m.sum, {{"procedure", procedure}}));
  }
  out.push_back(std::move(calls));
  out.push_back(std::move(durations));
}

void add_save_families(std::vector<MetricFamily> &out, const SaveStats &s) {
  // vard's own saves only: with the journal on, changes reach the disk by
  // the journal's syncs and the library's compactions (the health figures).
  out.push_back(single("vard_saves_total",
                       "Saves vard asked for (autosave without a journal, SIGHUP) that worked; "
                       "with the journal on see vard_journal_syncs_total and vard_file_saves_total",
                       MetricType::Counter, static_cast<double>(s.saves.load())));
  out.push_back(single("vard_save_failures_total", "Saves vard asked for that failed",
                       MetricType::Counter, static_cast<double>(s.failures.load())));
  // One place more than there are bounds, for the saves that took longer than the last bound.
  std::uint64_t counts[std::size(kSaveBucketBounds) + 1];
  // The buckets are copied one load at a time, without a lock over the whole set. A save that ends
  // during the scrape may show in one figure and not yet in another; the histogram's count still
  // agrees with its buckets, as it is summed from this copy and not taken from s.saves.
  for (std::size_t i = 0; i < std::size(counts); ++i) counts[i] = s.buckets[i].load();
  MetricFamily duration =
      family("vard_save_duration_seconds", "Time a save that worked took", MetricType::Histogram);
  duration.metric.push_back(
      histogram(kSaveBucketBounds, std::size(kSaveBucketBounds), counts, s.seconds_sum.load()));
  out.push_back(std::move(duration));
  out.push_back(single("vard_last_save_success_timestamp_seconds",
                       "When the last save vard asked for ended (0: none yet; with the journal on "
                       "see vard_journal_last_sync_timestamp_seconds)",
                       MetricType::Gauge, s.last_success_time.load()));
}

void add_stream_families(std::vector<MetricFamily> &out, const StreamStats &s) {
  // The open count is clamped at 0, so the gauge does not go negative. The template argument makes
  // both operands of max the same type.
  out.push_back(single("vard_http_event_streams", "Event streams open on the web face",
                       MetricType::Gauge,
                       static_cast<double>(std::max<std::int64_t>(0, s.open.load()))));
  out.push_back(single("vard_http_events_sent_total", "Events sent on the web face's streams",
                       MetricType::Counter, static_cast<double>(s.events.load())));
  out.push_back(single("vard_http_values_skipped_total",
                       "Values left out by conflation on the web face's streams",
                       MetricType::Counter, static_cast<double>(s.skipped.load())));
}

// The change stream's own figures over every subscriber (the events
// endpoint's and vard's own front ends'), when the module exports them.
void add_change_stream_families(std::vector<MetricFamily> &out) {
  // As in rpc_figures(), the module is only looked up, not loaded.
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return;
  rpc_stream_figure_set f{};
  const auto fn = reinterpret_cast<rpc_stream_figures_fn>(dlsym(module, "rpc_stream_figures"));
  // The figures count only when the symbol exists and the call returns 0. In any other case the
  // families are left out, which a reader can tell from figures that are really 0.
  const bool got = fn != nullptr && fn(&f) == 0;
  // fn points into the module and must not be called after this; the numbers wanted are in f by
  // now.
  dlclose(module);
  if (!got) return;
  const auto gauge = MetricType::Gauge;
  const auto counter = MetricType::Counter;
  out.push_back(single("vard_stream_subscribers",
                       "Subscriptions of the change stream, over every front end", gauge,
                       static_cast<double>(f.subscribers)));
  out.push_back(single("vard_stream_held_bytes",
                       "What the change stream holds for its subscribers, as its budget counts",
                       gauge, static_cast<double>(f.held_bytes)));
  out.push_back(single("vard_stream_budget_bytes",
                       "The change stream's budget over all subscribers", gauge,
                       static_cast<double>(f.budget_bytes)));
  out.push_back(single("vard_stream_drops_total",
                       "Subscribers the change stream dropped (slow, or over the budget)", counter,
                       static_cast<double>(f.drops)));
  out.push_back(single("vard_stream_events_sent_total",
                       "Event records the change stream handed to its subscribers", counter,
                       static_cast<double>(f.events_sent)));
}

// The alarms that stand, by state and severity, and those shelved or out of
// service (docs/alarms.md).
void add_alarm_families(std::vector<MetricFamily> &out) {
  alarms::AlarmFigures f;
  // Without figures no alarm family is written at all, rather than a row of zeros that would read
  // as "no alarms".
  if (!alarms::alarm_figures(f)) return;
  using varstore::alarms::AlarmState;
  using varstore::alarms::Severity;
  MetricFamily standing =
      family("vard_alarms", "Alarms that are active or unacknowledged, by state and severity",
             MetricType::Gauge);
  // Every pair of the 3 states and 4 severities gets a sample, 12 in all, also when its count is
  // 0. A series thus stays present when its last alarm goes, and falls to 0 instead of vanishing.
  for (const AlarmState state :
       {AlarmState::kActiveUnacked, AlarmState::kActiveAcked, AlarmState::kReturnedUnacked}) {
    for (const Severity severity :
         {Severity::kLow, Severity::kMedium, Severity::kHigh, Severity::kCritical}) {
      standing.metric.push_back(value_metric(
          MetricType::Gauge,
          static_cast<double>(f.by_state[static_cast<int>(state)][static_cast<int>(severity)]),
          {{"state", std::string(varstore::alarms::state_word(state))},
           {"severity", std::string(varstore::alarms::severity_word(severity))}}));
    }
  }
  out.push_back(std::move(standing));
  out.push_back(single("vard_alarms_defined", "Alarms defined", MetricType::Gauge,
                       static_cast<double>(f.defined)));
  out.push_back(single("vard_alarms_shelved", "Alarms shelved now", MetricType::Gauge,
                       static_cast<double>(f.shelved)));
  out.push_back(single("vard_alarms_out_of_service", "Alarms out of service", MetricType::Gauge,
                       static_cast<double>(f.out_of_service)));
}

// The fleet bridge's health, when vard runs one (--nats).
void add_bridge_families(std::vector<MetricFamily> &out) {
#if VARD_WITH_NATS
  // The status is fetched once and all the figures below are read from that one result. When there
  // is none, no vard_nats_ family appears on the page.
  const auto s = varstore::vard::nats::current_bridge_status();
  if (!s) return;
  const auto gauge = MetricType::Gauge;
  const auto counter = MetricType::Counter;
  out.push_back(single("vard_nats_connected",
                       "1 while the bridge is connected and its bucket bound", gauge,
                       s->connected ? 1 : 0));
  out.push_back(single("vard_nats_values_waiting", "Changed variables not yet published", gauge,
                       static_cast<double>(s->waiting)));
  out.push_back(single("vard_nats_oldest_unsent_seconds",
                       "Age of the oldest change not yet published", gauge, s->oldest_age_seconds));
  out.push_back(single("vard_nats_puts_in_flight", "Puts awaiting acknowledgement", gauge,
                       static_cast<double>(s->in_flight)));
  out.push_back(single("vard_nats_puts_per_second", "Acknowledged puts a second (last 5 s)", gauge,
                       s->puts_per_second));
  out.push_back(single("vard_nats_puts_total", "Acknowledged puts", counter,
                       static_cast<double>(s->puts_total)));
  out.push_back(single("vard_nats_errors_total", "Failed puts, comparisons and connection errors",
                       counter, static_cast<double>(s->errors)));
#else
  (void)out;
#endif
}

// The remote-write sink's health, when vard runs one (--remote-write).
void add_remote_write_families(std::vector<MetricFamily> &out) {
#if VARD_WITH_REMOTE_WRITE
  // Fetched once for all the figures below, as for the bridge; without a status the families are
  // left out.
  const auto s = varstore::vard::remote_write::current_remote_write_status();
  if (!s) return;
  const auto gauge = MetricType::Gauge;
  const auto counter = MetricType::Counter;
  // The status fields may have different integer types; the generic lambda turns each into the
  // double that single() takes.
  const auto number = [](auto value) { return static_cast<double>(value); };
  out.push_back(single("vard_remote_write_receiver_up",
                       "1 while the receiver answers (its last answer 2xx, or a refusal as bad)",
                       gauge, s->receiver_up ? 1 : 0));
  out.push_back(single("vard_remote_write_samples_sent_total", "Samples the receiver took", counter,
                       number(s->samples_sent)));
  out.push_back(single("vard_remote_write_samples_refused_total",
                       "Samples in requests the receiver refused as bad (4xx but 429)", counter,
                       number(s->samples_refused)));
  out.push_back(single("vard_remote_write_samples_dropped_total",
                       "Samples dropped unsent: the spool was full, or a request unreadable",
                       counter, number(s->samples_dropped)));
  out.push_back(single("vard_remote_write_values_skipped_total",
                       "Changes the change stream conflated before the sink got them", counter,
                       number(s->values_skipped)));
  out.push_back(single("vard_remote_write_values_merged_total",
                       "Changes folded into the sample of their variable's millisecond", counter,
                       number(s->values_merged)));
  out.push_back(single("vard_remote_write_requests_total", "Requests sent, retries included",
                       counter, number(s->requests)));
  out.push_back(single("vard_remote_write_retries_total",
                       "Requests to send again (5xx, 429, no answer)", counter,
                       number(s->retries)));
  out.push_back(single("vard_remote_write_waiting_samples",
                       "Samples sealed in requests not yet taken (the spool's backlog)", gauge,
                       number(s->waiting_samples)));
  out.push_back(single("vard_remote_write_waiting_requests", "Requests not yet taken", gauge,
                       number(s->waiting_requests)));
  out.push_back(single("vard_remote_write_spool_bytes", "Size of the spool's files", gauge,
                       number(s->spool_bytes)));
  out.push_back(single("vard_remote_write_memory_bytes",
                       "Requests held in memory while the spool takes no write", gauge,
                       number(s->memory_bytes)));
  out.push_back(single("vard_remote_write_spool_failing", "1 while the spool takes no write", gauge,
                       s->spool_failing ? 1 : 0));
  out.push_back(single("vard_remote_write_lag_seconds", "Age of the oldest sample not yet taken",
                       gauge, s->lag_seconds));
#else
  (void)out;
#endif
}

// The store's health (the get_status procedure, called in process) as
// figures: each from one status key, a number as it is, a state as 1 when
// it has the word given.
void add_health_families(std::vector<MetricFamily> &out) {
  // One row of the table below: the metric to write, the status key it reads and how the text
  // under that key becomes a number. Several rows may read the same key, as "journal" and "disk"
  // do.
  struct Figure {
    const char *name;
    const char *help;
    MetricType type;
    const char *key;
    const char *when;  // nullptr: the value is a number
  };
  // The rows are written in this order. A new figure needs only a new row, as long as its text is
  // a number or can be recognized by how it begins.
  static constexpr Figure kFigures[] = {
      {"vard_journal_on", "1 while the journal records the store's changes", MetricType::Gauge,
       "journal", nullptr},
      {"vard_journal_failing", "1 while the journal cannot append or sync", MetricType::Gauge,
       "journal", "failing"},
      {"vard_journal_last_sync_timestamp_seconds", "When the journal last synced (0: never)",
       MetricType::Gauge, "journal_last_sync", nullptr},
      {"vard_journal_bytes", "Size of the journal on disk", MetricType::Gauge, "journal_bytes",
       nullptr},
      {"vard_journal_failures_total", "Times the journal began failing", MetricType::Counter,
       "journal_failures", nullptr},
      {"vard_journal_appends_total", "Writes of changes to the journal that worked",
       MetricType::Counter, "journal_appends", nullptr},
      {"vard_journal_appended_bytes_total", "Bytes of changes written to the journal",
       MetricType::Counter, "journal_appended_bytes", nullptr},
      {"vard_journal_syncs_total", "Syncs that put the journal's changes on disk",
       MetricType::Counter, "journal_syncs", nullptr},
      {"vard_file_saves_total",
       "Whole-file saves that reached the file (with the journal on: its compactions)",
       MetricType::Counter, "saves", nullptr},
      {"vard_file_last_save_timestamp_seconds",
       "When the last whole-file save (explicit or compaction) reached the file (0: none)",
       MetricType::Gauge, "last_save", nullptr},
      {"vard_file_save_failing", "1 while the last whole-file save failed", MetricType::Gauge,
       "save", "failing"},
      {"vard_file_save_failures_total", "Whole-file saves that failed", MetricType::Counter,
       "save_failures", nullptr},
      {"vard_disk_writes_refused", "1 while remote writes of kept values are refused (no space)",
       MetricType::Gauge, "disk", "failing, writes refused"},
      {"vard_disk_failing", "1 while the disk takes no write of the store", MetricType::Gauge,
       "disk", "failing"},
      {"vard_recovered_from_damage", "1 when the last start recovered from a damaged journal",
       MetricType::Gauge, "recovered_from_damage", "yes"},
      {"vard_load_records_skipped", "Records of the file or journal the last load did not take",
       MetricType::Gauge, "records_skipped", nullptr},
      {"vard_file_lock_refusals_total", "Other processes refused the variable file",
       MetricType::Counter, "lock_refusals", nullptr},
  };
  const auto status = store_status();
  // No status at all means no health families; the rest of the page is still served.
  if (status.empty()) return;
  for (const Figure &f : kFigures) {
    const auto it = status.find(f.key);
    // A key that the status does not have gives no sample, so that a missing figure is not taken
    // for 0.
    if (it == status.end()) continue;
    double value;
    if (f.when != nullptr) {
      // rfind from position 0 tests whether the text begins with the word. A disk state of
      // "failing, writes refused" therefore sets both vard_disk_failing and
      // vard_disk_writes_refused to 1, while plain "failing" sets only the first.
      value = it->second.rfind(f.when, 0) == 0 ? 1 : 0;
    } else if (std::strcmp(f.key, "journal") == 0) {
      // The journal's state is a word, which strtod would read as 0. Any state but "off" counts as
      // on, so "failing" gives 1 here and 1 in vard_journal_failing too.
      value = it->second != "off" ? 1 : 0;
    } else {
      // strtod reads the number at the start of the text and gives 0 when there is none, so a text
      // value listed with a null when would show as 0.
      value = std::strtod(it->second.c_str(), nullptr);
    }
    out.push_back(single(f.name, f.help, f.type, value));
  }
}

// Numeric variables only: a text value never becomes a label.  Read from
// the change stream's snapshot at the scrape, each line written as its
// entry comes.
bool add_value_family(std::string &text, WebContext &web, std::string *error) {
  static constexpr std::string_view kMetric = "vard_variable_value";
  // The serializer is not used for this family, so its HELP and TYPE lines are written by hand.
  // They come once, before the first sample, and must name the same metric as kMetric.
  text += "# HELP vard_variable_value Value of a numeric variable\n";
  text += "# TYPE vard_variable_value gauge\n";
  // The conditional makes a temporary, a default set of patterns or a copy of the configured one,
  // and the reference keeps it alive until the function returns.
  const NamePatterns &wanted = web.metrics_all ? NamePatterns() : web.metrics_values;
  // The callback adds to text as the records come, so no metric object is built for each variable.
  // If the visit fails, text may already hold some of the lines; the caller has to discard it
  // then.
  return visit_snapshot(wanted, web.gate, error, [&](const events::RecordView &r) {
    // Records of other types are passed over silently and leave no line on the page.
    if (r.type == VAR_TYPE_INT || r.type == VAR_TYPE_DOUBLE) {
      append_gauge_line(text, kMetric, r.id, r.name, r.value);
    }
  });
}

}  // namespace

// Collects the families, serializes them, appends the variables' values if they are configured and
// sends the page. Nothing is sent before the page is complete, which is why a failure at the last
// step can still change the status code.
void serve_metrics(Exchange &ex, WebContext &web) {
  std::vector<MetricFamily> families;
  // Called with no list to fill, it is used for its count alone; a negative result is shown as 0
  // variables.
  const int count = get_var_list(nullptr);
  families.push_back(
      single("vard_variables", "Variables in the store", MetricType::Gauge, count > 0 ? count : 0));
  add_rpc_families(families);
  add_save_families(families, web.saves);
  add_stream_families(families, web.streams);
  add_change_stream_families(families);
  add_alarm_families(families);
  add_bridge_families(families);
  add_remote_write_families(families);
  add_health_families(families);
  std::ostringstream head;
  prometheus::TextSerializer().Serialize(head, families);
  // The text is taken out of the stream because add_value_family() appends to a string.
  std::string text = std::move(head).str();
  std::string error;
  // With metrics_all off and no patterns configured the value family is skipped altogether, its
  // HELP line included. When reading the snapshot fails, the families gathered so far are dropped
  // too: a scraper gets a 503 rather than a page with part of the variables.
  if ((web.metrics_all || !web.metrics_values.empty()) && !add_value_family(text, web, &error)) {
    send_error(ex, 503, "unavailable", "the store does not answer: " + error);
    return;
  }
  // The content type names version 0.0.4 of the Prometheus text format, the one that both the
  // serializer and the lines written by hand follow.
  send_reply(ex, 200, "text/plain; version=0.0.4; charset=utf-8", std::move(text));
}

}  // namespace varstore::vard::http
