// Thin owners of SQLite's handles for the archive: a prepared statement
// that finalises itself, and the words of SQLite's result codes.  Nothing
// here knows the archive's tables.
#ifndef VARSTORE_VARD_HISTORY_SQLITE_STATEMENT_H
#define VARSTORE_VARD_HISTORY_SQLITE_STATEMENT_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace varstore::vard::history {

class Statement {
 public:
  Statement() = default;
  // Prepares sql on db; ok() tells whether that worked.
  Statement(sqlite3 *db, std::string_view sql);
  ~Statement();
  Statement(Statement &&other) noexcept;
  Statement &operator=(Statement &&other) noexcept;
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  bool ok() const { return stmt_ != nullptr; }
  int prepare_code() const { return prepare_code_; }
  sqlite3_stmt *get() const { return stmt_; }

  // Binds by position, from 1.
  void bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  void bind(int i, double value) { sqlite3_bind_double(stmt_, i, value); }
  void bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind_null(int i) { sqlite3_bind_null(stmt_, i); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // Ready for the next binding and step.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  std::string text(int column) const;

 private:
  sqlite3_stmt *stmt_ = nullptr;
  int prepare_code_ = SQLITE_OK;
};

// Runs statements without results; the SQLite result code.
int execute(sqlite3 *db, const char *sql);

// Whether a code says that the database file is not a sound database.
inline bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Whether a code says that the disk takes no more (full, or quota).
inline bool is_full(int code) {
  return (code & 0xff) == SQLITE_FULL;
}

// The words for a failure: SQLite's message of db when it has one, else
// the code's own text.
std::string failure_text(sqlite3 *db, int code);

}  // namespace varstore::vard::history

#endif
