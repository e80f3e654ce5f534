/*
 * Moves new inbox events into the cleaned store, one tenant folder after another in name order.
 * For each tenant it reads from the saved byte offset, drops events whose key is known, cleans and
 * writes the rest, and last commits the keys together with the new offset. That order matters: the
 * bookkeeping may only move once the events are written. A small SQLite wrapper holds offsets and
 * keys and turns database errors into exceptions, which end the run; tenants committed before that
 * keep their progress.
 */
#include "control/consume/clean_inbox.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "control/consume/data_cleaner.hpp"
#include "control/upload/upload_files.hpp"

namespace pelmora::control::consume {

namespace {

class Bookkeeping {
 public:
  explicit Bookkeeping(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // NOMUTEX leaves out SQLite's lock on the connection, so one Bookkeeping must not be used by
    // two threads at once.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // The message lives in the handle, so it is copied before the close. Closing here is needed
      // because the destructor does not run when a constructor throws.
      const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path.string() + ": " + why);
    }
    // Waits up to 10 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 10000);
    exec("CREATE TABLE IF NOT EXISTS cursors (tenant TEXT PRIMARY KEY, file_offset INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS cleaned_keys (tenant TEXT NOT NULL, key TEXT NOT NULL, "
         "PRIMARY KEY (tenant, key)) WITHOUT ROWID");
  }
  ~Bookkeeping() { sqlite3_close(db_); }
  Bookkeeping(const Bookkeeping&) = delete;
  Bookkeeping& operator=(const Bookkeeping&) = delete;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // SQLite allocated the text, so it is copied first and then given back with sqlite3_free.
      const std::string why = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error(std::string("consumer bookkeeping: ") + why);
    }
  }

  // A tenant without a row starts at offset 0, the beginning of its file.
  std::uintmax_t cursor(const std::string& tenant) {
    Statement s(db_, "SELECT file_offset FROM cursors WHERE tenant = ?");
    s.text(1, tenant);
    return s.step() ? static_cast<std::uintmax_t>(sqlite3_column_int64(s.get(), 0)) : 0;
  }

  bool has_key(const std::string& tenant, const std::string& key) {
    Statement& s = lookup();
    // The statement is shared between lookups, and SQLite refuses new bindings on one that was
    // stepped and not reset.
    sqlite3_reset(s.get());
    s.text(1, tenant);
    s.text(2, key);
    return s.step();
  }

  // Keys and offset are stored together or not at all. An offset without its keys would let a
  // rewritten file bring the same events in again.
  void commit(const std::string& tenant, const std::vector<std::string>& keys, std::uintmax_t offset) {
    // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows up
    // before any row is inserted.
    exec("BEGIN IMMEDIATE");
    try {
      Statement ins(db_, "INSERT OR IGNORE INTO cleaned_keys (tenant, key) VALUES (?, ?)");
      for (const auto& k : keys) {
        sqlite3_reset(ins.get());
        ins.text(1, tenant);
        ins.text(2, k);
        ins.step();
      }
      Statement cur(db_, "INSERT INTO cursors (tenant, file_offset) VALUES (?, ?) "
                         "ON CONFLICT(tenant) DO UPDATE SET file_offset = excluded.file_offset");
      cur.text(1, tenant);
      sqlite3_bind_int64(cur.get(), 2, static_cast<sqlite3_int64>(offset));
      cur.step();
      exec("COMMIT");
    } catch (...) {
      // Calls SQLite directly because exec() would throw if the rollback failed and hide the first
      // error.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  class Statement {
   public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
      if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("consumer bookkeeping: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() { return st_; }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text, so `v` may go away
    // before the step.
    void text(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    // True for a row, false when done; throws on an error.
    bool step() {
      const int rc = sqlite3_step(st_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      throw std::runtime_error(std::string("consumer bookkeeping: ") + sqlite3_errmsg(db_));
    }

   private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
  };

  Statement& lookup() {
    if (!lookup_) lookup_ = std::make_unique<Statement>(db_, "SELECT 1 FROM cleaned_keys WHERE tenant = ? AND key = ?");
    return *lookup_;
  }

  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> lookup_;
};

// Sorted keys make the hash independent of member order: {"a":1,"b":2} and {"b":2,"a":1} are the
// same event.
std::string event_key(const Json& raw) { return base::sha256_hex(base::dump_line(raw, false, /*sort_keys=*/true)); }

}  // namespace

InboxCleaning clean_inbox() {
  const fs::path inbox = server_trades_dir();
  if (!fs::is_directory(inbox)) throw std::runtime_error("Server trades folder not found: " + inbox.string());
  std::vector<fs::path> tenants;
  for (const auto& entry : fs::directory_iterator(inbox))
    if (entry.is_directory()) tenants.push_back(entry.path());
  std::sort(tenants.begin(), tenants.end());
  InboxCleaning result;
  Bookkeeping book(consumer_db_path());
  for (const auto& folder : tenants) {
    const std::string tenant = folder.filename().string();
    const fs::path events_file = folder / "events.ndjson";
    if (!fs::is_regular_file(events_file)) continue;
    if (!upload::is_plain_name(tenant)) {
      base::log_warning_once("[consumer] inbox folder is no plain tenant name, passed over: " +
                             base::printable_for_log(tenant));
      continue;
    }
    std::uintmax_t offset = book.cursor(tenant);
    std::error_code ec;
    // With a cursor of 500 and a file of now 300 bytes, reading starts at 0. If the size cannot be
    // read, file_size returns the largest value and the offset stays.
    if (fs::file_size(events_file, ec) < offset) offset = 0;  // rewritten from its start: keys guard the rest
    EventLines lines = read_event_lines(events_file, offset, /*take_unfinished=*/false);
    result.bad_lines += static_cast<long long>(lines.bad_lines);
    std::vector<Json> fresh;
    std::vector<std::string> keys;
    std::set<std::string> batch_keys;
    for (auto& e : lines.events) {
      std::string key = event_key(e);
      // The set catches repeats inside this batch, whose keys are not in the database yet; the
      // database catches those of earlier runs.
      if (!batch_keys.insert(key).second || book.has_key(tenant, key)) {
        ++result.skipped;
        continue;
      }
      // Keys are kept for each fresh event, also those the cleaner then leaves out, so they are
      // not tried again.
      keys.push_back(std::move(key));
      fresh.push_back(std::move(e));
    }
    if (!fresh.empty()) {
      DataCleaner cleaner;
      auto [cleaned, report] = cleaner.clean_batch(fresh);
      // If cleaning or writing throws, the commit below is not reached, and the next run reads the
      // same lines again.
      if (!cleaned.empty()) write_cleaned_events(cleaned, tenant);
      result.cleaned += static_cast<long long>(cleaned.size());
    }
    // Blank, bad or repeated lines move the offset too and are committed, so they are not read
    // again; with nothing new, no transaction is opened.
    if (lines.end_offset != offset || !keys.empty()) book.commit(tenant, keys, lines.end_offset);
  }
  if (result.bad_lines > 0)
    base::log_warning("[consumer] inbox lines that were no JSON object skipped: " + std::to_string(result.bad_lines));
  return result;
}

}  // namespace pelmora::control::consume
