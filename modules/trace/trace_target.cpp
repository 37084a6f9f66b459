#include "trace_target.h"

#include <fcntl.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "link_rule.h"
#include "varstore/varstore.h"

namespace varstore::trace {
namespace {

// Local time to the millisecond, then the text the module formed.
constexpr const char *kPattern = "%Y-%m-%d %H:%M:%S.%e %v";

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local);
}

// Why what stands at `name` may not become the trace, or empty.
std::string planted_refusal(const std::string &name) {
  if (std::string refusal = link_refusal(name); !refusal.empty()) return refusal;
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return {};  // made anew, ours
  return file_refusal(name, st);
}

// Makes the file's folder and tries the file once, so that a file that
// cannot be had is given up at once rather than after the file sink's
// retries.  Empty when it can be written, else why not.
std::string try_file(const std::string &name) {
  if (std::string refusal = planted_refusal(name); !refusal.empty()) return refusal;
  spdlog::details::os::create_dir(spdlog::details::os::dir_name(name));
  // The trace holds values: readable by its owner only, unless it exists.
  // O_NONBLOCK: a FIFO swapped in since the check fails the open rather
  // than keeping it waiting for a reader.
  int fd =
      open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return "cannot open it: " + std::string(std::strerror(errno));
  struct stat st {};
  std::string refusal = fstat(fd, &st) == 0 ? file_refusal(name, st) : std::strerror(errno);
  ::close(fd);
  return refusal;
}

// The file sink opens the file again at each rotation: the same rules then.
spdlog::file_event_handlers planted_checks() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t &name) {
    if (std::string refusal = planted_refusal(name); !refusal.empty()) {
      throw spdlog::spdlog_ex("not opening " + name + ": " + refusal);
    }
  };
  handlers.after_open = [](const spdlog::filename_t &name, std::FILE *file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return;
    if (std::string refusal = file_refusal(name, st); !refusal.empty()) {
      throw spdlog::spdlog_ex("not writing " + name + ": " + refusal);
    }
  };
  return handlers;
}

}  // namespace

TraceTarget::TraceTarget(const TraceConfig &config)
    : file_name_(config.file),
      max_size_(config.max_size),
      max_files_(config.max_files),
      state_(State::kUnopened) {}

TraceTarget::~TraceTarget() {
  close();
}

void TraceTarget::open_locked() {
  formatter_ = make_formatter();
  if (file_name_.empty()) {
    state_ = State::kStandardError;
    return;
  }
  if (std::string problem = try_file(file_name_); !problem.empty()) {
    fall_back_locked(problem);
    return;
  }
  try {
    file_ = std::make_unique<spdlog::sinks::rotating_file_sink_st>(
        file_name_, max_size_, max_files_, false, planted_checks());
    file_->set_formatter(make_formatter());
    state_ = State::kFile;
  } catch (const std::exception &e) {
    fall_back_locked(e.what());
  }
}

void TraceTarget::fall_back_locked(const std::string &reason) {
  file_.reset();
  state_ = State::kStandardError;
  std::fprintf(stderr,
               "varstore-trace: cannot write the trace file \"%s\" (%s); trace records go to "
               "standard error from now on\n",
               file_name_.c_str(), reason.c_str());
  std::fflush(stderr);
}

int TraceTarget::write_standard_error_locked(const spdlog::details::log_msg &msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  bool written = std::fwrite(formatted.data(), 1, formatted.size(), stderr) == formatted.size();
  written = std::fflush(stderr) == 0 && written;
  return written ? 0 : VAR_ERR_OPEN;
}

int TraceTarget::record(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::kUnopened) open_locked();
  spdlog::details::log_msg msg("varstore", spdlog::level::info,
                               spdlog::string_view_t(text.data(), text.size()));
  if (state_ == State::kFile) {
    try {
      file_->log(msg);
      file_->flush();
      return 0;
    } catch (const std::exception &e) {
      fall_back_locked(e.what());
    }
  }
  return write_standard_error_locked(msg);
}

void TraceTarget::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    try {
      file_->flush();
    } catch (const std::exception &) {
      // Every record was flushed when it was written; nothing is pending.
    }
    file_.reset();
  }
  if (!formatter_) formatter_ = make_formatter();
  state_ = State::kClosed;
}

}  // namespace varstore::trace
