// The address the web face binds: "[ADDR:]PORT" with a literal IP address.
#ifndef VARSTORE_HTTP_LISTEN_ADDRESS_H
#define VARSTORE_HTTP_LISTEN_ADDRESS_H

#include <optional>
#include <string>

namespace varstore::vard::http {

struct ListenAddress {
  std::string host;  // "127.0.0.1", "::1", ... (no brackets)
  int port = 0;      // 0: any free port
  bool ipv6 = false;
  bool loopback = false;

  // The address with a port, as a Host header or a URL names it.
  std::string authority(int bound_port) const;
};

// Parses "PORT", "ADDR:PORT" or "[ADDR6]:PORT"; nullopt with *error set for
// anything else (names are refused: what they resolve to may change).
std::optional<ListenAddress> parse_listen_address(const std::string &text, std::string *error);

}  // namespace varstore::vard::http

#endif
