// Checks for numeric flags, with messages that a user can read.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace varctl {

// A number of seconds above 0 (or from 0, with allow_zero).
inline CLI::Validator seconds_check(bool allow_zero) {
  return CLI::Validator(
      [allow_zero](const std::string &text) -> std::string {
        std::size_t used = 0;
        double value = 0;
        try {
          value = std::stod(text, &used);
        } catch (const std::exception &) {
          used = 0;
        }
        const bool good =
            used == text.size() && value < 1e9 && (allow_zero ? value >= 0 : value > 0);
        return good ? std::string()
                    : "'" + text + "' is not a number of seconds " +
                          (allow_zero ? "of 0 or more" : "above 0");
      },
      "");
}

inline CLI::Validator count_check() {
  return CLI::Validator(
      [](const std::string &text) -> std::string {
        const bool good =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        return good ? std::string() : "'" + text + "' is not a count of 0 or more";
      },
      "");
}

}  // namespace varctl
