// vard driven through varctl: a session, SIGTERM, a restart that brings the
// persisted values back, SIGHUP, and the location taken from the settings.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "vard_fixture.h"

namespace varstore::testing {
namespace {

class ToolsVardSession : public VardTest {};

TEST_F(ToolsVardSession, ValuesSetThroughVarctlSurviveARestart) {
  auto vard = start_vard();
  // The output of create is the new id, and ids are expected to count up from 101; setd and getd
  // below use 102 to reach "mode".
  ASSERT_EQ(varctl({"create", "speed", "--desc", "motor speed", "--init", "12", "--persist"}).out,
            "101\n");
  ASSERT_EQ(varctl({"create", "mode", "--init", "idle"}).out, "102\n");
  EXPECT_EQ(varctl({"set", "speed", "1500"}).status, 0);
  EXPECT_EQ(varctl({"set", "mode", "running"}).status, 0);
  EXPECT_EQ(varctl({"setd", "102", "busy"}).status, 0);
  EXPECT_EQ(varctl({"get", "speed"}).out, "1500\n");
  EXPECT_EQ(varctl({"getd", "102"}).out, "busy\n");
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
  EXPECT_NE(vard_log().find("stopped"), std::string::npos);

  // The new vard starts before the assignment drops the old ChildProcess, so the first must
  // already have been stopped, or it would still hold the variable file.
  vard = start_vard();
  const RunResult list = varctl({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto parsed = nlohmann::json::parse(list.out);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["name"], "speed");
  EXPECT_EQ(parsed[0]["value"], "1500");  // persisted: the value set
  EXPECT_EQ(parsed[0]["desc"], "motor speed");
  EXPECT_EQ(parsed[0]["persist"], true);
  EXPECT_EQ(parsed[1]["name"], "mode");
  EXPECT_EQ(parsed[1]["value"], "idle");  // not persisted: back at its initial value
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(ToolsVardSession, ACleanStopRemovesBothSocketFiles) {
  auto vard = start_vard();
  const std::filesystem::path rpc = dir() + "/rpc", events = dir() + "/events";
  // Checked while vard runs, so that the absence after the stop proves a removal and not a socket
  // that was never made. No flag asks for the events socket; vard makes it by default.
  EXPECT_TRUE(std::filesystem::is_socket(rpc));
  EXPECT_TRUE(std::filesystem::is_socket(events));
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
  EXPECT_FALSE(std::filesystem::exists(rpc));
  EXPECT_FALSE(std::filesystem::exists(events)) << "the events socket file was left";
}

TEST_F(ToolsVardSession, SighupSavesAtOnce) {
  // Autosave 0 turns off the timed saves, which could otherwise write 42 before the signal does.
  auto vard = start_vard({"--autosave", "0"});
  ASSERT_EQ(varctl({"create", "count", "--init", "1", "--persist"}).status, 0);
  ASSERT_EQ(varctl({"set", "count", "42"}).status, 0);
  vard->signal(SIGHUP);
  // Waits about 60 s at least for the log line. Running out is no failure here; it shows in the
  // checks of the file below.
  for (int i = 0; i < 6000 && vard_log().find("(SIGHUP)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // No stop, no save at the end: what is in the file came from SIGHUP.
  vard->signal(SIGKILL);
  vard->wait(std::chrono::seconds(30));
  const auto records = parse_variable_file(read_file(file()));
  ASSERT_TRUE(records.has_value()) << vard_log();
  ASSERT_EQ(records->size(), 1u);
  // A saved variable's current value takes the place of its initial one: created with 1 and set to
  // 42, it reads back as 42.
  EXPECT_EQ((*records)[0].initval, "42");
}

TEST_F(ToolsVardSession, WithoutFileTheSettingOrTheDefaultNamesTheFile) {
  const struct {
    const char *what;
    std::string setting;   // settings file content
    std::string expected;  // where the variables go
  } cases[] = {
      {"setting", "[var]\npath = " + dir() + "/from-setting/vars.dat\n",
       dir() + "/from-setting/vars.dat"},
      {"default", "", dir() + "/work/data/var.dat"},
  };
  // Only the working folder is made here. The folders "from-setting" and "data" are left for vard
  // to create.
  std::filesystem::create_directory(dir() + "/work");
  for (const auto &k : cases) {
    // Rewritten for each case: the empty content of the second clears the path that the first had
    // set.
    write_file(dir() + "/settings.ini", k.setting);
    // Built directly because start_vard() always passes --file. The last argument is the working
    // folder, against which the default data/var.dat is resolved.
    ChildProcess vard({VARD_PATH}, environment(), dir() + "/vard.out", dir() + "/vard.err",
                      dir() + "/work");
    ASSERT_TRUE(wait_until_answering(vard)) << k.what << ": " << vard_log();
    ASSERT_EQ(varctl({"create", "x", "--init", "5", "--persist"}).status, 0) << k.what;
    vard.signal(SIGTERM);
    // wait() gives an optional, and an empty one never equals 0, so a timeout fails here as well
    // as a bad exit status.
    ASSERT_EQ(vard.wait(std::chrono::seconds(60)), 0) << vard_log();
    const auto records = parse_variable_file(read_file(k.expected));
    ASSERT_TRUE(records.has_value()) << k.what << ": " << vard_log();
    EXPECT_EQ((*records)[0].name, "x");
  }
}

TEST_F(ToolsVardSession, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // A service manager's notify socket, as systemd's Type=notify gives one.
  const std::string path = dir() + "/notify";
  // A datagram socket keeps each message apart, so READY=1 and STOPPING=1 cannot run together in
  // one recv(). SOCK_CLOEXEC keeps the descriptor out of the programs started below.
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // Bound before vard starts, so that the address exists when the ready message is sent.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  // Returns one message, or "(nothing)" after 60 s, so that a silent vard fails the comparison
  // instead of hanging the test. One byte of the buffer stays free, and a failed recv() gives an
  // empty string.
  auto receive = [&] {
    pollfd item{sock, POLLIN, 0};
    char buf[256] = {};
    if (poll(&item, 1, 60000) != 1) return std::string("(nothing)");
    const ssize_t n = recv(sock, buf, sizeof(buf) - 1, 0);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };

  // A copy, so that only this vard sees NOTIFY_SOCKET; varctl() builds its own environment without
  // it.
  Environment env = environment();
  env["NOTIFY_SOCKET"] = path;
  ChildProcess vard({VARD_PATH, "--file", file()}, env, dir() + "/vard.out", dir() + "/vard.err");
  // Takes the place of wait_until_answering(): nothing else here waits for the start.
  EXPECT_EQ(receive(), "READY=1");
  // Ready means serving: a call gets through at once.
  EXPECT_EQ(varctl({"list"}).status, 0);
  vard.signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(vard.wait(std::chrono::seconds(60)), 0) << vard_log();
  close(sock);
}

}  // namespace
}  // namespace varstore::testing
