/*
 * Turns the text of a listen address into a checked host and port, and writes that host with a
 * port again. The text is split first, then the port is read, then the host goes through inet_pton
 * for its family, so that an address handed out is a literal one.
 */
#include "listen_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "common/endpoint_rule.h"

namespace varstore::vard::http {

namespace {

std::optional<int> parse_port(const std::string &text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character it cannot use, so comparing end refuses "80x". Empty
  // text, " 80" and "+80" set ec, and "-1" parses but fails the range.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::string ListenAddress::authority(int bound_port) const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_port);
}

std::optional<ListenAddress> parse_listen_address(const std::string &text, std::string *error) {
  ListenAddress address;
  std::string port_text = text;
  address.host = "127.0.0.1";
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      *error = "'" + text + "': an IPv6 address is written [ADDR]:PORT";
      return std::nullopt;
    }
    // For "[::1]:8080" close is 4: the host is the 3 characters from 1, and the port starts at 6.
    address.host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    address.ipv6 = true;
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    // Without brackets "::1:80" gives the host "::1", which the IPv4 check below refuses.
    address.host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) {
    *error = "'" + text + "': the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  address.port = *port;
  if (address.ipv6) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.host.c_str(), &a6) != 1) {
      *error = "'" + address.host + "' is not an IPv6 address";
      return std::nullopt;
    }
  } else {
    in_addr a4{};
    if (inet_pton(AF_INET, address.host.c_str(), &a4) != 1) {
      *error = "'" + address.host + "' is not an IP address (names are not taken)";
      return std::nullopt;
    }
  }
  address.loopback = common::host_is_loopback(address.host);
  return address;
}

}  // namespace varstore::vard::http
