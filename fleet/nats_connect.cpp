/*
 * Turns ConnectOptions into a libnats options object and opens a connection with it. connect_nats
 * refuses bad input first, then sets servers, name, timeout and retry, then credentials, TLS and
 * callbacks, and connects last, because the connection takes its settings from the options at that
 * moment. The static callbacks run on library threads and find the caller's functions through the
 * ConnectionEvents pointer given as their closure. Each failure returns nullptr with a message in
 * *error.
 */
#include "fleet/nats_connect.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include "platform/checked_open.h"
#include "platform/key_file.h"

namespace varstore::fleet {

namespace {

void on_disconnected(natsConnection *, void *closure) {
  auto *events = static_cast<ConnectionEvents *>(closure);
  if (events->disconnected) events->disconnected();
}

// Unlike the other callbacks this one tests events for null: with retry_forever it is registered
// even when the caller gave no events, while the others are registered only with them.
void on_reconnected(natsConnection *, void *closure) {
  auto *events = static_cast<ConnectionEvents *>(closure);
  if (events != nullptr && events->reconnected) events->reconnected();
}

void on_closed(natsConnection *, void *closure) {
  auto *events = static_cast<ConnectionEvents *>(closure);
  if (events->closed) events->closed();
}

void on_error(natsConnection *, natsSubscription *, natsStatus status, void *closure) {
  auto *events = static_cast<ConnectionEvents *>(closure);
  if (events->error) events->error(status_text(status));
}

struct OptionsDeleter {
  void operator()(natsOptions *o) const { natsOptions_Destroy(o); }
};

// The NATS library reads these files itself: a FIFO planted at the name
// would keep it waiting, so it is refused here first.
bool file_readable(const std::string &path, std::string &error) {
  const int fd = varstore::platform::open_for_reading(path);
  if (fd < 0) {
    error = "cannot read " + path + ": " + varstore::platform::open_failure_text(errno);
    return false;
  }
  // Only the fact that it opens matters; libnats opens the file again by its name.
  close(fd);
  return true;
}

}  // namespace

std::vector<std::string> split_servers(const std::string &list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    // An item of blanks alone has no first character and is dropped; blanks around an address are
    // cut off. So "a, ,b " gives "a" and "b".
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
  }
  return out;
}

bool read_secret_line(const std::string &path, std::string &secret, std::string &error) {
  return varstore::platform::read_secret_line(
      path, "the password file " + path + " (--nats-password-file)", "no password", secret, error);
}

// Call it soon after the failing call and on the same thread, as libnats keeps its last error per
// thread and a later call may replace it.
std::string status_text(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  const char *last = nats_GetLastError(nullptr);
  // The detail is left out when it only repeats the status text.
  if (last != nullptr && *last != '\0' && text != last) text += ": " + std::string(last);
  return text;
}

// The caller owns the returned connection and must destroy it. Nullptr means failure; with
// retry_forever a returned connection may not be connected yet.
natsConnection *connect_nats(const ConnectOptions &o, ConnectionEvents *events,
                             std::string *error) {
  if (o.servers.empty()) {
    *error = "no NATS server given";
    return nullptr;
  }
  // The addresses are printed in the message of a failed connect, so a password inside one would
  // show up there.
  for (const auto &server : o.servers) {
    if (server.find('@') != std::string::npos) {
      *error = "a NATS server address may not hold a user or password (use the files)";
      return nullptr;
    }
  }
  natsOptions *raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) {
    *error = "cannot make NATS options";
    return nullptr;
  }
  // From here on each return frees the options.
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);
  std::vector<const char *> urls;
  // These pointers borrow from o.servers, which stays unchanged during the call; libnats makes its
  // own copies.
  for (const auto &s : o.servers) urls.push_back(s.c_str());
  natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), o.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), o.connect_timeout_ms);
  if (s == NATS_OK && o.send_at_once) s = natsOptions_SetSendAsap(opts.get(), true);
  if (s == NATS_OK && o.retry_forever) {
    // -1 sets no limit on the attempts, and the wait between them is 500 ms.
    s = natsOptions_SetMaxReconnect(opts.get(), -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), 500);
    // With a callback the first connection is made in the background:
    // without one, libnats would block here until a server answers.
    if (s == NATS_OK)
      s = natsOptions_SetRetryOnFailedConnect(opts.get(), true, on_reconnected, events);
  }
  if (s != NATS_OK) {
    *error = "bad NATS server list: " + status_text(s);
    return nullptr;
  }
  if (!o.creds_file.empty()) {
    // Checked first so that the message names the file and the reason it cannot be opened.
    if (!file_readable(o.creds_file, *error)) return nullptr;
    s = natsOptions_SetUserCredentialsFromFiles(opts.get(), o.creds_file.c_str(), nullptr);
    if (s != NATS_OK) {
      *error = "cannot use credentials file " + o.creds_file + ": " + status_text(s);
      return nullptr;
    }
  }
  // A user without a password file is allowed and is sent with an empty password; a password file
  // without a user is refused.
  if (!o.user.empty() || !o.password_file.empty()) {
    std::string password;
    if (o.user.empty()) {
      *error = "a password file needs a user name";
      return nullptr;
    }
    if (!o.password_file.empty() && !read_secret_line(o.password_file, password, *error))
      return nullptr;
    s = natsOptions_SetUserInfo(opts.get(), o.user.c_str(), password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    if (s != NATS_OK) {
      *error = "cannot set the NATS user: " + status_text(s);
      return nullptr;
    }
  }
  // Either file turns TLS on. A CA file alone checks the server; a certificate also identifies
  // this client and needs its key. A key file alone changes nothing here.
  if (!o.ca_file.empty() || !o.cert_file.empty()) {
    s = natsOptions_SetSecure(opts.get(), true);
    if (s == NATS_OK && !o.ca_file.empty()) {
      if (!file_readable(o.ca_file, *error)) return nullptr;
      s = natsOptions_LoadCATrustedCertificates(opts.get(), o.ca_file.c_str());
    }
    if (s == NATS_OK && !o.cert_file.empty()) {
      if (o.key_file.empty()) {
        *error = "a client certificate needs its key file";
        return nullptr;
      }
      if (!file_readable(o.cert_file, *error) || !file_readable(o.key_file, *error)) return nullptr;
      s = natsOptions_LoadCertificatesChain(opts.get(), o.cert_file.c_str(), o.key_file.c_str());
    }
    if (s != NATS_OK) {
      *error = "cannot set up TLS: " + status_text(s);
      return nullptr;
    }
  }
  // Set only with events present, which is why the callbacks for disconnect, close and errors can
  // use the pointer untested.
  if (events != nullptr) {
    natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, events);
    natsOptions_SetReconnectedCB(opts.get(), on_reconnected, events);
    natsOptions_SetErrorHandler(opts.get(), on_error, events);
    natsOptions_SetClosedCB(opts.get(), on_closed, events);
  }
  natsConnection *nc = nullptr;
  // The connection keeps its own copy of the options, so opts may be freed on return.
  s = natsConnection_Connect(&nc, opts.get());
  // With retry on failed connect the connection exists and keeps trying.
  if (s == NATS_NOT_YET_CONNECTED) return nc;
  if (s != NATS_OK) {
    std::string list;
    // Joins the addresses with a comma before each but the first: "a" and "b" give "a,b".
    for (const auto &server : o.servers) list += (list.empty() ? "" : ",") + server;
    *error = "cannot connect to " + list + ": " + status_text(s);
    return nullptr;
  }
  return nc;
}

}  // namespace varstore::fleet
