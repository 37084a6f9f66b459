// The trace facility: forms lines and hands them to the trace module.
#include "companion/trace.h"

#include <cstdarg>
#include <cstdio>

#include "varstore/varstore.h"

namespace {

constexpr int kLineSize = 1024;

}  // namespace

int32_t var_trace(int32_t level, const char *file, const char *function, int32_t line,
                  const char *format, ...) {
  if (level < 0 || format == nullptr) return VAR_ERR_PARAM;
  CompanionTable &table = companions();
  trace_write_fn write = slot(table.trace_write);
  if (write == nullptr) return VAR_ERR_PARAM;
  // A line nobody records is not formed at all.
  trace_enabled_fn enabled = slot(table.trace_enabled);
  if (enabled != nullptr && enabled(level) == 0) return VAR_ERR_PARAM;

  char buffer[kLineSize] = {};
  int prefix = 0;
  if (file != nullptr && level <= 2) {
    prefix = std::snprintf(buffer, sizeof buffer, "File:%s %s(Line:%d) ", file,
                           function != nullptr ? function : "", line);
    if (prefix < 0 || prefix >= kLineSize - 1) return VAR_ERR_PARAM;
  }
  int room = kLineSize - 1 - prefix;  // characters the message may have
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer + prefix, static_cast<size_t>(room) + 1, format, args);
  va_end(args);
  if (n <= 0 || n > room) return VAR_ERR_PARAM;
  return write(level, buffer);
}
