#include "bridge.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/type_words.h"
#include "fleet/bucket_reader.h"
#include "fleet/names.h"
#include "rpc_responder.h"
#include "store_read.h"

namespace varstore::vard::nats {

namespace {

using Clock = std::chrono::steady_clock;

// How long after a comparison the alarm keys wait for their records (they
// come right after the snapshot) before those unconfirmed are deleted.
constexpr auto kAlarmRecordsWait = std::chrono::seconds(5);

// current_bridge_status holds this for the whole of its call, and stop clears g_running under it
// before anything else, so a bridge is not torn down while its status is being read.
std::mutex g_running_lock;
const Bridge *g_running = nullptr;

// The server's answer to more replicas than a server outside a cluster can
// hold (JetStream error 10074).
bool refused_as_single_server(const std::string &why) {
  return why.find("10074") != std::string::npos || why.find("non-clustered") != std::string::npos;
}

// A missing header reads as "", which makes std::stoull throw in on_ack.
std::string header(natsMsg *msg, const char *name) {
  const char *value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return "";
  return value;
}

}  // namespace

std::optional<BridgeStatus> current_bridge_status() {
  std::lock_guard guard(g_running_lock);
  if (g_running == nullptr) return std::nullopt;
  return g_running->status();
}

std::string status_json(const BridgeStatus &s) {
  nlohmann::json j = {{"connected", s.connected},
                      {"waiting", s.waiting},
                      {"oldest_age_seconds", s.oldest_age_seconds},
                      {"in_flight", s.in_flight},
                      {"puts_per_second", s.puts_per_second},
                      {"puts_total", s.puts_total},
                      {"errors", s.errors},
                      {"syncs", s.syncs},
                      {"bucket", s.bucket},
                      {"host", s.host}};
  return j.dump();
}

Bridge::Bridge(BridgeOptions options, Log log)
    : options_(std::move(options)), log_(std::move(log)) {
  bucket_ = options_.bucket.empty() ? fleet::default_bucket(options_.host) : options_.bucket;
  if (!log_) log_ = [](bool, const std::string &) {};
}

Bridge::~Bridge() {
  stop(std::chrono::milliseconds(0));
  // Before the members the stream's wake-ups use (a start that failed
  // halfway has not stopped it).
  stream_.close();
}

// The flag keeps a wake that comes while bridge_loop is busy: its next wait then returns at once.
// Takes lock_, so on_ack calls it only after releasing that.
void Bridge::wake() {
  std::lock_guard guard(lock_);
  woken_ = true;
  wake_.notify_all();
}

// errors_ grows even when the line is held back: three errors within a second add 3 and log at
// most one line. log_ runs under lock_ here, so a slow one holds up acknowledgements and the
// bridge thread.
void Bridge::note_error(const std::string &what) {
  errors_++;
  // At most one line a second, so that an outage does not flood the log.
  std::lock_guard guard(lock_);
  const auto now = Clock::now();
  if (now - last_error_log_ < std::chrono::seconds(1)) return;
  last_error_log_ = now;
  log_(true, "nats: " + what);
}

bool Bridge::start(std::string *error) {
  if (!fleet::valid_host(options_.host)) {
    *error = "nats host '" + options_.host + "' is not 1 to 64 of A-Z a-z 0-9 _ -";
    return false;
  }
  if (!fleet::valid_host(bucket_)) {
    *error = "nats bucket '" + bucket_ + "' is not 1 to 64 of A-Z a-z 0-9 _ -";
    return false;
  }
  if (!(options_.rate > 0) || options_.in_flight < 1) {
    *error = "nats rate and in-flight limit must be above 0";
    return false;
  }
  if (!stream_.open(error)) return false;
  events_.disconnected = [this] {
    connected_ = false;
    if (!stopping_) note_error("disconnected; reconnecting");
  };
  events_.reconnected = [this] {
    connected_ = true;
    resync_ = true;
    log_(false, "nats: connected; comparing bucket " + bucket_ + " with the store");
    wake();
  };
  events_.error = [this](const std::string &text) { note_error(text); };
  events_.closed = [this] {
    std::lock_guard guard(lock_);
    closed_ = true;
    wake_.notify_all();
  };
  nc_ = fleet::connect_nats(options_.connect, &events_, error);
  if (nc_ == nullptr) {
    stream_.close();
    return false;
  }
  connected_ = natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;

  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = options_.ack_timeout_ms;
  jo.PublishAsync.MaxPending = options_.in_flight * 2 + 8;  // our own limit comes first
  jo.PublishAsync.AckHandler = &Bridge::ack_handler;
  jo.PublishAsync.AckHandlerClosure = this;
  natsStatus s = natsConnection_JetStream(&js_, nc_, &jo);
  if (s != NATS_OK) {
    *error = "cannot use JetStream: " + fleet::status_text(s);
    close_connection();
    stream_.close();
    return false;
  }
  rpc_ = std::make_unique<RpcResponder>(nc_, options_.host, *this);
  if (!rpc_->start(error)) {
    rpc_.reset();
    jsCtx_Destroy(js_);
    js_ = nullptr;
    close_connection();
    stream_.close();
    return false;
  }
  bridge_thread_ = std::thread([this] { bridge_loop(); });
  std::lock_guard guard(g_running_lock);
  g_running = this;
  return true;
}

void Bridge::stop(std::chrono::milliseconds drain) {
  if (nc_ == nullptr) return;
  {
    std::lock_guard guard(g_running_lock);
    if (g_running == this) g_running = nullptr;
  }
  // No remote call first (those under way finish, their sets published),
  // then no new change, then what waits is published.  Without a bucket
  // bound nothing can be published: a set under way stops waiting for its
  // revision, and a request to the servers under way (binding, against
  // servers that do not answer) ends with the connection, so that a stop
  // takes no longer than the local work whatever NATS does.
  const bool unbound = !bound_;
  if (unbound) {
    std::lock_guard guard(lock_);
    no_revisions_ = true;
    waiters_.clear();  // their futures end as broken promises: no revision
  }
  if (rpc_) rpc_->stop(unbound ? 500 : 3000);
  stopping_ = true;
  if (unbound) natsConnection_Close(nc_);
  if (bridge_thread_.joinable()) {
    // The bridge thread drains until idle or the deadline, then returns.
    drain_deadline_ = Clock::now() + drain;
    draining_ = true;
    wake();
    bridge_thread_.join();
  }
  stream_.close();
  if (bound_ && connected_) {
    put_presence("offline");
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 2000;
    js_PublishAsyncComplete(js_, &po);
  }
  rpc_.reset();
  jsCtx_Destroy(js_);
  js_ = nullptr;
  close_connection();
}

void Bridge::close_connection() {
  natsConnection_Close(nc_);
  {
    // libnats calls back from its own thread, after Close has returned:
    // this object must outlive those calls, which end with the closed one.
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; });
  }
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
}

