/*
 * Owns the remote writer and ties it to the daemon's start and stop. parts_ is set only while a
 * writer is running, and the other calls test it first. Built without VARD_WITH_REMOTE_WRITE,
 * start just returns true and the rest do nothing.
 */
#include "remote_write_sink.h"

#include "log.h"

#if VARD_WITH_REMOTE_WRITE
#include "http_post.h"
#include "remote_writer.h"
#endif

namespace varstore::vard {

#if VARD_WITH_REMOTE_WRITE
struct RemoteWriteSink::Parts {
  std::unique_ptr<remote_write::RemoteWriter> writer;
};
#else
struct RemoteWriteSink::Parts {};
#endif

RemoteWriteSink::RemoteWriteSink(const Options &options) : options_(options) {}

RemoteWriteSink::~RemoteWriteSink() {
  stop();
}

bool RemoteWriteSink::start(const std::string &variable_file) {
#if VARD_WITH_REMOTE_WRITE
  // No URL means the feature is off, which is no failure.
  if (!options_.remote_write.url) return true;
  // A copy, so that the spool folder is set without changing options_.
  remote_write::RemoteWriteOptions sink = options_.remote_write.sink;
  sink.spool_folder = variable_file + ".remote-write";
  parts_ = std::make_unique<Parts>();
  parts_->writer = std::make_unique<remote_write::RemoteWriter>(
      std::move(sink), [](bool error, const std::string &line) {
        if (error)
          log_error(line);
        else
          log_info(line);
      });
  std::string error;
  if (!parts_->writer->start(&error)) {
    log_error("remote write: " + error);
    // Leaves nothing for store_stopping or stop to act on.
    parts_.reset();
    return false;
  }
  log_info("remote write: sending samples to " +
           remote_write::shown_url(*options_.remote_write.url) + " (spool " + variable_file +
           ".remote-write)");
#else
  (void)variable_file;
#endif
  return true;
}

void RemoteWriteSink::store_stopping() {
#if VARD_WITH_REMOTE_WRITE
  if (parts_) parts_->writer->store_stopping();
#endif
}

void RemoteWriteSink::stop() {
#if VARD_WITH_REMOTE_WRITE
  // Makes a second call harmless, as when the destructor follows an explicit stop.
  if (!parts_) return;
  parts_->writer->stop();
  parts_.reset();
#endif
}

}  // namespace varstore::vard
