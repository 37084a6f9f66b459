/*
 * Checks or derives a host name and builds the NATS names from it. They nest: host "a" has bucket
 * VS_a, stream KV_VS_a, and its key speed has the subject $KV.VS_a.speed.
 */
#include "fleet/names.h"

#include <unistd.h>

#include <climits>

namespace varstore::fleet {

namespace {

// Plain ASCII ranges, independent of the locale. A dot is refused because it would split a subject
// token.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool valid_host(const std::string &host) {
  if (host.empty() || host.size() > 64) return false;
  for (char c : host)
    if (!host_char(c)) return false;
  return true;
}

std::string default_host() {
  char buf[HOST_NAME_MAX + 1] = "";
  if (gethostname(buf, sizeof(buf)) != 0 || buf[0] == '\0') return "localhost";
  // gethostname may leave a truncated name without its NUL.
  buf[HOST_NAME_MAX] = '\0';
  std::string host = buf;
  for (char &c : host)
    if (!host_char(c)) c = '-';
  // Keeps to valid_host's limit where HOST_NAME_MAX is larger.
  if (host.size() > 64) host.resize(64);
  return host;
}

std::string default_bucket(const std::string &host) {
  return "VS_" + host;
}
std::string stream_of(const std::string &bucket) {
  return "KV_" + bucket;
}
std::string key_subject(const std::string &bucket, const std::string &key) {
  return "$KV." + bucket + "." + key;
}
std::string rpc_subject(const std::string &host, const std::string &procedure) {
  return "vs." + host + ".rpc." + procedure;
}

}  // namespace varstore::fleet
