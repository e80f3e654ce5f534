/*
 * Keeps users, API keys and login sessions in one SQLite file and resolves presented credentials
 * to user records. Store methods open a connection for the length of the call, so the file path is
 * the only state the store object holds and concurrent calls are coordinated by SQLite. The tables
 * must have been created by init_db before the other methods can work. Passwords are stored as
 * salted PBKDF2 hashes, tokens and keys as SHA-256 digests, so a plain token or key appears only
 * in the answer that creates it. The functions at the end turn request credentials into a user
 * with a permission list and test that list.
 */
#include "control/auth/accounts.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "control/auth/token_manager.hpp"

namespace pelmora::control::auth {

namespace fs = std::filesystem;

namespace {

// Expiry checks in the SQL below compare times as text, which works only while every stored and
// compared stamp uses this one format.
std::string now_text() { return base::fmt_iso_utc(base::now()); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success as 1. Anything else throws, so a buffer still holding zeros can
  // never become a salt or a token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw AccountStoreError("no secure random bytes");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside the digits. Byte 0xAF gives "a"
  // from the shift and "f" from the mask.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Used for both the insert and the login lookup. The UNIQUE column compares exact text, so
// skipping this on either side would split one address into two accounts or make a login miss its
// row.
std::string normalise_email(std::string_view email) { return base::to_lower(base::trim(email)); }

using Value = std::variant<std::nullptr_t, long long, std::string>;

// The store holds e-mail addresses and password and key hashes: its folder
// is the owner's only (0700), the database and its journal, WAL and
// shared-memory files too (0600). SQLite gives the files it creates beside
// the database the database's own mode, so creating that one 0600 first is
// enough; files left looser by an earlier build are tightened.
void keep_store_private(const fs::path& db_path) {
  const fs::path folder = db_path.parent_path();
  std::error_code ec;
  if (!folder.empty()) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (!fs::exists(db_path, ec)) {
    // The mode applies only if this call creates the file. One that appeared since the check is
    // opened unchanged, and the loop below then strips its group and other bits.
    const int fd = ::open(db_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw AccountStoreError("account store " + db_path.string() + " could not be created");
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path p = db_path.string() + suffix;
    // Takes bits away and adds none: 0644 becomes 0600, and 0400 stays as it is.
    if (fs::exists(p, ec))
      fs::permissions(p, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
  }
}

// One connection of one call: write-ahead logging and foreign keys on.
class Db {
 public:
  explicit Db(const fs::path& path) {
    std::error_code ec;
    // Must come before the open, because SQLite would otherwise create the file itself with its
    // looser default mode.
    if (!fs::exists(path, ec)) keep_store_private(path);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // A failed open can still leave a handle, which holds the message. The text is copied before
      // the close, and the close is done by hand because a constructor that throws runs no
      // destructor.
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw AccountStoreError("account store " + path.string() + ": " + why);
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    // SQLite keeps this setting per connection, so it has to be repeated on each open for the
    // REFERENCES clauses to be enforced.
    exec("PRAGMA foreign_keys=ON");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Accepts several statements in one text but binds no values, so it is used here only with fixed
  // SQL. Anything carrying a caller's value goes through query.
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : "error";
      sqlite3_free(err);
      throw AccountStoreError("account store: " + why);
    }
  }

  // Runs one statement with bound values; the rows as maps of their columns.
  std::vector<Json> query(const char* sql, const std::vector<Value>& values = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) fail();
    // Finalizes the statement on a throw as well; sqlite3_close refuses to close a connection that
    // still has an open statement.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite numbers its parameters from 1, so values[0] fills the first question mark.
      const int at = static_cast<int>(i + 1);
      if (std::holds_alternative<std::nullptr_t>(values[i]))
        sqlite3_bind_null(st, at);
      else if (auto* n = std::get_if<long long>(&values[i]))
        sqlite3_bind_int64(st, at, *n);
      else {
        const auto& s = std::get<std::string>(values[i]);
        // The length is passed, so no terminator is needed, and SQLITE_TRANSIENT makes SQLite take
        // its own copy of the text.
        sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
    std::vector<Json> rows;
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      // Constraint violations surface here, while stepping. The connection outlives the exception,
      // so create_user can still ask it for the extended code.
      if (rc != SQLITE_ROW) fail();
      Json row = Json::object();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const char* name = sqlite3_column_name(st, c);
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL:
            row[name] = nullptr;
            break;
          case SQLITE_INTEGER:
            row[name] = static_cast<long long>(sqlite3_column_int64(st, c));
            break;
          default:
            row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  long long changes() const { return sqlite3_changes64(db_); }
  long long last_id() const { return sqlite3_last_insert_rowid(db_); }
  int extended_code() const { return sqlite3_extended_errcode(db_); }

 private:
  [[noreturn]] void fail() { throw AccountStoreError(std::string("account store: ") + sqlite3_errmsg(db_)); }
  sqlite3* db_ = nullptr;
};

// Builds the outward form of a full users row by picking columns, which is what keeps the hash and
// salt out. Permissions are derived from the role on each read and not stored, so an edit to
// role_permissions reaches existing users without a data change.
Json user_record(const Json& row) {
  const std::string role = base::json_str(row, "role");
  return Json{{"id", row.at("id")},
              {"email", row.at("email")},
              {"role", role},
              {"display_name", row.at("display_name")},
              {"permissions", role_permissions(role)},
              {"is_active", base::json_int(row, "is_active") != 0},
              {"created_at", row.at("created_at")},
              {"last_login_at", row.at("last_login_at")}};
}

// The owner's row as the checks use it; the hash and salt stay inside.
Json owner_row(Json row) {
  row.erase("password_hash");
  row.erase("salt");
  return row;
}

// Runs of blanks produce no empty parts: "trade:view  logs:view" with two spaces gives exactly two
// entries, and a text of blanks alone gives none.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

class SqliteAccountStore final : public AccountStore {
 public:
  explicit SqliteAccountStore(fs::path path) : path_(std::move(path)) {
    // A store an earlier build left readable by others is tightened at start.
    std::error_code ec;
    // The existence test matters because keep_store_private creates a missing file; constructing
    // the store should not leave an empty database behind.
    if (fs::exists(path_, ec)) keep_store_private(path_);
  }

  // Can be run repeatedly. IF NOT EXISTS leaves a present table as it is, so a column added to
  // this text does not reach a database that already has the table.
  void init_db() override {
    keep_store_private(path_);
    Db db(path_);
    db.exec(
        "CREATE TABLE IF NOT EXISTS users ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL,"
        " salt TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'viewer', display_name TEXT NOT NULL DEFAULT '',"
        " is_active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, last_login_at TEXT);"
        "CREATE TABLE IF NOT EXISTS api_keys ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " key_hash TEXT UNIQUE NOT NULL, key_prefix TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',"
        " scopes TEXT NOT NULL DEFAULT 'trade:view', created_at TEXT NOT NULL, last_used_at TEXT, expires_at TEXT,"
        " is_active INTEGER NOT NULL DEFAULT 1);"
        "CREATE TABLE IF NOT EXISTS sessions ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " token_hash TEXT UNIQUE NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_users_email ON users(email);"
        "CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash);"
        "CREATE INDEX IF NOT EXISTS idx_sessions_token ON sessions(token_hash);");
  }

  // An unknown role is a caller's error and throws, while a taken email is an ordinary answer with
  // ok false. The password is hashed before the connection opens, so the slow step holds nothing
  // in the database. The salt is 16 random bytes written as 32 hex characters.
  Json create_user(std::string_view email, std::string_view password, std::string_view role,
                   std::string_view display_name) override {
    const auto& all = roles();
    if (std::find(all.begin(), all.end(), role) == all.end())
      throw std::invalid_argument("Invalid role: " + std::string(role) +
                                  ". Choose from: ['admin', 'trader', 'viewer']");
    const std::string salt = to_hex(random_bytes(16));
    const std::string hash = hash_password(password, salt);
    Db db(path_);
    try {
      db.query(
          "INSERT INTO users (email, password_hash, salt, role, display_name, created_at) VALUES (?, ?, ?, ?, ?, ?)",
          {normalise_email(email), hash, salt, std::string(role), base::trim(display_name), now_text()});
    } catch (const AccountStoreError&) {
      // The UNIQUE column decides, not a lookup beforehand, so of two simultaneous registrations
      // of one email only one succeeds. The extended code is needed because the basic one does not
      // tell a duplicate from other constraint failures.
      if (db.extended_code() == SQLITE_CONSTRAINT_UNIQUE)
        return Json{{"ok", false}, {"error", "EMAIL_EXISTS"}, {"message", "A user with this email already exists."}};
      throw;
    }
    // The last row id belongs to this connection, so another caller's insert cannot change it
    // between the two statements.
    const auto rows = db.query("SELECT * FROM users WHERE id = ?", {db.last_id()});
    return Json{{"ok", true}, {"user", user_record(rows.at(0))}};
  }

  Json authenticate(std::string_view email, std::string_view password) override {
    Db db(path_);
    // A deactivated user is filtered out here and so gets the same refusal as an unknown email or
    // a wrong password.
    const auto rows = db.query("SELECT * FROM users WHERE email = ? AND is_active = 1", {normalise_email(email)});
    const Json refused{{"ok", false}, {"error", "INVALID_CREDENTIALS"}};
    if (rows.empty()) {
      // Costs what a real check costs, so an unknown email is not told apart by time.
      (void)hash_password(password, "00000000000000000000000000000000");
      return refused;
    }
    const Json& row = rows.front();
    if (!verify_password(password, base::json_str(row, "salt"), base::json_str(row, "password_hash"))) return refused;
    // The row was read before this update, so the record returned below shows the previous login
    // time, or null on a first login.
    db.query("UPDATE users SET last_login_at = ? WHERE id = ?", {now_text(), row.at("id").get<long long>()});
    return Json{{"ok", true}, {"user", user_record(row)}};
  }

  // Finds deactivated users too; is_active in the record tells them apart.
  std::optional<Json> get_user(long long id) override {
    Db db(path_);
    const auto rows = db.query("SELECT * FROM users WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return user_record(rows.front());
  }

  Json list_users() override {
    Db db(path_);
    Json out = Json::array();
    for (const auto& row : db.query("SELECT * FROM users ORDER BY created_at DESC, id DESC"))
      out.push_back(user_record(row));
    return out;
  }

  bool deactivate_user(long long id) override {
    Db db(path_);
    // Takes the write lock at the start, so any wait for it happens before the first change. The
    // three changes then stand or fall together: a user cannot end up switched off with keys or
    // sessions left in place.
    db.exec("BEGIN IMMEDIATE");
    try {
      db.query("UPDATE users SET is_active = 0 WHERE id = ?", {id});
      db.query("UPDATE api_keys SET is_active = 0 WHERE user_id = ?", {id});
      db.query("DELETE FROM sessions WHERE user_id = ?", {id});
      db.exec("COMMIT");
    } catch (...) {
      db.exec("ROLLBACK");
      throw;
    }
    return true;
  }

  // A key can carry only scopes its owner holds, unless the owner has "*". If a trader asks for
  // "trade:view role:admin", the first is held and the second is not, so the answer is FORBIDDEN
  // and nothing is written.
  Json create_api_key(long long user_id, std::string_view name, std::string_view scopes, long long days) override {
    const auto owner = get_user(user_id);
    const Json held = owner ? owner->at("permissions") : Json::array();
    const bool all = std::find(held.begin(), held.end(), Json("*")) != held.end();
    for (const auto& scope : split_blanks(scopes)) {
      if (!all && std::find(held.begin(), held.end(), Json(scope)) == held.end())
        return Json{{"ok", false}, {"error", "FORBIDDEN"}};
    }
    // The loop refuses a missing owner only when some scope was asked for; with none it does not
    // run, and this line catches the case.
    if (!owner) return Json{{"ok", false}, {"error", "FORBIDDEN"}};
    const std::string key = "pmr_" + base64url_encode(random_bytes(32));
    // Keeps "pmr_" and the next eight characters, enough for the owner to recognise a key in the
    // list later.
    const std::string prefix = key.substr(0, 12) + "...";
    Json expires = nullptr;
    // Zero or negative days leave the expiry NULL, which validate_api_key reads as no expiry; 365
    // days become 8760 hours.
    if (days > 0) expires = base::fmt_iso_utc(base::now() + std::chrono::hours(24 * days));
    Db db(path_);
    db.query(
        "INSERT INTO api_keys (user_id, key_hash, key_prefix, name, scopes, created_at, expires_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        {user_id, base::sha256_hex(key), prefix, std::string(name), std::string(scopes), now_text(),
         expires.is_null() ? Value(nullptr) : Value(expires.get<std::string>())});
    return Json{{"ok", true},
                {"api_key", key},
                {"prefix", prefix},
                {"name", std::string(name)},
                {"scopes", std::string(scopes)},
                {"expires_at", expires}};
  }

  std::optional<Json> validate_api_key(std::string_view key) override {
    // Text without the key prefix is turned away before any hashing or database work.
    if (!key.starts_with("pmr_")) return std::nullopt;
    const std::string now = now_text();
    Db db(path_);
    // Rows become maps by column name, so the key's id needs its alias: as plain "id" it would
    // overwrite the user's. Both the key and its owner must be active.
    const auto rows = db.query(
        "SELECT u.*, k.scopes AS scopes, k.id AS key_id FROM api_keys k JOIN users u ON u.id = k.user_id"
        " WHERE k.key_hash = ? AND k.is_active = 1 AND u.is_active = 1 AND (k.expires_at IS NULL OR k.expires_at > ?)",
        {base::sha256_hex(key), now});
    if (rows.empty()) return std::nullopt;
    Json row = owner_row(rows.front());
    db.query("UPDATE api_keys SET last_used_at = ? WHERE id = ?", {now, row.at("key_id").get<long long>()});
    // Needed only for the update above; callers get the owner's columns plus the key's scopes.
    row.erase("key_id");
    return row;
  }

  Json list_api_keys(long long user_id) override {
    Db db(path_);
    Json out = Json::array();
    // Names its columns so that key_hash stays out. Revoked keys remain listed, with is_active 0.
    for (auto& row :
         db.query("SELECT id, key_prefix, name, scopes, created_at, last_used_at, expires_at, is_active FROM api_keys"
                  " WHERE user_id = ? ORDER BY created_at DESC, id DESC",
                  {user_id}))
      out.push_back(std::move(row));
    return out;
  }

  // Both ids must match, so one user cannot switch off another's key. The row is kept, and true
  // means that the statement ran, not that a key was found.
  bool revoke_api_key(long long key_id, long long user_id) override {
    Db db(path_);
    db.query("UPDATE api_keys SET is_active = 0 WHERE id = ? AND user_id = ?", {key_id, user_id});
    return true;
  }

  Json create_session(long long user_id) override {
    const std::string token = base64url_encode(random_bytes(48));
    const std::string now = now_text();
    const std::string expires = base::fmt_iso_utc(base::now() + std::chrono::hours(kSessionDurationHours));
    Db db(path_);
    // Clears only this user's expired sessions. Current ones stay, so a user can be logged in from
    // several places at once.
    db.query("DELETE FROM sessions WHERE user_id = ? AND expires_at < ?", {user_id, now});
    db.query("INSERT INTO sessions (user_id, token_hash, created_at, expires_at) VALUES (?, ?, ?, ?)",
             {user_id, base::sha256_hex(token), now, expires});
    return Json{{"token", token}, {"expires_at", expires}};
  }

  std::optional<Json> validate_session(std::string_view token) override {
    Db db(path_);
    // The user row is read anew on each check, so a changed role or a deactivation takes effect on
    // the next request. A session whose expiry equals the current time is already refused.
    const auto rows = db.query(
        "SELECT u.* FROM sessions s JOIN users u ON u.id = s.user_id"
        " WHERE s.token_hash = ? AND s.expires_at > ? AND u.is_active = 1",
        {base::sha256_hex(token), now_text()});
    if (rows.empty()) return std::nullopt;
    return owner_row(rows.front());
  }

  void destroy_session(std::string_view token) override {
    Db db(path_);
    db.query("DELETE FROM sessions WHERE token_hash = ?", {base::sha256_hex(token)});
  }

 private:
  fs::path path_;
};

}  // namespace

const std::vector<std::string>& roles() {
  static const std::vector<std::string> all{"admin", "trader", "viewer"};
  return all;
}

// An unknown role gets an empty list, which has_permission answers with false for every name.
Json role_permissions(std::string_view role) {
  if (role == "admin") return Json::array({"*"});
  if (role == "trader")
    return Json::array({"trade:execute", "trade:view", "config:view", "config:edit_params", "logs:view"});
  if (role == "viewer") return Json::array({"trade:view", "config:view", "logs:view"});
  return Json::array();
}

// The salt goes in as its hex characters, not as the bytes they encode. Neither that choice nor
// the iteration count is stored beside the hash, so changing either makes every existing password
// fail. The result is 64 hex characters.
std::string hash_password(std::string_view password, std::string_view salt_hex) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt_hex.data()), static_cast<int>(salt_hex.size()),
                        kPasswordIterations, EVP_sha256(), sizeof out, out) != 1)
    throw AccountStoreError("password hashing failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

bool verify_password(std::string_view password, std::string_view salt_hex, std::string_view stored_hash) {
  // A comparison that stopped at the first difference would show through its timing how much of
  // the hash matched.
  return base::equal_in_constant_time(hash_password(password, salt_hex), stored_hash);
}

std::unique_ptr<AccountStore> make_sqlite_account_store(fs::path db_path) {
  return std::make_unique<SqliteAccountStore>(std::move(db_path));
}

// A valid session wins; a bearer token that fails does not end the search, and the API key is
// tried next. A session carries the permissions of its role, a key only its own scopes, so a key
// can be narrower than its owner.
std::optional<Json> extract_user(AccountStore& store, std::string_view authorization, std::string_view x_api_key) {
  if (authorization.starts_with("Bearer ")) {
    if (auto row = store.validate_session(authorization.substr(7))) {
      const std::string role = base::json_str(*row, "role");
      return Json{{"id", row->at("id")},
                  {"email", row->at("email")},
                  {"role", role},
                  {"display_name", row->at("display_name")},
                  {"permissions", role_permissions(role)}};
    }
  }
  if (!x_api_key.empty()) {
    if (auto row = store.validate_api_key(x_api_key)) {
      Json scopes = Json::array();
      for (auto& s : split_blanks(base::json_str(*row, "scopes"))) scopes.push_back(std::move(s));
      return Json{{"id", row->at("id")},     {"email", row->at("email")},
                  {"role", row->at("role")}, {"display_name", row->at("display_name")},
                  {"permissions", scopes},   {"auth_method", "api_key"}};
    }
  }
  return std::nullopt;
}

// Names must match whole: "*" grants everything, but an entry such as "trade:*" would match only
// that exact text. A permission list that is not an array grants nothing.
bool has_permission(const Json& user, std::string_view permission) {
  const Json perms = base::json_at(user, "permissions");
  if (!perms.is_array()) return false;
  for (const auto& p : perms) {
    if (p.is_string() && (p.get<std::string>() == "*" || p.get<std::string>() == permission)) return true;
  }
  return false;
}

}  // namespace pelmora::control::auth
