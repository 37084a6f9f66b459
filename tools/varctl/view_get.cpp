#include "view_get.h"

#include <iostream>

#include "exit_status.h"
#include "output.h"

namespace varstore::varctl {

int view_get(Context &context, const std::vector<std::string> &names, bool json) {
  auto opened = varstore::View::open(context.client_options());
  if (!opened) return context.fail("view", opened.code, varc_open_error());
  varstore::View &view = opened.value;
  int status = kExitOk;
  nlohmann::json out = nlohmann::json::array();
  std::vector<std::vector<std::string>> rows;
  for (const std::string &name : names) {
    varstore::Result<std::string> got;
    if (name.size() >= VAR_NAME_SIZE) {
      got.code = VAR_ERR_NOT_FOUND;  // no variable has a name this long
    } else {
      auto found = view.find(name);
      got.code = found.code;
      if (found) got = view.gets(found.value);
    }
    if (!got) {
      const int failed = context.fail("view " + name, got.code,
                                      got.code == VAR_ERR_NOT_FOUND ? "" : view.last_error());
      if (status == kExitOk) status = failed;
      if (json && names.size() > 1)
        out.push_back({{"name", name}, {"error", got.word()}, {"code", got.code}});
      continue;
    }
    if (json) {
      out.push_back({{"name", name}, {"value", got.value}});
    } else if (names.size() == 1) {
      std::cout << escape_control(got.value) << "\n";
    } else {
      rows.push_back({name, escape_control(got.value)});
    }
  }
  if (json && names.size() == 1) {
    if (!out.empty()) print_json(out.front());
  } else if (json) {
    print_json(out);
  } else if (names.size() > 1) {
    std::cout << format_table({"NAME", "VALUE"}, rows);
  }
  std::cout.flush();
  return status;
}

}  // namespace varstore::varctl
