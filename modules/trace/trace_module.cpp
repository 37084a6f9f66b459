/* libvarstore-trace.so: the trace module of varstore.
 *
 * Entries (see varstore/companion.h):
 *
 *   int trace_write(int level, const char *line)
 *     Records `line` when 0 <= level <= the configured level.
 *       0                      the line was recorded
 *       1                      the line was filtered out (level above the configured one)
 *       VAR_ERR_PARAM (-1000)  line is NULL, or level is negative
 *       VAR_ERR_OPEN  (-981)   the record could be written nowhere, not even to
 *                              standard error
 *     A trace file that cannot be opened or written is given up for standard
 *     error once, with one notice there; the line is still recorded (0).
 *
 *   int trace_enabled(int level)
 *     1 when trace_write would record a line of this level, else 0.  After
 *     the first call it costs one atomic load and a compare.
 *
 * Configuration, from the environment, read once when the module starts
 * (its first trace_write or trace_enabled):
 *   VARSTORE_TRACE_LEVEL      highest level recorded, default 4; -1 records none
 *   VARSTORE_TRACE_FILE       trace file; unset, empty or "-" means standard error
 *   VARSTORE_TRACE_MAX_SIZE   bytes of the trace file before it rotates, default 10485760
 *   VARSTORE_TRACE_MAX_FILES  rotated files kept (name.1.ext, name.2.ext, ...), default 5
 * A value that is not understood keeps the default and is named once on
 * standard error.
 *
 * Record: local time to the millisecond, the level in brackets, the line,
 * then a line break:
 *   2024-05-01 12:34:56.789 [4] var:3 = 1
 * In the line, the backslash and every control character are escaped (\\,
 * \n, \r, \t, \xHH), so one call always makes exactly one record.  Each
 * record is written through at once: a crash of the host loses none.
 *
 * Loading the module starts no thread and opens no file; the file is opened
 * by the first line recorded.  Unloading it closes the file.  All entries
 * may be called from any number of threads at once.
 */
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "trace_config.h"
#include "trace_escape.h"
#include "trace_target.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

constexpr int kNotStarted = INT_MIN;

class TraceModule {
 public:
  constexpr TraceModule() = default;
  TraceModule(const TraceModule &) = delete;
  TraceModule &operator=(const TraceModule &) = delete;

  int level() {
    int level = level_.load(std::memory_order_acquire);
    return level != kNotStarted ? level : start();
  }

  int write(int level, const char *line) {
    if (line == nullptr || level < 0) return VAR_ERR_PARAM;
    if (level > this->level()) return 1;
    TraceTarget *target = target_.get();
    if (target == nullptr) return VAR_ERR_OPEN;
    try {
      // Built by appending: g++ 12 at -O3 warns falsely about "[" + string.
      std::string text(1, '[');
      text += std::to_string(level);
      text += "] ";
      varstore::trace::append_escaped(text, line);
      return target->record(text);
    } catch (const std::exception &) {
      return VAR_ERR_OPEN;
    }
  }

  ~TraceModule() { target_.reset(); }

 private:
  using TraceTarget = varstore::trace::TraceTarget;

  int start() {
    std::call_once(started_, [this] {
      std::vector<std::string> complaints;
      varstore::trace::TraceConfig config = varstore::trace::read_trace_config(complaints);
      for (const std::string &complaint : complaints) {
        std::fprintf(stderr, "varstore-trace: %s\n", complaint.c_str());
      }
      target_ = std::make_unique<TraceTarget>(config);
      level_.store(config.level, std::memory_order_release);
    });
    return level_.load(std::memory_order_acquire);
  }

  std::once_flag started_;
  std::atomic<int> level_{kNotStarted};
  std::unique_ptr<TraceTarget> target_;
};

TraceModule module;

}  // namespace

extern "C" {

int trace_write(int level, const char *line) {
  return module.write(level, line);
}

int trace_enabled(int level) {
  return level >= 0 && level <= module.level() ? 1 : 0;
}

}  // extern "C"
