// Where trace records go: a rotating file, or standard error.  Nothing is
// opened until the first record; a file that cannot be opened or written is
// given up for standard error, once, with one notice there.
#ifndef VARSTORE_TRACE_TARGET_H
#define VARSTORE_TRACE_TARGET_H

#include <spdlog/formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "trace_config.h"

namespace varstore::trace {

class TraceTarget {
 public:
  explicit TraceTarget(const TraceConfig &config);
  TraceTarget(const TraceTarget &) = delete;
  TraceTarget &operator=(const TraceTarget &) = delete;
  ~TraceTarget();

  // Writes one record (time, then `text`, then a line break) through to the
  // file or standard error.  Returns 0 when it was written, else
  // VAR_ERR_OPEN (nothing could take it, not even standard error).
  int record(std::string_view text);

  // Flushes and closes the file; later records go to standard error.
  void close();

 private:
  enum class State { kUnopened, kFile, kStandardError, kClosed };

  void open_locked();
  void fall_back_locked(const std::string &reason);
  int write_standard_error_locked(const spdlog::details::log_msg &msg);

  std::mutex mutex_;
  std::string file_name_;
  std::size_t max_size_;
  std::size_t max_files_;
  State state_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file_;
};

}  // namespace varstore::trace

#endif
