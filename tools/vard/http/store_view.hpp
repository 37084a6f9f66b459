// The variables as the web face shows them.  vard keeps a copy of its own
// store's definitions, fed by one subscription of its own change stream
// (the snapshot, then every change), so that a list or a scrape costs no
// remote call; values are read in this process by id when a route answers,
// so that a write is seen at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varstore/client.h"

namespace vard::http {

struct VariableRow {
  std::int32_t id = 0;
  std::int32_t type = 0;  // VAR_TYPE_*
  bool persist = false;
  std::string name;
  std::string desc;
  std::string initval;
  std::string value;
};

const char *type_word(std::int32_t type);

class StoreView {
 public:
  // Subscribes to the events endpoint the environment names (vard puts its
  // --events-endpoint there); the copy follows the store from then on.
  StoreView();
  ~StoreView();
  StoreView(const StoreView &) = delete;
  StoreView &operator=(const StoreView &) = delete;

  // Calls visit with every definition, ascending by id, while the copy is
  // held still (visit must be quick and must not call back into the view).
  // A copy that is still taking its snapshot, or that holds fewer or more
  // variables than the store, is waited for a while first: a list taken
  // just after a create shows it.  False with *error when no synced copy
  // can be had.
  bool visit(const std::function<void(const VariableRow &)> &visit, std::string *error);
  // Every variable, ascending by id, with its current value.
  std::optional<std::vector<VariableRow>> list(std::string *error);
  // One variable by name; nullopt when there is none.
  static std::optional<VariableRow> find(const std::string &name);
  // Fills the value and type of a row whose definition is known; false when
  // the variable is gone.
  static bool read_value(VariableRow &row);

 private:
  void follow();
  void take(const varc_event &event);

  varc_subscription *sub_ = nullptr;
  std::string open_error_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::int32_t, VariableRow> rows_;  // guarded by lock_
  bool synced_ = false;                       // guarded by lock_
  std::string trouble_;                       // guarded by lock_
  std::thread thread_;
};

}  // namespace vard::http
