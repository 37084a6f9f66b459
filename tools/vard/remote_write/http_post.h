// One remote-write request at a time over HTTP(S), through libcurl, on a
// connection kept between requests: the body as sealed, with the headers
// the protocol asks for (Content-Encoding: snappy, Content-Type:
// application/x-protobuf, X-Prometheus-Remote-Write-Version: 0.1.0) and the
// credentials read from their file at start (never from the command line,
// never in a log line).  Not thread-safe: the sender's thread alone uses it.
#ifndef VARSTORE_REMOTE_WRITE_HTTP_POST_H
#define VARSTORE_REMOTE_WRITE_HTTP_POST_H

#include <functional>
#include <string>

#include "remote_write_options.h"

namespace varstore::vard::remote_write {

struct PostResult {
  enum Kind {
    kTaken,    // 2xx
    kRetry,    // 5xx, 429, or no answer: the same request goes again later
    kRefused,  // any other answer: a bad request, never sent again
  } kind = kRetry;
  long status = 0;  // the HTTP status, 0 without an answer
  // The request may have reached the receiver before: no answer came, or
  // libcurl sent it again on a fresh connection after a kept one gave no
  // answer (which it does by itself).
  bool maybe_arrived = false;
  double retry_after = 0;  // seconds the receiver asked to wait (429, 503), 0 when it did not
  std::string detail;      // the receiver's first words, or the transport's error
};

class HttpPost {
 public:
  explicit HttpPost(const RemoteWriteOptions &options);
  ~HttpPost();
  HttpPost(const HttpPost &) = delete;
  HttpPost &operator=(const HttpPost &) = delete;

  // Reads the credential files and sets up the handle; false with *error.
  bool start(std::string *error);
  // Sends one body; a request under way ends early once give_up says so.
  PostResult post(const std::string &body, const std::function<bool()> &give_up);

 private:
  struct Handle;
  const RemoteWriteOptions &options_;
  Handle *handle_ = nullptr;
  bool kept_connection_ = false;  // the last request was answered: its connection may be reused
};

// The URL without what may be secret in it (its query), for log lines.
std::string shown_url(const std::string &url);

}  // namespace varstore::vard::remote_write

#endif
