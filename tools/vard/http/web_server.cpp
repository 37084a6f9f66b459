/*
 * Accepts TCP or TLS connections and runs each as a chain of asynchronous steps on its own strand:
 * read a request, have it handled, write the reply, then read the next or close. Requests picked
 * by the stream test are handled on a thread pool, where a handler may block while the strand does
 * its writes. Core holds the io context, limits and counts that the connections share. Listening
 * comes first, serve() starts accepting, and destruction closes the sessions before it joins the
 * threads.
 */
#include "web_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/endpoint_rule.h"
#include "platform/socket_owner.h"

namespace varstore::vard::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kLinger{1000};  // to drain a client before closing
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Tells malformed input from a lost connection. bad_target only serves to reach the category that
// Beast's HTTP errors share; end_of_stream and partial_message belong to it too, but mean that the
// client stopped sending.
bool parse_error(const error_code &ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

beast::string_view beast_view(std::string_view s) {
  return {s.data(), s.size()};
}
std::string_view std_view(beast::string_view s) {
  return {s.data(), s.size()};
}

class Session {
 public:
  virtual ~Session() = default;
  virtual void close() = 0;  // from any thread
};

}  // namespace

struct WebServer::Core : std::enable_shared_from_this<WebServer::Core> {
  // The pool gets one thread per allowed connection, because a streaming handler keeps its thread
  // for as long as the stream lasts.
  explicit Core(const ServerLimits &l)
      : limits(l),
        acceptor(asio::make_strand(io)),
        retry(acceptor.get_executor()),
        handlers(static_cast<std::size_t>(l.connections)) {}

  void accept_next();
  void accepted(tcp::socket socket);
  void session_ended(const std::string &peer);
  bool post_handler(std::function<void()> job);
  void stop();

  ServerLimits limits;
  Handler handler;
  StreamTest streams;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::thread_pool handlers;
  std::vector<std::thread> io_threads;
  // Keeps io.run() from returning while nothing is pending, as between listen() and serve().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mutex;  // guards what follows
  // Weak, so that the list does not keep a finished connection alive; accepted() drops the expired
  // entries.
  std::list<std::weak_ptr<Session>> sessions;
  std::map<std::string, int> open_by_peer;
  int open = 0;
  int port = 0;
  // True while an accept or its retry is pending, so that an ending session does not start a
  // second loop.
  bool accepting = false;
  bool stopping = false;
};

namespace {

// One connection: reads requests one after another, hands each to the
// handler pool and writes its reply.  Every socket operation runs on the
// connection's strand; a handler's writes are posted there and waited for.
template <class Stream>
class Connection final : public Session,
                         public Exchange,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using Core = WebServer::Core;

  Connection(std::shared_ptr<Core> core, Stream stream, std::string peer)
      : core_(std::move(core)), stream_(std::move(stream)), peer_(std::move(peer)) {}
  // Runs when the last callback lets go of the connection. It takes Core's mutex, so code that
  // holds the mutex must not drop the last reference.
  ~Connection() override { core_->session_ended(peer_); }

