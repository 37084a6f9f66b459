// The archive as vard runs it: the procedures registered, the archiver
// started when the archive is on, and stopped in step with the store.
// vard makes one once the store runs (after the load and the journal's
// check, the in-process stream bound), calls store_stopping() before
// var_deinit and lets it go after; a start that fails leaves vard serving
// without an archive (said in the log and by history_status).
#ifndef VARSTORE_VARD_HISTORY_SERVICE_H
#define VARSTORE_VARD_HISTORY_SERVICE_H

#include <memory>
#include <string>

#include "history_options.h"

namespace varstore::vard::history {

class Archiver;

class HistoryService {
 public:
  HistoryService(const HistoryOptions &options, const std::string &variable_file);
  ~HistoryService();
  HistoryService(const HistoryService &) = delete;
  HistoryService &operator=(const HistoryService &) = delete;

  void store_stopping();
  // What the serving line says: "archive FILE.history", "archive off", ...
  const std::string &summary() const { return summary_; }

 private:
  std::unique_ptr<Archiver> archiver_;
  std::string summary_;
};

}  // namespace varstore::vard::history

#endif
