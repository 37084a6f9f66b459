// Loading the variable file: files that are short, of another version or
// hold records the registry cannot take, and records read as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "var_file_bytes.h"

namespace {

using varfile::file_bytes;
using varfile::le32;
using varfile::record;
using varfile::record_bytes;

// Writes variable files byte by byte, loads them with var_load and compares the result code, the
// trace reports and the variables left in the registry. A load that fails to open or read its file
// still empties the registry first, and whole records read before the failure stay in. That file
// also becomes the current one, so a later var_save writes there. Trace lines pile up during a
// test, so FakeWorld is reset shortly before a load wherever the exact lines matter.
class LoadTest : public VarFileTest {
 protected:
  static std::vector<int> ids() {
    std::vector<var_info> list(static_cast<size_t>(get_var_list(nullptr)));
    // The first call, with nullptr, only asks for the count that sizes the list. With no
    // variables, data() may be null as well; the call then gives 0 again and the loop does not
    // run.
    int n = get_var_list(list.data());
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(list[i].id);
    return out;
  }
};

const std::string kReadCfg = "CVarManage::ReadCfg";

TEST_F(LoadTest, FailureTable) {
  const std::string version = le32(VAR_FILE_VERSION);
  const var_info a = record("a", "1", 7), b = record("b", "2", 9);
  // Each record takes 328 bytes: 32 for the name, 32 for the description, 256 for initval and 8
  // for the id and the persist flag. Two records make 656.
  const std::string two = record_bytes(a) + record_bytes(b);
  struct Case {
    const char *what;
    std::string bytes;
    int result;
    // The reports expected from this one load, each as trace level, reporting function and text.
    std::vector<Report> reports;
    // The ids left after the load, which need not be empty on failure: a count of 3 before two
    // records gives VAR_ERR_FILE and still leaves 7 and 9. There the file ends between records, so
    // the report is a failed read, not a partial record.
    std::vector<int> ids;
  } cases[] = {
      {"empty file", "", VAR_ERR_FILE, {{1, kReadCfg, "can't read version. pls check."}}, {}},
      {"3 bytes",
       version.substr(0, 3),
       VAR_ERR_FILE,
       {{1, kReadCfg, "can't read version. pls check."}},
       {}},
      {"version only",
       version,
       VAR_ERR_FILE,
       {{1, kReadCfg, "can't read var count. pls check."}},
       {}},
      {"version 2012",
       file_bytes({a}, 2012),
       VAR_ERR_FILE,
       {{1, kReadCfg, "var config version error. Correct version number:2011"}},
       {}},
      {"version 0",
       file_bytes({a}, 0),
       VAR_ERR_FILE,
       {{1, kReadCfg, "var config version error. Correct version number:2011"}},
       {}},
      {"version big-endian",
       "\x00\x00\x07\xdb" + le32(1) + record_bytes(a),
       VAR_ERR_FILE,
       {{1, kReadCfg, "var config version error. Correct version number:2011"}},
       {}},
      // A count of 1 to 3 bytes fills its lowest bytes.
      {"one count byte 0", version + std::string(1, '\0'), VAR_OK, {}, {}},
      {"one count byte 1",
       version + "\x01",
       VAR_ERR_FILE,
       {{1, kReadCfg, "can't read var info. pls check."}},
       {}},
      {"three count bytes 2",
       version + std::string("\x02\x00\x00", 3),
       VAR_ERR_FILE,
       {{1, kReadCfg, "can't read var info. pls check."}},
       {}},
      {"count 0 before records", version + le32(0) + two, VAR_OK, {}, {}},
      {"count -1 before records", version + le32(-1) + two, VAR_OK, {}, {}},
      {"count 1 of 2 records", version + le32(1) + two, VAR_OK, {}, {7}},
      {"count 3 of 2 records",
       version + le32(3) + two,
       VAR_ERR_FILE,
       {{1, kReadCfg, "can't read var info. pls check."}},
       {7, 9}},
      // A file that ends inside a record: that part is no record.
      {"last record of 1 byte",
       version + le32(2) + record_bytes(a) + "q",
       VAR_ERR_FILE,
       {{1, kReadCfg,
         "the file ends inside record 2: a partial record of 1 of 328 bytes, not taken."}},
       {7}},
      {"record 2 of 3 with 327 bytes",
       version + le32(3) + record_bytes(a) + record_bytes(b).substr(0, 327),
       VAR_ERR_FILE,
       {{1, kReadCfg,
         "the file ends inside record 2: a partial record of 327 of 328 bytes, not taken."}},
       {7}},
      {"same id twice", file_bytes({a, record("other", "3", 7)}), VAR_OK, {}, {7}},
      {"same name twice", file_bytes({a, record("a", "3", 8)}), VAR_OK, {}, {7}},
      {"same name, first of id 0",
       file_bytes({record("a", "0", 0), record("a", "3", 8)}),
       VAR_OK,
       {},
       {0, 8}},
      {"same name, second of id 0", file_bytes({a, record("a", "0", 0)}), VAR_OK, {}, {7}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a file of its own, case1.dat, case2.dat and so on, so the checks on the
    // current path and on unchanged bytes cannot be met by an earlier case's file.
    std::string file = "case" + std::to_string(++n) + ".dat";
    varfile::write_file(file, c.bytes);
    make("before");
    // The reset follows make so that neither its trace lines nor those of the previous case count
    // among the reports.
    FakeWorld::get().reset();
    EXPECT_EQ(var_load(file.c_str()), c.result);
    expect_reports(c.reports);
    EXPECT_EQ(ids(), c.ids);
    // 0 is the answer for an unknown name, so this shows that the old variable is gone, whether
    // the load succeeded or failed.
    EXPECT_EQ(get_var_id("before"), 0);
    EXPECT_STREQ(GetVarManage()->file_path(), file.c_str());
    EXPECT_EQ(varfile::read_file(file), c.bytes) << "a load changed the file";
  }
}

TEST_F(LoadTest, FileThatCannotBeOpened) {
  make("before");
  FakeWorld::get().reset();
  EXPECT_EQ(var_load("missing.dat"), VAR_ERR_OPEN);
  // A file that cannot be opened is reported at level 2, while the unreadable contents in the
  // table above are reported at level 1.
  expect_reports({{2, kReadCfg, "open file missing.dat error."}});
  EXPECT_FALSE(std::filesystem::exists("missing.dat")) << "a load made the file";
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_STREQ(GetVarManage()->file_path(), "missing.dat");

  std::filesystem::create_directory("folder.dat");
  EXPECT_EQ(var_load("folder.dat"), VAR_ERR_OPEN);

  // A FIFO planted at the name is refused at once, never waited on.
  ASSERT_EQ(mkfifo("fifo.dat", 0600), 0);
  // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here instead of returning an error.
  EXPECT_EQ(var_load("fifo.dat"), VAR_ERR_OPEN);
}

TEST_F(LoadTest, AfterAFailedLoadTheFailedFileIsTheCurrentOne) {
  // Three bytes are too few for the 4-byte version, so the load fails before it reaches a count or
  // a record.
  varfile::write_file("short.dat", "abc");
  ASSERT_EQ(var_load("short.dat"), VAR_ERR_FILE);
  int id = make("later", "5", 1);
  // The save replaces the damaged file as a whole: the result parses as a proper variable file
  // with the new variable as its only record.
  ASSERT_EQ(var_save(), VAR_OK);
  auto records = varfile::parse(varfile::read_file("short.dat"));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].id, id);
}

