// vard's remote-write sink, when --remote-write is given: the store's
// numeric changes as samples to a time-series database
// (docs/remote-write.md).  Without the flag (or in a build without
// libprotobuf, libsnappy and libcurl) every call does nothing.
#ifndef VARSTORE_VARD_REMOTE_WRITE_SINK_H
#define VARSTORE_VARD_REMOTE_WRITE_SINK_H

#include <memory>
#include <string>

#include "options.h"

namespace varstore::vard {

class RemoteWriteSink {
 public:
  explicit RemoteWriteSink(const Options &options);
  ~RemoteWriteSink();
  // After the variable file is loaded, before calls are served; false
  // (logged) when the sink cannot work.  A receiver that does not answer is
  // no failure: requests wait in the spool beside the variable file.
  bool start(const std::string &variable_file);
  // Before the procedures are unbound.
  void store_stopping();
  // After var_deinit, whose last changes it sends (for the drain time at
  // most; the rest stays in the spool).
  void stop();

 private:
  struct Parts;
  const Options &options_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace varstore::vard

#endif
