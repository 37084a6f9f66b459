// Where the server may listen and whom it lets in: the private default
// folder, refused endpoints, endpoints in use and CURVE with its key files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "rpc_test_support.h"
#include "varstore/varstore.h"

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

// lstat looks at the path itself, so a symbolic link put in place of a folder would report its own
// mode and not that of its target. The mask drops the file type and keeps the twelve permission
// bits. If lstat fails, the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The unnamed stream is closed at the end of its statement, so the content is on file before chmod
// runs. chmod sets the mode exactly, whatever the umask. An existing file is cut to nothing first,
// which lets a test rewrite the same key file case after case.
void write_file(const std::string &path, const std::string &content, mode_t mode) {
  std::ofstream(path) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A port that nobody listens on at the moment.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // The port is still 0 from the zeroed address, which asks the kernel to choose a free one;
  // getsockname then reads back which it was.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), size), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size), 0);
  // The socket never listened, so closing it gives the port back at once for the server under
  // test.
  close(fd);
  return ntohs(address.sin_port);
}

// Both keys are Z85 text of 40 characters.
struct KeyPair {
  std::string public_key;
  std::string secret_key;
};

// The buffers hold 41 bytes: 40 characters of Z85 and the terminator that zmq_curve_keypair
// writes.
KeyPair make_key_pair() {
  char public_key[41];
  char secret_key[41];
  EXPECT_EQ(zmq_curve_keypair(public_key, secret_key), 0);
  return {public_key, secret_key};
}

// Each test gets its own folder and a harmless endpoint in it, then changes the environment as it
// needs and calls start(). Settings made through ScopedEnv are undone when they go out of scope.
class RpcSecurity : public ::testing::Test {
 protected:
  // A test that wants the default endpoint unsets this; none ever reaches
  // the user's own default folder.
  void SetUp() override {
    base_endpoint_ =
        std::make_unique<ScopedEnv>("VARSTORE_RPC_ENDPOINT", "ipc://" + dir_.path() + "/base");
  }
  void TearDown() override { unload_module(); }

  // Loads the module with the environment as it is and registers one
  // procedure; the result of rpc_register and what it said on stderr.
  std::pair<int, std::string> start() {
    // Unloading first lets a test call start() again and again, each time with a newly loaded
    // module that meets the environment of that moment. With nothing loaded this does no harm.
    unload_module();
    EXPECT_TRUE(load_module());
    // Capturing begins after the load, so the text holds only what registration prints. The check
    // that a message stands at the very start of the output relies on this.
    testing::internal::CaptureStderr();
    const int rc = register_test_procedures();
    return {rc, testing::internal::GetCapturedStderr()};
  }

  // Declared before the environment guard, so the folder is removed only after the variable that
  // points into it is restored.
  TempDir dir_;
  std::unique_ptr<ScopedEnv> base_endpoint_;
};