BridgeStatus Bridge::status() const {
  BridgeStatus s;
  s.connected = connected_ && bound_;
  s.waiting = stream_.size();
  s.oldest_age_seconds = std::chrono::duration<double>(stream_.oldest_age()).count();
  s.in_flight = static_cast<uint64_t>(std::max<int64_t>(0, in_flight_.load()));
  s.puts_total = puts_total_;
  s.errors = errors_;
  s.syncs = syncs_;
  s.bucket = bucket_;
  s.host = options_.host;
  std::lock_guard guard(lock_);
  const auto now = Clock::now();
  const auto window = std::chrono::seconds(5);
  uint64_t first = 0;
  Clock::time_point since = now;
  for (const auto &[when, total] : rate_samples_) {
    if (now - when <= window) {
      first = total;
      since = when;
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (seconds > 0.1 && s.puts_total >= first)
    s.puts_per_second = static_cast<double>(s.puts_total - first) / seconds;
  return s;
}

bool Bridge::idle() const {
  return compared_ && stream_.size() == 0 && in_flight_ == 0 && !resync_;
}

std::future<uint64_t> Bridge::publish_now(const std::string &name) {
  VariableState state = read_variable(name, stream_.next_seq());
  // A little longer than the caller waits, so that a put acknowledged
  // late still finds its waiter, and never for ever.
  Waiter w{state.seq, Clock::now() + std::chrono::seconds(10), {}};
  auto future = w.promise.get_future();
  {
    std::lock_guard guard(lock_);
    if (!no_revisions_) waiters_[name].push_back(std::move(w));
  }
  stream_.put_front(std::move(state));
  wake();
  return future;
}

natsStatus Bridge::make_bucket(kvStore **kv) {
  // Fitted: three replicas survive the loss of a server of a cluster; a
  // single server refuses more than one, and says so in its answer.
  const bool fitted = options_.replicas == 0;
  int replicas = fitted ? 3 : options_.replicas;
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = bucket_.c_str();
  cfg.History = 1;
  cfg.Replicas = replicas;
  natsStatus s = js_CreateKeyValue(kv, js_, &cfg);
  if (s != NATS_OK && fitted && refused_as_single_server(fleet::status_text(s))) {
    replicas = cfg.Replicas = 1;
    s = js_CreateKeyValue(kv, js_, &cfg);
  }
  const std::string count = std::to_string(replicas) + (replicas == 1 ? " replica" : " replicas");
  if (s == NATS_OK) {
    log_(false, "nats: made bucket " + bucket_ + " with " + count +
                    (!fitted         ? " (--nats-replicas)"
                     : replicas == 1 ? " (a single server; --nats-replicas chooses)"
                                     : " (a cluster; --nats-replicas chooses)"));
    return s;
  }
  const std::string why = fleet::status_text(s);
  if (why == last_refusal_) return s;  // said once, tried again quietly
  last_refusal_ = why;
  errors_++;
  log_(true, "nats: cannot make bucket " + bucket_ + " with " + count + ": " + why +
                 (refused_as_single_server(why)
                      ? "; a single server holds 1 replica: give --nats-replicas 1"
                      : "; give --nats-replicas a number the servers can hold, or have an "
                        "administrator make the bucket") +
                 " (trying again)");
  return s;
}

bool Bridge::bind_bucket() {
  kvStore *kv = nullptr;
  natsStatus s = js_KeyValue(&kv, js_, bucket_.c_str());
  if (s == NATS_NOT_FOUND) {
    s = make_bucket(&kv);
    if (s != NATS_OK) return false;
  }
  if (s != NATS_OK) {
    note_error("cannot bind bucket " + bucket_ + ": " + fleet::status_text(s));
    return false;
  }
  kvStore_Destroy(kv);
  bound_ = true;
  connected_ = true;
  resync_ = true;
  log_(false, "nats: bridging to bucket " + bucket_ + " as host " + options_.host);
  return true;
}

bool Bridge::sync_with_store(std::vector<VariableState> &&snapshot) {
  // The bucket first, then the store: what the store holds after the
  // bucket was read is the newest there is, so putting it is always right.
  std::string error;
  auto bucket = fleet::read_bucket(js_, bucket_, options_.ack_timeout_ms, &error);
  if (!bucket) {
    note_error(error);
    return false;
  }
  size_t put = 0, removed = 0;
  alarm_keys_found_.clear();
  alarm_sweep_at_ = Clock::now() + kAlarmRecordsWait;
  for (auto &v : snapshot) {
    auto it = bucket->find(v.name);
    const bool same = it != bucket->end() && !it->second.deleted && it->second.value == v.value &&
                      words::type_of_word(it->second.type) == v.type;
    if (it != bucket->end()) bucket->erase(it);
    if (same) continue;
    stream_.put_front(std::move(v));
    ++put;
  }
  for (const auto &[key, entry] : *bucket) {
    if (entry.deleted || key == fleet::kPresenceKey) continue;
    // The alarm records come after the snapshot: an alarm key waits for them.
    if (key.starts_with(fleet::kAlarmKeyPrefix)) {
      alarm_keys_found_.push_back(key);
      continue;
    }
    // Gone, unless made since the snapshot (its change then follows anyway).
    stream_.put_front(read_variable(key, stream_.next_seq()));
    ++removed;
  }
  syncs_++;
  log_(false, "nats: bucket " + bucket_ + " compared with the store: " + std::to_string(put) +
                  " to put, " + std::to_string(removed) + " to delete");
  return true;
}

void Bridge::follow_stream() {
  // A comparison needs the store's state now: a fresh subscription's
  // snapshot (the one taken at start serves the first binding).
  if (resync_ || stream_.lost()) {
    resync_ = false;
    compared_ = false;
    awaiting_snapshot_ = true;
    std::string error;
    if (!snapshot_fresh_ && !stream_.open(&error)) {
      note_error(error);
      resync_ = true;
      return;
    }
    snapshot_fresh_ = false;
  }
  if (!awaiting_snapshot_) return;
  std::optional<std::vector<VariableState>> snapshot = stream_.take_snapshot();
  if (!snapshot) return;  // still coming: the stream wakes the bridge
  awaiting_snapshot_ = false;
  if (sync_with_store(std::move(*snapshot))) {
    compared_ = true;
  } else {
    resync_ = true;  // a fresh snapshot, once the bucket can be read
  }
}

void Bridge::sweep_alarm_keys() {
  if (alarm_keys_found_.empty() || Clock::now() < alarm_sweep_at_) return;
  // What the alarms no longer hold (a definition removed while vard was
  // away): a record that comes later still puts its key, being newer.
  for (const std::string &key : stream_.alarm_keys_unseen(alarm_keys_found_))
    stream_.put_front(gone_variable(key, stream_.next_seq()));
  alarm_keys_found_.clear();
}

void Bridge::put_presence(const char *state) {
  nlohmann::json j = {{"host", options_.host},
                      {"state", state},
                      {"time_ns", now_ns()},
                      {"heartbeat_seconds", options_.heartbeat_seconds}};
  const std::string body = j.dump();
  const std::string subject = fleet::key_subject(bucket_, fleet::kPresenceKey);
  natsMsg *msg = nullptr;
  if (natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size())) !=
      NATS_OK)
    return;
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = options_.ack_timeout_ms;
  in_flight_++;
  if (js_PublishMsgAsync(js_, &msg, &po) != NATS_OK) {
    in_flight_--;
    natsMsg_Destroy(msg);
  }
}

