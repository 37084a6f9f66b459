/*
 * Declares the bridge's command-line options and checks them in two steps after parsing.
 * add_nats_flags ties each option to a field of NatsFlags; finish_nats_flags then tests how the
 * values fit together and fills in defaults, and check_nats_files tries the files they name. Both
 * checks stop at the first problem and put its text in *error.
 */
#include "nats_flags.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "fleet/names.h"
#include "fleet/nats_connect.h"

namespace varstore::vard::nats {

void add_nats_flags(CLI::App &app, NatsFlags &f) {
  // The options keep references to these fields and write to them during parsing, so f must
  // outlive the parse.
  BridgeOptions &b = f.bridge;
  fleet::ConnectOptions &c = b.connect;
  const char *group = "Fleet bridge (NATS JetStream key-value bucket)";
  app.add_option("--nats", f.servers,
                 "Bridge the variables to NATS: servers nats://HOST:PORT or tls://HOST:PORT, "
                 "comma-separated (no user or password in them: use the files below)")
      ->type_name("URL[,URL...]")
      ->group(group);
  app.add_option("--nats-creds", c.creds_file, "NATS credentials file (JWT and seed)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--nats-user", c.user, "NATS user name (with --nats-password-file)")
      ->type_name("NAME")
      ->group(group);
  app.add_option("--nats-password-file", c.password_file,
                 "File whose first line is the NATS password (mode 0600)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--nats-ca", c.ca_file, "TLS: CA certificates to trust (PEM); turns TLS on")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--nats-cert", c.cert_file, "TLS: client certificate (PEM), with --nats-key")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--nats-key", c.key_file, "TLS: client private key (PEM)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--nats-host", b.host,
                 "This host's name in subjects and the bucket name. Default: the machine's "
                 "host name with characters other than A-Z a-z 0-9 _ - made '-'")
      ->type_name("NAME")
      ->group(group);
  app.add_option("--nats-bucket", b.bucket, "Key-value bucket. Default: VS_<host>")
      ->type_name("NAME")
      ->group(group);
  // The range is enforced while parsing, both ends included: 1 passes, 0.5 is refused. The empty
  // description keeps the range out of the help text.
  app.add_option("--nats-rate", b.rate, "Values published a second at most")
      ->type_name("N")
      ->check(CLI::Range(1.0, 1e9).description(""))
      ->group(group);
  app.add_option("--nats-in-flight", b.in_flight, "Puts awaiting acknowledgement at most")
      ->type_name("N")
      ->check(CLI::Range(1, 65536).description(""))
      ->group(group);
  // JetStream keeps at most 5 replicas. A typed 0 is refused rather than taken as a request for
  // the default.
  app.add_option("--nats-replicas", b.replicas,
                 "Replicas of the bucket when vard has to make it. Default: 3 on a cluster, 1 on a "
                 "single server")
      ->type_name("N")
      ->check(CLI::Range(1, 5).description(""))
      ->group(group);
  app.add_option("--nats-heartbeat", b.heartbeat_seconds,
                 "Seconds between two puts of the presence key vs.presence")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.1, 3600.0).description(""))
      ->group(group);
}

bool finish_nats_flags(NatsFlags &f, std::string *error) {
  // Without --nats the other flags go unchecked, so a lone --nats-key is no error then.
  if (!f.servers) return true;
  f.bridge.connect.servers = fleet::split_servers(*f.servers);
  if (f.bridge.connect.servers.empty()) {
    *error = "--nats needs at least one server";
    return false;
  }
  const fleet::ConnectOptions &c = f.bridge.connect;
  for (const std::string &server : c.servers) {
    // In a URL the user and password stand before '@', as in u:p@h; on a command line they would
    // show in the process list.
    if (server.find('@') != std::string::npos) {
      *error = "--nats: a server address may not hold a user or password (use the files)";
      return false;
    }
  }
  // The reverse, a user without a password file, passes.
  if (!c.password_file.empty() && c.user.empty()) {
    *error = "--nats-password-file needs --nats-user";
    return false;
  }
  // Comparing the two tests with != is an exclusive or: a certificate alone gives true != false
  // and is refused, while both or neither pass.
  if (!c.cert_file.empty() != !c.key_file.empty()) {
    *error = "--nats-cert and --nats-key go together";
    return false;
  }
  f.bridge.connect.retry_forever = true;
  f.bridge.connect.name = "vard";
  f.bridge.connect.send_at_once = true;
  // The default is filled in before the check, so the machine's own name must meet the same rule
  // as a typed one.
  if (f.bridge.host.empty()) f.bridge.host = fleet::default_host();
  if (!fleet::valid_host(f.bridge.host)) {
    *error = "--nats-host '" + f.bridge.host + "' must be 1 to 64 of A-Z a-z 0-9 _ -";
    return false;
  }
  // An empty bucket name is let through, since it stands for the default.
  if (!f.bridge.bucket.empty() && !fleet::valid_host(f.bridge.bucket)) {
    *error = "--nats-bucket '" + f.bridge.bucket + "' must be 1 to 64 of A-Z a-z 0-9 _ -";
    return false;
  }
  return true;
}

bool check_nats_files(const NatsFlags &f, std::string *error) {
  if (!f.servers) return true;
  const fleet::ConnectOptions &c = f.bridge.connect;
  const std::pair<const std::string *, const char *> files[] = {
      {&c.creds_file, "--nats-creds"},
      {&c.ca_file, "--nats-ca"},
      {&c.cert_file, "--nats-cert"},
      {&c.key_file, "--nats-key"},
  };
  for (const auto &[file, flag] : files) {
    if (file->empty()) continue;
    // A failed stream open need not set errno; without this reset an older error could be reported
    // as the reason.
    errno = 0;
    if (!std::ifstream(*file)) {
      *error = "cannot read " + *file + " (" + flag + ")" +
               (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
      return false;
    }
  }
  std::string password;
  // With no password file the test is true and nothing is read. Otherwise read_secret_line
  // supplies the error text, and only its success is passed on.
  const bool read =
      c.password_file.empty() || fleet::read_secret_line(c.password_file, password, *error);
  std::fill(password.begin(), password.end(), '\0');
  return read;
}

}  // namespace varstore::vard::nats