TEST_F(RpcSecurity, DefaultEndpointLivesInAFolderOfMode0700) {
  const std::string runtime = dir_.path() + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  // Unsetting by hand leaves no trace for later tests: the fixture's guard still holds the value
  // from before SetUp and puts it back.
  unsetenv("VARSTORE_RPC_ENDPOINT");
  // With a umask of 0 a new folder gets exactly the mode it was asked for, so a request for 0777
  // could not pass as 0700 thanks to the caller's umask.
  const mode_t old_umask = umask(0);  // the folder must not take the umask's leave
  const auto [rc, said] = start();
  // The umask belongs to the whole process, so it goes back before the assertion below can leave
  // the test.
  umask(old_umask);
  ASSERT_EQ(rc, 0) << said;
  EXPECT_EQ(mode_of(runtime + "/varstore"), 0700u);

  // The client names the path in full, which pins the default to varstore/rpc below
  // XDG_RUNTIME_DIR.
  TestClient client("ipc://" + runtime + "/varstore/rpc");
  auto reply = client.call({"echo_text", "default"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse_reply(*reply).items, Frames{"default"});
}

// Two folders are refused in turn: a real one with mode 0755, then a symbolic link that stands
// where the folder should be.
TEST_F(RpcSecurity, DefaultFolderThatIsNotPrivateIsRefused) {
  const std::string runtime = dir_.path() + "/run";
  const std::string elsewhere = dir_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  unsetenv("VARSTORE_RPC_ENDPOINT");
  const std::string folder = runtime + "/varstore";

  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // mkdir is subject to the umask: under 077 the folder would come out as 0700 and be accepted.
  // chmod makes it 0755 in any case.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  auto [open_rc, open_said] = start();
  EXPECT_EQ(open_rc, VAR_ERR_UNAVAILABLE);
  EXPECT_NE(open_said.find("open to group or others"), std::string::npos) << open_said;

  // rmdir works only on an empty folder, so this also shows that the refused start left nothing
  // inside.
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  // The link's target has mode 0700 itself, so the link is the only thing left to object to.
  ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
  auto [link_rc, link_said] = start();
  EXPECT_EQ(link_rc, VAR_ERR_UNAVAILABLE);
  EXPECT_NE(link_said.find("is not a folder"), std::string::npos) << link_said;
}

TEST_F(RpcSecurity, EndpointsThatAreNotSafeOrNotValidAreRefused) {
  // The list covers wildcard and outside addresses, interface names (even lo), a host name, a
  // missing port, an unclosed bracket, an empty path, other transports and text that is no
  // endpoint at all.
  const char *refused[] = {
      "tcp://*:*",
      "tcp://0.0.0.0:*",
      "tcp://192.0.2.1:5555",
      "tcp://[::]:*",
      "tcp://eth0:*",
      "tcp://lo:*",
      "tcp://example.com:1",
      "tcp://127.0.0.1",
      "tcp://[::1:*",
      "ipc://",
      "udp://127.0.0.1:1",
      "inproc://rpc",
      "pgm://eth0;239.1.1.1:5555",
      "just text",
  };
  for (const char *endpoint : refused) {
    ScopedEnv env("VARSTORE_RPC_ENDPOINT", endpoint);
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE) << endpoint;
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(said.rfind("varstore-rpc: cannot start the server on ", 0), 0u) << said;
    // Exactly one newline means the refusal is told in a single line, with nothing else printed
    // around it.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

TEST_F(RpcSecurity, LoopbackTcpIsServedWithoutCurve) {
  for (const char *endpoint : {"tcp://127.0.0.1:*", "tcp://127.7.7.7:*", "tcp://localhost:*"}) {
    ScopedEnv env("VARSTORE_RPC_ENDPOINT", endpoint);
    auto [rc, said] = start();
    EXPECT_EQ(rc, 0) << endpoint << ": " << said;
  }
}

TEST_F(RpcSecurity, EndpointInUseOrOccupiedByAFileIsRefused) {
  // Another server on the same ipc path.
  const std::string path = dir_.path() + "/busy";
  zmq::socket_t other(client_context(), zmq::socket_type::router);
  // Without linger 0, closing the socket could leave the context waiting for messages that were
  // never delivered.
  other.set(zmq::sockopt::linger, 0);
  other.bind("ipc://" + path);
  {
    ScopedEnv env("VARSTORE_RPC_ENDPOINT", "ipc://" + path);
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE);
    EXPECT_NE(said.find("already listens"), std::string::npos) << said;
  }

  // Another server on the same tcp port.
  zmq::socket_t tcp_other(client_context(), zmq::socket_type::router);
  tcp_other.set(zmq::sockopt::linger, 0);
  tcp_other.bind("tcp://127.0.0.1:*");
  {
    // last_endpoint holds the address with the port filled in, so the module is asked for the very
    // port that is taken. Passing the * again would just give it another free one.
    ScopedEnv env("VARSTORE_RPC_ENDPOINT", tcp_other.get(zmq::sockopt::last_endpoint));
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE) << said;
  }

  // A file that is not a socket stays as it is.
  const std::string file = dir_.path() + "/notes";
  write_file(file, "keep me", 0600);
  {
    ScopedEnv env("VARSTORE_RPC_ENDPOINT", "ipc://" + file);
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE);
    EXPECT_NE(said.find("not a socket"), std::string::npos) << said;
  }
  // Reading the file back shows that it was neither removed nor emptied. Had it been removed, the
  // stream would yield an empty string and the comparison would fail.
  std::ifstream kept(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(RpcSecurity, SocketFileLeftBehindIsTakenOver) {
  const std::string path = dir_.path() + "/stale";
  // A plain socket is used because bind makes the file and close does not remove it, which is what
  // a server that died leaves behind.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path with its terminator has to fit into sun_path, which is 108 bytes on Linux, so the
  // name is kept short.
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  close(fd);  // the file stays, nobody listens

  ScopedEnv env("VARSTORE_RPC_ENDPOINT", "ipc://" + path);
  auto [rc, said] = start();
  ASSERT_EQ(rc, 0) << said;
  TestClient client("ipc://" + path);
  EXPECT_TRUE(client.call({"empty"}));
}

// Adds a server key, one listed client and the two key files. Tests must call configure() before
// start(), since SetUp writes the files but does not yet point the module at them.
class RpcCurve : public RpcSecurity {
 protected:
  void SetUp() override {
    RpcSecurity::SetUp();
    server_ = make_key_pair();
    listed_ = make_key_pair();
    secret_file_ = dir_.path() + "/server.key";
    clients_file_ = dir_.path() + "/clients";
    write_file(secret_file_, "# server key\n" + server_.secret_key + "\n", 0600);
    // Besides the one valid key the file holds a comment, an empty line, blanks around the key and
    // a key that is commented out, so each successful start also exercises the reading of these.
    write_file(clients_file_,
               "# clients let in\n\n  " + listed_.public_key + "  \n# " +
                   make_key_pair().public_key + "\n",
               0644);
    endpoint_ = "ipc://" + dir_.path() + "/rpc";
  }

  // A client needs the server's public key as well as its own pair. The server's secret key is
  // never handed out here.
  CurveClientKeys client_keys(const KeyPair &client) const {
    return {server_.public_key, client.public_key, client.secret_key};
  }

  // The caller must keep the returned guard for as long as the setting is needed: dropping it
  // unsets the secret file at once. The other two settings live in the fixture until the next call
  // or the end of the test.
  std::unique_ptr<ScopedEnv> configure(const std::string &endpoint) {
    // make_unique runs before the old guard is destroyed. Without the reset the new guard would
    // save the test's own value, and the old guard, going last, would put the original back over
    // the new setting.
    endpoint_env_.reset();  // restore before setting anew
    clients_env_.reset();
    endpoint_env_ = std::make_unique<ScopedEnv>("VARSTORE_RPC_ENDPOINT", endpoint);
    clients_env_ = std::make_unique<ScopedEnv>("VARSTORE_RPC_CURVE_CLIENTS_FILE", clients_file_);
    return std::make_unique<ScopedEnv>("VARSTORE_RPC_CURVE_SECRET_FILE", secret_file_);
  }

  KeyPair server_;
  KeyPair listed_;
  std::string secret_file_;
  std::string clients_file_;
  std::string endpoint_;
  std::unique_ptr<ScopedEnv> endpoint_env_;
  std::unique_ptr<ScopedEnv> clients_env_;
};

TEST_F(RpcCurve, ListedClientIsLetInAndOthersAreNot) {
  auto secret_env = configure(endpoint_);
  auto [rc, said] = start();
  ASSERT_EQ(rc, 0) << said;

  const CurveClientKeys listed = client_keys(listed_);
  TestClient good(endpoint_, zmq::socket_type::req, &listed);
  auto reply = good.call({"echo_text", "secure"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse_reply(*reply).items, Frames{"secure"});

  // This client has a valid pair and the right server key; it differs from the listed one only in
  // not being on the list.
  const CurveClientKeys unlisted = client_keys(make_key_pair());
  TestClient stranger(endpoint_, zmq::socket_type::req, &unlisted);
  // A refused client gets no error message, only silence, so the check is that 500 ms pass without
  // a reply.
  EXPECT_FALSE(stranger.call({"echo_text", "let me in"}, 500ms));

  TestClient plain(endpoint_);
  EXPECT_FALSE(plain.call({"echo_text", "no keys"}, 500ms));

  // Refusing them did not disturb the listed client.
  EXPECT_TRUE(good.call({"empty"}));
}

TEST_F(RpcCurve, ServesLoopbackTcpToo) {
  // The client must know the port, and start() does not return the bound address, so a free port
  // is picked beforehand instead of using *.
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(free_loopback_port());
  auto secret_env = configure(endpoint);
  auto [rc, said] = start();
  ASSERT_EQ(rc, 0) << said;
  const CurveClientKeys listed = client_keys(listed_);
  TestClient good(endpoint, zmq::socket_type::req, &listed);
  EXPECT_TRUE(good.call({"empty"}));
}

TEST_F(RpcCurve, KeyFilesThatAreNotSafeOrNotValidAreRefusedWithoutShowingKeys) {
  // The reason is a piece of the expected message. It makes sure a case is refused for its own
  // defect and not for some other one.
  struct Case {
    const char *what;
    std::string secret_content;
    mode_t secret_mode;
    std::string clients_content;
    mode_t clients_mode;
    const char *reason;
  };
  const std::string secret = server_.secret_key + "\n";
  const std::string clients = listed_.public_key + "\n";
  const Case cases[] = {
      {"secret readable by group", secret, 0640, clients, 0644, "group or others"},
      {"secret readable by others", secret, 0604, clients, 0644, "group or others"},
      {"secret writable by group", secret, 0620, clients, 0644, "group or others"},
      {"secret not z85", std::string(40, ' ') + "x\n", 0600, clients, 0644, "not a z85 key"},
      {"secret too short", server_.secret_key.substr(0, 39) + "\n", 0600, clients, 0644,
       "not a z85 key"},
      {"secret holds two keys", secret + secret, 0600, clients, 0644, "more than one key"},
      {"secret file empty", "# nothing\n", 0600, clients, 0644, "holds no key"},
      {"clients writable by others", secret, 0600, clients, 0646, "may write it"},
      {"clients line not a key", secret, 0600, clients + "not a key\n", 0644, "line 2"},
      {"clients list empty", secret, 0600, "# nobody\n", 0644, "lists no client key"},
  };
  for (const Case &c : cases) {
    write_file(secret_file_, c.secret_content, c.secret_mode);
    write_file(clients_file_, c.clients_content, c.clients_mode);
    auto secret_env = configure(endpoint_);
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE) << c.what;
    EXPECT_NE(said.find(c.reason), std::string::npos) << c.what << ": " << said;
    // Ten characters are enough to catch a key shown in part. The row with a secret of 39
    // characters needs this, as a search for the full key would miss it.
    EXPECT_EQ(said.find(server_.secret_key.substr(0, 10)), std::string::npos) << c.what;
    EXPECT_EQ(said.find(listed_.public_key.substr(0, 10)), std::string::npos) << c.what;
  }

  // A secret file of mode 0400 is fine.
  write_file(secret_file_, secret, 0400);
  write_file(clients_file_, clients, 0644);
  auto secret_env = configure(endpoint_);
  auto [rc, said] = start();
  EXPECT_EQ(rc, 0) << said;
}

// Each half sets one of the two CURVE variables and expects the message to name the other.
// configure() is not used, because it sets both.
TEST_F(RpcCurve, HalfAConfigurationIsRefused) {
  {
    ScopedEnv endpoint("VARSTORE_RPC_ENDPOINT", endpoint_);
    ScopedEnv secret("VARSTORE_RPC_CURVE_SECRET_FILE", secret_file_);
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE);
    EXPECT_NE(said.find("VARSTORE_RPC_CURVE_CLIENTS_FILE is not"), std::string::npos) << said;
  }
  {
    ScopedEnv endpoint("VARSTORE_RPC_ENDPOINT", endpoint_);
    ScopedEnv clients("VARSTORE_RPC_CURVE_CLIENTS_FILE", clients_file_);
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE);
    EXPECT_NE(said.find("VARSTORE_RPC_CURVE_SECRET_FILE is not"), std::string::npos) << said;
  }
}

