// Fuzz target: the settings module's INI reading and writing.
//
// The module's sources are built into this program.  The input is
// "section NUL key NUL value NUL file": the file is written as the settings
// file, every setting it holds is read through settings_get, and then
// settings_set changes the one key.  When the change is taken, the key reads
// back as set, every other setting reads as before, no setting appears that
// was not there, and every line of the file but the ones that held the key
// is still there, in its order.  When it is refused, the file is unchanged
// and no temporary file is left beside it.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ini_read.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

std::string settings_path;
std::string settings_dir;

struct Input {
  std::string section, key, value, file;
};

Input split(const uint8_t *data, size_t size) {
  std::string all(reinterpret_cast<const char *>(data), size);
  Input in;
  std::string *parts[] = {&in.section, &in.key, &in.value};
  size_t at = 0;
  for (std::string *part : parts) {
    size_t nul = all.find('\0', at);
    if (nul == std::string::npos) {
      // Without the three texts the whole input is the file.
      return Input{"var", "path", "fuzz", all};
    }
    *part = all.substr(at, nul - at);
    at = nul + 1;
  }
  in.file = all.substr(at);
  return in;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Compared without the carriage returns at its end: the one before the
    // line break of a CR LF file, and the one that a last line without a
    // break may already end with, to which the edit adds its line break.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool starts_blank(const std::string &line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\v' ||
                           line[0] == '\f' || line[0] == '\r');
}

// Every old line is in the new text, in order, except lines that held the
// key: its key line (which names it) and continuation lines (indented).  The
// lines kept are those of a longest common subsequence of the two texts.
void check_lines_kept(const std::string &before, const std::string &after, const Input &in) {
  std::vector<std::string> a = lines_of(before);
  std::vector<std::string> b = lines_of(after);
  if (a.size() * b.size() > 4'000'000) return;  // too long to compare here
  // common[i][j]: longest common subsequence of a[i..] and b[j..].
  std::vector<std::vector<uint32_t>> common(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < a.size()) {
    if (j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && common[i][j + 1] >= common[i + 1][j]) {
      ++j;
    } else {
      FUZZ_CHECK(a[i].find(in.key) != std::string::npos || starts_blank(a[i]),
                 "line %zu \"%s\" is gone", i + 1, fuzz::printable(a[i]).c_str());
      ++i;
    }
  }
}

std::vector<std::string> folder_entries() {
  std::vector<std::string> names;
  DIR *dir = opendir(settings_dir.c_str());
  if (dir == nullptr) return names;
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void check_reads(const varstore::settings::SettingsMap &expected, const char *when) {
  int checked = 0;
  for (const auto &[where, value] : expected) {
    if (++checked > 64) break;
    const char *got = settings_get(where.first.c_str(), where.second.c_str());
    FUZZ_CHECK(got != nullptr && value == got, "%s: [%s] %s reads \"%s\", expected \"%s\"", when,
               fuzz::printable(where.first).c_str(), fuzz::printable(where.second).c_str(),
               got == nullptr ? "(none)" : fuzz::printable(got).c_str(),
               fuzz::printable(value).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  settings_dir = fuzz::work_dir();
  settings_path = settings_dir + "/settings.ini";
  setenv("VARSTORE_SETTINGS", settings_path.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in = split(data, size);
  fuzz::replace_file(settings_path, in.file.data(), in.file.size());
  varstore::settings::SettingsMap before = varstore::settings::read_ini(in.file);
  check_reads(before, "before the change");

  int rc = settings_set(in.section.c_str(), in.key.c_str(), in.value.c_str());
  std::string after = fuzz::read_file(settings_path);
  for (const std::string &name : folder_entries()) {
    FUZZ_CHECK(name == "settings.ini" || name == "settings.ini.lock", "file %s left behind",
               name.c_str());
  }
  if (rc != 0) {
    FUZZ_CHECK(rc == VAR_ERR_PARAM || rc == VAR_ERR_FILE, "settings_set gave %d", rc);
    FUZZ_CHECK(after == in.file, "a refused change (%d) changed the file", rc);
    return 0;
  }
  const char *got = settings_get(in.section.c_str(), in.key.c_str());
  FUZZ_CHECK(got != nullptr && in.value == got, "[%s] %s reads \"%s\" after setting \"%s\"",
             fuzz::printable(in.section).c_str(), fuzz::printable(in.key).c_str(),
             got == nullptr ? "(none)" : fuzz::printable(got).c_str(),
             fuzz::printable(in.value).c_str());
  varstore::settings::SettingsMap expected = before;
  expected[{in.section, in.key}] = in.value;
  check_reads(expected, "after the change");
  varstore::settings::SettingsMap now = varstore::settings::read_ini(after);
  FUZZ_CHECK(now.size() == expected.size(), "%zu settings after the change, %zu expected",
             now.size(), expected.size());
  check_lines_kept(in.file, after, in);
  return 0;
}
