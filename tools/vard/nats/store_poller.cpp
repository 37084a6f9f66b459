#include "store_poller.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "store_read.h"

namespace varstore::vard::nats {

namespace {

using Clock = std::chrono::steady_clock;

// Spare records beyond the count just read, so that variables created
// between the count and the listing still fit.
constexpr int kSpareRecords = 4096;
constexpr auto kListAgain = std::chrono::seconds(1);

}  // namespace

VariableState StorePoller::state(const Listed &l, int type, const char *value) {
  VariableState v;
  v.name = l.name;
  v.type = type;
  v.value = value;
  v.time_ns = now_ns();
  v.seq = next_seq_++;
  return v;
}

void StorePoller::list_variables(const ChangeSink &sink) {
  std::unordered_map<std::string, Listed> before;
  before.reserve(listed_.size());
  for (auto &l : listed_) before.emplace(l.name, std::move(l));
  listed_.clear();
  listed_at_ = Clock::now();
  const int count = get_var_list(nullptr);
  if (count > 0) {
    std::vector<var_info> list(static_cast<size_t>(count) + kSpareRecords);
    const int got = std::min(get_var_list(list.data()), static_cast<int>(list.size()));
    listed_.reserve(static_cast<size_t>(got));
    for (int i = 0; i < got; ++i) {
      const var_info &info = list[static_cast<size_t>(i)];
      ipvar *handle = get_ipvar(info.id);
      if (handle == nullptr) continue;  // removed since the listing
      Listed l{std::string(info.name, strnlen(info.name, VAR_NAME_SIZE)), handle, -1, {}};
      auto old = before.find(l.name);
      if (old != before.end()) {
        l.type = old->second.type;
        l.value = std::move(old->second.value);
        before.erase(old);
      }
      listed_.push_back(std::move(l));
    }
  }
  for (const auto &[name, l] : before) {
    if (l.type < 0) continue;  // never reported
    sink(gone_variable(name, next_seq_++));
  }
}

void StorePoller::scan(const ChangeSink &sink) {
  const auto listing = Clock::now();
  if (!scanned_ || get_var_list(nullptr) != static_cast<int>(listed_.size()) ||
      listing - listed_at_ >= std::max<Clock::duration>(kListAgain, last_listing_ * 20)) {
    list_variables(sink);
    last_listing_ = Clock::now() - listing;
  }
  // Only the reading of the values sets the pace: a listing is rare.
  const auto start = Clock::now();
  char buf[VAR_TEXT_SIZE];
  for (Listed &l : listed_) {
    const int type = ipvar_type(l.handle);
    if (ipvar_gets(l.handle, buf) != VAR_OK) continue;
    buf[VAR_TEXT_SIZE - 1] = '\0';
    if (type == l.type && l.value == buf) continue;
    l.type = type;
    l.value = buf;
    sink(state(l, type, buf));
  }
  scanned_ = true;
  last_scan_ = Clock::now() - start;
}

bool StorePoller::ready() {
  std::lock_guard guard(read_lock_);
  return scanned_;
}

std::vector<VariableState> StorePoller::snapshot() {
  // Fresh values of the listed variables; what the scans last saw stays as
  // it was, so that each change the snapshot shows is still reported.
  std::lock_guard guard(read_lock_);
  std::vector<VariableState> out;
  out.reserve(listed_.size());
  char buf[VAR_TEXT_SIZE];
  for (const Listed &l : listed_) {
    const int type = ipvar_type(l.handle);
    if (ipvar_gets(l.handle, buf) != VAR_OK) continue;
    buf[VAR_TEXT_SIZE - 1] = '\0';
    out.push_back(state(l, type, buf));
  }
  return out;
}

VariableState StorePoller::read_now(const std::string &name) {
  std::lock_guard guard(read_lock_);
  return read_variable(name, next_seq_++);
}

void StorePoller::wait_changes(std::chrono::milliseconds wait, const ChangeSink &sink) {
  if (wait.count() > 0) {  // a wait of 0 is a last reading: at once
    std::lock_guard guard(read_lock_);
    wait = std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(last_scan_ * 20));
  }
  {
    std::unique_lock lock(wake_lock_);
    wake_.wait_for(lock, wait, [&] { return interrupted_; });
    interrupted_ = false;
  }
  std::lock_guard guard(read_lock_);
  scan(sink);
}

void StorePoller::interrupt() {
  std::lock_guard lock(wake_lock_);
  interrupted_ = true;
  wake_.notify_all();
}

}  // namespace varstore::vard::nats
