#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

// A thin layer over the SQLite C API: every handle is released by its owner
// on every path, and every failure becomes an Error with SQLite's own words.
namespace tallowen::db::sqlite {

// "description: message (extended code)", the message once when it equals
// the description, and " (SQLITE_BUSY)" after a plain busy result, so that a
// caller can tell a locked file from other failures by the text alone.
inline Error ErrorText(sqlite3* db, int rc) {
  const std::string desc = sqlite3_errstr(rc);
  const std::string msg = db != nullptr ? sqlite3_errmsg(db) : desc;
  std::string text = msg == desc ? desc : desc + ": " + msg;
  text += " (" + std::to_string(rc) + ")";
  if (rc == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return Error(std::move(text));
}

// The error of a single-row query that found no row.
inline Error NoRows() { return Error("sql: no rows in result set", Error::Code::kNoRows); }

// The error of a read told not to wait that would have had to wait for a lock.
inline Error WouldBlock() {
  return Error("sql: the read would wait for a lock", Error::Code::kWouldBlock);
}

// Owns a prepared statement and finalizes it when it goes away.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  ~Statement() { sqlite3_finalize(s_); }
  Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// One use of a prepared statement that the connection keeps. Parameters bind
// by position from 1; columns are read by position from 0. When the Query
// goes away the statement is reset and its parameters cleared, which closes
// its cursor and ends the read it held, on every way out.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Query() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Query(Query&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Status Bind(int pos, std::int64_t v) { return check(sqlite3_bind_int64(s_, pos, v)); }
  Status Bind(int pos, double v) { return check(sqlite3_bind_double(s_, pos, v)); }
  // Texts are copied, so a temporary argument is safe.
  Status Bind(int pos, std::string_view v) {
    return check(sqlite3_bind_text64(s_, pos, v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
  }
  Status Bind(int pos, const std::string& v) { return Bind(pos, std::string_view(v)); }
  Status Bind(int pos, const char* v) { return Bind(pos, std::string_view(v)); }
  // No value binds NULL.
  Status Bind(int pos, const std::optional<double>& v) {
    return v ? Bind(pos, *v) : check(sqlite3_bind_null(s_, pos));
  }

  // Binds the arguments to positions 1, 2, ... in order.
  template <class... Args>
  Status BindAll(const Args&... args) {
    Status s;
    int pos = 0;
    static_cast<void>(((s = Bind(++pos, args), s.ok()) && ...));
    return s;
  }

  // Advances to the next row: true when there is one, false at the end.
  Result<bool> Step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return ErrorText(db_, rc);
  }

  // Runs a statement to its end, ignoring any rows.
  Status Exec() {
    for (;;) {
      Result<bool> row = Step();
      if (!row) return row.status();
      if (!*row) return Status::Ok();
    }
  }

  int Type(int col) const { return sqlite3_column_type(s_, col); }
  std::int64_t Int64(int col) const { return sqlite3_column_int64(s_, col); }
  double Double(int col) const { return sqlite3_column_double(s_, col); }
  // The column as text; "" for NULL.
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (p == nullptr) return std::string();
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }

 private:
  Status check(int rc) const { return rc == SQLITE_OK ? Status::Ok() : ErrorText(db_, rc); }

  sqlite3* db_;
  sqlite3_stmt* s_;
};

// One database connection and the statements prepared on it. Statements are
// fixed texts, prepared on first use and reused for the life of the
// connection. Not safe for concurrent use: the owner serialises calls.
class Connection {
 public:
  Connection() = default;
  ~Connection() { static_cast<void>(Close()); }  // nobody is left to report to
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) the database file at `path` for reading
  // and writing, with SQLite's defaults otherwise: no pragma, no busy
  // timeout until SetBusyTimeout. Result codes are the extended ones.
  Status Open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      Error e = ErrorText(db, rc);
      sqlite3_close(db);
      return e;
    }
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
    return Status::Ok();
  }

  bool IsOpen() const { return db_ != nullptr; }

  // How long a statement waits for a lock that another connection holds
  // before it fails with SQLITE_BUSY.
  Status SetBusyTimeout(std::chrono::milliseconds wait) {
    if (db_ == nullptr) return Error("sql: database is closed");
    const int rc = sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
    if (rc != SQLITE_OK) return ErrorText(db_, rc);
    busyTimeout_ = wait;
    return Status::Ok();
  }
  // The busy timeout last set; zero until SetBusyTimeout.
  std::chrono::milliseconds BusyTimeout() const { return busyTimeout_; }

  // Finalizes every statement and closes the file. Closing a closed
  // connection does nothing.
  Status Close() {
    if (db_ == nullptr) return Status::Ok();
    cache_.clear();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return ErrorText(db_, rc);
    db_ = nullptr;
    return Status::Ok();
  }

  // Runs a script of several statements in one call; it stops at the first
  // that fails, and those before it stay in effect.
  Status ExecScript(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Status::Ok() : ErrorText(db_, rc);
  }

  // The statement for a fixed text, ready to bind: prepared on first use and
  // kept, so each text is compiled once per connection.
  Result<Query> Prepare(std::string_view sql) {
    if (db_ == nullptr) return Error("sql: database is closed");
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* s = nullptr;
      const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &s, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return ErrorText(db_, rc);
      }
      it = cache_.emplace(std::string(sql), Statement(s)).first;
    }
    return Query(db_, it->second.get());
  }

  // Prepares (once) a fixed statement, binds `args` to positions 1, 2, ...
  // and runs it to its end, ignoring any rows.
  template <class... Args>
  Status Run(std::string_view sql, const Args&... args) {
    Result<Query> q = Bound(sql, args...);
    if (!q) return q.status();
    return q->Exec();
  }

  // The same for a query that yields at most one row of use: its first row
  // turned into a T by readRow (which gives a T or a Result<T>), or no
  // value when there is none.
  template <class T, class ReadRow, class... Args>
  Result<std::optional<T>> One(std::string_view sql, ReadRow readRow, const Args&... args);
  // One for a row that must be there: no row fails with NoRows().
  template <class T, class ReadRow, class... Args>
  Result<T> OneRow(std::string_view sql, ReadRow readRow, const Args&... args) {
    Result<std::optional<T>> row = One<T>(sql, readRow, args...);
    if (!row) return row.error();
    if (!row->has_value()) return NoRows();
    return std::move(**row);
  }
  // Every row, in order, each turned into a T by readRow.
  template <class T, class ReadRow, class... Args>
  Result<std::vector<T>> All(std::string_view sql, ReadRow readRow, const Args&... args);
  // Every row, in order, handed to onRow (which returns nothing), for a
  // caller that picks or folds rows as they come.
  template <class OnRow, class... Args>
  Status Each(std::string_view sql, OnRow onRow, const Args&... args);

  // The statement for `sql` with `args` bound to positions 1, 2, ...
  template <class... Args>
  Result<Query> Bound(std::string_view sql, const Args&... args) {
    Result<Query> q = Prepare(sql);
    if (!q) return q;
    if (Status s = q->BindAll(args...); !s) return s.error();
    return q;
  }

  std::int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  // The rows that the last finished INSERT, UPDATE or DELETE changed.
  std::int64_t Changes() const { return sqlite3_changes64(db_); }
  bool InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busyTimeout_{0};
  std::map<std::string, Statement, std::less<>> cache_;
};