  // Sets one deadline for the TLS handshake and the first request together, since
  // read_request(true) does not renew it.
  void begin() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      self->lowest().expires_after(self->core_->limits.request_time);
      if constexpr (kTls) {
        self->stream_.async_handshake(asio::ssl::stream_base::server, [self](const error_code &ec) {
          if (!ec) self->read_request(true);
        });
      } else {
        self->read_request(true);
      }
    });
  }

  // closed_ is set at once, so a handler's next write fails early. Closing the socket on the
  // strand ends any pending operation, which also releases a handler waiting in wait_for().
  void close() override {
    closed_ = true;
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->lowest().close();
    });
  }

  // Exchange, for the handler.
  Fault fault() const override { return fault_; }
  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  // Tells an empty query from none: "/a?" gives an empty string, "/a" gives null.
  const char *query() const override { return has_query_ ? query_.c_str() : nullptr; }
  // The view points into the parser's request and is valid until read_request() builds the next
  // parser. Of a repeated field the first value is returned.
  std::optional<std::string_view> header(std::string_view name) const override {
    if (!parser_) return std::nullopt;
    const auto &request = parser_->get();
    const auto found = request.find(beast_view(name));
    if (found == request.end()) return std::nullopt;
    return std_view(found->value());
  }
  std::size_t header_count(std::string_view name) const override {
    return parser_ ? parser_->get().count(beast_view(name)) : 0;
  }
  const std::string &body() const override { return body_; }
  bool body_too_large() const override { return too_large_; }
  const std::string &peer() const override { return peer_; }

  // Only fills reply_; handle() sends it after the handler has returned. The first reply counts,
  // and calls after it or after open_stream() are ignored.
  void reply(int status, std::string_view content_type, std::string body,
             const HeaderList &headers) override {
    if (replied_) return;
    replied_ = true;
    reply_.result(static_cast<unsigned>(status));
    reply_.version(11);
    for (const auto &[name, value] : headers) reply_.set(beast_view(name), beast_view(value));
    reply_.set(bhttp::field::content_type, beast_view(content_type));
    reply_.body() = std::move(body);
    reply_.keep_alive(keep_alive_);
    // Computes Content-Length from the body, so it must run before the body of a HEAD reply is
    // cleared.
    reply_.prepare_payload();
    if (method_ == "HEAD") reply_.body().clear();  // Content-Length stays
  }

  // Sends the head at once and waits for it, which only a pool thread may do. For HEAD it returns
  // false although the head was sent, so that the handler writes no body.
  bool open_stream(std::string_view content_type, const HeaderList &headers) override {
    if (replied_ || on_io_thread_) return false;  // would wait on its own strand
    replied_ = streaming_ = true;
    stream_head_.result(bhttp::status::ok);
    stream_head_.version(11);
    for (const auto &[name, value] : headers) stream_head_.set(beast_view(name), beast_view(value));
    stream_head_.set(bhttp::field::content_type, beast_view(content_type));
    stream_head_.keep_alive(false);  // the body ends with the connection
    head_writer_.emplace(stream_head_);
    const bool sent = wait_for([this](auto done) {
      lowest().expires_after(core_->limits.write_time);
      bhttp::async_write_header(stream_, *head_writer_,
                                [done](const error_code &ec, std::size_t) { done(!ec); });
    });
    return sent && method_ != "HEAD";
  }

  // A pending read reveals that the client has gone even when there is nothing to write. gone runs
  // on the strand, also when finish() cancels the watch, so it must not block.
  void watch_close(std::function<void()> gone) override {
    if (!streaming_) return;
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), gone = std::move(gone)]() mutable {
                 if (self->watching_ || self->finish_due_) return;
                 self->gone_ = std::move(gone);
                 self->watching_ = true;
                 // With a write under way this leaves the write's limit alone:
                 // only the read waits without one.
                 self->lowest().expires_never();
                 self->watch_read();
               });
  }

  bool write(std::string_view bytes) override {
    if (!streaming_) return false;
    return wait_for([this, bytes](auto done) {
      lowest().expires_after(core_->limits.write_time);
      asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                        [done](const error_code &ec, std::size_t) { done(!ec); });
    });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream &lowest() { return beast::get_lowest_layer(stream_); }

  // Runs `start(done)` on the strand and waits until it calls done(ok).
  template <class Start>
  bool wait_for(Start start) {
    if (closed_) return false;
    std::promise<bool> result;
    auto future = result.get_future();
    // start and result are on the caller's stack; capturing them by reference works because
    // future.get() returns only after done() was called. Called on the strand, this would wait
    // forever for work queued behind it.
    asio::post(stream_.get_executor(),
               [&start, &result] { start([&result](bool ok) { result.set_value(ok); }); });
    const bool ok = future.get();
    if (!ok) closed_ = true;
    return ok;
  }

  // Clears what the previous request left. buffer_ is kept, since it may already hold bytes of a
  // following request that the client sent early.
  void read_request(bool first) {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->limits.head_bytes));
    parser_->body_limit(core_->limits.body_bytes);
    fault_ = Fault::none;
    method_.clear();
    path_.clear();
    query_.clear();
    body_.clear();
    has_query_ = too_large_ = replied_ = streaming_ = false;
    reply_ = {};
    auto self = this->shared_from_this();
    // Bytes already buffered are parsed at once; waiting for new ones could stall although a whole
    // request is there.
    if (first || buffer_.size() > 0) {
      read_head();
      return;
    }
    // Kept alive: wait for the next request's first byte, then give the
    // request its own time limit.
    lowest().expires_after(core_->limits.idle_time);
    stream_.async_read_some(buffer_.prepare(1024), [self](const error_code &ec, std::size_t n) {
      // Returning without starting another operation drops the last reference held by a callback,
      // which ends the connection.
      if (ec) return;
      self->buffer_.commit(n);
      self->lowest().expires_after(self->core_->limits.request_time);
      self->read_head();
    });
  }

  void read_head() {
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](const error_code &ec, std::size_t) {
                               self->on_head(ec);
                             });
  }

  void on_head(const error_code &ec) {
    // The limit errors are picked out first, because parse_error() would report them as bad
    // requests.
    if (ec == bhttp::error::header_limit) return refuse(Fault::head_too_large);
    // The parser checks a Content-Length against the body limit with the head.
    const bool too_large = ec == bhttp::error::body_limit;
    if (!too_large && parse_error(ec)) return refuse(Fault::bad_request);
    if (ec && !too_large) return;  // gone, timed out or closed
    const auto &request = parser_->get();
    method_ = std_view(request.method_string());
    const std::string_view target = std_view(request.target());
    // "/vars?name=a" gives path_ "/vars" and query_ "name=a", neither percent-decoded. Without a
    // '?' the mark is npos and path_ takes the whole target.
    const auto mark = target.find('?');
    path_ = target.substr(0, mark);
    if (mark != std::string_view::npos) {
      has_query_ = true;
      query_ = target.substr(mark + 1);
    }
    keep_alive_ = request.keep_alive();
    if (too_large) {
      too_large_ = true;
      keep_alive_ = false;  // the body stays unread
      return dispatch();
    }
    if (parser_->is_done()) return dispatch();
    auto self = this->shared_from_this();
    auto read_body = [self] {
      bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                        [self](const error_code &ec, std::size_t) { self->on_body(ec); });
    };
    // Such a client may hold its body back until it sees the interim reply, so reading first could
    // wait until the deadline.
    if (beast::iequals(request[bhttp::field::expect], "100-continue")) {
      continue_ = {bhttp::status::continue_, 11};
      bhttp::async_write(stream_, continue_, [read_body](const error_code &ec, std::size_t) {
        if (!ec) read_body();
      });
      return;
    }
    read_body();
  }

  // body_limit comes up here when the head gave no length, as with a chunked body. body_ then
  // stays empty and the handler sees body_too_large().
  void on_body(const error_code &ec) {
    if (ec == bhttp::error::body_limit) {
      too_large_ = true;
      keep_alive_ = false;
      return dispatch();
    }
    if (parse_error(ec)) return refuse(Fault::bad_request);
    if (ec) return;
    body_ = std::move(parser_->get().body());
    dispatch();
  }

  // Bad input goes through the handler too, which sees fault(). The connection closes afterwards,
  // as the start of a next request can no longer be found.
  void refuse(Fault fault) {
    fault_ = fault;
    keep_alive_ = false;
    dispatch();
  }

  // Handles the request here, or on the stream pool when it streams.
  void dispatch() {
    lowest().expires_never();
    // A faulty request skips the stream test and is answered on the strand. The flag must be set
    // before the handler runs, because open_stream() uses it to refuse a wait that would block the
    // strand.
    on_io_thread_ = fault_ != Fault::none || !core_->streams(*this);
    if (on_io_thread_) return handle();
    auto self = this->shared_from_this();
    if (!core_->post_handler([self] { self->handle(); })) self->close();
  }

  // Runs the handler, then sends the stored reply or ends the stream. A std::exception or a
  // missing reply becomes a 500, unless open_stream() has already set replied_.
  void handle() {
    try {
      core_->handler(*this);
    } catch (const std::exception &) {
      if (!replied_) reply(500, "text/plain; charset=utf-8", "internal error\n", {});
    }
    if (!replied_) reply(500, "text/plain; charset=utf-8", "no reply\n", {});
    auto self = this->shared_from_this();
    asio::dispatch(stream_.get_executor(), [self] {
      if (self->streaming_) return self->finish();
      self->lowest().expires_after(self->core_->limits.write_time);
      bhttp::async_write(self->stream_, self->reply_, [self](const error_code &ec, std::size_t) {
        if (ec) return;
        // The next request is read only after the whole reply is written, so pipelined requests
        // are answered in order.
        if (self->keep_alive_) return self->read_request(false);
        self->finish();
      });
    });
  }

  // Reads and drops what the client of a stream sends, until it closes.
  void watch_read() {
    stream_.async_read_some(asio::buffer(drained_),
                            [self = this->shared_from_this()](const error_code &ec, std::size_t) {
                              if (!ec && !self->finish_due_) return self->watch_read();
                              self->watching_ = false;
                              // Set before gone() runs, so that a write tried from there returns
                              // false instead of waiting on its own strand.
                              self->closed_ = true;
                              if (auto gone = std::exchange(self->gone_, nullptr)) gone();
                              if (self->finish_due_) self->finish();
                            });
  }

  // Ends the connection politely: TLS close_notify or a TCP half-close, then
  // whatever the client still sends is read and dropped for a moment, so
  // that the last reply is not lost to a reset.
  void finish() {
    if (watching_) {
      // One read at a time: the watch's read ends first, then comes back here.
      finish_due_ = true;
      lowest().cancel();
      return;
    }
    finish_due_ = true;  // no watch begins from here on
    auto self = this->shared_from_this();
    // One deadline covers the whole farewell: drain() does not renew it, so a client that keeps
    // sending is cut off after a second.
    lowest().expires_after(kLinger);
    if constexpr (kTls) {
      // This also waits for the client's close_notify; the callback only keeps the connection
      // alive until then.
      stream_.async_shutdown([self](const error_code &) {});
    } else {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  // Ends at end of file, an error or the deadline; the connection is then released and its socket
  // closed.
  void drain() {
    lowest().async_read_some(asio::buffer(drained_),
                             [self = this->shared_from_this()](const error_code &ec, std::size_t) {
                               if (!ec) self->drain();
                             });
  }

  std::shared_ptr<Core> core_;
  Stream stream_;
  const std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::atomic<bool> closed_{false};

  // The request as the handler sees it, filled on the strand before the
  // handler runs.
  Fault fault_ = Fault::none;
  std::string method_, path_, query_, body_;
  bool has_query_ = false, too_large_ = false, keep_alive_ = false;

  // The answer, filled by the handler.
  bool replied_ = false, streaming_ = false, on_io_thread_ = false;
  // Members, because an asynchronous write refers to its message until it completes.
  bhttp::response<bhttp::string_body> reply_;
  bhttp::response<bhttp::empty_body> stream_head_, continue_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> head_writer_;
  char drained_[1024];
  // A stream's watch for its client's close (on the strand).
  std::function<void()> gone_;
  bool watching_ = false, finish_due_ = false;
};

}  // namespace

