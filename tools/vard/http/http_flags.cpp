/*
 * Binds the web face's flags to an options struct and checks them in two steps. The first judges
 * the flags against each other and yields the address to listen on, without opening a file; the
 * second opens files that the flags name and keeps nothing of what it reads.
 */
#include "http_flags.h"

#include "tls_files.h"
#include "write_token.h"

namespace varstore::vard::http {

// CLI11 keeps references to these fields and fills them while parsing, so `o` must outlive the
// parse. A flag that is not given leaves its field at the default.
void add_http_flags(CLI::App &app, HttpOptions &o) {
  app.add_option("--http", o.listen,
                 "Serve the web face (live page /, JSON /api/v1, Prometheus /metrics) on "
                 "[ADDR:]PORT; ADDR defaults to 127.0.0.1 and must be an IP address; port 0 "
                 "takes a free one. An address beyond loopback needs --http-cert and --http-key")
      ->type_name("[ADDR:]PORT");
  app.add_flag("--http-write", o.write,
               "Let the web face write values; every write needs the token "
               "(X-Varstore-Token header)");
  app.add_option("--http-token-file", o.token_file,
                 "Regular file (no link) holding the write token (mode 0600, 16 to 128 "
                 "characters of [A-Za-z0-9_-]). Default: a new token at each start, stored in a "
                 "new file of mode 0600 beside the variable file as FILE.http-token (a file "
                 "there that is not vard's own regular file is refused); vard prints the URL to "
                 "open with the token only when standard output is a terminal, else where the "
                 "token is stored")
      ->type_name("FILE");
  app.add_flag("--http-read-token", o.read_token,
               "Reads of the API and /metrics need a token too (X-Varstore-Token header or "
               "token= in the query): a new read token at each start, stored 0600 beside the "
               "variable file as FILE.http-read-token; the write token reads as well. Without "
               "it every user of this machine can read every variable (vard warns at start)");
  // This leaves read_token itself false; HttpServer::start asks for a read token when either field
  // is set.
  app.add_option("--http-read-token-file", o.read_token_file,
                 "File holding the read token (as --http-token-file); implies --http-read-token")
      ->type_name("FILE");
  app.add_option("--http-host", o.hosts,
                 "Also accept this Host header value (a name, or name:port), e.g. behind a "
                 "proxy; by default only the bound address is accepted")
      ->type_name("HOST");
  app.add_option("--http-cert", o.cert, "TLS certificate file (PEM) for the web face")
      ->type_name("FILE");
  app.add_option("--http-key", o.key, "TLS private key file (PEM) for the web face")
      ->type_name("FILE");
  // The delimiter splits one argument into several entries: "cpu,disk" gives "cpu" and "disk",
  // which the server start turns into the patterns "cpu*" and "disk*".
  app.add_option("--metrics-values", o.metrics_values,
                 "Export numeric variables on /metrics as gauges: 'all', or name prefixes")
      ->type_name("all|PREFIX")
      ->delimiter(',');
}

std::optional<ListenAddress> checked_listen_address(const HttpOptions &options,
                                                    std::string *error) {
  auto address = parse_listen_address(options.listen, error);
  if (!address) return std::nullopt;
  // True when either file is named, so that half a pair is caught next. After that test it means
  // both are there, which the loopback rule below relies on.
  const bool tls = options.cert || options.key;
  if (tls && !(options.cert && options.key)) {
    *error = "TLS needs both --http-cert and --http-key";
    return std::nullopt;
  }
  if (!address->loopback && !tls) {
    *error = "--http " + options.listen +
             " is beyond loopback: that needs TLS (--http-cert and --http-key)";
    return std::nullopt;
  }
  return address;
}

bool check_http_files(const HttpOptions &options, std::string *error) {
  // Without an address nothing will be served, so the other flags' files are left unread.
  if (options.listen.empty()) return true;
  // Half a pair passes here unread; checked_listen_address is what rejects it.
  if (options.cert && options.key && !read_tls_files(*options.cert, *options.key, error))
    return false;
  // The token file is opened just when writes are on and a file is named. Without a named file the
  // start makes a token, so there is nothing to read yet.
  return !options.write || !options.token_file || read_token_file(*options.token_file, error);
}

}  // namespace varstore::vard::http
