#include "store_poller.hpp"

#include <cstring>
#include <unordered_set>

#include "varstore/varstore.h"

namespace vard::nats {

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Spare records beyond the count just read, so that variables created
// between the count and the listing still fit.
constexpr int kSpareRecords = 4096;

int type_of(int id) {
  ipvar *handle = get_ipvar(id);
  return handle != nullptr ? ipvar_type(handle) : VAR_TYPE_STRING;
}

constexpr auto kListAgain = std::chrono::seconds(1);

}  // namespace

void StorePoller::list_variables() {
  listed_.clear();
  listed_at_ = std::chrono::steady_clock::now();
  const int count = get_var_list(nullptr);
  if (count <= 0) return;
  std::vector<var_info> list(static_cast<size_t>(count) + kSpareRecords);
  const int got = std::min(get_var_list(list.data()), static_cast<int>(list.size()));
  listed_.reserve(static_cast<size_t>(got));
  for (int i = 0; i < got; ++i) {
    const var_info &info = list[static_cast<size_t>(i)];
    ipvar *handle = get_ipvar(info.id);
    if (handle == nullptr) continue;  // removed since the listing
    listed_.push_back({std::string(info.name, strnlen(info.name, VAR_NAME_SIZE)), handle});
  }
}

std::vector<VariableState> StorePoller::read_all() {
  const int count = get_var_list(nullptr);
  if (count != static_cast<int>(listed_.size()) ||
      std::chrono::steady_clock::now() - listed_at_ >= kListAgain)
    list_variables();
  std::vector<VariableState> out;
  out.reserve(listed_.size());
  const int64_t time = now_ns();
  char buf[VAR_TEXT_SIZE];
  for (const Listed &l : listed_) {
    VariableState v;
    v.name = l.name;
    v.type = ipvar_type(l.handle);
    if (ipvar_gets(l.handle, buf) < 0) continue;
    buf[VAR_TEXT_SIZE - 1] = '\0';
    v.value = buf;
    v.time_ns = time;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<VariableState> StorePoller::snapshot() {
  std::lock_guard guard(read_lock_);
  auto all = read_all();
  for (auto &v : all) v.seq = next_seq_++;
  return all;
}

VariableState StorePoller::read_now(const std::string &name) {
  std::lock_guard guard(read_lock_);
  VariableState v;
  v.name = name;
  v.time_ns = now_ns();
  char buf[VAR_TEXT_SIZE];
  const int id = get_var_id(name.c_str());
  if (id == 0 || getd_var(id, buf) != VAR_OK) {
    v.removed = true;
  } else {
    v.type = type_of(id);
    v.value.assign(buf, strnlen(buf, VAR_TEXT_SIZE));
  }
  v.seq = next_seq_++;
  return v;
}

void StorePoller::wait_changes(std::chrono::milliseconds wait, const ChangeSink &sink) {
  {
    std::unique_lock lock(wake_lock_);
    wake_.wait_for(lock, wait, [&] { return interrupted_; });
    interrupted_ = false;
  }
  std::lock_guard guard(read_lock_);
  auto all = read_all();
  std::unordered_set<std::string> present;
  present.reserve(all.size());
  for (auto &v : all) {
    present.insert(v.name);
    auto it = seen_.find(v.name);
    if (it != seen_.end() && it->second.type == v.type && it->second.value == v.value) continue;
    seen_[v.name] = Seen{v.type, v.value};
    v.seq = next_seq_++;
    sink(std::move(v));
  }
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    VariableState gone;
    gone.name = it->first;
    gone.removed = true;
    gone.time_ns = now_ns();
    gone.seq = next_seq_++;
    it = seen_.erase(it);
    sink(std::move(gone));
  }
}

void StorePoller::interrupt() {
  std::lock_guard lock(wake_lock_);
  interrupted_ = true;
  wake_.notify_all();
}

}  // namespace vard::nats
