// Process-wide state of the library and its trace facility.
#ifndef VARSTORE_FRAME_LIBRARY_H
#define VARSTORE_FRAME_LIBRARY_H

#include <cstdint>

class CVarManage;

// The one registry object, created on first use; nullptr only when the
// memory for it cannot be had.
CVarManage *GetVarManage();

// True between var_init and var_deinit.
bool library_started();

// The registry while the library is started, else nullptr.
CVarManage *started_registry();

// Forms one trace line in a 1024-byte buffer and hands it to the trace
// module.  Levels 2 and below that name their source file get the prefix
// "File:<file> <function>(Line:<line>) ".  Returns trace_write's result, or
// VAR_ERR_PARAM when nothing is recorded: a negative level, no trace module,
// no format, a line the trace module does not want, or a message that is
// empty or does not fit (a line is dropped whole, never cut).
int32_t var_trace(int32_t level, const char *file, const char *function, int32_t line,
                  const char *format, ...) __attribute__((format(printf, 5, 6)));

#endif