bool Bridge::publish(const VariableState &v) {
  const std::string subject = fleet::key_subject(bucket_, v.name);
  natsMsg *msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, v.removed ? "" : v.value.data(),
                                v.removed ? 0 : static_cast<int>(v.value.size()));
  if (s == NATS_OK && v.removed) s = natsMsgHeader_Set(msg, fleet::kOperationHeader, "DEL");
  if (s == NATS_OK && !v.removed)
    s = natsMsgHeader_Set(msg, fleet::kTypeHeader, words::type_word(v.type).data());
  if (s == NATS_OK)
    s = natsMsgHeader_Set(msg, fleet::kTimeHeader, std::to_string(v.time_ns).c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, fleet::kSeqHeader, std::to_string(v.seq).c_str());
  if (s != NATS_OK) {
    natsMsg_Destroy(msg);
    return false;
  }
  {
    std::lock_guard guard(lock_);
    sent_seq_[v.name] = v.seq;
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = options_.ack_timeout_ms;
  in_flight_++;
  s = js_PublishMsgAsync(js_, &msg, &po);
  if (s != NATS_OK) {
    in_flight_--;
    natsMsg_Destroy(msg);
    return false;
  }
  return true;
}

bool Bridge::superseded(const VariableState &v) const {
  // A value read earlier never replaces one read later: the queue may hold
  // an older state behind a newer one already sent (what an earlier
  // comparison found, a put sent again after a failure).
  std::lock_guard guard(lock_);
  const auto it = sent_seq_.find(v.name);
  return it != sent_seq_.end() && it->second > v.seq;
}

