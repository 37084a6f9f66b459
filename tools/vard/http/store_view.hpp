// The variables as the web face shows them: definitions from the store's
// own remote-call server (one consistent list, taken under the registry's
// lock) and values read in this process by id.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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
  explicit StoreView(std::string rpc_endpoint);
  ~StoreView();
  StoreView(const StoreView &) = delete;
  StoreView &operator=(const StoreView &) = delete;

  // Every variable, ascending by id; nullopt with *error when the list
  // cannot be had.
  std::optional<std::vector<VariableRow>> list(std::string *error);
  // One variable by name; nullopt when there is none.
  static std::optional<VariableRow> find(const std::string &name);
  // Fills the value and type of a row whose definition is known; false when
  // the variable is gone.
  static bool read_value(VariableRow &row);

 private:
  std::string endpoint_;
  std::mutex lock_;  // one list call at a time on the client
  varc_client *client_ = nullptr;
};

}  // namespace vard::http
