/*
 * Writes variable records as CSV or JSON lines and reads them back with full checks. For reading,
 * read_csv and read_json_lines both produce RawRow maps keyed by column name, so one Checker
 * serves both formats. The apostrophes of neutralised CSV fields come off between those two steps.
 * The first fault ends the reading with its line in error, and no partial list is returned.
 * csv_text and undo_neutralisation share spreadsheet_would_run and must stay mirror images, or an
 * export would not read back unchanged.
 */
#include "store_records.h"

#include <csv.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/strict_json.h"
#include "common/type_words.h"
#include "value_type.h"
#include "varstore/varstore.h"

namespace varstore::varctl {

namespace {

// Matched exactly, case included. The header in format_records and the two error messages spell
// the names out again, so a new column means changing those too.
const std::vector<std::string> kColumns = {"id",          "name",    "type", "persist",
                                           "description", "initval", "value"};

bool all_of_chars(const std::string &text, const char *allowed) {
  return text.find_first_not_of(allowed) == std::string::npos;
}

// A field that a CSV reader would change unless quoted: separators,
// quotes, line breaks, or spaces at either end (which readers trim).
bool needs_quotes(const std::string &field) {
  if (field.find_first_of(",\"\r\n") != std::string::npos) return true;
  return !field.empty() && (std::isspace(static_cast<unsigned char>(field.front())) != 0 ||
                            std::isspace(static_cast<unsigned char>(field.back())) != 0);
}

// The buffer fits the worst case, each character a quote that doubles, plus the two outer quotes:
// a"b has 3 characters, gets 8 bytes and becomes "a""b" with 6, the size that csv_write returns.
std::string csv_field(const std::string &field) {
  if (!needs_quotes(field)) return field;
  std::string quoted(2 * field.size() + 2, '\0');
  quoted.resize(csv_write(quoted.data(), quoted.size(), field.data(), field.size()));
  return quoted;
}

// A field that a spreadsheet would run, after the apostrophes that it
// already starts with (see store_records.h).
bool spreadsheet_would_run(const std::string &field) {
  const std::size_t start = field.find_first_not_of('\'');
  if (start == std::string::npos) return false;
  if (std::string_view("=+-@\t\r").find(field[start]) == std::string_view::npos) return false;
  // The type of the rest decides: =A1 is text and would run, -5 is a number and would not.
  return written_type(field.substr(start)) == words::kText;
}

// The apostrophe goes on before quoting is decided, so =A1,B1 becomes '=A1,B1 and then "'=A1,B1".
std::string csv_text(const std::string &field, bool raw) {
  return csv_field(!raw && spreadsheet_would_run(field) ? "'" + field : field);
}

// Undoes csv_text's apostrophe, and nothing else.
void undo_neutralisation(nlohmann::json &field) {
  if (!field.is_string()) return;
  const std::string &text = field.get_ref<const std::string &>();
  // Only the outermost apostrophe goes: ''=A1 becomes '=A1, the text it was written from. 'hello
  // and '-5 stay, since csv_text adds no apostrophe to hello or -5.
  if (text.size() > 1 && text.front() == '\'' && spreadsheet_would_run(text.substr(1))) {
    field = text.substr(1);
  }
}

bool is_identifier(const std::string &name) {
  // The casts to unsigned char matter: a negative char, as UTF-8 bytes can be, is undefined input
  // for isdigit and isalnum.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
}

// One row of fields by column name, before checking.
struct RawRow {
  int line = 0;
  std::map<std::string, nlohmann::json> fields;  // strings, or JSON values of a JSON line
};

// Turns raw rows into records, one call of check per row in file order. One instance must serve
// the whole file, because first_line_ remembers the names seen so far.
class Checker {
 public:
  std::optional<ReadRecord> check(const RawRow &row, std::string &error) {
    error.clear();
    line_ = row.line;
    ReadRecord r;
    r.line = row.line;
    // Must come before the calls of text, which reads its field with at() and would throw for a
    // missing key.
    for (const char *required : {"name", "value"}) {
      if (row.fields.count(required) == 0) return fail(error, std::string("no ") + required);
    }
    StoreRecord &rec = r.record;
    if (!text(row, "name", rec.name, error) || !text(row, "value", rec.value, error)) {
      return std::nullopt;
    }
    if (!is_identifier(rec.name)) {
      return fail(error, "name '" + rec.name + "' is not an identifier");
    }
    if (rec.name.size() >= VAR_NAME_SIZE) {
      return fail(error, "name " + rec.name + " has " + std::to_string(rec.name.size()) +
                             " characters; at most " + std::to_string(VAR_NAME_SIZE - 1) + " fit");
    }
    if (!fits(rec.name, "value", rec.value, VAR_TEXT_SIZE, error)) return std::nullopt;
    // emplace leaves an existing entry alone and returns it, so the message can name the line of
    // the first use.
    const auto first = first_line_.emplace(rec.name, row.line);
    if (!first.second) {
      return fail(error, "variable " + rec.name + " again (first on line " +
                             std::to_string(first.first->second) + ")");
    }
    // The flag tells a column that is present but empty from one that is absent: an empty
    // description cell still sets has_description.
    if (row.fields.count("description") != 0) {
      r.has_description = true;
      if (!text(row, "description", rec.description, error) ||
          !fits(rec.name, "description", rec.description, VAR_DESC_SIZE, error)) {
        return std::nullopt;
      }
    }
    if (row.fields.count("initval") != 0) {
      r.has_initval = true;
      if (!text(row, "initval", rec.initval, error) ||
          !fits(rec.name, "initval", rec.initval, VAR_TEXT_SIZE, error)) {
        return std::nullopt;
      }
    }
    if (row.fields.count("type") != 0) {
      if (!text(row, "type", rec.type, error)) return std::nullopt;
      // An empty type counts as not given and skips the comparison with the value.
      if (!rec.type.empty()) {
        // The older words double and string are read as real and text.
        const int code = words::type_of_word(rec.type);
        if (code < 0) return fail(error, "type '" + rec.type + "' is none of int, real, text");
        rec.type = std::string(words::type_word(code));
      }
      if (!rec.type.empty() && rec.type != written_type(rec.value)) {
        return fail(error, "value '" + rec.value + "' of " + rec.name + " is not of type " +
                               rec.type + " (it reads as " + written_type(rec.value) + ")");
      }
    }
    if (row.fields.count("persist") != 0 && !persist(row.fields.at("persist"), r, error)) {
      return std::nullopt;
    }
    if (row.fields.count("id") != 0 && !id(row.fields.at("id"), rec, error)) return std::nullopt;
    return r;
  }

