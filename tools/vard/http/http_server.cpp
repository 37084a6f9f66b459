/*
 * Starts the web face, sends its requests to their routes and stops it in order. The start settles
 * address, TLS files and tokens before it opens the port, then builds the context that the
 * handlers share and begins to serve. A request passes the guard first; routes that call the store
 * then run under a pass of the store gate, while event streams, the info route and page files do
 * not. A stop is meant to come in two steps: closing the gate before the store stops, then
 * destroying the server, which lets the streams finish.
 */
#include "http_server.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "api_routes.h"
#include "event_route.h"
#include "history_route.h"
#include "http_flags.h"
#include "listen_address.h"
#include "metrics_route.h"
#include "page_assets.h"
#include "platform/environment.h"
#include "reply.h"
#include "tls_files.h"
#include "web_context.h"
#include "web_server.h"
#include "write_token.h"

namespace varstore::vard::http {

namespace {

constexpr std::string_view kVarsPath = "/api/v1/vars";
constexpr std::string_view kEventsPath = "/api/v1/events";

// Connections served at once: every event stream holds one, and a few more
// stay free for everything else.
constexpr int kConnections = kMaxStreams + 16;

// How long the stop waits for the event streams' last messages.
constexpr std::chrono::milliseconds kLastWords{3000};

std::string content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool serve_asset(Exchange &ex, std::string_view path) {
  // The path is replaced before the lookup, so the content type is also worked out from
  // "/index.html". The match is by whole path against the asset table; no file is opened.
  if (path == "/") path = "/index.html";
  for (const PageAsset &asset : page_assets()) {
    if (asset.path == path) {
      send_reply(ex, 200, content_type(path), std::string(asset.bytes));
      return true;
    }
  }
  return false;
}

bool reading(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

// The order of the members matters: they are destroyed from the last to the first, so the server
// goes before the context that its handler points to.
struct HttpServer::State {
  HttpOptions options;
  std::unique_ptr<WebContext> web;
  std::unique_ptr<WebServer> server;
};

namespace {

// Runs a route that calls the store while the store gate lets it.
template <class Route>
void with_store(Exchange &ex, WebContext &web, Route route) {
  // The pass lives until the route returns, and closing the gate waits for it. A route must
  // therefore not stay in here for as long as a client likes.
  StoreGate::Pass pass(web.gate);
  if (!pass) return send_error(ex, 503, "unavailable", "vard is stopping");
  route();
}

void handle(Exchange &ex, WebContext &web) {
  // A request that could not be read has no path or method to judge, so its fault is answered
  // before the guard and the routing.
  switch (ex.fault()) {
    case Exchange::Fault::none:
      break;
    case Exchange::Fault::head_too_large:
      return send_error(ex, 431, "too_large", "the request head may hold at most 16384 bytes");
    case Exchange::Fault::bad_request:
      return send_error(ex, 400, "bad_request", "not an HTTP request");
  }
  if (!web.guard.admit(ex)) return;
  const std::string_view path = ex.path();
  const std::string_view method = ex.method();
  // The page's own files hold no variable: they load without a token.
  const bool data = path.starts_with("/api/") || path == "/metrics";
  if (data && reading(method) && !web.guard.admit_read(ex)) return;
  // The slash is tested apart so that "/api/v1/varsX" is not taken for a variable, while
  // "/api/v1/vars" alone goes on to the list. This stands before the read-only test because
  // variables can also be written.
  if (path.starts_with(kVarsPath) && path.size() > kVarsPath.size() &&
      path[kVarsPath.size()] == '/') {
    // Still encoded: a name is decoded once, by serve_variable.
    return with_store(ex, web, [&] { serve_variable(ex, web, path.substr(kVarsPath.size() + 1)); });
  }
  if (!reading(method)) return send_error(ex, 405, "bad_method", "this path is read-only");
  // Streams run outside the gate: a pass held by an open stream would keep store_stopping waiting,
  // and the streams must still send the store's last changes after the gate has closed.
  if (path == kEventsPath) return serve_events(ex, web);
  if (path == "/api/v1/info") return serve_info(ex, web);
  if (!data) {
    if (!serve_asset(ex, path)) send_error(ex, 404, "not_found", "no such page");
    return;
  }
  with_store(ex, web, [&] {
    if (path == kVarsPath) {
      serve_list(ex, web);
    } else if (path == "/metrics") {
      serve_metrics(ex, web);
    } else if (path == "/api/v1/history") {
      serve_history(ex, web);
    } else {
      send_error(ex, 404, "not_found", "no such page");
    }
  });
}

std::vector<std::string> accepted_hosts(const ListenAddress &address, int port,
                                        const std::vector<std::string> &extra) {
  std::vector<std::string> hosts = {address.authority(port)};
  if (address.loopback) {
    for (const char *name : {"localhost", "127.0.0.1", "[::1]"}) {
      hosts.push_back(std::string(name) + ":" + std::to_string(port));
    }
  }
  hosts.insert(hosts.end(), extra.begin(), extra.end());
  return hosts;
}

// The token from `given` when a file is given; else a new one stored at
// `store`, with *made set.
std::optional<std::string> take_token(const std::optional<std::string> &given,
                                      const std::string &store, const char *what, const char *flag,
                                      bool *made, std::string *error) {
  // A token from a given file leaves *made alone, so it is neither put in the URL nor announced.
  if (given) return read_token_file(*given, error);
  auto token = make_token(error);
  // A new token that could not be stored is given up: without a terminal its file is the one place
  // where the user can find it.
  if (token && !store_token_file(store, *token, what, flag, error)) return std::nullopt;
  *made = token.has_value();
  return token;
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::start(const HttpOptions &options,
                                              const std::string &variable_file, SaveStats &saves,
                                              std::string *error) {
  const auto address = checked_listen_address(options, error);
  if (!address) return nullptr;
  const bool tls = options.cert && options.key;
  std::optional<TlsMaterial> tls_material;
  if (tls) {
    tls_material = read_tls_files(*options.cert, *options.key, error);
    if (!tls_material) return nullptr;
  }
  bool made = false;
  std::string token;
  // With writes off no token is read or made, and the guard gets an empty one along with the write
  // option.
  if (options.write) {
    const auto got = take_token(options.token_file, variable_file + ".http-token", "write token",
                                "--http-token-file", &made, error);
    if (!got) return nullptr;
    token = *got;
  }
  bool read_made = false;
  std::string read_token;
  if (options.read_token || options.read_token_file) {
    const auto got = take_token(options.read_token_file, variable_file + ".http-read-token",
                                "read token", "--http-read-token-file", &read_made, error);
    if (!got) return nullptr;
    read_token = *got;
  }

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<HttpServer> server(new HttpServer());
  auto state = std::make_unique<State>();
  state->options = options;
  ServerLimits limits;
  limits.body_bytes = kMaxWriteBody;
  limits.connections = kConnections;
  // Listening comes before serving because port 0 is replaced by a real port here, and the
  // accepted Host values and the URL need that number.
  state->server = WebServer::listen(address->host, address->port, tls_material, limits, error);
  if (!state->server) return nullptr;
  const int port = state->server->port();

  bool all = false;
  for (const std::string &v : options.metrics_values) all = all || v == "all";
  std::vector<std::string> prefixes;
  for (const std::string &v : options.metrics_values) {
    // "all" becomes a flag and not a pattern; another entry such as "cpu" becomes "cpu*".
    if (v != "all") prefixes.push_back(v + "*");
  }
  state->web.reset(new WebContext{
      state->options,
      RequestGuard(accepted_hosts(*address, port, options.hosts), token, options.write, read_token),
      {},
      saves,
      {},
      {},
      NamePatterns(prefixes),
      all});
  // The raw pointer stays good when state is moved into the server below, since the move hands
  // over the State without moving the context. The second function picks out the event streams by
  // their path.
  state->server->serve([web = state->web.get()](Exchange &ex) { handle(ex, *web); },
                       [](const Exchange &ex) { return ex.path() == kEventsPath; });

  server->url_ = std::string(tls ? "https://" : "http://") + address->authority(port) + "/";
  if (made) {
    server->token_fragment_ = "#token=" + token;
    server->token_files_.emplace_back("write token", variable_file + ".http-token");
  }
  if (read_made) {
    // When both tokens are new the URL carries the write token, which reads as well. A fragment
    // stays in the browser and is not sent with the request.
    if (!made) server->token_fragment_ = "#token=" + read_token;
    server->token_files_.emplace_back("read token", variable_file + ".http-read-token");
  }
  server->reads_open_ = read_token.empty();
  server->state_ = std::move(state);
  return server;
}

std::string HttpServer::announcement(bool terminal) const {
  std::string text = "vard: web face at " + url_ + (terminal ? token_fragment_ : "") + "\n";
  if (!terminal) {
    for (const auto &[what, file] : token_files_) {
      text += "vard: the " + what + " is in " + file + "\n";
    }
  }
  return text;
}

void HttpServer::store_stopping() {
  // This closes the gate but leaves `stopping` unset, so the event streams keep running until the
  // destructor.
  if (state_ && state_->web) state_->web->gate.close();
}

HttpServer::~HttpServer() {
  // state_ is still null when start gives up after creating the object, for example on a taken
  // port.
  if (state_ && state_->server) {
    // Each event stream sends what is in its mailbox (after the store's
    // stop: its last changes and "stopped") and ends; only then do the
    // connections close, or a close would race the stream's last write.  A
    // client that does not read holds the stop up for kLastWords at most.
    state_->web->stopping.store(true);
    state_->web->streams.wait_until_none_open(kLastWords);
    // The server is destroyed by hand while the context is still whole, so a handler that is
    // finishing can still use it.
    state_->server.reset();
  }
}

}  // namespace varstore::vard::http
