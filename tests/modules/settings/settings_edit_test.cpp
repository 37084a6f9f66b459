// settings_set on existing files: the one line changes, everything else
// stays byte for byte; input that could forge lines is refused.
#include <gtest/gtest.h>

#include <vector>

#include "settings_test_support.h"
#include "varstore/varstore.h"

namespace settings_test {
namespace {

using SettingsEditTest = SettingsFileTest;

// Checks how settings_set edits a settings file, by comparing the raw bytes on disk and by reading
// values back through the module. The table test writes the text before, sets one key, and expects
// both the exact text after and the new value, so an edit has to satisfy the reader as well as the
// layout. The other tests cover refused input, which must leave the file as it was or absent, and
// the limits of the reader: 199 bytes for a line and 49 for a name.
struct EditCase {
  const char *name;
  std::string before;
  std::string section, key, value;
  std::string after;
};

TEST_F(SettingsEditTest, ChangesOneLineAndKeepsEveryOtherLine) {
  // The text "path=/evil" starts after 205 bytes, beyond the 199 that a readable line may have. A
  // reader that took the rest of a long line for a line of its own could find a setting there.
  const std::string long_line = "junk=" + std::string(200, 'A') + "path=/evil";
  // A replaced line keeps its own separator and trailing comment, while a new line is written as
  // "key = value". Of two equal keys the last one counts, so that is the one to change.
  // Continuation lines must go with the old value, or the reader would join them to the new one: "
  // /c" goes although a comment stands before it, and the comment stays.
  const std::vector<EditCase> cases = {
      {"replaces the value, keeps comments and other sections",
       "; top comment\n[var]\n# the path\npath = /old/var.dat ; where it lives\nother=1\n\n"
       "[net]\npath = /net\n",
       "var", "path", "/new/var.dat",
       "; top comment\n[var]\n# the path\npath = /new/var.dat ; where it lives\nother=1\n\n"
       "[net]\npath = /net\n"},
      {"adds a key behind the section's last key", "[var]\nother=1\n\n; about net\n[net]\nx=1\n",
       "var", "path", "/p", "[var]\nother=1\npath = /p\n\n; about net\n[net]\nx=1\n"},
      {"adds a section at the end of a file without final line break", "[net]\nx=1", "var", "path",
       "/p", "[net]\nx=1\n\n[var]\npath = /p\n"},
      {"empty file", "", "var", "path", "/p", "[var]\npath = /p\n"},
      {"key given twice: the one that counts changes", "[var]\npath=/a\npath=/b\n", "var", "path",
       "/p", "[var]\npath=/a\npath=/p\n"},
      {"section in two parts: new key goes to the last part",
       "[var]\npath=/a\n[x]\ny=1\n[var]\nz=2\n", "var", "q", "9",
       "[var]\npath=/a\n[x]\ny=1\n[var]\nz=2\nq = 9\n"},
      {"continuation lines of the key go", "[var]\npath = /a\n  /b\n; note\n  /c\nnext=1\n", "var",
       "path", "/p", "[var]\npath = /p\n; note\nnext=1\n"},
      {"CR LF lines stay CR LF", "[var]\r\nx=1\r\npath = /a\r\n", "var", "path", "/p",
       "[var]\r\nx=1\r\npath = /p\r\n"},
      {"CR LF file gets CR LF for new lines", "[var]\r\nx=1", "var", "path", "/p",
       "[var]\r\nx=1\r\npath = /p\r\n"},
      {"colon separator kept", "[var]\npath: /a\n", "var", "path", "/p", "[var]\npath: /p\n"},
      {"empty value before a comment", "[var]\npath = ; none yet\n", "var", "path", "/p",
       "[var]\npath = /p ; none yet\n"},
      {"byte order mark kept", "\xEF\xBB\xBF[var]\npath=/a\n", "var", "path", "/p",
       "\xEF\xBB\xBF[var]\npath=/p\n"},
      {"header with comment, indented key", "[var] ; main\n  path = /a\n", "var", "path", "/p",
       "[var] ; main\n  path = /p\n"},
      {"over-long line is not read, so its tail forges nothing", "[var]\n" + long_line + "\n",
       "var", "path", "/p", "[var]\npath = /p\n" + long_line + "\n"},
      {"same value: file unchanged", "[var]\npath = /p ; c\n", "var", "path", "/p",
       "[var]\npath = /p ; c\n"},
  };
  for (const EditCase &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_file(), c.before);
    // Checked before the set, since afterwards the new line would hide a forged value. The new key
    // goes right behind the header, as the long line does not count as a key of the section.
    if (c.name == std::string("over-long line is not read, so its tail forges nothing")) {
      EXPECT_EQ(module_.value("var", "path"), std::nullopt);
    }
    ASSERT_EQ(module_.set(c.section.c_str(), c.key.c_str(), c.value.c_str()), 0);
    EXPECT_EQ(read_file(settings_file()), c.after);
    EXPECT_EQ(module_.value(c.section.c_str(), c.key.c_str()), c.value);
  }
}

TEST_F(SettingsEditTest, OtherSettingsKeepTheirValues) {
  // Covers what the reader merges: a key above the first header belongs to section "", the two
  // [var] parts are one section, and a continuation line replaces the value, so net.path is "/n2"
  // and not "/n".
  write_file(settings_file(),
             "top = 0\n[var]\npath = /a\nx = 1 ; one\n[net]\npath = /n\n  /n2\n[var]\ny: 2\n");
  ASSERT_EQ(module_.set("var", "path", "/p"), 0);
  ASSERT_EQ(module_.set("var", "new", "n"), 0);
  ASSERT_EQ(module_.set("more", "k", "v"), 0);
  struct Expected {
    const char *section, *key, *value;
  };
  for (Expected e :
       {Expected{"", "top", "0"}, Expected{"var", "path", "/p"}, Expected{"var", "x", "1"},
        Expected{"net", "path", "/n2"}, Expected{"var", "y", "2"}, Expected{"var", "new", "n"},
        Expected{"more", "k", "v"}}) {
    EXPECT_EQ(module_.value(e.section, e.key), e.value) << e.section << "." << e.key;
  }
}

TEST_F(SettingsEditTest, InputThatCouldForgeSettingsIsRefusedAndChangesNothing) {
  struct Input {
    const char *section, *key, *value;
  };
  // One byte more than the 49 that the reader keeps of a name.
  const std::string long_name(50, 'n');
  // Each text would read back as something else. A line break starts a new line, so
  // "x\n[evil]\nk=v" would add a section; a blank followed by ';' starts a comment, so "a ;b"
  // would come back as "a"; blanks around a key or value are dropped; '=' or ':' in a key would
  // end it early, as ']' would a section name. Section "" can be read but not set.
  const std::vector<Input> refused = {
      {nullptr, "path", "/p"},       {"var", nullptr, "/p"},
      {"var", "path", nullptr},      {"", "path", "/p"},
      {"a\nb", "path", "/p"},        {"a\rb", "path", "/p"},
      {"a]b", "path", "/p"},         {"a ;b", "path", "/p"},
      {long_name.c_str(), "k", "v"}, {"var", "", "/p"},
      {"var", "a=b", "/p"},          {"var", "a:b", "/p"},
      {"var", "[x", "/p"},           {"var", ";x", "/p"},
      {"var", "#x", "/p"},           {"var", " x", "/p"},
      {"var", "x ", "/p"},           {"var", "a\nb", "/p"},
      {"var", "x ;c", "/p"},         {"var", long_name.c_str(), "v"},
      {"var", "path", "a\nb=c"},     {"var", "path", "x\n[evil]\nk=v"},
      {"var", "path", "a\r"},        {"var", "path", " lead"},
      {"var", "path", "trail "},     {"var", "path", "\tlead"},
      {"var", "path", ";x"},         {"var", "path", "a ;b"},
  };
  const std::string before = "[var]\npath = /keep\n";
  // With a file, and with none (then none is made).
  for (bool with_file : {true, false}) {
    // Starts both rounds without a file; the second leaves it that way, so a refused call that
    // made one would be noticed.
    std::filesystem::remove(settings_file());
    if (with_file) write_file(settings_file(), before);
    for (const Input &in : refused) {
      SCOPED_TRACE(testing::Message()
                   << (in.section ? in.section : "NULL") << " / " << (in.key ? in.key : "NULL")
                   << " / " << (in.value ? in.value : "NULL"));
      EXPECT_EQ(module_.set(in.section, in.key, in.value), VAR_ERR_PARAM);
    }
    if (with_file) {
      EXPECT_EQ(read_file(settings_file()), before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(settings_file()));
    }
  }
}

TEST_F(SettingsEditTest, UnusualButHarmlessTextsRoundTrip) {
  struct Input {
    const char *section, *key, *value;
  };
  // The near neighbours of the refused texts: ';' without a blank before it, '#' at the start of a
  // value, separators in a value, and brackets where they do not open or close a header. A leading
  // blank is kept in a section name, though not in a key. An empty value reads back as "" and not
  // as NULL.
  for (Input in :
       {Input{"var", "path", ""}, Input{"var", "path", "a;b"},
        Input{"var", "path", "#not a comment"}, Input{"var", "path", "a=b:c"},
        Input{"var", "path", "[x]"}, Input{"var", "path", "in side\tblanks"},
        Input{"var", "my key", "v"}, Input{"var", "k[1]", "v"}, Input{" spaced", "k", "v"},
        Input{"a[b", "k", "v"}, Input{"var", "utf", "\xc3\xa9t\xc3\xa9"}}) {
    SCOPED_TRACE(testing::Message() << in.section << " / " << in.key << " / " << in.value);
    ASSERT_EQ(module_.set(in.section, in.key, in.value), 0);
    EXPECT_EQ(module_.value(in.section, in.key), in.value);
  }
}

TEST_F(SettingsEditTest, ValueMustFitInOneReadableLine) {
  // "path = " + value is at most 199 bytes.
  std::string longest(199 - 7, 'v');
  ASSERT_EQ(module_.set("var", "path", longest.c_str()), 0);
  EXPECT_EQ(module_.value("var", "path"), longest);
  std::string before = read_file(settings_file());
  std::string too_long = longest + "v";
  // With 193 bytes the line would have 200. The limit holds both for replacing "path" and for
  // adding "other", whose prefix is a byte longer.
  EXPECT_EQ(module_.set("var", "path", too_long.c_str()), VAR_ERR_PARAM);
  EXPECT_EQ(module_.set("var", "other", too_long.c_str()), VAR_ERR_PARAM);
  EXPECT_EQ(read_file(settings_file()), before);
}

TEST_F(SettingsEditTest, LayoutThatAnEditWouldBreakIsRefused) {
  // The reader hands the continuation of a 60-byte key on under the first
  // 49 bytes of its name; changing that key would change the long one too.
  std::string long_key(60, 'k');
  std::string short_key(49, 'k');
  std::string before = "[var]\n" + long_key + " = 1\n  2\n";
  write_file(settings_file(), before);
  // The short key is not written anywhere in the file; it exists only through the continuation
  // line.
  EXPECT_EQ(module_.value("var", short_key.c_str()), "2");
  // The arguments are valid and the file is what stands in the way, hence VAR_ERR_FILE instead of
  // VAR_ERR_PARAM.
  EXPECT_EQ(module_.set("var", short_key.c_str(), "3"), VAR_ERR_FILE);
  EXPECT_EQ(read_file(settings_file()), before);
}

}  // namespace
}  // namespace settings_test
