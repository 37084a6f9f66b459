/*
 * Sets up nats-server processes on loopback for a test and waits until JetStream is usable. The
 * constructor draws every port before it writes the first configuration, because each server's
 * routes name the others' ports, and then starts the servers. Ports, configuration and store
 * folder stay fixed for the life of the object, so a killed server can be started again as the
 * same member. Being started does not mean being ready: wait_ready polls with fresh admin
 * connections, and make_bucket retries on top of that.
 */
#include "nats_cluster.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fleet_test {

using varstore::testing::ChildProcess;

namespace {

// index_of reads a single digit, so this must stay below 11 for its range check to hold.
constexpr int kMostServers = 3;

}  // namespace

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  const int port = ntohs(addr.sin_port);
  // Closed before returning, so that the server given this port can bind it.
  close(fd);
  return port;
}

NatsCluster::NatsCluster(ClusterOptions options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fleet-nats-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  std::vector<int> used;
  auto fresh = [&] {
    for (;;) {
      const int p = free_port();
      // free_port has released the earlier ports, so the kernel may hand one out again. Two
      // servers, or the two listeners of one server, must not share a port.
      if (std::find(used.begin(), used.end(), p) == used.end()) {
        used.push_back(p);
        return p;
      }
    }
  };
  const int servers = options_.servers;
  for (int i = 0; i < servers; ++i) {
    client_ports_.push_back(fresh());
    route_ports_.push_back(fresh());
  }
  servers_.resize(servers);
  for (int i = 0; i < servers; ++i) {
    write_config(i);
    start(i);
  }
}

NatsCluster::~NatsCluster() {
  // The servers go before the folder that holds their stores and logs.
  for (auto &s : servers_) s.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void NatsCluster::write_config(int i) {
  const std::string name = "n" + std::to_string(i);
  std::string routes;
  for (int j = 0; j < options_.servers; ++j) {
    // A server does not route to itself: of three, n1 lists the route ports of n0 and n2.
    if (j == i) continue;
    routes += "    nats-route://127.0.0.1:" + std::to_string(route_ports_[j]) + "\n";
  }
  // A single server runs outside any cluster, as a user's first one does.
  const std::string cluster = options_.servers == 1
                                  ? ""
                                  : "cluster {\n  name: fleet_test\n  listen: 127.0.0.1:" +
                                        std::to_string(route_ports_[i]) + "\n  routes: [\n" +
                                        routes + "  ]\n}\n";
  // The extra text comes last and at top level, outside the cluster block, so it has to be
  // complete blocks of its own. The store folder is named after the server, which keeps the three
  // stores apart.
  const std::string config = "server_name: " + name +
                             "\nlisten: 127.0.0.1:" + std::to_string(client_ports_[i]) +
                             "\njetstream {\n  store_dir: \"" + dir_ + "/" + name +
                             "\"\n  max_memory_store: 64MB\n  max_file_store: 1GB\n}\n" + cluster +
                             options_.extra_config + "\n";
  varstore::testing::write_file(dir_ + "/" + name + ".conf", config);
}

void NatsCluster::start(int i) {
  const std::string name = "n" + std::to_string(i);
  // Lets go of the old process before a new one takes over its ports and store folder.
  servers_[i].reset();
  servers_[i] = std::make_unique<ChildProcess>(
      std::vector<std::string>{NATS_SERVER_PATH, "-c", dir_ + "/" + name + ".conf"},
      varstore::testing::Environment{}, dir_ + "/" + name + ".out", dir_ + "/" + name + ".log");
}

void NatsCluster::kill(int i) {
  if (servers_[i]) {
    servers_[i]->signal(SIGKILL);
    // Waits for the exit but keeps the object in its slot; start() replaces it.
    servers_[i]->wait(std::chrono::seconds(10));
  }
}

int NatsCluster::index_of(const std::string &name) {
  // With three servers n0 to n2 are accepted; "n3", "n10" and an empty name give -1.
  if (name.size() == 2 && name[0] == 'n' && name[1] >= '0' && name[1] < '0' + kMostServers)
    return name[1] - '0';
  return -1;
}

std::string NatsCluster::url(int i) const {
  return options_.scheme + "://127.0.0.1:" + std::to_string(client_ports_[i]);
}

std::string NatsCluster::urls() const {
  std::string out;
  for (int i = 0; i < options_.servers; ++i) out += (i ? "," : "") + url(i);
  return out;
}

natsConnection *NatsCluster::connect() const {
  // A copy of the admin options: login and TLS settings stay, while the server list and name are
  // set here. The caller destroys the connection.
  varstore::fleet::ConnectOptions c = options_.admin;
  c.servers = varstore::fleet::split_servers(urls());
  c.name = "fleet-test";
  std::string error;
  return varstore::fleet::connect_nats(c, nullptr, &error);
}

bool NatsCluster::wait_ready(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    natsConnection *nc = connect();
    if (nc != nullptr) {
      jsCtx *js = nullptr;
      jsAccountInfo *info = nullptr;
      // A connection alone is not enough, since a server accepts clients before its JetStream
      // cluster can answer. The account request has to succeed too.
      bool ok = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
      // Each handle is freed if it was made, whichever step failed, and the context goes before
      // its connection.
      if (info != nullptr) jsAccountInfo_Destroy(info);
      if (js != nullptr) jsCtx_Destroy(js);
      natsConnection_Destroy(nc);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool make_bucket(natsConnection *nc, const std::string &bucket, int replicas, int seconds) {
  jsCtx *js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ok = false;
  // The deadline is checked between attempts, so a slow one can run past it, and a limit of 0
  // makes no attempt.
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = bucket.c_str();
    // Keeps one value per key, the latest.
    cfg.History = 1;
    cfg.Replicas = replicas;
    kvStore *kv = nullptr;
    // The replica count cannot be met until enough servers have joined, so a failure is tried
    // again until the deadline.
    ok = js_CreateKeyValue(&kv, js, &cfg) == NATS_OK;
    if (kv != nullptr) kvStore_Destroy(kv);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  jsCtx_Destroy(js);
  return ok;
}

}  // namespace fleet_test