TEST_F(LoadTest, RecordsAreTakenAsStored) {
  // Ids are not allocated, the definition check does not apply, and each
  // value takes its type from initval.
  varfile::write_file("f.dat",
                      file_bytes({record("9bad name", "hello", -5, 0, "d1"), record("i", "42", 7),
                                  record("r", "2.5", 500, 0, "d3")}));
  ASSERT_EQ(var_load("f.dat"), VAR_OK);
  // A negative id and a name with a leading digit and a space both survive the load, and the
  // variable can be found by either.
  EXPECT_EQ(get_var_id("9bad name"), -5);
  EXPECT_TRUE(varfile::same_record(info_of(-5), record("9bad name", "hello", -5, 0, "d1")));
  EXPECT_EQ(ipvar_type(get_ipvar(-5)), VAR_TYPE_STRING);
  EXPECT_EQ(ipvar_type(get_ipvar(7)), VAR_TYPE_INT);
  EXPECT_EQ(get_int_var("i"), 42);
  EXPECT_EQ(ipvar_type(get_ipvar(500)), VAR_TYPE_DOUBLE);
  EXPECT_EQ(get_double_var("r"), 2.5);
  for (const char *name : {"9bad name", "i", "r"}) EXPECT_EQ(ipvar_islock(get_ipvars(name)), 0);
  auto read = FakeWorld::get().lines_at(4);
  EXPECT_NE(std::find(read.begin(), read.end(), "read var:7 name:i initval:42"), read.end());
  // A new variable takes the first free id above 100.
  EXPECT_EQ(make("fresh"), 101);
}