// Keeps one accept pending while there is room. At the limit the loop ends here, and
// session_ended() starts it again when a connection goes.
void WebServer::Core::accept_next() {
  std::lock_guard lock(mutex);
  if (stopping || open >= limits.connections) {
    accepting = false;
    return;
  }
  accepting = true;
  acceptor.async_accept(asio::make_strand(io),
                        [self = shared_from_this()](const error_code &ec, tcp::socket socket) {
                          if (ec == asio::error::operation_aborted) return;
                          if (ec) {
                            // Out of descriptors, say: try again in a while
                            // rather than spin.
                            self->retry.expires_after(kAcceptRetry);
                            self->retry.async_wait([self](const error_code &e) {
                              if (!e) self->accept_next();
                            });
                            return;
                          }
                          self->accepted(std::move(socket));
                          self->accept_next();
                        });
}

namespace {

// The peer that the caps count: a local user can connect from any 127.x
// address, so on loopback it is the user who owns the other socket.
std::string peer_name(tcp::socket &socket, const tcp::endpoint &remote) {
  const std::string address = remote.address().to_string();
  if (common::host_is_loopback(address)) {
    if (const auto owner = varstore::platform::tcp_peer_owner(socket.native_handle())) {
      return "user " + std::to_string(*owner);
    }
  }
  return address;
}

}  // namespace

