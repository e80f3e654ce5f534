#pragma once
// A small owner of one SQLite connection and its prepared statements, as the
// trader-state store uses them: every value is bound, never written into the
// SQL text. Errors throw StateDbError with SQLite's result code.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pelmora::positions {

class StateDbError : public std::runtime_error {
 public:
  StateDbError(int code, const std::string& message);
  int code() const { return code_; }  // the primary result code (SQLITE_BUSY, SQLITE_IOERR, ...)

 private:
  int code_;
};

class StateStatement {
 public:
  StateStatement(sqlite3* db, std::string_view sql);
  ~StateStatement();
  StateStatement(const StateStatement&) = delete;
  StateStatement& operator=(const StateStatement&) = delete;

  // Binds by position, from 1.
  void bind_text(int index, std::string_view text);
  void bind_int64(int index, long long value);
  void bind_double(int index, double value);
  void bind_null(int index);
  // True while a row is available; false once done.
  bool step();
  void reset();
  // Column `index` (from 0) of the current row; absent for NULL.
  std::optional<std::string> column_text(int index) const;
  // The storage class of column `index` in the current row.
  enum class Kind { integer, real, text, blob, null };
  Kind column_kind(int index) const;
  long long column_int64(int index) const;  // 0 for NULL
  double column_double(int index) const;    // 0.0 for NULL
  int column_count() const;
  std::string column_name(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class StateDb {
 public:
  // Opens (creating the file) with a busy timeout of `timeout_s` seconds.
  StateDb(const std::filesystem::path& path, double timeout_s);
  ~StateDb();
  StateDb(StateDb&& other) noexcept;
  StateDb& operator=(StateDb&&) = delete;
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // Runs statements that bind nothing (schema, pragmas, BEGIN/COMMIT).
  void exec(std::string_view sql);
  StateStatement prepare(std::string_view sql);
  // Runs `body` between BEGIN and COMMIT; on any exception rolls back and
  // rethrows (a rollback that fails is left to SQLite, which rolls back an
  // open transaction when the connection closes).
  void in_transaction(const std::function<void()>& body);
  // The same with BEGIN IMMEDIATE: the write lock is taken first (waiting
  // out the busy timeout), so what the body reads stays true until COMMIT.
  void in_write_transaction(const std::function<void()>& body);
  sqlite3* handle() const { return db_; }
  // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
  long long changes() const;
  // The row id of this connection's last successful INSERT.
  long long last_insert_rowid() const;

 private:
  void run_transaction(std::string_view begin, const std::function<void()>& body);
  sqlite3* db_ = nullptr;
};

}  // namespace pelmora::positions
