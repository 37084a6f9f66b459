// The settings of the trace module, taken from the environment once, when
// the module starts.
#ifndef VARSTORE_TRACE_CONFIG_H
#define VARSTORE_TRACE_CONFIG_H

#include <cstddef>
#include <string>
#include <vector>

namespace varstore::trace {

inline constexpr int kDefaultLevel = 4;
inline constexpr std::size_t kDefaultMaxSize = 10 * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxFiles = 5;
inline constexpr std::size_t kMaxFilesLimit = 200000;

struct TraceConfig {
  int level = kDefaultLevel;               // lines of level 0..level are recorded; -1 records none
  std::string file;                        // empty: standard error
  std::size_t max_size = kDefaultMaxSize;  // bytes of one file before it rotates
  std::size_t max_files = kDefaultMaxFiles;  // rotated files kept beside the current one
};

// Reads VARSTORE_TRACE_LEVEL, VARSTORE_TRACE_FILE, VARSTORE_TRACE_MAX_SIZE and
// VARSTORE_TRACE_MAX_FILES.  A value that is not understood leaves the
// default in place and adds one sentence about it to `complaints`.
TraceConfig read_trace_config(std::vector<std::string> &complaints);

}  // namespace varstore::trace

#endif
