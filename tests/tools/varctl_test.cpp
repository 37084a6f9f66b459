// varctl against a running vard: exit statuses, words for result codes,
// the list table, watch and CURVE keys.
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "vard_fixture.h"
#include "varstore/client.h"

namespace varstore::testing {
namespace {

// Runs the command-line tool as a child process and judges it from outside, by its exit status,
// its two output streams and, for the watches, output files that are polled while the tool still
// runs. Each test starts its own server, sets up variables through the same tool or through a
// variable file written before the start, and ends by stopping the server and expecting status 0.
// IDs are handed out from 101 in order of creation, and many checks address variables by those
// numbers, so the order of the create calls matters. Where a change must be seen by a running
// watch, the test first waits for the watch's earlier lines.
class ToolsVarctl : public VardTest {};

// Status 1 means that the request was understood but failed, 2 that the command line itself was
// refused, and 3 that no connection to the server came about.
TEST_F(ToolsVarctl, ExitStatusesAndResultWords) {
  auto vard = start_vard();
  // The first variable of the store gets ID 101, which the update row and the waitd calls below
  // rely on.
  ASSERT_EQ(varctl({"create", "flag", "--init", "0"}).status, 0);
  // The field err is only a part of the expected message, so a row pins the telling words and not
  // the whole text. Rows run in order against one store and must leave flag at 0: the failed waits
  // and the refused set do not change it, and the wait after the loop needs that 0. The length
  // rows go one past the limit: 32 characters for a name of at most 31, 256 for a value of at most
  // 255.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"get", "nope"}, 1, "not found (-988)"},
      {{"getd", "999"}, 1, "not found (-988)"},
      {{"id", "nope"}, 1, "not found (-988)"},
      {{"create", "flag"}, 1, "name exists (-985)"},
      {{"create", "9bad"}, 1, "bad name (-986): a name is an ASCII letter or _, then"},
      {{"update", "101", "--name", "a-b"}, 1, "bad name (-986): a name is"},
      {{"create", std::string(32, 'n')}, 2, "at most 31"},
      {{"set", "flag", std::string(256, 'v')}, 2, "at most 255"},
      {{"info", "abc"}, 2, "ID"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{}, 2, "subcommand"},
      {{"wait", "flag", "1", "--once"}, 1, "wait failed (-997): flag is 0, not 1"},
      {{"watch", "--deadband", "1e301"}, 2, "'1e301' is not a deadband: a number from 0 to 1e300"},
      {{"wait", "flag", "1", "--max-wait", "0.2", "--interval", "0.05"},
       1,
       "gave up after 0.2 s: flag is 0, not 1"},
      {{"--endpoint", "ipc://" + dir() + "/nobody", "list"}, 3, "refused (-2002)"},
      {{"--endpoint", "bogus", "list"}, 2, "bad endpoint"},
      {{"--server-key", "short", "list"}, 2, "bad key"},
  };
  for (const auto &k : cases) {
    const RunResult r = varctl(k.args);
    // The message gives the number of arguments and not the first one, because one row has no
    // arguments and args[0] would not exist there.
    EXPECT_EQ(r.status, k.status) << k.args.size() << " " << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
  }
  // wait flips the flag once; a second waiter for the same value loses.
  EXPECT_EQ(varctl({"wait", "flag", "0"}).status, 0);
  // The wait for 0 succeeded and left the flag at 1.
  EXPECT_EQ(varctl({"get", "flag"}).out, "1\n");
  EXPECT_EQ(varctl({"waitd", "101", "0", "--once"}).status, 1);
  // Still 1, so the failed attempt just before did not change the flag, and a wait by ID for the
  // value it does hold succeeds.
  EXPECT_EQ(varctl({"waitd", "101", "1"}).status, 0);
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctl, ListIsAnAlignedTableOrJson) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "speed", "--desc", "motor", "--init", "12", "--persist"}).status, 0);
  ASSERT_EQ(varctl({"create", "a_long_name", "--init", "x"}).status, 0);
  // After this the current value differs from the initial value "x", so the JSON checks below can
  // tell the two fields apart.
  ASSERT_EQ(varctl({"set", "a_long_name", "two\nlines"}).status, 0);
  const RunResult table = varctl({"list"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Column widths follow the longest entry plus two blanks: a_long_name has 11 characters, so TYPE
  // starts 13 after NAME. The newline in the value counts as the two characters it is shown as,
  // which makes that entry 10 wide. The row without a description ends right after "no", with no
  // padding.
  EXPECT_EQ(table.out,
            "ID   NAME         TYPE  VALUE       PERSIST  DESCRIPTION\n"
            "101  speed        int   12          yes      motor\n"
            "102  a_long_name  text  two\\nlines  no\n");
  const auto json = nlohmann::json::parse(varctl({"list", "--json"}).out);
  // Parsing undoes the JSON escape, so this is a real newline, unlike the backslash and n of the
  // table.
  EXPECT_EQ(json[1]["value"], "two\nlines");
  EXPECT_EQ(json[1]["initval"], "x");
  EXPECT_EQ(json[0]["id"], 101);

  const auto info = nlohmann::json::parse(varctl({"info", "101", "--json"}).out);
  EXPECT_EQ(info["name"], "speed");
  EXPECT_EQ(info["persist"], true);
  EXPECT_EQ(nlohmann::json::parse(varctl({"id", "speed", "--json"}).out)["id"], 101);
  // JSON gives the value as a string even for a variable of type int, while the ID is a number; a
  // numeric 12 would not compare equal here.
  EXPECT_EQ(nlohmann::json::parse(varctl({"get", "speed", "--json"}).out)["value"], "12");

  // update keeps what it is not told to change.
  ASSERT_EQ(varctl({"update", "101", "--desc", "rpm"}).status, 0);
  const auto updated = nlohmann::json::parse(varctl({"info", "101", "--json"}).out);
  EXPECT_EQ(updated["desc"], "rpm");
  EXPECT_EQ(updated["name"], "speed");
  EXPECT_EQ(updated["persist"], true);
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctl, TextOutputShowsControlCharactersEscaped) {
  // Names from a file are not checked as created names are, and values
  // are whatever a caller set: none may drive the terminal or forge a row.
  write_file(file(), variable_file_bytes({
                         {"title\x1b]0;owned\x07", "", "\x1b[2J\x1b[H", 101, 1},
                         {"row\n999  forged", "d\x1b[31m", "v", 102, 1},
                     }));
  // The server has to start after the file is written, since the start is what loads it.
  auto vard = start_vard();
  // The commands name the variables by ID, as their names hold control characters.
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"info", "101"}, {"info", "102"}, {"getd", "101"}};
  for (const auto &command : commands) {
    const RunResult r = varctl(command);
    EXPECT_EQ(r.status, 0) << command[0] << ": " << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << command[0] << ": " << r.out;
    // Printed raw, the name of variable 102 would break its row and begin a new line with 999,
    // which looks like the ID of another variable.
    EXPECT_EQ(r.out.find("\n999"), std::string::npos) << command[0] << ": " << r.out;
  }
  // The expected text holds a backslash, x, 1 and b as four plain characters in place of the ESC
  // byte. Nobody has set the variable, so its value is the initial value from the file.
  EXPECT_EQ(varctl({"getd", "101"}).out, "\\x1b[2J\\x1b[H\n");
  EXPECT_NE(varctl({"info", "102"}).out.find("row\\n999  forged"), std::string::npos);
  // --json carries the bytes as they are, escaped by JSON.
  EXPECT_EQ(nlohmann::json::parse(varctl({"info", "101", "--json"}).out)["name"],
            "title\x1b]0;owned\x07");
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctl, FieldsThatFillTheirSizeAreListedAsTheirBytes) {
  // Name, description and initial value without a NUL: served and listed,
  // and the file a stop writes holds the same texts.
  const std::string name(32, 'n');
  const std::string desc(32, 'd');
  // The create command takes names of at most 31 characters, so a name that fills all 32 bytes can
  // only be brought in through a file. Code that looked for a terminating NUL would run on into
  // the next field, and the comparisons below would show the extra bytes.
  write_file(file(), variable_file_bytes({{name, desc, std::string(256, 'i'), 101, 0}}));
  auto vard = start_vard();
  const auto list = nlohmann::json::parse(varctl({"list", "--json"}).out);
  // Asserted before the indexing below, which needs an element to be there.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], name);
  EXPECT_EQ(list[0]["desc"], desc);
  EXPECT_EQ(nlohmann::json::parse(varctl({"info", "101", "--json"}).out)["name"], name);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
  // Read only after the stop, because this checks the file the stop has written and not the one
  // prepared above.
  const auto records = parse_variable_file(read_file(file()));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].name, name);
}