TEST_F(LoadTest, APartialRecordIsNotTakenAndIsCounted) {
  var_info last = record("short", "xyz", 9, 1, "desc");
  // The count promises two records, but after the 8 bytes of version and count come one whole
  // record and 100 of the next one's 328 bytes, 436 in all.
  varfile::write_file("f.dat", le32(VAR_FILE_VERSION) + le32(2) +
                                   record_bytes(record("a", "1", 7)) +
                                   record_bytes(last).substr(0, 100));
  ASSERT_EQ(var_load("f.dat"), VAR_ERR_FILE);
  EXPECT_EQ(get_ipvar(0), nullptr) << "no variable of id 0 from the bytes of a partial record";
  EXPECT_EQ(get_var_id("short"), 0);
  EXPECT_EQ(ids(), std::vector<int>{7});
  // The cut record is counted as skipped, yet the load leaves nothing to save, so the damaged file
  // is not marked for rewriting.
  EXPECT_EQ(GetVarManage()->health().read().records_skipped, 1u);
  EXPECT_FALSE(GetVarManage()->dirty());
}

TEST_F(LoadTest, DuplicatesKeepTheFirstRecord) {
  // b repeats the id 7 and the second a repeats a name, so either kind of clash alone drops a
  // record. c after them shows that reading goes on.
  varfile::write_file("f.dat", file_bytes({record("a", "1", 7), record("b", "2", 7),
                                           record("a", "3", 8), record("c", "4", 9)}));
  FakeWorld::get().reset();
  ASSERT_EQ(var_load("f.dat"), VAR_OK);
  EXPECT_EQ(value("a"), "1");
  EXPECT_EQ(get_var_id("b"), 0);
  EXPECT_EQ(get_ipvar(8), nullptr);
  EXPECT_EQ(value("c"), "4");
  // Dropped records leave no trace line.
  EXPECT_EQ(FakeWorld::get().lines_at(4),
            (std::vector<std::string>{"read var file.", "read var:7 name:a initval:1",
                                      "read var:9 name:c initval:4"}));
}

TEST_F(LoadTest, NameOfAnIdZeroVariableMayComeAgain) {
  // get_var_id gives 0 both for an unknown name and for a variable of id 0. The second a is
  // therefore kept here, whereas after a first record of id 7 it would be dropped as a duplicate.
  varfile::write_file("f.dat", file_bytes({record("a", "1", 0), record("a", "2", 5)}));
  ASSERT_EQ(var_load("f.dat"), VAR_OK);
  ASSERT_NE(get_ipvar(0), nullptr);
  ASSERT_NE(get_ipvar(5), nullptr);
  // The name goes on finding the variable of id 0; the other is found by id.
  EXPECT_EQ(get_ipvars("a"), get_ipvar(0));
  EXPECT_EQ(get_var_id("a"), 0);
  EXPECT_EQ(value("a"), "1");
  char buf[VAR_TEXT_SIZE] = {};
  // The name leads to id 0, so the second variable's value has to be read by its id.
  EXPECT_EQ(getd_var(5, buf), VAR_OK);
  EXPECT_STREQ(buf, "2");
  EXPECT_EQ(get_var_list(nullptr), 2);
}

TEST_F(LoadTest, TextsWithoutNulAreReadWithinTheirFields) {
  // Each text fills its field to the last byte and leaves no room for a NUL. Code that looked for
  // one would run on into whatever follows the field.
  const std::string name(32, 'n'), desc(32, 'd'), initval(256, 'v');
  var_info full = record(name, initval, 7, 0, desc);
  // A persisted neighbour with bytes after its NULs makes the load dirty.
  var_info neighbour = record("p", "5", 8, 1, "x");
  // The texts "5" and "p" end with a NUL at index 1, so these bytes start right behind it. The 13
  // leaves out the literal's own NUL.
  std::memcpy(neighbour.initval + 2, "after the NUL", 13);
  std::memcpy(neighbour.name + 2, "zz", 2);
  std::string bytes = file_bytes({full, neighbour});
  varfile::write_file("f.dat", bytes);
  FakeWorld::get().reset();
  ASSERT_EQ(var_load("f.dat"), VAR_OK);

  EXPECT_EQ(count_lines(4, "read var:7 name:" + name + " initval:" + initval), 1);
  EXPECT_TRUE(varfile::same_record(info_of(7), full));
  EXPECT_EQ(get_ipvars(name.c_str()), get_ipvar(7));
  EXPECT_EQ(get_var_id(name.c_str()), 7);
  // One of the 256 bytes gives way to the terminating NUL in the value, while the record itself
  // keeps all 256.
  EXPECT_EQ(value(name.c_str()), std::string(255, 'v')) << "the value buffer holds 255";
  // A save writes both records as they were read, every byte of them.
  ASSERT_TRUE(GetVarManage()->dirty());
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(varfile::read_file("f.dat"), bytes);
}

}  // namespace
