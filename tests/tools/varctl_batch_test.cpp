// varctl batches and export/import against a running vard: get and set of
// many names, the round trip export -> import into an empty vard -> export,
// and refused files that leave the store as it was.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "value_type_cases.h"
#include "vard_fixture.h"

namespace varstore::testing {
namespace {

// Drives a vard through the varctl program and compares exit status, standard output and standard
// error with literal text. Each test starts the server first, then fills it with make_store, with
// create calls or with an import, and stops it at the end, checking that it exits with 0. Files to
// import are written to the test's own directory. Ids count up from 101 in order of creation, so
// the expected texts depend on the order of the earlier calls. Status 1 goes with a name the
// server does not know among others that succeed, and status 2 with refused arguments or files.
class ToolsVarctlBatch : public VardTest {
 protected:
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // varctl opens it. Binary mode keeps each newline as the one byte the test wrote.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Gives the running server speed, label and ratio as ids 101, 102 and 103. Their texts hold what
  // an export has to quote: a comma, outer spaces, double quotes and a newline. It returns void
  // because ASSERT_EQ needs that, and a failed assertion leaves this function, not the test that
  // called it.
  void make_store() {
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"create", "speed", "--desc", "motor, fast", "--init", "0", "--persist"},
             {"create", "label", "--init", " padded "},
             {"create", "ratio", "--init", "1.5"},
             {"set", "speed=1500", "label=say \"hi\"\nbye", "ratio=2.25"}}) {
      ASSERT_EQ(varctl(args).status, 0) << varctl(args).err;
    }
  }
};

