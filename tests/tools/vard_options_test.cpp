// What a newcomer meets when starting vard: a quiet start, flags from the
// settings file, a server that did not start, IPv6, requests that arrive
// before the variable file is loaded, a default bound that takes big stores.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>
#include <zmq.hpp>

#include "vard_fixture.h"

namespace varstore::testing {
namespace {

using namespace std::chrono_literals;

class ToolsVardOptions : public VardTest {
 protected:
  // Waits until vard says that it serves (or ends); its log then.
  std::string wait_until_serving(ChildProcess &vard) {
    // Reads the log instead of calling the server, so it also works when vard listens somewhere
    // other than endpoint(), which is the one address wait_until_answering tries. The limit is
    // 3000 turns of 20 ms, about 60 seconds.
    std::string log;
    for (int i = 0; i < 3000 && vard.running(); ++i) {
      log = vard_log();
      if (log.find("serving") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return log;
  }

  // vard's messages up to now, line by line.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string log = vard_log();
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      // When no newline is left, end is npos and the count is so large that substr takes the rest.
      // A newline at the very end adds no empty line, so the last element is the last message:
      // "a\nb\n" gives "a" and "b".
      lines.push_back(log.substr(at, end - at));
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return lines;
  }
};

// A loopback TCP port that nothing listens on now, or 0.
int free_port(int family) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int port = 0;
  if (family == AF_INET6) {
    // The port stays 0, which asks the kernel to pick a free one; getsockname then tells which. If
    // the loopback address cannot be bound, port remains 0 and the caller can tell.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t n = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), n) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0) {
      port = ntohs(a.sin6_port);
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), n) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  close(fd);
  return port;
}

std::vector<FileRecord> persisted_variables(int count) {
  std::vector<FileRecord> records;
  for (int i = 0; i < count; ++i) {
    // Variable i is named v<i>, has the value i and the id 101 + i, so 500 of them end with v499
    // at id 600. Ids start at 101 because that is what vard gives the first variable of an empty
    // store.
    records.push_back({"v" + std::to_string(i), "", std::to_string(i), 101 + i, 1});
  }
  return records;
}

TEST_F(ToolsVardOptions, StartIsQuietUnlessTheTraceIsRaised) {
  set_env("VARSTORE_TRACE_FILE", "");  // the trace goes where vard's lines go
  const struct {
    const char *what;
    bool file;
    std::vector<std::string> flags;
    std::string level_env;
    // A quiet start has an exact number of lines, one more when there is no file yet. At level 4
    // the lower bound of 501 is one more than the number of variables loaded, and the upper bound
    // is merely generous.
    std::size_t lines_at_least;
    std::size_t lines_at_most;
  } cases[] = {
      {"first start", false, {}, "", 2, 2},
      {"500 variables", true, {}, "", 1, 1},
      {"--trace-level 4", true, {"--trace-level", "4"}, "", 501, 100000},
      {"VARSTORE_TRACE_LEVEL=4", true, {}, "4", 501, 100000},
  };
  for (const auto &k : cases) {
    std::filesystem::remove(file());
    std::filesystem::remove(file() + ".journal");  // the file is replaced, not changed
    if (k.file) write_file(file(), variable_file_bytes(persisted_variables(500)));
    // Set on every turn, as an empty level takes the variable out of the environment again.
    set_env("VARSTORE_TRACE_LEVEL", k.level_env);
    auto vard = start_vard(k.flags);
    const std::vector<std::string> lines = log_lines();
    EXPECT_GE(lines.size(), k.lines_at_least) << k.what << ":\n" << vard_log();
    EXPECT_LE(lines.size(), k.lines_at_most) << k.what << ":\n" << vard_log();
    // vard's own lines carry the time and a level word, as trace records do.
    EXPECT_NE(lines.back().find(" vard: info: serving"), std::string::npos) << lines.back();
    // A date that begins with a four-digit year has its first dash at index 4.
    EXPECT_EQ(lines.back()[4], '-') << "starts with the date: " << lines.back();
    EXPECT_EQ(stop_vard(*vard), 0) << k.what;
  }
}

TEST_F(ToolsVardOptions, SettingsSectionGivesFlagsAndTheCommandLineWins) {
  const std::string settings = dir() + "/settings.ini";
  write_file(settings, "[vard]\nendpoint = " + endpoint() + "-set\nautosave = 0\njournal = off\n");
  set_env("VARSTORE_RPC_ENDPOINT", "");
  {
    auto vard = start_vard({}, false);
    wait_until_serving(*vard);
    EXPECT_EQ(varctl({"--endpoint", endpoint() + "-set", "list"}).status, 0) << vard_log();
    EXPECT_NE(vard_log().find("saving on SIGHUP and at stop"), std::string::npos) << vard_log();
    EXPECT_EQ(stop_vard(*vard), 0);
  }
  {
    auto vard = start_vard({"--endpoint", endpoint(), "--autosave", "2", "--journal", "off"});
    EXPECT_NE(vard_log().find("on " + endpoint() + ", saving every 2 s"), std::string::npos)
        << vard_log();
    EXPECT_EQ(stop_vard(*vard), 0);
  }
  write_file(settings, "[vard]\nautosave = soon\n");
  const RunResult bad = run_vard({"--file", file()});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("settings file " + settings + ", section [vard]: --autosave"),
            std::string::npos)
      << bad.err;
  // A flag that needs the journal does not fit a journal the settings turn off.
  write_file(settings, "[vard]\njournal = off\n");
  const RunResult unfit = run_vard({"--file", file(), "--sync-writes"});
  EXPECT_EQ(unfit.status, 2) << unfit.err;
  EXPECT_NE(unfit.err.find("--sync-writes needs --journal on"), std::string::npos) << unfit.err;
}

