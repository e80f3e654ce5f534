#include "positions/state_db.hpp"

#include <sqlite3.h>

#include <cmath>

namespace pelmora::positions {

namespace {

[[noreturn]] void throw_state_db_error(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StateDbError(rc & 0xFF, msg);
}

}  // namespace

StateDbError::StateDbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

StateStatement::StateStatement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_state_db_error(db_, rc, "prepare");
}

StateStatement::~StateStatement() { sqlite3_finalize(stmt_); }

void StateStatement::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_state_db_error(db_, rc, "bind");
}

void StateStatement::bind_int64(int index, long long value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_state_db_error(db_, rc, "bind");
}

void StateStatement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throw_state_db_error(db_, rc, "bind");
}

void StateStatement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw_state_db_error(db_, rc, "bind");
}

bool StateStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_state_db_error(db_, rc, "step");
}

void StateStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::optional<std::string> StateStatement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

StateStatement::Kind StateStatement::column_kind(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Kind::integer;
    case SQLITE_FLOAT: return Kind::real;
    case SQLITE_TEXT: return Kind::text;
    case SQLITE_BLOB: return Kind::blob;
    default: return Kind::null;
  }
}

long long StateStatement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double StateStatement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

int StateStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string StateStatement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string(name) : std::string();
}

StateDb::StateDb(const std::filesystem::path& path, double timeout_s) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = std::string("unable to open database file ") + path.string() + ": " +
                      (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw StateDbError(rc & 0xFF, msg);
  }
  sqlite3_busy_timeout(db_, static_cast<int>(std::lround(timeout_s * 1000.0)));
}

StateDb::~StateDb() {
  if (db_) sqlite3_close_v2(db_);
}

StateDb::StateDb(StateDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

void StateDb::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw StateDbError(rc & 0xFF, msg);
  }
}

long long StateDb::changes() const { return sqlite3_changes(db_); }

long long StateDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

StateStatement StateDb::prepare(std::string_view sql) { return StateStatement(db_, sql); }

void StateDb::in_transaction(const std::function<void()>& body) { run_transaction("BEGIN", body); }

void StateDb::in_write_transaction(const std::function<void()>& body) { run_transaction("BEGIN IMMEDIATE", body); }

void StateDb::run_transaction(std::string_view begin, const std::function<void()>& body) {
  exec(begin);
  try {
    body();
    exec("COMMIT");
  } catch (...) {
    try {
      exec("ROLLBACK");
    } catch (...) {
      // The connection closes next; SQLite rolls back an open transaction then.
    }
    throw;
  }
}

}  // namespace pelmora::positions
