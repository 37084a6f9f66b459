// The export file of varctl: one record per variable with its definition
// and current value, as CSV (RFC 4180, header line
// id,name,type,persist,description,initval,value) or as JSON lines (one
// object per line with the same keys).  Reading checks the whole text and
// names the line of the first error; a file may leave out any column but
// name and value.
//
// A spreadsheet that opens the CSV would run a cell that starts with = + -
// @ TAB or CR as a formula (=cmd|'/C calc'!A0 starts a program), so the CSV
// neutralises such a text field with a leading apostrophe, which spreadsheets
// take as "this cell is text" and do not show.  A field is neutralised when,
// after any apostrophes it already starts with, it starts with one of those
// characters and is not a number (-5, -2.5, +3 and -1e5 are values and stay
// as they are).  The apostrophes already there count so that reading undoes
// exactly what writing did: reading takes one leading apostrophe away from a
// field whose rest is such a field, and leaves every other field alone.  The
// raw form writes and reads every field as it is; JSON lines always do.
#ifndef VARSTORE_VARCTL_STORE_RECORDS_H
#define VARSTORE_VARCTL_STORE_RECORDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varstore::varctl {

struct StoreRecord {
  std::int32_t id = 0;
  std::string name;
  std::string type;  // "int", "real" or "text"; read: "" when not given
  bool persist = false;
  std::string description;
  std::string initval;
  std::string value;
};

// A record read from a file, with the line it ends on and which of the
// optional columns it gave.
struct ReadRecord {
  StoreRecord record;
  int line = 0;
  bool has_persist = false;
  bool has_description = false;
  bool has_initval = false;
};

enum class RecordFormat { kCsv, kJsonLines };

// Writes the header (CSV) and the records, one line each; raw keeps CSV
// fields that a spreadsheet would run as they are.
std::string format_records(const std::vector<StoreRecord> &records, RecordFormat format,
                           bool raw = false);

// Reads a whole file: JSON lines when its first non-blank character is
// '{', else CSV.  On failure returns nullopt with `error` naming the line
// ("line 4: name 'x y' is not an identifier").
// raw takes CSV fields as they are (a file written raw), else the
// neutralisation of formulas is undone.
std::optional<std::vector<ReadRecord>> parse_records(const std::string &text, std::string &error,
                                                     bool raw = false);

}  // namespace varstore::varctl

#endif