void WebServer::Core::accepted(tcp::socket socket) {
  error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  std::string peer = ignored ? std::string() : peer_name(socket, remote);
  {
    std::lock_guard lock(mutex);
    int &of_peer = open_by_peer[peer];
    // With a cap of 8, a peer's ninth connection is closed here without a reply; it was not
    // counted, so nothing is taken back.
    if (of_peer >= limits.connections_per_peer) {
      socket.close(ignored);  // the peer holds its share of the connections
      return;
    }
    ++of_peer;  // the connection's destructor counts it off
  }
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Session> session;
  std::function<void()> begin;
  if (tls) {
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    auto c = std::make_shared<Connection<Tls>>(
        shared_from_this(), Tls(beast::tcp_stream(std::move(socket)), *tls), std::move(peer));
    begin = [c] { c->begin(); };
    session = c;
  } else {
    auto c = std::make_shared<Connection<beast::tcp_stream>>(
        shared_from_this(), beast::tcp_stream(std::move(socket)), std::move(peer));
    begin = [c] { c->begin(); };
    session = c;
  }
  {
    std::lock_guard lock(mutex);
    ++open;  // the connection's destructor counts it off
    // stop() has already gone through the list, so a client accepted just before must be closed
    // here.
    if (stopping) {
      session->close();
      return;
    }
    sessions.remove_if([](const std::weak_ptr<Session> &s) { return s.expired(); });
    sessions.push_back(session);
  }
  begin();
}