TEST_F(ToolsVarctl, TypesLongValuesAndJsonFailures) {
  auto vard = start_vard();
  const std::string long_value(100, 'v');
  // The IDs run 101 for n, 102 for r, 103 for t and 104 for l. The value 3000000000 does not fit a
  // signed 32-bit integer and is listed as real, with eight decimals; 1e999 is beyond the range of
  // a double and stays text.
  ASSERT_EQ(varctl({"create", "n", "--init", "3000000000"}).status, 0);
  ASSERT_EQ(varctl({"create", "r", "--init", "2.5"}).status, 0);
  ASSERT_EQ(varctl({"create", "t", "--init", "1e999"}).status, 0);
  ASSERT_EQ(varctl({"create", "l", "--init", long_value}).status, 0);
  // The variable was created with 2.5 and is expected as int from here on, so the type follows the
  // current value and not the initial one.
  ASSERT_EQ(varctl({"set", "r", "-7"}).status, 0) << "a negative number needs no --";
  const auto json = nlohmann::json::parse(varctl({"list", "--json"}).out);
  const struct {
    const char *type;
    const char *value;
  } expected[] = {{"real", "3000000000.00000000"}, {"int", "-7"}, {"text", "1e999"}};
  // Covers the first three variables in ID order; the fourth holds the long value and is checked
  // in the table output below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(json[i]["type"], expected[i].type) << json[i];
    EXPECT_EQ(json[i]["value"], expected[i].value) << json[i];
  }
  EXPECT_EQ(nlohmann::json::parse(varctl({"info", "102", "--json"}).out)["type"], "int");

  const std::string table = varctl({"list"}).out;
  EXPECT_EQ(table.find(long_value), std::string::npos) << "a long value is cut";
  // At least 37 characters of the value stand directly before the three dots, which makes 40 with
  // them.
  EXPECT_NE(table.find(long_value.substr(0, 37) + "..."), std::string::npos) << table;
  EXPECT_NE(varctl({"list", "--wide"}).out.find(long_value), std::string::npos);
  EXPECT_EQ(varctl({"info", "101"}).out.find(" \n"), std::string::npos) << "trailing blanks";

  // A text in says that begins with a quotation mark also marks a row whose whole error output
  // must be JSON. The two rows about time limits give values above the 2147483 that the message
  // names, the first of them by just one.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } failures[] = {
      {{"get", "nothing", "--json"}, 1, R"("code":-988)"},
      {{"list", "--json", "--no-such-flag"}, 2, R"("usage":true)"},
      {{"update", "101"}, 2, "nothing to change"},
      {{"--timeout", "2147484", "get", "n"}, 2, "2147483"},
      {{"wait", "n", "1", "--max-wait", "5000000"}, 2, "2147483"},
  };
  for (const auto &k : failures) {
    const RunResult r = varctl(k.args);
    EXPECT_EQ(r.status, k.status) << k.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << k.args[0] << ": " << r.err;
    if (k.says[0] == '"') {
      // accept checks the complete text without throwing, so a plain-word line before or after the
      // JSON object would fail here.
      EXPECT_TRUE(nlohmann::json::accept(r.err)) << r.err;
    }
  }
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctl, WatchPrintsEachChangeWithATimeStamp) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "level", "--init", "1"}).status, 0);
  const std::string out = dir() + "/watch.out";
  // The variable "missing" does not exist; its "not found" line counts as one of the four events,
  // so the watch ends by itself after "level = 3".
  ChildProcess watch(
      {VARCTL_PATH, "watch", "level", "missing", "--interval", "0.02", "--count", "4"},
      environment(), out, dir() + "/watch.err");
  // Each change is made once the line before it is out, so none is missed.
  auto wait_for_lines = [&](std::size_t n) {
    // Gives up after 6000 rounds of 10 ms, about a minute.
    for (int i = 0; i < 6000; ++i) {
      const std::string text = read_file(out);
      // Counting newlines and not bytes means that a line still being written does not count as
      // out.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The first two lines are the starting state of both names. Setting the level earlier could make
  // the watch start at 2 and never show 1.
  ASSERT_TRUE(wait_for_lines(2)) << read_file(out);
  ASSERT_EQ(varctl({"set", "level", "2"}).status, 0);
  ASSERT_TRUE(wait_for_lines(3)) << read_file(out);
  ASSERT_EQ(varctl({"set", "level", "3"}).status, 0);
  ASSERT_EQ(watch.wait(std::chrono::seconds(60)), 0) << read_file(dir() + "/watch.err");

  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
  std::vector<std::string> events;
  std::istringstream lines(read_file(out));
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    // The whole line has to match, so any other text on standard output fails the test. The one
    // group is what follows the time stamp.
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // The match refers into text, which the next getline overwrites, so the group is copied out as
    // a string here.
    events.push_back(m[1]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"level = 1", "missing: not found (-988)", "level = 2",
                                              "level = 3"}));
  EXPECT_EQ(stop_vard(*vard), 0);
}

