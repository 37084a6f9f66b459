/*
 * Ties the archive's life to the daemon's: it registers the procedures, starts the archiver if
 * wanted and publishes it to them. Each early return leaves archiver_ empty and a summary that
 * says why, so serving goes on. store_stopping() then does nothing.
 */
#include "history_service.h"

#include "archiver.h"
#include "history_procedures.h"
#include "log.h"

namespace varstore::vard::history {

HistoryService::HistoryService(const HistoryOptions &options, const std::string &variable_file) {
  std::string error;
  if (!register_history_procedures(&error)) {
    log_warning("history: " + error + "; the archive is not served");
    summary_ = "no archive";
    return;
  }
  if (!options.on) {
    archive_unavailable("off");
    summary_ = "archive off";
    return;
  }
  archiver_ = Archiver::start(options, variable_file, &error);
  if (!archiver_) {
    log_error("history: " + error + "; serving without an archive");
    archive_unavailable("failed: " + error);
    summary_ = "no archive (it failed to start)";
    return;
  }
  serve_archive(archiver_.get());
  summary_ = "archive " + archive_path(variable_file);
}

HistoryService::~HistoryService() {
  // Withdrawn first, which waits for calls under way; reversed, a handler could use a destroyed
  // archiver.
  serve_archive(nullptr);
  archiver_.reset();
}

void HistoryService::store_stopping() {
  if (archiver_) archiver_->store_stopping();
}

}  // namespace varstore::vard::history
