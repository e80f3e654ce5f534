#pragma once
// A small owner of one SQLite connection and its prepared statements, as the
// trader-state store uses them: every value is bound, never written into the
// SQL text. Errors throw StateDbError with SQLite's result code.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_identity.hpp"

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
  // The same text without a copy: valid until the next step or reset.
  std::optional<std::string_view> column_view(int index) const;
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
  // The statement of `sql` prepared once for the life of this connection
  // (a statement run every poll is not compiled again each time). Reset
  // before it is handed out; a use steps it and leaves it, and the next use
  // resets it again. One use at a time, as the connection itself.
  StateStatement& prepared(std::string_view sql);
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
  // Runs a statement that binds nothing and returns no row, kept prepared.
  void step_prepared(std::string_view sql);
  sqlite3* db_ = nullptr;
  // The kept statements, few (each caller names a fixed text): finalized
  // before the connection closes.
  std::vector<std::pair<std::string, std::unique_ptr<StateStatement>>> prepared_;
};

class KeptStateDb;

// The use of one connection, from a KeptStateDb: either its kept connection
// (held by this lease alone until the lease ends) or a private connection
// opened for this lease and closed with it.
class StateDbLease {
 public:
  StateDbLease(StateDbLease&& other) noexcept;
  StateDbLease& operator=(StateDbLease&&) = delete;
  StateDbLease(const StateDbLease&) = delete;
  StateDbLease& operator=(const StateDbLease&) = delete;
  ~StateDbLease();

  StateDb& operator*() const { return *db_; }
  StateDb* operator->() const { return db_; }
  // True for the kept connection, false for a private one.
  bool kept() const { return owner_ != nullptr; }

 private:
  friend class KeptStateDb;
  StateDbLease(KeptStateDb* owner, std::unique_lock<std::mutex> lock, StateDb* db);
  explicit StateDbLease(std::unique_ptr<StateDb> own);

  KeptStateDb* owner_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<StateDb> own_;
  StateDb* db_ = nullptr;
  int exceptions_at_start_ = 0;
};

// One connection to a database file, opened once and kept for the process,
// lent to one user at a time. Each lease first checks that the connection
// still belongs to the file now at the path asked: another path (another
// storage root), a file gone, replaced (another device or inode) or changed
// by anything but this connection since its last lease (another size or
// modification time) closes it and opens the file again. A connection that
// a lease left inside a transaction, or gave up while an exception was on its
// way, is closed too, as a one-off connection would have been.
//
// A lease asked while the kept connection is lent (to another thread, or
// further up this thread's own stack) gets a private connection instead,
// opened and closed with the lease as a one-off: nobody waits for the kept
// connection, so no lock order can deadlock, and a nested use never joins
// an outer use's transaction. Contention between connections is SQLite's,
// under the busy timeout.
class KeptStateDb {
 public:
  // `setup` runs once on every connection opened (pragmas, schema).
  KeptStateDb(double timeout_s, std::function<void(StateDb&)> setup);
  KeptStateDb(const KeptStateDb&) = delete;
  KeptStateDb& operator=(const KeptStateDb&) = delete;

  // A connection to the database at `path` (created when missing). Throws
  // StateDbError when it cannot be opened or set up.
  StateDbLease lease(const std::filesystem::path& path);
  // Closes the kept connection unless it is lent now; true when closed (or
  // none was open).
  bool close_if_idle();
  // How many connections this store has opened, kept and private.
  long long opened_count() const;

 private:
  friend class StateDbLease;
  std::unique_ptr<StateDb> open_set_up(const std::filesystem::path& path);
  bool still_the_same_file(const std::filesystem::path& path) const;
  // Called by a kept lease as it ends, the lock still held.
  void give_back(bool drop);

  const double timeout_s_;
  const std::function<void(StateDb&)> setup_;
  std::mutex mu_;  // held by the lease of the kept connection
  std::unique_ptr<StateDb> db_;
  std::filesystem::path path_;
  std::optional<base::FileIdentity> identity_;  // the file as this connection last left it
  std::atomic<long long> opened_{0};
};

}  // namespace pelmora::positions
