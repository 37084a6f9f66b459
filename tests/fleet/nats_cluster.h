// Three nats-server processes on loopback forming a JetStream cluster (or
// one server outside any cluster), for the fleet tests: each in a temporary folder of its own with
// a generated configuration, on free ports, stopped (and their folders removed) with the object.
#ifndef VARSTORE_FLEET_NATS_CLUSTER_H
#define VARSTORE_FLEET_NATS_CLUSTER_H

#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fleet/nats_connect.h"

namespace fleet_test {

struct ClusterOptions {
  int servers = 3;  // 1: a single server, no cluster
  // Appended to every server's configuration (authorization, tls blocks).
  std::string extra_config;
  std::string scheme = "nats";  // of the client URLs
  // How the readiness check connects (users, TLS).
  varstore::fleet::ConnectOptions admin;
};

class NatsCluster {
 public:
  explicit NatsCluster(ClusterOptions options = {});
  ~NatsCluster();
  NatsCluster(const NatsCluster &) = delete;
  NatsCluster &operator=(const NatsCluster &) = delete;

  // Every server's client URL, comma-separated (for --nats).
  std::string urls() const;
  std::string url(int server) const;
  const std::string &dir() const { return dir_; }

  // Waits until JetStream answers with a meta leader; false after the limit.
  bool wait_ready(int seconds = 60);
  // A connection as the admin of ClusterOptions (nullptr on failure).
  natsConnection *connect() const;

  void kill(int server);   // SIGKILL
  void start(int server);  // again, on the same ports and folder
  // The index of the server named `name` (n0, n1, n2), or -1.
  static int index_of(const std::string &name);

 private:
  void write_config(int server);

  ClusterOptions options_;
  std::string dir_;
  std::vector<int> client_ports_;
  std::vector<int> route_ports_;
  std::vector<std::unique_ptr<varstore::testing::ChildProcess>> servers_;
};

// Makes a key-value bucket (retrying while the cluster settles).
bool make_bucket(natsConnection *nc, const std::string &bucket, int replicas, int seconds = 60);

// A free TCP port on loopback (bound once and released).
int free_port();

}  // namespace fleet_test

#endif
