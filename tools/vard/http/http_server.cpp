#include "http_server.h"

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api_routes.h"
#include "event_route.h"
#include "listen_address.h"
#include "metrics_route.h"
#include "page_assets.h"
#include "reply.h"
#include "web_context.h"
#include "write_token.h"

namespace varstore::vard::http {

namespace {

constexpr std::string_view kVarsPath = "/api/v1/vars";

// Connections served at once: every event stream holds one, and a few more
// stay free for everything else.
constexpr int kThreads = kMaxStreams + 16;

std::string content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

bool serve_asset(mg_connection *conn, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const PageAsset &asset : page_assets()) {
    if (asset.path == path) {
      send_reply(conn, 200, content_type(path), asset.bytes);
      return true;
    }
  }
  return false;
}

bool reading(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

struct HttpServer::State {
  HttpOptions options;
  std::unique_ptr<WebContext> web;
  mg_context *server = nullptr;
};

namespace {

int handle(mg_connection *conn, void *data) {
  WebContext &web = *static_cast<WebContext *>(data);
  const mg_request_info *request = mg_get_request_info(conn);
  if (!web.guard.admit(conn)) return 421;
  const std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
  const std::string_view method = request->request_method;
  if (path.starts_with(kVarsPath) && path.size() > kVarsPath.size() &&
      path[kVarsPath.size()] == '/') {
    // The raw path: a name is decoded once, by serve_variable.
    const std::string_view raw = request->local_uri_raw;
    serve_variable(conn, web, raw.substr(raw.find(kVarsPath) + kVarsPath.size() + 1));
    return 200;
  }
  if (!reading(method)) {
    send_error(conn, 405, "bad_method", "this path is read-only");
    return 405;
  }
  if (path == kVarsPath) {
    serve_list(conn, web);
  } else if (path == "/api/v1/events") {
    serve_events(conn, web);
  } else if (path == "/api/v1/info") {
    serve_info(conn, web);
  } else if (path == "/metrics") {
    serve_metrics(conn, web);
  } else if (!serve_asset(conn, path)) {
    send_error(conn, 404, "not_found", "no such page");
    return 404;
  }
  return 200;
}

// civetweb's log lines go to vard's standard error, once each.
int log_message(const mg_connection *, const char *message) {
  std::fprintf(stderr, "vard: http: %s\n", message);
  return 1;
}

struct TlsFiles {
  std::string cert;
  std::string key;
};

// Loads the certificate chain and the key into civetweb's TLS context.
int init_tls(void *ssl_ctx, void *user_data) {
  auto *files = static_cast<TlsFiles *>(user_data);
  auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
  const bool ok = SSL_CTX_use_certificate_chain_file(ctx, files->cert.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, files->key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  return ok ? 1 : -1;
}

// civetweb binds OpenSSL by name at run time; a build that names an entry
// OpenSSL 3 no longer has would call a null pointer on the first TLS
// connection, so such a pairing is refused at start instead.
bool tls_usable(std::string *error) {
  void *ssl = dlopen("libssl.so", RTLD_NOW | RTLD_LOCAL);
  if (ssl == nullptr) ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (ssl == nullptr) {
    *error = "TLS needs OpenSSL's libssl.so (apt-get install libssl-dev)";
    return false;
  }
  const bool usable = dlsym(ssl, "SSL_get_peer_certificate") != nullptr;
  dlclose(ssl);
  if (!usable) {
    *error =
        "the installed civetweb cannot serve TLS with this OpenSSL (it needs "
        "SSL_get_peer_certificate, which OpenSSL 3 dropped): serve on loopback behind a TLS "
        "proxy, with --http-host naming the proxy";
  }
  return usable;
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

std::optional<std::string> write_token(const HttpOptions &options, const std::string &file,
                                       bool *made, std::string *error) {
  if (options.token_file) return read_token_file(*options.token_file, error);
  auto token = make_token(error);
  if (token && !store_token_file(file + ".http-token", *token, error)) return std::nullopt;
  *made = true;
  return token;
}

bool curve_on() {
  const char *secret = std::getenv("VARSTORE_RPC_CURVE_SECRET_FILE");
  return secret != nullptr && secret[0] != '\0';
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::start(const HttpOptions &options,
                                              const std::string &variable_file, SaveStats &saves,
                                              std::string *error) {
  const auto address = parse_listen_address(options.listen, error);
  if (!address) return nullptr;
  if (curve_on()) {
    // The copy of the store and every event stream are subscriptions of
    // vard's own change stream, and CURVE admits only the listed clients.
    *error =
        "--http does not go with CURVE on the remote-call endpoint: the web face reads the "
        "store through its own change stream, which CURVE would refuse; serve the web face "
        "from a vard without CURVE or leave --http off";
    return nullptr;
  }
  const bool tls = options.cert || options.key;
  if (tls && !(options.cert && options.key)) {
    *error = "TLS needs both --http-cert and --http-key";
    return nullptr;
  }
  if (tls && !tls_usable(error)) return nullptr;
  if (!address->loopback && !tls) {
    *error = "--http " + options.listen +
             " is beyond loopback: that needs TLS (--http-cert and --http-key)";
    return nullptr;
  }
  bool made = false;
  std::string token;
  if (options.write) {
    const auto got = write_token(options, variable_file, &made, error);
    if (!got) return nullptr;
    token = *got;
  }

  std::unique_ptr<HttpServer> server(new HttpServer());
  auto state = std::make_unique<State>();
  state->options = options;
  static TlsFiles tls_files;  // read by civetweb only while it starts
  tls_files = {options.cert.value_or(""), options.key.value_or("")};

  const std::string ports = address->civetweb_port(tls);
  const std::string threads = std::to_string(kThreads);
  const char *config[] = {"listening_ports",
                          ports.c_str(),
                          "num_threads",
                          threads.c_str(),
                          "request_timeout_ms",
                          "10000",
                          "max_request_size",
                          "16384",
                          "enable_keep_alive",
                          "yes",
                          "tcp_nodelay",  // a reply's head and body, or an event, go out at once
                          "1",
                          "keep_alive_timeout_ms",
                          "5000",
                          "linger_timeout_ms",
                          "1000",
                          "ssl_protocol_version",
                          "4",  // TLS 1.2 and newer
                          nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = log_message;
  if (tls) callbacks.init_ssl = init_tls;
  mg_init_library(tls ? MG_FEATURES_TLS : 0);
  state->server = mg_start(&callbacks, tls ? &tls_files : nullptr, config);
  if (state->server == nullptr) {
    *error = "cannot serve http on " + options.listen + " (address in use, or TLS files wrong)";
    mg_exit_library();
    return nullptr;
  }
  mg_server_port bound{};
  mg_get_server_ports(state->server, 1, &bound);

  NamePatterns values;
  bool all = false;
  for (const std::string &v : options.metrics_values) all = all || v == "all";
  std::vector<std::string> prefixes;
  for (const std::string &v : options.metrics_values) {
    if (v != "all") prefixes.push_back(v + "*");
  }
  state->web.reset(new WebContext{
      state->options,
      RequestGuard(accepted_hosts(*address, bound.port, options.hosts), token, options.write),
      {},
      saves,
      {},
      NamePatterns(prefixes),
      all});
  mg_set_request_handler(state->server, "/", handle, state->web.get());

  server->url_ = std::string(tls ? "https://" : "http://") + address->authority(bound.port) + "/";
  if (made) server->url_ += "#token=" + token;
  server->state_ = std::move(state);
  return server;
}

HttpServer::~HttpServer() {
  if (state_ && state_->server != nullptr) {
    state_->web->stopping.store(true);
    mg_stop(state_->server);
    mg_exit_library();
  }
}

}  // namespace varstore::vard::http