 private:
  // Returns nullopt so that check can end with "return fail(...)"; the bool helpers call it for
  // the message and return false themselves.
  std::nullopt_t fail(std::string &error, const std::string &what) const {
    error = "line " + std::to_string(line_) + ": " + what;
    return std::nullopt;
  }

  // A text field; a value or an initial value of a JSON line may also be a
  // number ({"value":5}), which stands for its shortest text (5, 2.5, 1e+300).
  bool text(const RawRow &row, const char *key, std::string &out, std::string &error) const {
    const nlohmann::json &v = row.fields.at(key);
    const bool number_allowed = std::strcmp(key, "value") == 0 || std::strcmp(key, "initval") == 0;
    if (v.is_number() && number_allowed) {
      out = v.dump();
      return true;
    }
    if (!v.is_string()) {
      fail(error, std::string(key) +
                      (number_allowed ? " is neither a text nor a number" : " is not a text"));
      return false;
    }
    out = v.get<std::string>();
    if (out.find('\0') != std::string::npos) {
      fail(error, std::string(key) + " holds a NUL byte");
      return false;
    }
    return true;
  }

  bool fits(const std::string &name, const char *what, const std::string &text, std::size_t size,
            std::string &error) const {
    // Strictly less: with a size of 64, 63 bytes pass and 64 do not. A UTF-8 letter outside ASCII
    // takes more than one byte.
    if (text.size() < size) return true;
    fail(error, std::string(what) + " of " + name + " has " + std::to_string(text.size()) +
                    " characters; at most " + std::to_string(size - 1) + " fit");
    return false;
  }