// A value that the start loaded and nobody wrote since has no time to show:
// watch says so instead of making one up.
TEST_F(ToolsVarctl, WatchShowsNoMadeUpTimeForAValueNotWrittenSinceTheStart) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "level", "--init", "1"}).status, 0);
  // The variable was created without --persist, so this 7 is gone after the restart and the watch
  // below shows the initial value 1.
  ASSERT_EQ(varctl({"set", "level", "7"}).status, 0);
  ASSERT_EQ(stop_vard(*vard), 0);
  vard = start_vard();
  const RunResult shown = varctl({"watch", "level", "--count", "1", "--timeout", "60"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "(time unknown) level = 1\n");
  const RunResult json = varctl({"watch", "level", "--count", "1", "--timeout", "60", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto line = nlohmann::json::parse(json.out);
  // In JSON the unknown time is null in the readable field and 0 in the nanosecond field, so a
  // consumer can test either.
  EXPECT_TRUE(line["time"].is_null()) << json.out;
  EXPECT_EQ(line["time_ns"], 0) << json.out;
  EXPECT_EQ(stop_vard(*vard), 0);
}

// A watch on a quiet store ends once the reader of its output has gone, as
// it would at its next write, so that `watch | head -1` ends; so does watch
// --alarms.
TEST_F(ToolsVarctl, WatchEndsWhenItsReaderHasGoneWhileTheStoreIsQuiet) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "level", "--init", "1"}).status, 0);
  // The level of 1 is above the limit of 0, so the alarm comes up with no further write, and the
  // store can stay quiet afterwards.
  ASSERT_EQ(varctl({"alarm", "set", "level", "--hi", "0", "--on-delay", "0s"}).status, 0);
  // The alarm stands, so that watch --alarms has a line to give.
  for (int i = 0; i < 600 && varctl({"alarms"}).out.find("level") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The option is pasted into a shell command, hence its leading blank; the empty one gives the
  // plain watch.
  for (const std::string option : {"", " --alarms"}) {
    SCOPED_TRACE(option);
    const std::string out = dir() + "/head.out";
    ChildProcess pipeline(
        {"/bin/sh", "-c", "'" + std::string(VARCTL_PATH) + "' watch" + option + " level | head -1"},
        environment(), out, dir() + "/head.err");
    // The test relies on the shell waiting for both ends of the pipe: head leaves after one line,
    // and a watch that stayed on would use up the 60 seconds. The status is that of head, the last
    // command of the pipe.
    EXPECT_EQ(pipeline.wait(std::chrono::seconds(60)), 0) << read_file(dir() + "/head.err");
    EXPECT_NE(read_file(out).find("level"), std::string::npos) << read_file(out);
  }
  EXPECT_EQ(stop_vard(*vard), 0);
}

