// A trace module that hands every line to the test program.
#include "fake_hooks.h"

namespace {
struct Presence {
  Presence() { fake_module_event("trace", "load"); }
  ~Presence() { fake_module_event("trace", "unload"); }
} presence;
}  // namespace

extern "C" VARSTORE_EXPORT int trace_write(int level, const char *line) {
  return fake_trace_write(level, line);
}

#ifndef FAKE_NO_TRACE_ENABLED
extern "C" VARSTORE_EXPORT int trace_enabled(int level) {
  return fake_trace_enabled(level);
}
#endif
