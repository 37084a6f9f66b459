/*
 * Prepares, moves and finalises one SQLite statement, reads its text columns, and puts result
 * codes into words. A Statement is the single owner of its handle: a move leaves the source null,
 * and finalising null does nothing, so the destructor needs no test.
 */
#include "sqlite_statement.h"

namespace varstore::vard::history {

Statement::Statement(sqlite3 *db, std::string_view sql) {
  prepare_code_ = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                     SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (prepare_code_ != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement &&other) noexcept
    : stmt_(other.stmt_), prepare_code_(other.prepare_code_) {
  other.stmt_ = nullptr;
}

Statement &Statement::operator=(Statement &&other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    prepare_code_ = other.prepare_code_;
    other.stmt_ = nullptr;
  }
  return *this;
}

std::string Statement::text(int column) const {
  const auto *bytes = sqlite3_column_text(stmt_, column);
  // Asked after the text, because sqlite3_column_text may convert the value and so change its byte
  // count.
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes != nullptr
             ? std::string(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(size))
             : std::string();
}

int execute(sqlite3 *db, const char *sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

std::string failure_text(sqlite3 *db, int code) {
  const char *message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // The connection's message belongs to its latest call, so it is used only while its error code
  // is still the one asked about.
  if (message != nullptr && *message != '\0' && sqlite3_errcode(db) == code) return message;
  return sqlite3_errstr(code);
}

}  // namespace varstore::vard::history