TEST_F(RpcSecurity, BadThreadCountsAreRefused) {
  ScopedEnv endpoint("VARSTORE_RPC_ENDPOINT", "ipc://" + dir_.path() + "/rpc");
  // "2x" begins with a valid number, so it shows that the text must be a number to its end.
  for (const char *bad : {"0", "-1", "many", "2x", "100000"}) {
    ScopedEnv io("VARSTORE_RPC_IO_THREADS", bad);
    auto [rc, said] = start();
    EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE) << bad;
    EXPECT_NE(said.find("VARSTORE_RPC_IO_THREADS"), std::string::npos) << said;
  }
  // The loop's guard is gone by now, so only the worker count is wrong. A negative number is used
  // here because 0 is a valid count of workers.
  ScopedEnv workers("VARSTORE_RPC_WORKERS", "-3");
  auto [rc, said] = start();
  EXPECT_EQ(rc, VAR_ERR_UNAVAILABLE);
  EXPECT_NE(said.find("VARSTORE_RPC_WORKERS"), std::string::npos) << said;
}

TEST_F(RpcSecurity, KeygenWritesAPrivateSecretAndPrintsItsPublicKey) {
  const std::string secret_file = dir_.path() + "/made.key";
  const std::string command = std::string(VARSTORE_RPC_KEYGEN_PATH) + " " + secret_file;
  FILE *out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  // The line needs 42 bytes: 40 characters, the newline and the terminator.
  char printed[64] = {};
  ASSERT_NE(fgets(printed, sizeof(printed), out), nullptr);
  ASSERT_EQ(pclose(out), 0);
  EXPECT_EQ(mode_of(secret_file) & 0777, 0600u);

  std::ifstream in(secret_file);
  std::string secret;
  std::getline(in, secret);
  ASSERT_EQ(secret.size(), 40u);
  char derived[41];
  // The public key is worked out anew from the stored secret, so the test proves that the printed
  // key belongs to the file and not merely that it looks like a key.
  ASSERT_EQ(zmq_curve_public(derived, secret.c_str()), 0);
  // fgets keeps the newline, hence the one added on the other side.
  EXPECT_EQ(std::string(printed), std::string(derived) + "\n");
  // The public key is also kept beside the secret, for the clients file.
  std::ifstream pub(secret_file + ".pub");
  std::string public_key;
  std::getline(pub, public_key);
  EXPECT_EQ(public_key, derived);

  // --help and --version answer without making anything.
  for (const char *flag : {" --help", " --version"}) {
    FILE *info = popen((std::string(VARSTORE_RPC_KEYGEN_PATH) + flag).c_str(), "r");
    ASSERT_NE(info, nullptr);
    char first[128] = {};
    EXPECT_NE(fgets(first, sizeof(first), info), nullptr) << flag;
    // The output is read to its end, because a tool still writing into a closed pipe could be
    // killed by SIGPIPE and pclose would then not return 0.
    while (fgets(first, sizeof(first), info) != nullptr) {
    }
    EXPECT_EQ(pclose(info), 0) << flag;
  }

  // An existing file is never overwritten.
  FILE *again = popen((command + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(pclose(again), 0);
  std::ifstream kept(secret_file);
  std::string still;
  std::getline(kept, still);
  EXPECT_EQ(still, secret);
}

}  // namespace
}  // namespace rpc_test
