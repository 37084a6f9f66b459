// An in-process stand-in for a varstore server: a ROUTER socket on a
// temporary ipc endpoint whose answers a test scripts, optionally with
// CURVE and a ZAP handler that lets in a list of client keys.
#ifndef VARSTORE_CLIENT_FAKE_SERVER_H
#define VARSTORE_CLIENT_FAKE_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varstore::testing {

using Frames = std::vector<std::string>;

std::string int32_frame(std::int32_t value);

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

struct CurveServerKeys {
  std::string server_public;
  std::string server_secret;
  std::vector<std::string> allowed_clients;  // z85 public keys
};

class FakeServer {
 public:
  // The answer to a request, or nullopt to leave it unanswered.
  using Handler = std::function<std::optional<Frames>(const Frames &request)>;

  explicit FakeServer(std::string endpoint, Handler handler,
                      std::optional<CurveServerKeys> curve = std::nullopt);
  ~FakeServer();

  // Every request received so far, in order.
  std::vector<Frames> requests() const;

  // Stops serving and closes the socket (a client waiting for a reply sees
  // the connection break).
  void stop();

 private:
  void serve();
  void serve_zap(void *socket);

  std::string endpoint_;
  Handler handler_;
  std::optional<CurveServerKeys> curve_;
  void *context_ = nullptr;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<Frames> requests_;
  std::thread thread_;
  std::thread zap_thread_;
  std::atomic<bool> bound_{false};
};

}  // namespace varstore::testing

#endif