void Bridge::publish_some() {
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
  last_refill_ = now;
  const double cap = std::max(1.0, options_.rate / 20);
  tokens_ = std::min(cap, tokens_ + elapsed * options_.rate);
  while (in_flight_ < options_.in_flight && connected_) {
    std::optional<VariableState> v;
    bool urgent = false;
    {
      std::lock_guard guard(lock_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        std::erase_if(it->second, [&](const Waiter &w) { return w.until < now; });
        it = it->second.empty() ? waiters_.erase(it) : std::next(it);
      }
      urgent = !waiters_.empty();
    }
    if (tokens_ < 1 && !urgent) break;
    v = stream_.take();
    if (!v) break;
    if (superseded(*v)) continue;
    if (!publish(*v)) {
      note_error("cannot send a put of " + v->name + "; kept to send again");
      stream_.put_front(std::move(*v));
      break;
    }
    tokens_ -= 1;
  }
}

void Bridge::bridge_loop() {
  auto next_heartbeat = Clock::now();
  last_refill_ = Clock::now();
  for (;;) {
    // At a stop: publish what waits while connected, for at most the drain
    // time; without a connection there is nothing to wait for (the next
    // start compares bucket and store anyway).
    // Without a bucket bound nothing can be published: stop at once.
    if (draining_ && (Clock::now() >= drain_deadline_ || !connected_ || !bound_ || !compared_ ||
                      (stream_.size() == 0 && in_flight_ == 0)))
      return;
    auto wait = std::chrono::milliseconds(50);
    if (!bound_) {
      // Only with a connection: a request without one would only time out.
      if (!connected_ || !bind_bucket()) wait = std::chrono::milliseconds(connected_ ? 1000 : 100);
    } else if (connected_) {
      follow_stream();
      if (resync_) wait = std::chrono::milliseconds(1000);
    }
    if (bound_ && connected_) {
      if (!draining_ && Clock::now() >= next_heartbeat) {
        put_presence("online");
        next_heartbeat = Clock::now() +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             std::max(0.1, options_.heartbeat_seconds)));
      }
      // Not before the first comparison: what the bucket already holds
      // (after a restart: nearly everything) is not put again.
      if (compared_) {
        sweep_alarm_keys();
        publish_some();
      }
      if (tokens_ < 1 && stream_.size() > 0)
        wait = std::min(wait, std::chrono::milliseconds(
                                  std::max(1, static_cast<int>(std::ceil(1000 / options_.rate)))));
    }
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, wait, [&] { return woken_; });
    woken_ = false;
  }
}