// With a deadband, a value that the band left out is shown once its variable
// has been quiet only when --final-after-quiet asks for it, over the events
// endpoint and over the local endpoint.  Two watches side by side, one with
// the flag: once the flagged one has shown the trailing value, the other
// would have had it queued before the mark that follows.
TEST_F(ToolsVarctl, WatchShowsTheFinalValueAfterQuietOnlyWhenAsked) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "t", "--init", "0"}).status, 0);
  ASSERT_EQ(varctl({"create", "mark", "--init", "0"}).status, 0);
  // The length of shown is also passed as --count, so each watch ends by itself once it has
  // printed what is expected: four lines when asked, three when not.
  const struct {
    const char *name;
    std::vector<std::string> flags;
    std::vector<std::string> shown;
  } cases[] = {
      {"asked", {"--final-after-quiet"}, {"t = 0", "mark = 0", "t = 2", "mark = 1000"}},
      {"not asked", {}, {"t = 0", "mark = 0", "mark = 1000"}},
  };
  // Numbers the passes and goes into the output file names, as in "asked.0.out" and "asked.1.out".
  // With shared names, the second pass could take lines left by the first for its own.
  int mark = 0;
  for (const std::string &endpoint : {"ipc://" + dir() + "/events", "unix://" + dir() + "/local"}) {
    SCOPED_TRACE(endpoint);
    auto file = [&](const char *name, const char *what) {
      return dir() + "/" + name + "." + std::to_string(mark) + what;
    };
    std::vector<std::unique_ptr<ChildProcess>> watches;
    for (const auto &c : cases) {
      // With a band of 5, the step of t from 0 to 2 stays inside it and the step of mark from 0 to
      // 1000 goes beyond it.
      std::vector<std::string> argv = {
          VARCTL_PATH, "watch",      "t", "mark",    "--events-endpoint",
          endpoint,    "--deadband", "5", "--count", std::to_string(c.shown.size())};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      watches.push_back(std::make_unique<ChildProcess>(argv, environment(), file(c.name, ".out"),
                                                       file(c.name, ".err")));
    }
    auto shown = [&](const char *name) {
      std::vector<std::string> values;
      std::istringstream lines(read_file(file(name, ".out")));
      for (std::string text; std::getline(lines, text);) {
        // The stamp has 23 characters, 10 for the date, a blank and 12 for the time with
        // milliseconds; one more blank makes 24. A shorter line is kept whole, so that it shows up
        // in a failed comparison.
        values.push_back(text.size() > 24 ? text.substr(24) : text);  // after the time stamp
      }
      return values;
    };
    auto wait_for = [&](const char *name, std::size_t lines) {
      for (int i = 0; i < 6000 && shown(name).size() < lines; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return shown(name).size() >= lines;
    };
    // Both watches must have shown their starting values before t changes, or one could begin at t
    // = 2 and never print t = 0.
    ASSERT_TRUE(wait_for("asked", 2) && wait_for("not asked", 2));
    ASSERT_EQ(varctl({"set", "t", "2"}).status, 0);  // within the band
    ASSERT_TRUE(wait_for("asked", 3)) << "no final value after quiet";
    // Set only after the flagged watch has shown t = 2, so the order of the last two lines is
    // fixed. This is also the last event that both watches count.
    ASSERT_EQ(varctl({"set", "mark", "1000"}).status, 0);
    for (std::size_t i = 0; i < watches.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(watches[i]->wait(std::chrono::seconds(60)), 0)
          << read_file(file(cases[i].name, ".err"));
      // Compares the complete list, so a "t = 2" in the watch without the flag fails the test as
      // well as a missing one in the other.
      EXPECT_EQ(shown(cases[i].name), cases[i].shown);
    }
    // The same start for the next transport.
    ASSERT_EQ(varctl({"set", "t", "0"}).status, 0);
    ASSERT_EQ(varctl({"set", "mark", "0"}).status, 0);
    ++mark;
  }
  EXPECT_EQ(stop_vard(*vard), 0);
}

