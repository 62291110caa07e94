/*
 * Wraps SQLite's C interface so that failures come back as values carrying SQLite's own message. A
 * connection prepares statements; a statement is bound, then stepped row by row or run to its end,
 * and reset before it is bound again. Messages are read from the connection, so they are taken
 * right after the failing call. A transaction left open is rolled back by its destructor.
 */
#include "library/sql.h"

namespace sonvale {

namespace sql {

Status Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return Error(sqlite3_errmsg(db_));
}

Status Statement::bind(int i, std::nullptr_t) { return check(sqlite3_bind_null(stmt_, i)); }

Status Statement::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once this returns.
  return check(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int i, int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }

Status Statement::bind(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

Status Statement::reset() {
  sqlite3_reset(stmt_);  // its code repeats the last step's error, already reported
  return {};
}

std::string_view Statement::column_text(int i) const {
  // The text is fetched before its byte count, so the count refers to the UTF-8 form. The view
  // points into SQLite's memory and ends with the next step or reset.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's per-connection lock, so callers must not use one connection from
  // two threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still hand back a handle, which has to be closed.
    sqlite3_close(db);
    return Error(msg);
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Debian's SQLite leaves foreign keys off; the knowledge base's cascades
  // need them from the first statement on.
  SONVALE_TRY(conn->exec("PRAGMA foreign_keys = ON;"));
  return conn;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Status Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err ? err : sqlite3_errmsg(db_);
  sqlite3_free(err);
  return Error(msg);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Error(sqlite3_errmsg(db_));
  }
  return Statement(stmt, db_);
}

Transaction::~Transaction() {
  if (open_) c_.exec("ROLLBACK");
}

Status Transaction::begin() {
  SONVALE_TRY(c_.exec("BEGIN"));
  open_ = true;
  return {};
}

Status Transaction::commit() {
  auto st = c_.exec("COMMIT");
  if (!st) return st;  // the destructor rolls back
  open_ = false;
  return {};
}

}  // namespace sql

}  // namespace sonvale