TEST_F(ToolsVarctlBatch, GetAndSetManyNames) {
  auto vard = start_vard();
  ASSERT_EQ(varctl({"create", "a", "--init", "1"}).status, 0);
  ASSERT_EQ(varctl({"create", "b", "--init", "x"}).status, 0);
  // The name ends at the first '=', so b receives "two=2". A split at the last one would look for
  // a variable "b=two".
  EXPECT_EQ(varctl({"set", "a=5", "b=two=2"}).status, 0);
  EXPECT_EQ(varctl({"set", "b", "c=d"}).status, 0);  // NAME VALUE: the value may hold '='

  // An unknown name in the middle does not stop the rest: b is still read and printed, and the
  // failure shows on standard error and in the status.
  RunResult r = varctl({"get", "a", "nope", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "NAME  VALUE\na     5\nb     c=d\n");
  EXPECT_NE(r.err.find("get_var nope: not found (-988)"), std::string::npos) << r.err;
  // In JSON the failed name keeps its place in the array, as an object with code and error instead
  // of a value.
  r = varctl({"get", "a", "nope", "--json"});
  EXPECT_EQ(r.out,
            "[{\"name\":\"a\",\"value\":\"5\"},"
            "{\"code\":-988,\"error\":\"not found\",\"name\":\"nope\"}]\n");
  // A single name prints the bare value without a table, and in JSON one object rather than an
  // array.
  EXPECT_EQ(varctl({"get", "a"}).out, "5\n");
  EXPECT_EQ(varctl({"get", "a", "--json"}).out, "{\"name\":\"a\",\"value\":\"5\"}\n");

  // A failed assignment is said; the others are done.
  r = varctl({"set", "a=6", "nope=1", "b=7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("set_var nope: not found"), std::string::npos) << r.err;
  // b comes after the failing name in the command, so its 7 shows that the assignments go on past
  // a failure.
  EXPECT_EQ(varctl({"get", "a", "b"}).out, "NAME  VALUE\na     6\nb     7\n");

  // With '=' in the first argument the pair form is meant, so a following plain "b" is refused
  // rather than taken as a value. The text of 256 characters is one past the limit.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {{{"set", "a=1", "b"}, "'b' is not NAME=VALUE"},
               {{"set", "a"}, "'a' is not NAME=VALUE"},
               {{"set", "a=" + std::string(256, 'v')}, "at most 255"},
               {{"get", "a", std::string(300, 'n')}, "at most 255"}};
  for (const auto &u : usage) {
    r = varctl(u.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(u.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctlBatch, ExportImportIntoAnEmptyVardGivesTheSameText) {
  for (const char *format : {"--csv", "--json"}) {
    std::string exported;
    {
      // This server lives in its own block, so it is stopped and destroyed before the importing
      // one starts.
      auto vard = start_vard();
      make_store();
      const RunResult r = varctl({"export", format});
      ASSERT_EQ(r.status, 0) << r.err;
      exported = r.out;
      EXPECT_EQ(stop_vard(*vard), 0);
    }
    // speed was created with 0 but is persisted, so its initval follows the last written 1500,
    // while ratio keeps 1.5. Reals print with eight decimals, and label's newline stays inside its
    // quotes, so one record spans two lines.
    if (std::string(format) == "--csv") {
      EXPECT_EQ(exported,
                "id,name,type,persist,description,initval,value\n"
                "101,speed,int,1,\"motor, fast\",1500,1500\n"
                "102,label,text,0,,\" padded \",\"say \"\"hi\"\"\nbye\"\n"
                "103,ratio,real,0,,1.5,2.25000000\n");
    }
    // With this file gone the second vard starts empty, and the variables it exports can have come
    // from the import alone.
    std::remove(file().c_str());
    auto vard = start_vard();
    // The name has no extension, so it does not tell import which of the two formats it is given.
    const std::string path = write("store", exported);
    const RunResult imported = varctl({"import", path});
    EXPECT_EQ(imported.status, 0) << imported.err;
    // Equal text includes the ids: import creates in the order of the records, which gives 101 to
    // 103 again.
    EXPECT_EQ(varctl({"export", format}).out, exported) << format;
    // A second import finds nothing to do.
    EXPECT_NE(varctl({"import", path}).out.find("created 0, updated 0, set 0; 3 unchanged"),
              std::string::npos);
    EXPECT_EQ(varctl({"export", "ra", "sp"}).out.find("label"), std::string::npos);
    EXPECT_EQ(stop_vard(*vard), 0);
    // The next format's round has to begin with an empty store too.
    std::remove(file().c_str());
  }
}

TEST_F(ToolsVarctlBatch, ImportCreatesSetsAndUpdatesOnlyWhenAsked) {
  auto vard = start_vard();
  make_store();
  // One row for each outcome: speed differs in value and description, fresh does not exist, and
  // ratio's 2.250 is the same real as the stored 2.25. speed counts both as an update and as a
  // set, hence 1 created, 1 updated, 1 set and 1 unchanged from three rows.
  const std::string path = write("edit.csv",
                                 "name,value,description\n"
                                 "speed,99,new words\n"
                                 "fresh,abc,made here\n"
                                 "ratio,2.250,\n");
  const std::string before = varctl({"export"}).out;
  RunResult r = varctl({"import", "--dry-run", "--update-definitions", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "line 2: update speed (description); set speed: '1500' -> '99'\n"
            "line 3: create fresh = 'abc'\n"
            "dry run: would create 1, update 1, set 1; 1 unchanged; nothing was changed\n");
  EXPECT_EQ(varctl({"export"}).out, before);

  // Without --update-definitions the values are still written and fresh is created; speed's old
  // description stays and the difference is reported.
  r = varctl({"import", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("definition of speed differs (description), kept"), std::string::npos);
  EXPECT_EQ(varctl({"info", "101"}).out.find("new words"), std::string::npos);
  EXPECT_EQ(varctl({"get", "speed", "fresh"}).out, "NAME   VALUE\nspeed  99\nfresh  abc\n");
  // The values already match by now, so this run has just the description left to change.
  EXPECT_EQ(varctl({"import", "--update-definitions", path}).status, 0);
  EXPECT_NE(varctl({"info", "101"}).out.find("new words"), std::string::npos);
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctlBatch, RefusedFilesNameTheLineAndChangeNothing) {
  auto vard = start_vard();
  make_store();
  const std::string before = varctl({"export"}).out;
  const std::string long_name(32, 'n');
  const struct {
    const char *file;
    std::string text;
    std::string err;
  } cases[] = {
      {"column.csv", "name,value,colour\nspeed,1,red\n", "line 1: unknown column 'colour'"},
      {"bad_name.csv", "name,value\nspeed,1\n9bad,2\n", "line 3: name '9bad' is not an identifier"},
      {"long_name.csv", "name,value\nspeed,1\n" + long_name + ",2\n",
       "line 3: name " + long_name + " has 32 characters; at most 31 fit"},
      {"long_value.csv", "name,value\nspeed," + std::string(256, 'v') + "\n",
       "line 2: value of speed has 256 characters"},
      {"fields.csv", "name,value\nspeed,1,2\n", "line 2: 3 fields where the header has 2"},
      {"open_quote.csv", "name,value\nspeed,1\nratio,\"2\n", "line 3:"},
      {"twice.csv", "name,value\nspeed,1\nspeed,2\n",
       "line 3: variable speed again (first on line 2)"},
      {"type.csv", "name,type,value\nspeed,int,abc\n",
       "line 2: value 'abc' of speed is not of type int"},
      {"persist.csv", "name,persist,value\nspeed,maybe,1\n", "line 2: persist 'maybe'"},
      {"json.jsonl", "{\"name\":\"speed\",\"value\":\"1\"}\n{\"name\":\"x\",\"value\":true}\n",
       "line 2: value is neither a text nor a number"},
      {"json_desc.jsonl", "{\"name\":\"x\",\"value\":1,\"description\":2}\n",
       "line 1: description is not a text"},
      {"json_key.jsonl", "{\"name\":\"speed\",\"value\":\"1\",\"size\":3}\n",
       "line 1: unknown key 'size'"},
      {"not_json.jsonl", "{\"name\":\"speed\",\"value\":\"1\"}\n\n{oops\n",
       "line 3: not a JSON object"},
      {"no_value.csv", "name\nspeed\n", "line 2: no value"},
  };
  for (const auto &k : cases) {
    const RunResult r = varctl({"import", write(k.file, k.text)});
    EXPECT_EQ(r.status, 2) << k.file;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << k.file << ": " << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  }
  // speed holds 1500 from make_store, so a "speed,1" that slipped through would change this text.
  EXPECT_EQ(varctl({"export"}).out, before);
  const RunResult missing = varctl({"import", dir() + "/absent.csv"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVarctlBatch, LargeImportRunsInBatchesThatEachHaveTheTimeout) {
  auto vard = start_vard();
  std::string text = "name,value\n";
  for (int i = 0; i < 20000; ++i) text += "v" + std::to_string(i) + "," + std::to_string(i) + "\n";
  const std::string path = write("big.csv", text);
  // Each batch of the import has the whole timeout, however long the import takes.
  RunResult r = varctl({"--timeout", "10", "import", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("created 20000, updated 0, set 0; 0 unchanged"), std::string::npos);
  r = varctl({"--timeout", "10", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 20000 variables and the heading make 20001 lines.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20001);
  // The last variable's id is 101 + 19999 = 20100, which also shows that the records were created
  // in file order.
  EXPECT_NE(r.out.find("20100  v19999  int   19999  no"), std::string::npos);
  EXPECT_EQ(stop_vard(*vard), 0);
}

// import's type column reads a value's type by the library's rule: each
// text of the shared table, given with the type the library stores it
// with, is taken, stored as that type, and found unchanged by a second
// import ("2.0" and the stored "2" are one value).
TEST_F(ToolsVarctlBatch, ImportReadsTypesByTheLibrarysRule) {
  auto vard = start_vard();
  const std::vector<ValueTypeCase> cases = value_type_cases();
  std::string lines;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index in the name ties each variable to its case. dump() escapes quotes and newlines, so
    // each case stays on one line whatever its text holds.
    lines +=
        nlohmann::json{
            {"name", "v" + std::to_string(i)}, {"type", cases[i].type}, {"value", cases[i].text}}
            .dump() +
        "\n";
  }
  const std::string path = write("typed", lines);
  const RunResult imported = varctl({"import", path});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const RunResult exported = varctl({"export", "--json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::istringstream records(exported.out);
  std::string line;
  // Export lists by id, and ids follow the file's order, so record i belongs to case i.
  for (std::size_t i = 0; i < cases.size() && std::getline(records, line); ++i) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["type"], cases[i].type)
        << "'" << cases[i].text << "' stored as " << record["value"];
  }
  EXPECT_NE(varctl({"import", path}).out.find(std::to_string(cases.size()) + " unchanged"),
            std::string::npos);
  // A real that prints as a whole number (eight decimals) is still listed
  // as the real it is.
  ASSERT_EQ(varctl({"create", "tiny", "--init", "1e-9"}).status, 0);
  const auto listed = nlohmann::json::parse(varctl({"list", "--json"}).out);
  // The newest variable has the highest id and is therefore last in the list. Its 1e-9 would print
  // as 0.00000000, from which the type could not be told.
  ASSERT_EQ(listed.back()["name"], "tiny");
  EXPECT_EQ(listed.back()["type"], "real") << listed.back().dump();
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

}  // namespace
}  // namespace varstore::testing
