// Connecting to NATS servers with credentials and TLS taken from files.
//
// Every secret (credentials file, password, TLS key) is read from a file the
// caller names; nothing secret is ever passed on a command line, logged or
// kept beyond the connection's own copy.  connect_nats returns the open
// connection or nullptr with a message in *error that names the servers and
// files, never their content.
#ifndef VARSTORE_FLEET_NATS_CONNECT_H
#define VARSTORE_FLEET_NATS_CONNECT_H

#include <nats/nats.h>

#include <functional>
#include <string>
#include <vector>

namespace varstore::fleet {

struct ConnectOptions {
  std::vector<std::string> servers;  // nats://host:port or tls://host:port
  std::string creds_file;            // NATS credentials file (JWT and seed)
  std::string user;                  // user name, with password_file
  std::string password_file;         // first line: the password
  std::string ca_file;               // trusted CA certificates (PEM): turns TLS on
  std::string cert_file;             // client certificate chain (PEM), with key_file
  std::string key_file;              // client private key (PEM)
  std::string name = "varstore";     // connection name shown by the server
  int connect_timeout_ms = 5000;
  // Keep trying for ever (a daemon): connect_nats then returns at once even
  // when no server answers yet, and `reconnected` tells of the connection.
  bool retry_forever = false;
  // Each message goes to the socket as it is published, rather than after
  // libnats' flusher has waited a millisecond for more.
  bool send_at_once = false;
};

// Called from libnats' own threads.
// (reconnected also reports the first connection made in the background.)
struct ConnectionEvents {
  std::function<void()> disconnected;
  std::function<void()> reconnected;
  std::function<void(const std::string &)> error;
  // The last callback of a connection (after natsConnection_Close): once it
  // ran, no other comes, and the events may go.
  std::function<void()> closed;
};

// Splits "URL[,URL...]" into its servers (empty items are dropped).
std::vector<std::string> split_servers(const std::string &list);

// Reads the first line of a password file, refusing files others may read;
// an error names the file and its flag (--nats-password-file).
bool read_secret_line(const std::string &path, std::string &secret, std::string &error);

// Opens the connection.  `events` must outlive it.
natsConnection *connect_nats(const ConnectOptions &options, ConnectionEvents *events,
                             std::string *error);

// "nats: <status text>" with libnats' last error detail, for messages.
std::string status_text(natsStatus status);

}  // namespace varstore::fleet

#endif
