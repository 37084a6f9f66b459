// varctl as a newcomer types it: values after '--', list by pattern, --json
// on every subcommand, numbers in JSON lines, tables around text of any
// script, the help of each subcommand, and ping as the wait for a start.
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "vard_fixture.h"

namespace varstore::testing {
namespace {

// Runs varctl as a child process and checks its exit status and what it prints, parsing the JSON
// where layout does not matter and comparing whole tables where it does. Most tests start a vard
// first; the help test needs none, and the ping test begins without one on purpose. Ids count up
// from 101 in order of creation, so a command naming 101 or 102 relies on the create calls before
// it. The statuses seen here are 1 for a wait that gave up, 2 for a refused pattern and 3 for a
// ping without an answer.
class ToolsVarctlCommandLine : public VardTest {};

TEST_F(ToolsVarctlCommandLine, ValuesAfterDoubleDashAndListByPattern) {
  auto vard = start_vard();
  for (const char *name : {"motor_a", "motor_b", "label", "speed"}) {
    ASSERT_EQ(varctl({"create", name, "--init", "0"}).status, 0);
  }
  // "-x-" starts like an option, and the '--' makes varctl take it as the value. The next form
  // shows that '--' may also stand before the name.
  const RunResult dash = varctl({"set", "label", "--", "-x-"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(varctl({"get", "label"}).out, "-x-\n");
  EXPECT_EQ(varctl({"set", "--", "label", "-y-"}).status, 0);
  EXPECT_EQ(varctl({"get", "label"}).out, "-y-\n");

  // Collects the names in the order printed. Output that is not JSON makes parse throw, which
  // fails the test.
  const auto names = [&](const std::vector<std::string> &args) {
    std::vector<std::string> out;
    for (const auto &item : nlohmann::json::parse(varctl(args).out)) out.push_back(item["name"]);
    return out;
  };
  EXPECT_EQ(names({"list", "motor_*", "--json"}), (std::vector<std::string>{"motor_a", "motor_b"}));
  // The result follows the ids, not the arguments: motor_b is 102 and speed is 104.
  EXPECT_EQ(names({"list", "speed", "motor_b", "--json"}),
            (std::vector<std::string>{"motor_b", "speed"}));
  EXPECT_EQ(names({"list", "*", "--json"}).size(), 4u);
  // A pattern that matches nothing still has to print valid JSON, with no items in it.
  EXPECT_EQ(names({"list", "nothing_*", "--json"}).size(), 0u);
  const RunResult table = varctl({"list", "motor_*"});
  EXPECT_EQ(table.out,
            "ID   NAME     TYPE  VALUE  PERSIST  DESCRIPTION\n"
            "101  motor_a  int   0      no\n"
            "102  motor_b  int   0      no\n");
  const RunResult bad = varctl({"list", "mo*r"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("a '*' only ends a pattern"), std::string::npos) << bad.err;
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctlCommandLine, TablesAlignAroundTextOfAnyScript) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "a", "--init", "h\xc3\xa9llo w\xc3\xb6rld", "--desc", "caf\xc3\xa9"})
                .status,
            0);
  ASSERT_EQ(varctl({"create", "b", "--init", "\xe6\xbc\xa2\xe5\xad\x97"}).status, 0);  // two wide
  ASSERT_EQ(varctl({"create", "c", "--init", "plain"}).status, 0);
  // Columns are padded by display width, not bytes: a's value has 13 bytes but fills 11 columns,
  // and b's two characters fill 4. Padding by bytes would shift PERSIST from row to row.
  EXPECT_EQ(varctl({"list"}).out,
            "ID   NAME  TYPE  VALUE        PERSIST  DESCRIPTION\n"
            "101  a     text  h\xc3\xa9llo w\xc3\xb6rld  no       caf\xc3\xa9\n"
            "102  b     text  \xe6\xbc\xa2\xe5\xad\x97         no\n"
            "103  c     text  plain        no\n");
  // A long value is cut at a character's boundary, never inside one.
  std::string long_value;
  for (int i = 0; i < 30; ++i) long_value += "\xc3\xa9";
  ASSERT_EQ(varctl({"create", "d", "--init", long_value + long_value}).status, 0);
  const std::string cut = varctl({"list", "d"}).out;
  // long_value is 30 characters of two bytes, 60 bytes in all, so substr returns it whole. Thirty
  // complete characters must then stand directly before the dots; a cut inside a character would
  // leave a stray byte there and the search would fail.
  EXPECT_NE(cut.find(long_value.substr(0, 74) + "..."), std::string::npos) << cut;
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctlCommandLine, InfoSaysWhichInitialValueAPersistedVariableShows) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "speed", "--init", "0", "--persist"}).status, 0);
  ASSERT_EQ(varctl({"create", "ready", "--init", "0"}).status, 0);
  ASSERT_EQ(varctl({"set", "speed=1500", "ready=1"}).status, 0);
  // Either number passes, because this check is about the note after it; the JSON list further
  // down asks for 1500.
  const std::regex persisted(
      R"(initval:  (0|1500) \(as last written; a persisted variable starts from its kept value\)\n)");
  EXPECT_TRUE(std::regex_search(varctl({"info", "101"}).out, persisted))
      << varctl({"info", "101"}).out;
  // ready is not persisted, so it shows the initial 0 although it now holds 1, and the newline
  // right after it rules out the note.
  EXPECT_NE(varctl({"info", "102"}).out.find("initval:  0\n"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(varctl({"list", "--json"}).out)[0]["initval"], "1500");
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctlCommandLine, EverySubcommandTakesJson) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "ready", "--init", "0"}).status, 0);
  const std::string file = dir() + "/in.jsonl";
  write_file(file, "{\"name\":\"count\",\"value\":5}\n{\"name\":\"ratio\",\"value\":2.5}\n");
  // The rows run in order and build on each other: ready is 101, the first row creates speed as
  // 102 for the later setd, and the dry run comes before the import that really creates count and
  // ratio. The waitd row expects status 0 although ready holds 0 and not 1.
  const struct {
    std::vector<std::string> args;
    const char *key;  // a key the printed object holds
  } cases[] = {
      {{"create", "speed", "--json"}, "id"},
      {{"update", "101", "--desc", "go", "--json"}, "desc"},
      {{"info", "101", "--json"}, "initval"},
      {{"id", "ready", "--json"}, "id"},
      {{"get", "ready", "--json"}, "value"},
      {{"getd", "101", "--json"}, "value"},
      {{"setd", "102", "7", "--json"}, "result"},
      {{"wait", "ready", "0", "--json"}, "expected"},
      {{"waitd", "101", "1", "--once", "--json"}, "value"},
      {{"import", file, "--dry-run", "--json"}, "steps"},
      {{"import", file, "--json"}, "created"},
      {{"status", "--json"}, "journal"},
      {{"ping", "--json"}, "endpoint"},
  };
  for (const auto &k : cases) {
    const RunResult r = varctl(k.args);
    ASSERT_EQ(r.status, 0) << k.args[0] << ": " << r.err;
    // With exceptions turned off, bad text gives a discarded value, so the next assertion fails
    // with the subcommand and its output in the message.
    const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << k.args[0] << ": " << r.out;
    EXPECT_TRUE(parsed.contains(k.key)) << k.args[0] << ": " << r.out;
  }
  // The NAME=VALUE form answers with an array even for one assignment. It also leaves ready at 1,
  // which the wait further down reports.
  EXPECT_EQ(nlohmann::json::parse(varctl({"set", "ready=1", "--json"}).out)[0]["result"], "ok");
  // The numbers of the JSON lines arrived as numbers.
  EXPECT_EQ(varctl({"get", "count"}).out, "5\n");
  EXPECT_EQ(varctl({"get", "ratio"}).out, "2.50000000\n");
  // A failure that is no failed call is JSON on standard error too.
  const RunResult gave_up = varctl({"wait", "ready", "5", "--max-wait", "0.2", "--json"});
  EXPECT_EQ(gave_up.status, 1);
  EXPECT_EQ(nlohmann::json::parse(gave_up.err)["error"], "gave up after 0.2 s: ready is 1, not 5");
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctlCommandLine, EachSubcommandsHelpHasAnExample) {
  const RunResult top = varctl({"--help"});
  ASSERT_EQ(top.status, 0);
  std::vector<std::string> subcommands;
  std::istringstream lines(top.out.substr(top.out.find("Subcommands:")));
  std::string line;
  // Skips the "Subcommands:" heading itself, which would otherwise end the loop at once.
  std::getline(lines, line);
  const std::regex entry(R"(^  ([a-z]+)\s.*)");
  // The list ends at the first line that is not two spaces, a lower-case word and white space.
  for (std::smatch m; std::getline(lines, line) && std::regex_match(line, m, entry);) {
    subcommands.push_back(m[1]);
  }
  // Guards the loop below, which would pass without checking anything if the listing were read as
  // empty.
  ASSERT_GE(subcommands.size(), 16u) << top.out;
  for (const std::string &sub : subcommands) {
    const RunResult help = varctl({sub, "--help"});
    EXPECT_EQ(help.status, 0) << sub;
    EXPECT_NE(help.out.find("Example"), std::string::npos) << sub << ":\n" << help.out;
    EXPECT_NE(help.out.find("varctl " + sub), std::string::npos) << sub << ":\n" << help.out;
  }
  // create's --init points to the value rules; set and setd state them.
  for (const char *sub : {"set", "setd", "create"}) {
    EXPECT_NE(varctl({sub, "--help"}).out.find("integer  a whole number from -2147483648"),
              std::string::npos)
        << sub;
  }
}

