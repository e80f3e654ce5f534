#include "positions/state_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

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
  const auto view = column_view(index);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> StateStatement::column_view(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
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
  prepared_.clear();
  if (db_) sqlite3_close_v2(db_);
}

StateDb::StateDb(StateDb&& other) noexcept : db_(other.db_), prepared_(std::move(other.prepared_)) {
  other.db_ = nullptr;
}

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

StateStatement& StateDb::prepared(std::string_view sql) {
  for (auto& [text, statement] : prepared_) {
    if (text != sql) continue;
    statement->reset();
    return *statement;
  }
  auto statement = std::make_unique<StateStatement>(db_, sql);
  prepared_.emplace_back(std::string(sql), std::move(statement));
  return *prepared_.back().second;
}

void StateDb::step_prepared(std::string_view sql) {
  StateStatement& statement = prepared(sql);
  try {
    while (statement.step()) {
    }
  } catch (const StateDbError& e) {
    // Said as exec says it: SQLite's own message.
    const std::string message = sqlite3_errmsg(db_);
    statement.reset();
    throw StateDbError(e.code(), message);
  }
  statement.reset();
}

void StateDb::in_transaction(const std::function<void()>& body) { run_transaction("BEGIN", body); }

void StateDb::in_write_transaction(const std::function<void()>& body) { run_transaction("BEGIN IMMEDIATE", body); }

void StateDb::run_transaction(std::string_view begin, const std::function<void()>& body) {
  step_prepared(begin);
  try {
    body();
    step_prepared("COMMIT");
  } catch (...) {
    try {
      exec("ROLLBACK");
    } catch (...) {
      // The connection closes next; SQLite rolls back an open transaction then.
    }
    throw;
  }
}

StateDbLease::StateDbLease(KeptStateDb* owner, std::unique_lock<std::mutex> lock, StateDb* db)
    : owner_(owner), lock_(std::move(lock)), db_(db), exceptions_at_start_(std::uncaught_exceptions()) {}

StateDbLease::StateDbLease(std::unique_ptr<StateDb> own)
    : own_(std::move(own)), db_(own_.get()), exceptions_at_start_(std::uncaught_exceptions()) {}

StateDbLease::StateDbLease(StateDbLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      own_(std::move(other.own_)),
      db_(std::exchange(other.db_, nullptr)),
      exceptions_at_start_(other.exceptions_at_start_) {}

StateDbLease::~StateDbLease() {
  if (!owner_) return;  // a private connection closes with own_
  // A transaction left open (a rollback that failed) or a use cut short by
  // an exception: the connection goes, as a one-off connection would.
  const bool drop = !sqlite3_get_autocommit(db_->handle()) || std::uncaught_exceptions() > exceptions_at_start_;
  owner_->give_back(drop);
}

KeptStateDb::KeptStateDb(double timeout_s, std::function<void(StateDb&)> setup)
    : timeout_s_(timeout_s), setup_(std::move(setup)) {}

std::unique_ptr<StateDb> KeptStateDb::open_set_up(const std::filesystem::path& path) {
  // Setting a connection up (its journal mode above all) can meet the lock
  // of another connection without SQLite's busy wait: it is tried again
  // within the same timeout a statement would wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s_);
  for (;;) {
    auto db = std::make_unique<StateDb>(path, timeout_s_);
    opened_.fetch_add(1, std::memory_order_relaxed);
    try {
      if (setup_) setup_(*db);
      return db;
    } catch (const StateDbError& e) {
      if (e.code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool KeptStateDb::still_the_same_file(const std::filesystem::path& path) const {
  if (!db_ || !identity_ || path != path_) return false;
  const base::FileProbe now = base::probe_file(path);
  return now.identity && *now.identity == *identity_;
}

StateDbLease KeptStateDb::lease(const std::filesystem::path& path) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return StateDbLease(open_set_up(path));
  if (!still_the_same_file(path)) {
    db_.reset();
    identity_.reset();
    path_ = path;
    db_ = open_set_up(path);  // on a throw the slot stays empty
    // Taken after the setup, which may have written the file's header: the
    // identity a later lease must find.
    identity_ = base::probe_file(path).identity;
  }
  return StateDbLease(this, std::move(lock), db_.get());
}

void KeptStateDb::give_back(bool drop) {
  if (drop) {
    db_.reset();
    identity_.reset();
    return;
  }
  // Committed pages go back into the database file now, as the close of a
  // one-off connection would put them, and the WAL is emptied: the file on
  // disk stays complete between uses, and a file replaced while this
  // connection waits never meets a WAL written for the one before. Only
  // without waiting: a reader or writer elsewhere leaves it for a later use.
  const base::FileProbe wal = base::probe_file(path_.string() + "-wal");
  if (wal.identity && wal.identity->size > 0) {
    sqlite3* handle = db_->handle();
    sqlite3_busy_timeout(handle, 0);
    sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(handle, static_cast<int>(std::lround(timeout_s_ * 1000.0)));
  }
  // What this connection did to the file is not a change by anyone else.
  identity_ = base::probe_file(path_).identity;
}

bool KeptStateDb::close_if_idle() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  db_.reset();
  identity_.reset();
  return true;
}

long long KeptStateDb::opened_count() const { return opened_.load(std::memory_order_relaxed); }

}  // namespace pelmora::positions
