// The trace facility: forms the library's trace lines and hands them to the
// trace module bound in the companion slots.  Safe from any thread; a line
// nobody records costs one test of the slots.
#ifndef VARSTORE_COMPANION_TRACE_H
#define VARSTORE_COMPANION_TRACE_H

#include <cstdint>

#include "companion/modules.h"

// Forms one trace line in a 1024-byte buffer and hands it to the trace
// module.  Levels 2 and below that name their source file get the prefix
// "File:<file> <function>(Line:<line>) ".  Returns trace_write's result, or
// VAR_ERR_PARAM when nothing is recorded: a negative level, no trace module,
// no format, a line the trace module does not want, or a message that is
// empty or does not fit (a line is dropped whole, never cut).
int32_t var_trace(int32_t level, const char *file, const char *function, int32_t line,
                  const char *format, ...) __attribute__((format(printf, 5, 6)));

// Whether a line of the level would be recorded: a trace module is bound and
// its trace_enabled, when it has one, wants the level.  Hot paths test it
// before var_trace, so that a line nobody records costs no call.
inline bool trace_wanted(int32_t level) {
  CompanionTable &t = companions();
  if (slot(t.trace_write) == nullptr) return false;
  trace_enabled_fn enabled = slot(t.trace_enabled);
  return enabled == nullptr || enabled(level) != 0;
}

#endif
