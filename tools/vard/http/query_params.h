// The parts of a request's URL as text: percent-decoding, and the parameters
// of the query string (name=value pairs between '&', values decoded as forms
// send them; names compared exactly).
#ifndef VARSTORE_HTTP_QUERY_PARAMS_H
#define VARSTORE_HTTP_QUERY_PARAMS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varstore::vard::http {

// "%XX" with two hex digits is the byte XX (RFC 3986, 2.1); with
// form_encoding (a query's values) '+' is a blank; any other character, a
// '%' without two hex digits behind it too, stands for itself.
std::string url_decode(std::string_view text, bool form_encoding);

// The value of `name`, or nullopt when absent.
std::optional<std::string> query_value(const char *query, const char *name);

// How many times `name` is given.
std::size_t query_count(const char *query, const char *name);

// Name patterns given as `names=a,b_*` (the parameter may repeat).  nullopt
// with *error for a pattern the change stream would refuse.
std::optional<std::vector<std::string>> query_patterns(const char *query, std::string *error);

// A number parameter; nullopt with *error when it is given but not a number
// from `low` to `high`.  `fallback` when absent.
std::optional<double> query_number(const char *query, const char *name, double fallback, double low,
                                   double high, std::string *error);

}  // namespace varstore::vard::http

#endif
