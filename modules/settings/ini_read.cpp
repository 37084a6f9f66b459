#include "ini_read.h"

#include <ini.h>

#include <cstring>

#include "ini_lines.h"

namespace varstore::settings {
namespace {

struct LineSource {
  std::string_view rest;
  bool done = false;
};

// Hands the parser one line at a time, each whole or (when too long) empty,
// so that the parser never cuts a line into pieces that it reads as lines.
char *next_line(char *buffer, int size, void *stream) {
  auto *source = static_cast<LineSource *>(stream);
  if (source->done || size <= 0) return nullptr;
  std::size_t end = source->rest.find('\n');
  std::string_view line = source->rest.substr(0, end);
  if (end == std::string_view::npos) {
    source->done = true;
    if (line.empty()) return nullptr;
  } else {
    source->rest.remove_prefix(end + 1);
  }
  line = reader_view(line);
  if (line.size() >= static_cast<std::size_t>(size)) line = {};
  if (!line.empty()) std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\0';
  return buffer;
}

int keep_value(void *user, const char *section, const char *key, const char *value) {
  auto *map = static_cast<SettingsMap *>(user);
  try {
    (*map)[{section, key}] = value;
  } catch (...) {  // no exception may cross the parser
    return 0;
  }
  return 1;
}

}  // namespace

SettingsMap read_ini(std::string_view content) {
  SettingsMap map;
  LineSource source{content};
  if (content.empty()) return map;
  ini_parse_stream(next_line, &source, keep_value, &map);
  return map;
}

}  // namespace varstore::settings