// Called from the connection's destructor. A peer's entry is erased at zero, so the map does not
// grow with every address seen.
void WebServer::Core::session_ended(const std::string &peer) {
  std::lock_guard lock(mutex);
  const auto found = open_by_peer.find(peer);
  if (found != open_by_peer.end() && --found->second <= 0) open_by_peer.erase(found);
  --open;
  if (!accepting && !stopping) {
    // Set before the accept is posted, or two sessions ending together would both start a loop.
    accepting = true;
    asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->accept_next(); });
  }
}

// Checks and posts under one lock, so that no job enters the pool after stop() has set stopping;
// the join there relies on it.
bool WebServer::Core::post_handler(std::function<void()> job) {
  std::lock_guard lock(mutex);
  if (stopping) return false;
  asio::post(handlers, std::move(job));
  return true;
}

// The order matters: refuse new work, close the sessions so that blocked handlers wake, join the
// pool, and only then let the io threads end, since a handler in wait_for() needs them. It must
// not run on a thread that it joins.
void WebServer::Core::stop() {
  // Holds the sessions past the locked block: dropping a last reference inside it would make the
  // destructor lock the mutex again.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (const auto &s : sessions) {
      if (auto session = s.lock()) live.push_back(std::move(session));
    }
    sessions.clear();
  }
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor.close(ignored);
    self->retry.cancel();
  });
  for (const auto &session : live) session->close();
  live.clear();
  handlers.join();  // every handler has returned; none is posted from now on
  work.reset();
  for (std::thread &t : io_threads) t.join();
}

// Binds the address and starts the io threads, but accepts nothing until serve(). The failures
// that return nullptr come before any io thread starts.
std::unique_ptr<WebServer> WebServer::listen(const std::string &address, int port,
                                             const std::optional<TlsMaterial> &tls,
                                             const ServerLimits &limits, std::string *error) {
  auto core = std::make_shared<Core>(limits);
  error_code ec;
  if (tls) {
    core->tls.emplace(asio::ssl::context::tls_server);
    auto &context = *core->tls;
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_options(asio::ssl::context::default_workarounds |
                        asio::ssl::context::no_compression | asio::ssl::context::single_dh_use);
    // An encrypted key is refused, never prompted for.
    context.set_password_callback(
        [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
    context.use_certificate_chain(asio::buffer(tls->cert_chain), ec);
    if (ec) {
      *error = "the TLS certificate is not usable: " + ec.message();
      return nullptr;
    }
    context.use_private_key(asio::buffer(tls->key), asio::ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(context.native_handle()) != 1) {
      *error = "the TLS key is not usable (not PEM, encrypted, or not the certificate's key)";
      return nullptr;
    }
  }
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    *error = "'" + address + "' is not an IP address";
    return nullptr;
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto &acceptor = core->acceptor;
  if (acceptor.open(endpoint.protocol(), ec), !ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return nullptr;
  }
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  core->port = acceptor.local_endpoint(ec).port();
  // Must come before the threads start, or run() could find no work and return at once.
  core->work.emplace(core->io.get_executor());
  for (int i = 0; i < limits.io_threads; ++i) {
    core->io_threads.emplace_back([&io = core->io] { io.run(); });
  }
  std::unique_ptr<WebServer> server(new WebServer());
  server->core_ = std::move(core);
  return server;
}

// Stores both callbacks before the first accept is posted, so that no request finds them unset.
// Call it once, as connections read them without a lock.
void WebServer::serve(Handler handler, StreamTest streams) {
  core_->handler = std::move(handler);
  core_->streams = std::move(streams);
  asio::post(core_->acceptor.get_executor(), [c = core_.get()] { c->accept_next(); });
}

// Blocks until the pool and the io threads have ended, so a streaming handler has to return once
// its writes fail.
WebServer::~WebServer() {
  if (core_) core_->stop();
}

int WebServer::port() const {
  return core_->port;
}

}  // namespace varstore::vard::http