// varctl finds the change stream where vard serves it, by the one rule:
// VARSTORE_EVENTS_ENDPOINT first, else "events" beside the rpc endpoint,
// whether the rpc endpoint is given with --endpoint or taken from the
// environment.
TEST_F(ToolsVarctl, WatchFindsTheStreamWhereVardServesIt) {
  const struct {
    const char *what;
    std::string configured;  // VARSTORE_EVENTS_ENDPOINT of vard and varctl
    std::vector<std::string> flags;
  } cases[] = {
      {"beside the rpc endpoint", "", {}},
      {"beside the given rpc endpoint", "", {"--endpoint", endpoint()}},
      {"configured", "ipc://" + dir() + "/elsewhere", {}},
      {"configured, with the rpc endpoint given",
       "ipc://" + dir() + "/elsewhere",
       {"--endpoint", endpoint()}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the server starts, so that the server and the tool run with the same setting.
    set_env("VARSTORE_EVENTS_ENDPOINT", c.configured);
    auto vard = start_vard();
    ASSERT_EQ(varctl({"create", "level", "--init", "1"}).status, 0);
    // The flags of the case come first, as global options stand before the subcommand.
    std::vector<std::string> args = c.flags;
    for (const char *arg : {"--timeout", "30", "watch", "level", "--count", "1"})
      args.push_back(arg);
    const RunResult watch = varctl(args);
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_NE(watch.out.find("level = 1"), std::string::npos) << watch.out;
    EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
    // The next case creates "level" again, which would fail with "name exists" if its server
    // loaded the file this one leaves behind.
    std::remove(file().c_str());
  }
}

TEST_F(ToolsVarctl, CurveKeysLetVarctlIn) {
  // The keys are used as C strings from here on, in files, as an argument and in the log search.
  char server_public[VARC_KEY_SIZE], server_secret[VARC_KEY_SIZE];
  char client_public[VARC_KEY_SIZE], client_secret[VARC_KEY_SIZE];
  ASSERT_EQ(varc_curve_keypair(server_public, server_secret), VAR_OK);
  ASSERT_EQ(varc_curve_keypair(client_public, client_secret), VAR_OK);
  const std::string secret_file = dir() + "/server.key";
  write_file(secret_file, std::string(server_secret) + "\n");
  chmod(secret_file.c_str(), 0600);
  write_file(dir() + "/clients", std::string(client_public) + "\n");
  write_file(dir() + "/server.pub", std::string(server_public) + "\n");
  write_file(dir() + "/client.key", std::string(client_secret) + "\n");

  auto vard =
      start_vard({"--curve-secret", secret_file, "--curve-clients", dir() + "/clients"}, false);
  // No plain client gets in, so wait for vard's own word that it serves.
  for (int i = 0; i < 6000 && vard_log().find("serving") == std::string::npos; ++i) {
    // A server that refuses its keys and exits fails the test at once with its log, and not after
    // the full minute of polling.
    ASSERT_TRUE(vard->running()) << vard_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> keys = {"--server-key-file", dir() + "/server.pub",
                                         "--client-key-file", dir() + "/client.key"};
  std::vector<std::string> create = keys;
  create.insert(create.end(), {"create", "secret", "--init", "s"});
  EXPECT_EQ(varctl(create).status, 0);
  // Sent without any keys, this gets status 3 like an endpoint where nobody listens; only the
  // words and the code tell the two apart.
  const RunResult plain = varctl({"get", "secret"});
  EXPECT_EQ(plain.status, 3);
  EXPECT_NE(plain.err.find("handshake failed (-2003)"), std::string::npos) << plain.err;
  // Here the server's public key is given as text and not as a file, while the client's secret key
  // still comes from a file.
  std::vector<std::string> by_text = {"--server-key",        server_public, "--client-key-file",
                                      dir() + "/client.key", "get",         "secret"};
  EXPECT_EQ(varctl(by_text).out, "s\n");
  // The server's secret key must not turn up in its log.
  EXPECT_EQ(vard_log().find(server_secret), std::string::npos);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

}  // namespace
}  // namespace varstore::testing