// The message is ours to destroy here, so on_ack must copy whatever it keeps from it.
void Bridge::ack_handler(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) {
  static_cast<Bridge *>(closure)->on_ack(msg, pa, pae);
  natsMsg_Destroy(msg);
}

void Bridge::on_ack(natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae) {
  in_flight_--;
  const char *subject = natsMsg_GetSubject(msg);
  const std::string prefix = fleet::key_subject(bucket_, "");
  std::string name;
  if (subject != nullptr && std::string_view(subject).starts_with(prefix))
    name = subject + prefix.size();
  if (name == fleet::kPresenceKey) name.clear();
  uint64_t seq = 0;
  try {
    seq = std::stoull(header(msg, fleet::kSeqHeader));
  } catch (const std::exception &) {
    seq = 0;
  }
  if (pa != nullptr && pae == nullptr) {
    const uint64_t total = ++puts_total_;
    std::lock_guard guard(lock_);
    const auto now = Clock::now();
    if (rate_samples_.empty() || now - rate_samples_.back().first >= std::chrono::milliseconds(250))
      rate_samples_.emplace_back(now, total);
    while (rate_samples_.size() > 40) rate_samples_.pop_front();
    auto it = name.empty() ? waiters_.end() : waiters_.find(name);
    if (it != waiters_.end()) {
      auto &list = it->second;
      for (auto w = list.begin(); w != list.end();) {
        if (w->min_seq <= seq) {
          w->promise.set_value(pa->Sequence);
          w = list.erase(w);
        } else {
          ++w;
        }
      }
      if (list.empty()) waiters_.erase(it);
    }
  } else {
    note_error("a put was not acknowledged (" +
               std::string(pae != nullptr && pae->ErrText != nullptr ? pae->ErrText : "no answer") +
               "); sending it again");
    resync_ = true;
    if (!name.empty()) {
      bool newest = false;
      {
        std::lock_guard guard(lock_);
        auto it = sent_seq_.find(name);
        newest = it != sent_seq_.end() && it->second == seq;
      }
      if (newest) {
        fleet::BucketEntry e = fleet::entry_of_message(msg);
        VariableState v;
        v.name = name;
        v.value = e.value;
        v.type = std::max(0, words::type_of_word(e.type));
        v.time_ns = e.time_ns;
        v.seq = seq;
        v.removed = e.deleted;
        stream_.put_front(std::move(v));
      }
    }
  }
  // Woken in batches, once half of the puts in flight are answered (or
  // at once after a failure), so that not every answer costs a switch.
  if (pae != nullptr || pa == nullptr || in_flight_ <= options_.in_flight / 2) wake();
}

}  // namespace varstore::vard::nats
