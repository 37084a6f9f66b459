// One request and its answer, as the web face's routes see them: the
// request line, the headers and the body (read and limited by the server
// before the route runs), and either one whole reply or an open-ended
// stream (a head, then bytes until the connection closes).  The server
// behind it (web_server.h) owns the sockets, the limits and TLS.
#ifndef VARSTORE_HTTP_EXCHANGE_H
#define VARSTORE_HTTP_EXCHANGE_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varstore::vard::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Exchange {
 public:
  // What the server found wrong before any route could look at the request;
  // the route answers it and nothing else.
  enum class Fault { none, bad_request, head_too_large };

  virtual ~Exchange() = default;

  virtual Fault fault() const = 0;
  virtual std::string_view method() const = 0;
  // The request target's path as sent (still URL-encoded), without the query.
  virtual std::string_view path() const = 0;
  // The query string after '?' (still URL-encoded), or nullptr when none.
  virtual const char *query() const = 0;
  // The first header of that name (compared without regard to case).
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  // How many headers of that name the request holds.
  virtual std::size_t header_count(std::string_view name) const = 0;
  // The body, complete; body_too_large() when it would exceed the server's
  // limit, and then it is empty and was not read.
  virtual const std::string &body() const = 0;
  virtual bool body_too_large() const = 0;
  // Who the client is, for the caps of one peer: on loopback the local user
  // whose socket it is ("user N", whatever 127.x address it connects
  // from), else the client's IP address as text.
  virtual const std::string &peer() const = 0;

  // The whole reply (Content-Length is set; a HEAD request gets no body).
  // Only the first reply of an exchange counts.
  virtual void reply(int status, std::string_view content_type, std::string body,
                     const HeaderList &headers) = 0;
  // Sends the head of a reply whose body runs until the connection closes;
  // false when the client has gone.
  virtual bool open_stream(std::string_view content_type, const HeaderList &headers) = 0;
  // Sends bytes of the open stream, waiting until they are written; false
  // once the client has gone or stopped reading for the write time limit.
  virtual bool write(std::string_view bytes) = 0;
  // After open_stream: calls `gone` once, on a server thread, when the client
  // closes its side or the connection fails (what it sends meanwhile is read
  // and dropped), so that a stream that mostly waits learns at once that its
  // client left, not at its next write.  From then on write() fails.
  virtual void watch_close(std::function<void()> gone) = 0;
};

}  // namespace varstore::vard::http

#endif