  // dump turns a JSON number into text, so 1 passes as "1", while 1.0 and null are refused.
  bool persist(const nlohmann::json &v, ReadRecord &r, std::string &error) const {
    r.has_persist = true;
    if (v.is_boolean()) {
      r.record.persist = v.get<bool>();
      return true;
    }
    const std::string t = v.is_string() ? v.get<std::string>() : v.dump();
    if (t == "1" || t == "yes" || t == "true") {
      r.record.persist = true;
    } else if (t == "0" || t == "no" || t == "false") {
      r.record.persist = false;
    } else if (t.empty()) {
      // An empty cell counts as absent, so the flag set above is taken back.
      r.has_persist = false;
    } else {
      fail(error, "persist '" + t + "' is none of 0, 1, yes, no, true, false");
      return false;
    }
    return true;
  }

  bool id(const nlohmann::json &v, StoreRecord &rec, std::string &error) const {
    if (v.is_number_integer()) {
      // An unsigned number beyond the int64 range turns negative here and so fails the next test.
      const auto n = v.get<std::int64_t>();
      if (n >= 0 && n <= INT32_MAX) {
        rec.id = static_cast<std::int32_t>(n);
        return true;
      }
    } else if (v.is_string()) {
      const std::string t = v.get<std::string>();
      // An empty cell leaves the id at its default, 0.
      if (t.empty()) return true;
      // from_chars must use up the whole text: 12x stops early, 3000000000 overflows the int32,
      // and +5 is refused for its sign.
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), rec.id);
      if (ec == std::errc() && end == t.data() + t.size() && rec.id >= 0) return true;
    }
    fail(error, "id " + (v.is_string() ? "'" + v.get<std::string>() + "'" : v.dump()) +
                    " is not a number of 0 or more");
    return false;
  }

  int line_ = 0;
  std::map<std::string, int> first_line_;
};

// CSV rows as libcsv hands them out, each with the line it ends on.
struct CsvRows {
  std::vector<std::string> fields;
  std::vector<std::pair<int, std::vector<std::string>>> rows;
  // read_csv raises this before it parses each line, so row() stamps the line that completes the
  // row.
  int line = 0;

  static void field(void *data, std::size_t size, void *self) {
    auto *me = static_cast<CsvRows *>(self);
    me->fields.emplace_back(data != nullptr ? static_cast<const char *>(data) : "", size);
  }
  static void row(int, void *self) {
    auto *me = static_cast<CsvRows *>(self);
    me->rows.emplace_back(me->line, std::move(me->fields));
    // A moved-from vector has unspecified content; clear makes it ready for the next row.
    me->fields.clear();
  }
};

// Feeds libcsv one line at a time so that rows.line is right when a callback runs. A line break
// inside quotes carries the open field into the next piece. The first row is the header, which
// names the fields of the rows after it.
bool read_csv(const std::string &text, std::vector<RawRow> &out, std::string &error) {
  csv_parser parser;
  // CSV_STRICT refuses misplaced quotes, and CSV_STRICT_FINI makes csv_fini fail on a quoted field
  // that is still open at the end.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    error = "out of memory";
    return false;
  }
  std::unique_ptr<csv_parser, void (*)(csv_parser *)> hold(&parser, &csv_free);
  CsvRows rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    ++rows.line;
    if (csv_parse(&parser, text.data() + at, end - at, &CsvRows::field, &CsvRows::row, &rows) !=
        end - at) {
      error = "line " + std::to_string(rows.line) + ": " + csv_strerror(csv_error(&parser));
      return false;
    }
    at = end;
  }
  // Also hands out a last row that has no line break after it, so it must run before rows is read.
  if (csv_fini(&parser, &CsvRows::field, &CsvRows::row, &rows) != 0) {
    error = "line " + std::to_string(rows.line) + ": " + csv_strerror(csv_error(&parser)) +
            " (a quoted field is not closed)";
    return false;
  }
  // An empty text is no error: it gives no records.
  if (rows.rows.empty()) return true;
  const auto &[header_line, header] = rows.rows.front();
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (std::find(kColumns.begin(), kColumns.end(), header[i]) == kColumns.end()) {
      error = "line " + std::to_string(header_line) + ": unknown column '" + header[i] +
              "' (the columns are id,name,type,persist,description,initval,value)";
      return false;
    }
    if (std::find(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i), header[i]) !=
        header.begin() + static_cast<std::ptrdiff_t>(i)) {
      error = "line " + std::to_string(header_line) + ": column '" + header[i] + "' twice";
      return false;
    }
  }
  for (std::size_t r = 1; r < rows.rows.size(); ++r) {
    const auto &[line, fields] = rows.rows[r];
    // Equal counts make header[i] valid for each field in the loop below.
    if (fields.size() != header.size()) {
      error = "line " + std::to_string(line) + ": " + std::to_string(fields.size()) +
              " fields where the header has " + std::to_string(header.size());
      return false;
    }
    RawRow raw;
    raw.line = line;
    for (std::size_t i = 0; i < fields.size(); ++i) raw.fields[header[i]] = fields[i];
    out.push_back(std::move(raw));
  }
  return true;
}

