#include "store_view.hpp"

#include <cstring>

#include "varstore/varstore.h"

namespace vard::http {

namespace {

constexpr int kListTimeoutMs = 10000;

std::string field(const char *text, std::size_t size) {
  return {text, strnlen(text, size)};
}

}  // namespace

const char *type_word(std::int32_t type) {
  switch (type) {
    case VAR_TYPE_INT:
      return "int";
    case VAR_TYPE_DOUBLE:
      return "double";
    default:
      return "string";
  }
}

StoreView::StoreView(std::string rpc_endpoint) : endpoint_(std::move(rpc_endpoint)) {}

StoreView::~StoreView() {
  varc_close(client_);
}

bool StoreView::read_value(VariableRow &row) {
  char buf[VAR_TEXT_SIZE] = {};
  if (getd_var(row.id, buf) != VAR_OK) return false;
  row.value = field(buf, sizeof(buf));
  // Handles stay valid until the next load, and vard loads only at start.
  ipvar *handle = get_ipvar(row.id);
  row.type = handle != nullptr ? ipvar_type(handle) : VAR_TYPE_STRING;
  return true;
}

std::optional<VariableRow> StoreView::find(const std::string &name) {
  if (name.empty() || name.size() >= VAR_NAME_SIZE) return std::nullopt;
  const int id = get_var_id(name.c_str());
  var_info info{};
  if (id <= 0 || get_var_info(id, &info) != VAR_OK) return std::nullopt;
  VariableRow row;
  row.id = id;
  row.persist = info.persist != 0;
  row.name = field(info.name, sizeof(info.name));
  row.desc = field(info.desc, sizeof(info.desc));
  row.initval = field(info.initval, sizeof(info.initval));
  if (!read_value(row)) return std::nullopt;
  return row;
}

std::optional<std::vector<VariableRow>> StoreView::list(std::string *error) {
  var_info *list = nullptr;
  int32_t count = 0;
  {
    std::lock_guard guard(lock_);
    if (client_ == nullptr) {
      varc_options options{};
      options.endpoint = endpoint_.c_str();
      options.timeout_ms = kListTimeoutMs;
      if (varc_open(&options, &client_) != VAR_OK) {
        *error = varc_open_error();
        return std::nullopt;
      }
    }
    const int rc = varc_get_var_list(client_, &list, &count);
    if (rc != VAR_OK) {
      *error = varc_last_error(client_);
      return std::nullopt;
    }
  }
  std::vector<VariableRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    VariableRow row;
    row.id = list[i].id;
    row.persist = list[i].persist != 0;
    row.name = field(list[i].name, sizeof(list[i].name));
    row.desc = field(list[i].desc, sizeof(list[i].desc));
    row.initval = field(list[i].initval, sizeof(list[i].initval));
    if (read_value(row)) rows.push_back(std::move(row));
  }
  varc_free_list(list);
  return rows;
}

}  // namespace vard::http
