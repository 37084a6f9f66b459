// What vard's remote-write sink is told on its command line
// (docs/remote-write.md).
#ifndef VARSTORE_REMOTE_WRITE_OPTIONS_H
#define VARSTORE_REMOTE_WRITE_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varstore::vard::remote_write {

// The metric name of every sample unless told otherwise.
inline constexpr const char *kDefaultMetric = "varstore_value";

struct RemoteWriteOptions {
  std::string url;                  // http:// or https://, no user or password in it
  int batch_samples = 2000;         // samples in one request at most
  double interval_seconds = 1;      // the longest a sample waits for its request to be sealed
  int64_t spool_bytes = 256 << 20;  // the spool's bound on disk; 0: no spool on disk
  int64_t memory_bytes = 16 << 20;  // requests kept in memory when the spool cannot take them
  std::string spool_folder;         // beside the variable file: FILE.remote-write
  std::string metric = kDefaultMetric;
  std::vector<std::pair<std::string, std::string>> labels;  // added to every series
  std::string bearer_file;                                  // first line: the token
  std::string basic_auth_file;                              // first line: USER:PASSWORD
  std::string ca_file;                                      // PEM certificates to trust for https
  double timeout_seconds = 30;                              // of one request
  double drain_seconds = 5;                                 // at a stop, for what waits
};

}  // namespace varstore::vard::remote_write

#endif