TEST_F(ToolsVarctlCommandLine, PingWaitsForAServerThatIsStarting) {
  const RunResult nobody = varctl({"ping", "--timeout", "0.3"});
  EXPECT_EQ(nobody.status, 3);
  EXPECT_NE(nobody.err.find("no answer within 0.3 s"), std::string::npos) << nobody.err;

  // Started before vard: it answers ping once it serves.
  ChildProcess ping({VARCTL_PATH, "ping", "--timeout", "120"}, environment(), dir() + "/ping.out",
                    dir() + "/ping.err");
  auto vard = start_vard({}, false);
  // Waits longer than ping's own 120 seconds, so a ping that gets no answer ends by itself and
  // leaves its message in ping.err.
  EXPECT_EQ(ping.wait(std::chrono::seconds(150)), 0) << read_file(dir() + "/ping.err");
  EXPECT_NE(read_file(dir() + "/ping.out").find(" answers (after "), std::string::npos);
  EXPECT_EQ(varctl({"ping"}).status, 0);
  EXPECT_EQ(stop_vard(*vard), 0);
  // The same command succeeded two lines earlier, so status 3 here comes from the stopped server.
  EXPECT_EQ(varctl({"ping"}).status, 3);
}

}  // namespace
}  // namespace varstore::testing
