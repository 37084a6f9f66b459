// Fuzz target: value texts.
//
// The input (up to its first NUL) is written to a variable as text, by name,
// by id and through a handle, and read back as text, integer and real.  A
// classifier written here independently of the library says what type the
// value must take and what it must read as.  Then the text that gets wrote
// is written again: an integer or a plain text comes back unchanged, a real
// comes back as the nearest value of its text form, and from the second
// round on the text no longer changes.
//
// With a first byte of 0x01 the next eight bytes are a double for
// set_double_var instead.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "varstore/varstore.h"

namespace {

constexpr const char *kName = "v";
int variable_id = 0;
ipvar *handle = nullptr;

// Within half a unit of the eighth digit after the point of `value`, allowing
// for the rounding of both doubles.
bool near_fixed(double a, double value) {
  double slack = 4 * (std::nextafter(std::fabs(value), INFINITY) - std::fabs(value));
  return a == value || std::fabs(a - value) <= 0.5e-8 + slack;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// [+-]digits, or [+-](digits[.digits*] | .digits)([eE][+-]digits)?.
enum class Form { kNone, kInteger, kReal };
Form form_of(const std::string &t) {
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < n && digit(t[i])) ++i, ++int_digits;
  if (i == n) return int_digits > 0 ? Form::kInteger : Form::kNone;
  size_t frac_digits = 0;
  if (t[i] == '.') {
    ++i;
    while (i < n && digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return Form::kNone;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return Form::kNone;
  }
  return i == n ? Form::kReal : Form::kNone;
}

// strtod of the whole text; false when it overflows.
bool real_of(const std::string &t, double *value) {
  errno = 0;
  char *end = nullptr;
  *value = std::strtod(t.c_str(), &end);
  FUZZ_CHECK(end == t.c_str() + t.size(), "strtod stopped early on \"%s\"",
             fuzz::printable(t).c_str());
  return std::isfinite(*value);
}

int32_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

struct Reading {
  int type;
  std::string text;
  int32_t i;
  double d;
};

Reading read_back() {
  Reading r;
  r.type = ipvar_type(handle);
  char buf[VAR_TEXT_SIZE + 16];
  std::memset(buf, 0x5a, sizeof buf);
  FUZZ_CHECK(get_var(kName, buf) == VAR_OK, "get_var");
  FUZZ_CHECK(std::memchr(buf, '\0', VAR_TEXT_SIZE) != nullptr, "text without NUL in 256 bytes");
  for (size_t k = VAR_TEXT_SIZE; k < sizeof buf; ++k) {
    FUZZ_CHECK(buf[k] == 0x5a, "get_var wrote past 256 bytes");
  }
  r.text = buf;
  r.i = get_int_var(kName);
  r.d = get_double_var(kName);
  char by_id[VAR_TEXT_SIZE];
  FUZZ_CHECK(getd_var(variable_id, by_id) == VAR_OK && r.text == by_id, "getd_var");
  FUZZ_CHECK(getd_int_var(variable_id) == r.i, "getd_int_var");
  double dd = getd_double_var(variable_id);
  FUZZ_CHECK(dd == r.d || (std::isnan(dd) && std::isnan(r.d)), "getd_double_var");
  return r;
}

// What a value of each type must read as.
void check_reading(const Reading &r) {
  switch (r.type) {
    case VAR_TYPE_INT:
      FUZZ_CHECK(r.d == static_cast<double>(r.i), "int %d reads as real %.17g", r.i, r.d);
      FUZZ_CHECK(r.text == std::to_string(r.i), "int %d reads as \"%s\"", r.i, r.text.c_str());
      break;
    case VAR_TYPE_DOUBLE:
      FUZZ_CHECK(r.i == truncated(r.d), "real %.17g reads as int %d", r.d, r.i);
      if (std::isfinite(r.d)) {
        double back = 0;
        FUZZ_CHECK(form_of(r.text) == Form::kReal && real_of(r.text, &back),
                   "real %.17g reads as \"%s\"", r.d, r.text.c_str());
        // Eight digits after the point, or (when that does not fit) a text
        // that reads back as the same value.
        FUZZ_CHECK(near_fixed(back, r.d), "real %.17g reads as \"%s\"", r.d, r.text.c_str());
      }
      break;
    case VAR_TYPE_STRING:
      FUZZ_CHECK(r.i == 0 && r.d == 0.0, "text reads as %d / %.17g", r.i, r.d);
      break;
    default:
      fuzz::fail("type %d", r.type);
  }
}

// What writing the text must give, by the independent classifier.
void check_text_write(const std::string &text, const Reading &r) {
  Form form = form_of(text);
  double real = 0;
  if (form == Form::kNone || !real_of(text, &real)) {
    FUZZ_CHECK(r.type == VAR_TYPE_STRING, "\"%s\" gave type %d", fuzz::printable(text).c_str(),
               r.type);
    FUZZ_CHECK(r.text == text.substr(0, VAR_TEXT_SIZE - 1), "\"%s\" reads as \"%s\"",
               fuzz::printable(text).c_str(), fuzz::printable(r.text).c_str());
    return;
  }
  if (form == Form::kInteger) {
    errno = 0;
    long long whole = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == 0 && whole >= std::numeric_limits<int32_t>::min() &&
        whole <= std::numeric_limits<int32_t>::max()) {
      FUZZ_CHECK(r.type == VAR_TYPE_INT && r.i == whole, "\"%s\" gave type %d value %d",
                 text.c_str(), r.type, r.i);
      return;
    }
  }
  // A real: an integer when it lies within 1e-10 of its truncation.
  double diff = real - truncated(real);
  if (-1e-10 < diff && diff < 1e-10) {
    FUZZ_CHECK(r.type == VAR_TYPE_INT && r.i == truncated(real), "\"%s\" gave type %d value %d",
               text.c_str(), r.type, r.i);
  } else {
    FUZZ_CHECK(r.type == VAR_TYPE_DOUBLE && r.d == real, "\"%s\" gave type %d value %.17g",
               text.c_str(), r.type, r.d);
  }
}

// Writing what gets wrote, twice.  `cut`: the text first written was longer
// than the 255 characters that a variable keeps, so what it reads as may
// have another meaning.
void check_round_trip(const Reading &first, bool cut) {
  FUZZ_CHECK(set_var(kName, first.text.c_str()) == VAR_OK, "set_var");
  Reading second = read_back();
  check_reading(second);
  check_text_write(first.text, second);
  if (cut) {
    // The text kept is a text of its own, whose round trip starts here.
    check_round_trip(second, false);
    return;
  }
  if (first.type == VAR_TYPE_DOUBLE && std::isfinite(first.d)) {
    // The text form keeps eight digits after the point; a value that
    // rounds to a whole number comes back as an integer.
    FUZZ_CHECK(second.type == VAR_TYPE_DOUBLE || second.type == VAR_TYPE_INT, "type %d",
               second.type);
    FUZZ_CHECK(near_fixed(second.d, first.d), "real %.17g came back as %.17g", first.d, second.d);
  } else if (first.type == VAR_TYPE_DOUBLE) {
    // nan, inf and -inf read as text, and are plain texts when written.
    FUZZ_CHECK(second.type == VAR_TYPE_STRING && second.text == first.text, "\"%s\" gave %d",
               first.text.c_str(), second.type);
  } else {
    FUZZ_CHECK(second.type == first.type && second.text == first.text,
               "\"%s\" (type %d) came back as \"%s\" (type %d)",
               fuzz::printable(first.text).c_str(), first.type,
               fuzz::printable(second.text).c_str(), second.type);
  }
  FUZZ_CHECK(set_var(kName, second.text.c_str()) == VAR_OK, "set_var");
  Reading third = read_back();
  FUZZ_CHECK(third.type == second.type && third.text == second.text,
             "\"%s\" (type %d) came back as \"%s\" (type %d)", second.text.c_str(), second.type,
             third.text.c_str(), third.type);
}

// The three ways of writing a text give the same value.
void check_writers_agree(const std::string &text, const Reading &by_name) {
  FUZZ_CHECK(setd_var(variable_id, text.c_str()) == VAR_OK, "setd_var");
  Reading by_id = read_back();
  FUZZ_CHECK(ipvar_sets(handle, text.c_str()) == VAR_OK, "ipvar_sets");
  Reading by_handle = read_back();
  for (const Reading *r : {&by_id, &by_handle}) {
    FUZZ_CHECK(r->type == by_name.type && r->text == by_name.text, "\"%s\": %d \"%s\" / %d \"%s\"",
               fuzz::printable(text).c_str(), by_name.type, by_name.text.c_str(), r->type,
               r->text.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::setlocale(LC_ALL, "C");
  var_init();
  fuzz::require_no_companion_modules();
  var_info info{};
  std::strcpy(info.name, kName);
  std::strcpy(info.initval, "0");
  if (create_var(&info) != VAR_OK) fuzz::fail("cannot create the variable");
  variable_id = info.id;
  handle = get_ipvar(variable_id);
  if (handle == nullptr) fuzz::fail("no handle");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= 9 && data[0] == 0x01) {
    double value;
    std::memcpy(&value, data + 1, sizeof value);
    if (!std::isfinite(value)) {
      // No real holds it: refused, and the value stays as it was.
      const Reading before = read_back();
      FUZZ_CHECK(set_double_var(kName, value) == VAR_ERR_PARAM, "set_double_var(%g)", value);
      FUZZ_CHECK(read_back().text == before.text, "a refused %g changed the value", value);
      return 0;
    }
    FUZZ_CHECK(set_double_var(kName, value) == VAR_OK, "set_double_var");
    Reading r = read_back();
    check_reading(r);
    if (r.type == VAR_TYPE_DOUBLE) {
      FUZZ_CHECK(r.d == value || (std::isnan(r.d) && std::isnan(value)), "%.17g stored as %.17g",
                 value, r.d);
    } else {
      FUZZ_CHECK(r.type == VAR_TYPE_INT && std::fabs(value - r.i) < 1e-10, "%.17g stored as %d",
                 value, r.i);
    }
    check_round_trip(r, false);
    return 0;
  }
  std::string text(reinterpret_cast<const char *>(data),
                   strnlen(reinterpret_cast<const char *>(data), size));
  FUZZ_CHECK(set_var(kName, text.c_str()) == VAR_OK, "set_var");
  Reading r = read_back();
  check_reading(r);
  check_text_write(text, r);
  check_writers_agree(text, r);
  check_round_trip(r, text.size() >= VAR_TEXT_SIZE);
  return 0;
}