// While it lives, a statement on the connection that would wait for a lock
// another connection holds fails at once with SQLITE_BUSY instead, and Met
// tells that one did. The connection's busy timeout is in force again when
// it goes away.
class NoWaiting {
 public:
  explicit NoWaiting(Connection& conn) : conn_(conn) {
    sqlite3_busy_handler(conn_.handle(), &NoWaiting::onBusy, this);
  }
  ~NoWaiting() {
    // Setting a timeout the connection once took cannot fail.
    static_cast<void>(conn_.SetBusyTimeout(conn_.BusyTimeout()));
  }
  NoWaiting(const NoWaiting&) = delete;
  NoWaiting& operator=(const NoWaiting&) = delete;

  bool Met() const { return met_; }

 private:
  // SQLite asks before each wait; no means fail with SQLITE_BUSY now.
  static int onBusy(void* self, int) {
    static_cast<NoWaiting*>(self)->met_ = true;
    return 0;
  }

  Connection& conn_;
  bool met_ = false;
};

// A statement pair around a stretch of statements: the closing one to keep
// what was done, the undoing ones to run in turn while the transaction lasts
// when it goes away unclosed. SQLite ends a transaction itself after some
// failures (a full disk, an I/O error); there is nothing to undo then, and
// trying would only fail.
class Bracket {
 public:
  Bracket(Connection& conn, std::string_view undo, std::string_view thenUndo = {})
      : conn_(conn), undo_{undo, thenUndo} {}
  ~Bracket() {
    if (!open_) return;
    for (std::string_view sql : undo_) {
      if (sql.empty() || !conn_.InTransaction()) break;
      static_cast<void>(conn_.Run(sql));  // the failure being unwound is what counts
    }
  }
  Bracket(const Bracket&) = delete;
  Bracket& operator=(const Bracket&) = delete;

