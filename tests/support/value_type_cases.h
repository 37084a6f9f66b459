// The cases of tests/support/value_types.json: each text and the type word
// ("int", "real", "text") that a value written as it is stored with.  The
// library's test, varctl's and the Python client's all read this one table,
// so a reader that drifts from the library's rule fails on the same case.
#ifndef VARSTORE_TESTS_VALUE_TYPE_CASES_H
#define VARSTORE_TESTS_VALUE_TYPE_CASES_H

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

struct ValueTypeCase {
  std::string text;
  std::string type;
};

inline std::vector<ValueTypeCase> value_type_cases() {
  std::ifstream in(VARSTORE_VALUE_TYPES_FILE);
  if (!in) throw std::runtime_error("cannot read " VARSTORE_VALUE_TYPES_FILE);
  std::vector<ValueTypeCase> cases;
  const nlohmann::json table = nlohmann::json::parse(in);
  for (const auto &c : table.at("cases"))
    cases.push_back({c.at("text").get<std::string>(), c.at("type").get<std::string>()});
  if (cases.empty()) throw std::runtime_error("no cases in " VARSTORE_VALUE_TYPES_FILE);
  return cases;
}

#endif
