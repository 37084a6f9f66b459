// The words for a variable's type and for the kinds of change-stream events
// in every public format: varctl's columns and options, the web API and its
// event stream, the page, the message-bus headers and the Python client.
// One vocabulary: "int", "real", "text" (the words the command line always
// used); "double" and "string", which the web API and the bus headers once
// wrote, are still read, so that buckets written before stay readable.
#ifndef VARSTORE_COMMON_TYPE_WORDS_H
#define VARSTORE_COMMON_TYPE_WORDS_H

#include <cstdint>
#include <string_view>

#include "varstore/varstore.h"

namespace varstore::words {

inline constexpr std::string_view kInt = "int";
inline constexpr std::string_view kReal = "real";
inline constexpr std::string_view kText = "text";

// The word of a type code (VAR_TYPE_*); any other code reads as text, as the
// library treats it.
constexpr std::string_view type_word(int type) {
  switch (type) {
    case VAR_TYPE_INT:
      return kInt;
    case VAR_TYPE_DOUBLE:
      return kReal;
    default:
      return kText;
  }
}

// The type code of a word, or -1 for a word that names none.
constexpr int type_of_word(std::string_view word) {
  if (word == kInt) return VAR_TYPE_INT;
  if (word == kReal || word == "double") return VAR_TYPE_DOUBLE;
  if (word == kText || word == "string") return VAR_TYPE_STRING;
  return -1;
}

// Kinds of change-stream events, as the web API's stream and varctl's watch
// name them (the binary records carry the numbers 1 to 4).
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kDefine = "define";
inline constexpr std::string_view kClear = "clear";
inline constexpr std::string_view kCurrent = "current";

constexpr std::string_view kind_word(int kind) {
  switch (kind) {
    case 1:
      return kValue;
    case 2:
      return kDefine;
    case 3:
      return kClear;
    case 4:
      return kCurrent;
    default:
      return {};
  }
}

}  // namespace varstore::words

#endif