bool read_json_lines(const std::string &text, std::vector<RawRow> &out, std::string &error) {
  std::size_t at = 0;
  // Skipped blank lines still count, so messages match the file. After a last line without a
  // break, at ends one past the size, which the < test also stops.
  for (int line = 1; at < text.size(); ++line) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string content = text.substr(at, end - at);
    at = end + 1;
    if (all_of_chars(content, " \t\r")) continue;
    const common::StrictJson parsed = common::parse_strict_json(content);
    const nlohmann::json &object = parsed.value;
    // The specific faults come first, so that the message can show the key or number; other bad
    // input gets the general message below.
    if (parsed.fault == common::StrictJson::Fault::kDuplicateKey) {
      error = "line " + std::to_string(line) + ": key '" + parsed.detail + "' twice";
      return false;
    }
    if (parsed.fault == common::StrictJson::Fault::kNumberTooLarge) {
      error = "line " + std::to_string(line) + ": the number " + parsed.detail +
              " is too large for a real";
      return false;
    }
    if (object.is_discarded() || !object.is_object()) {
      error = "line " + std::to_string(line) + ": not a JSON object";
      return false;
    }
    RawRow raw;
    raw.line = line;
    for (const auto &[key, value] : object.items()) {
      if (std::find(kColumns.begin(), kColumns.end(), key) == kColumns.end()) {
        error = "line " + std::to_string(line) + ": unknown key '" + key +
                "' (the keys are id, name, type, persist, description, initval, value)";
        return false;
      }
      raw.fields[key] = value;
    }
    out.push_back(std::move(raw));
  }
  return true;
}

}  // namespace

std::string format_records(const std::vector<StoreRecord> &records, RecordFormat format, bool raw) {
  std::string out;
  if (format == RecordFormat::kCsv) {
    out = "id,name,type,persist,description,initval,value\n";
    for (const StoreRecord &r : records) {
      // id, type and persist are written bare, so type must be a plain word such as int, which
      // needs no quoting.
      out += std::to_string(r.id) + "," + csv_text(r.name, raw) + "," + r.type + "," +
             (r.persist ? "1" : "0") + "," + csv_text(r.description, raw) + "," +
             csv_text(r.initval, raw) + "," + csv_text(r.value, raw) + "\n";
    }
    return out;
  }
  for (const StoreRecord &r : records) {
    // ordered_json keeps the keys in the order given here, the same as the CSV columns; plain json
    // would sort them.
    nlohmann::ordered_json line = {{"id", r.id},
                                   {"name", r.name},
                                   {"type", r.type},
                                   {"persist", r.persist},
                                   {"description", r.description},
                                   {"initval", r.initval},
                                   {"value", r.value}};
    out += line.dump() + "\n";  // throws on text that is not UTF-8
  }
  return out;
}

std::optional<std::vector<ReadRecord>> parse_records(const std::string &text, std::string &error,
                                                     bool raw) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  std::vector<RawRow> rows;
  const bool json = first != std::string::npos && text[first] == '{';
  if (!(json ? read_json_lines(text, rows, error) : read_csv(text, rows, error))) {
    return std::nullopt;
  }
  if (!json && !raw) {
    // These are the four columns that format_records passes through csv_text. This must happen
    // before the check, since the extra apostrophe could push a value of full length over its
    // limit.
    for (RawRow &row : rows) {
      for (const char *column : {"name", "description", "initval", "value"}) {
        const auto field = row.fields.find(column);
        if (field != row.fields.end()) undo_neutralisation(field->second);
      }
    }
  }
  Checker checker;
  std::vector<ReadRecord> records;
  for (const RawRow &row : rows) {
    auto record = checker.check(row, error);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace varstore::varctl
