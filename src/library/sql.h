// A thin RAII layer over SQLite's C API: a connection, its prepared
// statements and a transaction. Errors are SQLite's own message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sonvale {

namespace sql {

// A prepared statement. Binding is 1-based, columns 0-based.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  Status bind(int i, std::nullptr_t);
  Status bind(int i, std::string_view text);
  Status bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Status bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Status bind(int i, int64_t v);
  Status bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Status bind(int i, double v);
  template <class T>
  Status bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, nullptr);
    return bind(i, *v);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Status bind_all(const A&... args) {
    Status st;
    int i = 1;
    ((st ? (st = bind(i++, args), 0) : 0), ...);
    return st;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Status run();
  // Makes the statement ready to run again (bindings are kept).
  Status reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::string_view column_text(int i) const;
  int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
  const char* column_name(int i) const { return sqlite3_column_name(stmt_, i); }

 private:
  Status check(int rc);
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

class Connection {
 public:
  // Opens (and creates) a database file: read-write, URI names accepted, no
  // SQLite mutex (the owner serialises), extended result codes, a 5 s busy
  // timeout and foreign-key enforcement on.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements separated by semicolons.
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and runs a statement that returns no rows of interest.
  template <class... A>
  Status execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st.error();
    SONVALE_TRY(st->bind_all(args...));
    return st->run();
  }
  int64_t changes() const { return sqlite3_changes64(db_); }
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : c_(c) {}
  ~Transaction();
  Status begin();
  Status commit();  // on failure the transaction is rolled back

 private:
  Connection& c_;
  bool open_ = false;
};

}  // namespace sql

}  // namespace sonvale
