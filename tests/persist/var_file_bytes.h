// Variable files made and read byte by byte, and the fixture of the variable
// file's tests.
#ifndef VARSTORE_TESTS_PERSIST_VAR_FILE_BYTES_H
#define VARSTORE_TESTS_PERSIST_VAR_FILE_BYTES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fake_world.h"
#include "api/library.h"
#include "companion/trace.h"
#include "record.h"
#include "store/registry.h"
#include "test_env.h"
#include "varstore/varstore.h"

namespace varfile {

constexpr size_t kRecordSize = sizeof(var_info);

// A definition record; texts longer than their field fill it without a NUL.
inline var_info record(const std::string &name, const std::string &initval, int32_t id,
                       int32_t persist = 0, const std::string &desc = "") {
  return test_support::make_record(name, desc, initval, id, persist);
}

inline std::string le32(int32_t value) {
  auto u = static_cast<uint32_t>(value);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return out;
}

inline int32_t read_le32(const std::string &bytes, size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return static_cast<int32_t>(u);
}

// The 328 bytes of a record as the file holds them.
inline std::string record_bytes(const var_info &r) {
  std::string out(reinterpret_cast<const char *>(&r), offsetof(var_info, id));
  return out + le32(r.id) + le32(r.persist);
}

// A whole file: version, count (the number of records unless given) and the
// records in the order given.
inline std::string file_bytes(const std::vector<var_info> &records,
                              int32_t version = VAR_FILE_VERSION,
                              std::optional<int32_t> count = std::nullopt) {
  std::string out = le32(version) + le32(count.value_or(static_cast<int32_t>(records.size())));
  for (const var_info &r : records) out += record_bytes(r);
  return out;
}

inline void write_file(const std::filesystem::path &p, const std::string &bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records of a well-formed file, or nothing when the file is not one:
// wrong size, version or count.
inline std::optional<std::vector<var_info>> parse(const std::string &bytes) {
  if (bytes.size() < 8 || read_le32(bytes, 0) != VAR_FILE_VERSION) return std::nullopt;
  int32_t count = read_le32(bytes, 4);
  if (count < 0 || bytes.size() != 8 + kRecordSize * static_cast<size_t>(count))
    return std::nullopt;
  std::vector<var_info> out(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    size_t at = 8 + kRecordSize * static_cast<size_t>(i);
    std::memcpy(&out[i], bytes.data() + at, offsetof(var_info, id));
    out[i].id = read_le32(bytes, at + offsetof(var_info, id));
    out[i].persist = read_le32(bytes, at + offsetof(var_info, persist));
  }
  return out;
}

inline bool same_record(const var_info &a, const var_info &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Text of a field that may fill it without a NUL.
inline std::string field(const char *f, size_t size) {
  return std::string(f, strnlen(f, size));
}

// Whether a trace line is a report of the variable file with its prefix:
// "File:manage <function>(Line:N) <message>".
inline bool is_report(const std::string &line, const std::string &function,
                      const std::string &message) {
  std::string prefix = "File:manage " + function + "(Line:";
  if (line.rfind(prefix, 0) != 0) return false;
  size_t at = prefix.size();
  size_t digits = 0;
  while (at + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[at + digits])))
    ++digits;
  if (digits == 0 || line[at] == '0') return false;
  return line.compare(at + digits, std::string::npos, ") " + message) == 0;
}

}  // namespace varfile

// A started library in a temporary working folder.
class VarFileTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    var_init();
  }
  static std::string value(const char *name) {
    char buf[VAR_TEXT_SIZE] = {};
    EXPECT_EQ(get_var(name, buf), VAR_OK) << name;
    return buf;
  }
  static var_info info_of(int id) {
    var_info r{};
    EXPECT_EQ(get_var_info(id, &r), VAR_OK) << id;
    return r;
  }
  // The reports (trace lines of levels 1 and 2) are exactly these, in order.
  struct Report {
    int level;
    std::string function;
    std::string message;
  };
  static void expect_reports(const std::vector<Report> &expected) {
    std::vector<TraceLine> got;
    for (const TraceLine &l : FakeWorld::get().lines())
      if (l.level <= 2) got.push_back(l);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].level, expected[i].level) << got[i].text;
      EXPECT_TRUE(varfile::is_report(got[i].text, expected[i].function, expected[i].message))
          << got[i].text;
    }
  }
  static int count_lines(int level, const std::string &text) {
    auto lines = FakeWorld::get().lines_at(level);
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
  // Restarts the library, as a new process would.
  static void restart() {
    var_deinit();
    var_init();
  }
};

#endif