 protected:
  Status open(std::string_view sql) {
    Status s = conn_.Run(sql);
    open_ = s.ok();
    return s;
  }
  Status close(std::string_view sql) {
    Status s = conn_.Run(sql);
    if (s.ok()) open_ = false;
    return s;
  }

 private:
  Connection& conn_;
  std::array<std::string_view, 2> undo_;
  bool open_ = false;
};

// A write transaction, BEGIN IMMEDIATE ... COMMIT, that rolls back when it
// goes away uncommitted. IMMEDIATE takes the write lock at the start, so a
// file locked by another process makes the Begin wait (and at last fail)
// rather than a later statement halfway through.
class Transaction : public Bracket {
 public:
  explicit Transaction(Connection& conn) : Bracket(conn, "ROLLBACK") {}
  Status Begin() { return open("BEGIN IMMEDIATE"); }
  // On failure the transaction is still open and is rolled back by the
  // destructor: the busy timeout has been spent already, so a retry would
  // not help.
  Status Commit() { return close("COMMIT"); }
};

// A savepoint inside the caller's transaction: Release keeps what was done
// since Begin; going away unreleased undoes only that, and the transaction
// goes on.
class Savepoint : public Bracket {
 public:
  explicit Savepoint(Connection& conn) : Bracket(conn, "ROLLBACK TO item", "RELEASE item") {}
  Status Begin() { return open("SAVEPOINT item"); }
  Status Release() { return close("RELEASE item"); }
};

// Steps through every row of a query, turning each into a T with readRow
// (which gives a T or a Result<T>); the first failing step or row ends the
// reading with its error.
template <class T, class ReadRow>
Result<std::vector<T>> ReadRows(Query& q, ReadRow readRow) {
  std::vector<T> out;
  for (;;) {
    Result<bool> row = q.Step();
    if (!row) return row.error();
    if (!*row) return out;
    Result<T> item = readRow(q);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
}

template <class T, class ReadRow, class... Args>
Result<std::optional<T>> Connection::One(std::string_view sql, ReadRow readRow,
                                         const Args&... args) {
  Result<Query> q = Bound(sql, args...);
  if (!q) return q.error();
  Result<bool> row = q->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<T>();
  if constexpr (std::is_convertible_v<decltype(readRow(*q)), T>) {
    return std::optional<T>(readRow(*q));  // a reader that cannot fail
  } else {
    Result<T> item = readRow(*q);
    if (!item) return item.error();
    return std::optional<T>(std::move(*item));
  }
}

template <class T, class ReadRow, class... Args>
Result<std::vector<T>> Connection::All(std::string_view sql, ReadRow readRow,
                                       const Args&... args) {
  Result<Query> q = Bound(sql, args...);
  if (!q) return q.error();
  return ReadRows<T>(*q, readRow);
}

template <class OnRow, class... Args>
Status Connection::Each(std::string_view sql, OnRow onRow, const Args&... args) {
  Result<Query> q = Bound(sql, args...);
  if (!q) return q.status();
  for (;;) {
    Result<bool> row = q->Step();
    if (!row) return row.status();
    if (!*row) return Status::Ok();
    onRow(static_cast<const Query&>(*q));
  }
}

}  // namespace tallowen::db::sqlite