// A settings file that the command line names must be there; the default
// one (here the one VARSTORE_SETTINGS names) may be missing.
TEST_F(ToolsVardOptions, SettingsFileNamedOnTheCommandLineMustExist) {
  const std::string nowhere = dir() + "/nowhere.ini";
  const RunResult named = run_vard({"--file", file(), "--settings", nowhere});
  EXPECT_EQ(named.status, 2) << named.err;
  EXPECT_NE(named.err.find("--settings names a settings file that does not exist: " + nowhere),
            std::string::npos)
      << named.err;
  EXPECT_FALSE(std::filesystem::exists(file())) << "a refused start writes nothing";

  set_env("VARSTORE_SETTINGS", nowhere);
  auto vard = start_vard();
  EXPECT_EQ(vard_log().find("warning"), std::string::npos) << vard_log();
  EXPECT_EQ(stop_vard(*vard), 0);
}

// Every key of [vard] that vard does not take is named, with the file and
// the section; the keys it takes still count.
TEST_F(ToolsVardOptions, SettingsKeysThatVardDoesNotTakeAreNamed) {
  const std::string settings = dir() + "/settings.ini";
  write_file(settings,
             "[vard]\nautosav = 10\nautosave = 0\nfile = elsewhere.dat\nforce = 1\n"
             "[var]\nunrelated = 1\n");
  auto vard = start_vard({"--journal", "off"});
  const std::string log = vard_log();
  const std::string where = "vard: warning: settings file " + settings + ", section [vard]: ";
  for (const std::string &said : {where + "unknown key 'autosav'", where + "key 'file' is ignored",
                                  where + "key 'force' is ignored"}) {
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  }
  EXPECT_EQ(log.find("autosave'"), std::string::npos) << log;
  EXPECT_EQ(log.find("unrelated"), std::string::npos) << "other sections are not vard's: " << log;
  EXPECT_NE(log.find("saving on SIGHUP and at stop"), std::string::npos) << log;
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVardOptions, ServerThatDidNotStartEndsVardWithTheReason) {
  const int port = free_port(AF_INET);
  ASSERT_NE(port, 0);
  // Both spellings mean every IPv4 interface, and each must be turned down without CURVE.
  for (const std::string &endpoint :
       {"tcp://*:" + std::to_string(port), "tcp://0.0.0.0:" + std::to_string(port)}) {
    const RunResult r = run_vard({"--file", file(), "--endpoint", endpoint});
    EXPECT_EQ(r.status, 1) << endpoint << ": " << r.err;
    EXPECT_NE(r.err.find("vard: error: the server did not start"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("needs CURVE"), std::string::npos) << r.err;
    // vard must not announce that it serves before it knows that the server started.
    EXPECT_EQ(r.err.find("serving"), std::string::npos) << r.err;
  }
  // The refusal comes before anything is stored, so no variable file is left behind.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The change stream carries every value: it is served under the rule of the
// procedures' endpoint, whatever endpoint the procedures have.
TEST_F(ToolsVardOptions, EventsEndpointOnTcpFollowsTheRuleOfTheRpcEndpoint) {
  const int port = free_port(AF_INET);
  ASSERT_NE(port, 0);
  const std::string loopback = "tcp://127.0.0.1:" + std::to_string(port);
  const struct {
    std::vector<std::string> flags;
    const char *said;
  } refused[] = {
      {{"--events-endpoint", loopback}, "--tcp-open-to-all-local-users"},
      {{"--events-endpoint", "tcp://[::1]:" + std::to_string(port)},
       "--tcp-open-to-all-local-users"},
      {{"--events-endpoint", "tcp://0.0.0.0:" + std::to_string(port),
        "--tcp-open-to-all-local-users"},
       "needs CURVE"},
  };
  for (const auto &k : refused) {
    std::vector<std::string> args{"--file", file()};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    const RunResult r = run_vard(args);
    EXPECT_EQ(r.status, 1) << k.flags[1] << ": " << r.err;
    EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("serving"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto vard = start_vard({"--events-endpoint", loopback, "--tcp-open-to-all-local-users"});
  const std::string log = wait_until_serving(*vard);
  EXPECT_NE(log.find(loopback + " is served without CURVE"), std::string::npos) << log;
  EXPECT_EQ(stop_vard(*vard), 0);
}

// Every front end judges an address loopback by the one test: an IPv4
// loopback address beyond 127.0.0.1 and one mapped into IPv6 are loopback
// to the procedures' endpoint (which then asks for the flag that opens it
// to local users, not for CURVE) and to the web face (which then needs no
// TLS).
TEST_F(ToolsVardOptions, LoopbackIsJudgedAlikeByEveryFrontEnd) {
  const int port = free_port(AF_INET);
  ASSERT_NE(port, 0);
  std::vector<std::string> hosts = {"127.0.0.2"};
  const bool ipv6 = free_port(AF_INET6) != 0;
  if (ipv6) hosts.push_back("[::ffff:127.0.0.1]");
  for (const std::string &host : hosts) {
    const std::string endpoint = "tcp://" + host + ":" + std::to_string(port);
    const RunResult r = run_vard({"--file", file(), "--endpoint", endpoint});
    EXPECT_EQ(r.status, 1) << endpoint << ": " << r.err;
    EXPECT_NE(r.err.find("--tcp-open-to-all-local-users"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("needs CURVE"), std::string::npos) << r.err;

    auto vard = start_vard({"--http", host + ":0"}, false);
    const std::string log = wait_until_serving(*vard);
    EXPECT_EQ(log.find("beyond loopback"), std::string::npos) << log;
    EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
    std::remove(file().c_str());
  }
}

TEST_F(ToolsVardOptions, WildcardPortIsShownResolved) {
  // The port is unknown until vard has bound it, so the test learns it from the log.
  auto vard =
      start_vard({"--endpoint", "tcp://127.0.0.1:*", "--tcp-open-to-all-local-users"}, false);
  const std::string log = wait_until_serving(*vard);
  const std::string marker = " on tcp://127.0.0.1:";
  const std::size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string port = log.substr(at + marker.size(), log.find(',', at) - at - marker.size());
  ASSERT_FALSE(port.empty());
  // A "*" printed as it was given would fail here; the call below then shows that the number is
  // the real port.
  EXPECT_TRUE(std::all_of(port.begin(), port.end(), ::isdigit)) << port;
  EXPECT_EQ(varctl({"--endpoint", "tcp://127.0.0.1:" + port, "list"}).status, 0);
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVardOptions, ServesAndAnswersOverIpv6Loopback) {
  const int port = free_port(AF_INET6);
  // A machine without IPv6 cannot bind ::1, which is no fault of vard, so the test is skipped.
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string ep = "tcp://[::1]:" + std::to_string(port);
  set_env("VARSTORE_RPC_ENDPOINT", ep);
  auto vard = start_vard({"--endpoint", ep, "--tcp-open-to-all-local-users"}, false);
  wait_until_serving(*vard);
  const RunResult created = varctl({"--endpoint", ep, "create", "six", "--init", "6"});
  EXPECT_EQ(created.status, 0) << created.err << vard_log();
  EXPECT_EQ(varctl({"--endpoint", ep, "get", "six"}).out, "6\n");
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(ToolsVardOptions, RequestsQueuedBeforeTheStartAreAnsweredAfterTheLoad) {
  // Enough variables that the load takes a while after the server binds.
  write_file(file(), variable_file_bytes(persisted_variables(20000)));
  zmq::context_t context;
  zmq::socket_t reader(context, zmq::socket_type::req);
  zmq::socket_t creator(context, zmq::socket_type::req);
  for (zmq::socket_t *s : {&reader, &creator}) {
    // With no linger, a test that fails early drops its unsent requests instead of hanging when
    // the context is destroyed.
    s->set(zmq::sockopt::linger, 0);
    s->set(zmq::sockopt::reconnect_ivl, 1);  // reach the server the moment it binds
    s->connect(endpoint());                  // nothing there yet: ZeroMQ queues what is sent
  }
  // Both requests are sent before vard exists, so they are waiting when it binds. A server that
  // answered before its load was complete would not find v19999, the last record of the file.
  reader.send(zmq::str_buffer("get_var"), zmq::send_flags::sndmore);
  reader.send(zmq::str_buffer("v19999"), zmq::send_flags::none);
  const std::int32_t persist = 1;
  creator.send(zmq::str_buffer("create_var"), zmq::send_flags::sndmore);
  creator.send(zmq::str_buffer("early"), zmq::send_flags::sndmore);
  creator.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
  creator.send(zmq::str_buffer("1"), zmq::send_flags::sndmore);
  // The persist flag travels as the four raw bytes of an int32, not as text like the frames before
  // it.
  creator.send(zmq::buffer(&persist, sizeof(persist)), zmq::send_flags::none);

  auto vard = start_vard();
  auto receive = [](zmq::socket_t &s) {
    std::vector<std::string> frames;
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    // A timeout gives no frames, so a missing answer fails the size check below instead of
    // blocking the test.
    if (zmq::poll(&item, 1, 60s) <= 0) return frames;
    // An answer has several frames; rcvmore stays set until the last one has been taken.
    do {
      zmq::message_t m;
      if (!s.recv(m)) break;
      frames.push_back(m.to_string());
    } while (s.get(zmq::sockopt::rcvmore));
    return frames;
  };
  auto int32_of = [](const std::string &f) {
    std::int32_t v = 0;
    // The length is capped by the frame's size so that a short frame is not read past its end.
    std::memcpy(&v, f.data(), std::min<std::size_t>(4, f.size()));
    return v;
  };
  const auto read = receive(reader);
  // An assertion rather than an expectation, because the lines below index the frames: [1] is the
  // status and [2] the value, or the new id for create_var.
  ASSERT_EQ(read.size(), 3u) << "get_var was not answered from the loaded file";
  EXPECT_EQ(int32_of(read[1]), 0) << "v19999 not found: served before the load";
  EXPECT_EQ(read[2], "19999");
  const auto created = receive(creator);
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(int32_of(created[1]), 0);
  // The loaded variables hold ids 101 to 20100, so the next is 20101. In a store still empty it
  // would have been 101.
  EXPECT_EQ(int32_of(created[2]), 101 + 20000) << "created into the store before the load";
  EXPECT_EQ(stop_vard(*vard), 0);

  const auto records = parse_variable_file(read_file(file()));
  ASSERT_TRUE(records.has_value());
  // The 20000 loaded variables plus "early", which was created with persist set.
  EXPECT_EQ(records->size(), 20001u);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/data/var.dat")) << "the default file was written";
}

TEST_F(ToolsVardOptions, DefaultBoundTakesStoresBeyondSixtyFourKVariables) {
  set_env("VARSTORE_RPC_MAX_VARIABLES", "");  // vard's own default, nothing inherited
  // The default shown is the one applied, and leaves room for a store of a
  // million variables.
  const RunResult help = run_vard({"--help"});
  std::smatch shown;
  // [\s\S] also matches line breaks, which a dot does not, and the lazy *? stops at the first
  // "Default:" after the flag, so the default of a later flag is not taken.
  ASSERT_TRUE(
      std::regex_search(help.out, shown, std::regex("--max-variables [\\s\\S]*?Default: ([0-9]+)")))
      << help.out;
  EXPECT_GE(std::stoll(shown[1].str()), 1000000);
  // A store already holding 65,536 variables takes one more remote create_var.
  write_file(file(), variable_file_bytes(persisted_variables(65536)));
  auto vard = start_vard();
  const RunResult created = varctl({"create", "one_more"});
  EXPECT_EQ(created.status, 0) << created.err;
  // Ids 101 to 65636 are taken, so the new one is 65637.
  EXPECT_EQ(created.out, std::to_string(101 + 65536) + "\n");
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

}  // namespace
}  // namespace varstore::testing
