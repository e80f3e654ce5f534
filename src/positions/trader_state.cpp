#include "positions/trader_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_look.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/ea_files.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/data_layer.hpp"
#include "core/effective_params.hpp"
#include "core/kept_files.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "positions/closure_stats.hpp"
#include "positions/field_readers.hpp"
#include "positions/position_attribution.hpp"
#include "positions/position_lifecycle.hpp"
#include "positions/report_consumer.hpp"
#include "positions/state_db.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStateDedupeKeep = 200;
constexpr double kStateRolloverRepeatSeconds = 30.0;

const char* const kStateStageFlags[] = {"l1_breakeven_done", "partial_done", "l2_partial_closed", "l3_partial_closed",
                                        "trend_run_mode"};

// The keys a terminal view that shows a position hands to the state.
const char* const kStateViewKeys[] = {"position_open", "position_ticket", "position_side", "position_price",
                                      "position_sl",   "position_tp",     "position_vol",  "position_entry",
                                      "positions_all", "balance",         "equity"};

// The legacy soft-limit orders this store still publishes: none are ever
// registered, so the published map is always empty.
// The request writer's soft-limit table (always empty: nothing adds entries).
Json state_soft_limit_registry() { return _soft_limits(); }

bool state_truthy_key(const Json& state, const char* key) {
  const Json* v = field_ptr(state, key);
  return v && base::json_truthy(*v);
}

// The data folder's state files, whether or not it exists yet.
fs::path state_folder() { return core::data_dir() / "bridge" / "state"; }

// Makes `folder` (and its parents) unless it is one: a folder found is seen
// once per base::FileLookScope round (every call outside one), so a poll's
// loads and saves look at each folder once; one removed meanwhile is made
// again by the next round's first load or save.
void state_make_folder(const fs::path& folder) {
  if (base::look_at_folder(folder)) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
}

void state_prepare_folders() {
  state_make_folder(state_folder());
  fs::path logs = core::logs_dir();
  state_make_folder(logs / "review_pending");
  // The shared runtime-lock folder under the user's data folder.
  fs::path user_data;
  const core::Platform platform = core::current_platform();
  if (platform == core::Platform::Windows) {
    if (auto appdata = base::get_env_nonblank("APPDATA")) user_data = *appdata;
  } else if (platform == core::Platform::MacOS) {
    user_data = fs::path(base::home_dir()) / "Library" / "Application Support";
  } else if (auto xdg = base::get_env_nonblank("XDG_DATA_HOME")) {
    user_data = *xdg;
  } else {
    user_data = fs::path(base::home_dir()) / ".local" / "share";
  }
  // Only a real folder path: a blank or relative setting is never taken
  // against the working folder.
  if (user_data.is_absolute()) state_make_folder(user_data / "Caskelt" / "runtime_locks");
}

// Writes the mirror; failures are logged. The mirror has other writers (the
// direction registry's `agent_direction`, the pipeline's runtime-open-guard
// keys), so the state is laid over what the file holds: its keys win, keys
// only the file has stay where they are.
void state_write_mirror(const Json& state) {
  const fs::path mirror = state_file_path();
  // A save that changed nothing in the mirror's keys (most polls) neither
  // copies nor compares the whole file under its lock.
  if (core::agent_state_mirror_holds(mirror, state)) return;
  try {
    core::lay_over_agent_state_mirror(mirror, state);
  } catch (const std::exception& e) {
    // save_state never fails its caller: the mirror is written again at the
    // next save, and the daemon log says why.
    core::daemon_log(std::string("[save_state] mirror write failed: ") + e.what(), "WARN");
  }
}

// One entry of `positions_all` for the position: the map of its ticket, else
// the first map; nullptr when there is none.
const Json* state_position_entry(const Json& state) {
  const Json* list = field_ptr(state, "positions_all");
  if (!list || !list->is_array() || list->empty()) return nullptr;
  const long long ticket = field_whole(state, "position_ticket");
  if (ticket > 0)
    for (const auto& p : *list)
      if (p.is_object() && field_whole(p, "ticket") == ticket) return &p;
  for (const auto& p : *list)
    if (p.is_object()) return &p;
  return nullptr;
}

// True when the view's position list names `ticket`.
bool lists_ticket(const Json& view, long long ticket) {
  const Json* list = field_ptr(view, "positions_all");
  if (!list || !list->is_array()) return false;
  for (const auto& p : *list)
    if (p.is_object() && field_whole(p, "ticket") == ticket) return true;
  return false;
}

// The stored position as it was before the terminal's view went over it.
Json vanished_position_snapshot(const Json& state) {
  Json out = Json::object();
  for (const auto& [key, value] : state.items())
    if (key.rfind("position_", 0) == 0) out[key] = value;
  return out;
}

// Every position key back to its default: what a new position starts from.
void clear_position_identity(Json& state) {
  for (const auto& [key, value] : trader_state_defaults().items())
    if (key.rfind("position_", 0) == 0 && key != "position_open" && key != "position_ticket" &&
        std::find(std::begin(kStateViewKeys), std::end(kStateViewKeys), key) == std::end(kStateViewKeys))
      state[key] = value;
  for (const char* flag : kStateStageFlags) state[flag] = false;
}

void state_handle_ticket_rollover(Json& state, long long stored_ticket, long long terminal_ticket) {
  const double now = base::now_epoch();
  const Json* last = field_ptr(state, "_last_ticket_rollover");
  if (last && last->is_object() && field_whole(*last, "prev") == stored_ticket &&
      field_whole(*last, "curr") == terminal_ticket) {
    auto ts = field_number(*last, "ts");
    if (ts && now - *ts < kStateRolloverRepeatSeconds) {
      state["_last_ticket_rollover"]["ts"] = now;
      return;
    }
  }
  // The new ticket inherits the decision, signal, strategy and owners of the
  // old one: the stored attribution completed from the lifecycle record of
  // that ticket, else from the state itself.
  Json fallback = position_attribution_fallback_from_state(state);
  try {
    const Json lifecycle = load_position_lifecycle();
    const Json* current = field_ptr(lifecycle, "current");
    if (current && current->is_object()) {
      const LifecycleStatus status = lifecycle_status_from_text(field_text(*current, "status"));
      if ((status == LifecycleStatus::open || status == LifecycleStatus::closing ||
           status == LifecycleStatus::opening) &&
          field_whole(*current, "ticket") == stored_ticket)
        fallback = *current;
    }
  } catch (const std::exception& e) {
    // Without the lifecycle record the state itself is the fallback.
    base::log_warning_once(std::string("[LOAD_STATE] lifecycle unreadable on ticket rollover: ") + e.what());
  }
  const Json stored_attribution = state.value("position_attribution", Json::object());
  Json fields = position_state_fields_from_attribution(stored_attribution, to_text(Action::open), fallback);
  const Json attribution = fields["position_attribution"];
  for (auto& [key, value] : fields.items()) state[key] = std::move(value);

  for (const char* flag : kStateStageFlags) state[flag] = false;
  state["trailing_telemetry"] = Json::object();
  state["position_time"] = now;
  state["_last_ticket_rollover"] = Json{{"prev", stored_ticket}, {"curr", terminal_ticket}, {"ts", now}};

  try {
    OpenFill fill;
    fill.ticket = terminal_ticket;
    fill.side = base::to_upper(base::trim(field_text(state, "position_side")));
    if (fill.side.empty()) fill.side = to_text(Side::buy);
    fill.volume = field_number_or(state, "position_vol", 0.0);
    fill.entry_price = field_number_or(state, "position_entry", 0.0);
    fill.sl = field_number_or(state, "position_sl", 0.0);
    fill.tp = field_number_or(state, "position_tp", 0.0);
    fill.symbol = "XAUUSD";
    if (const Json* list = field_ptr(state, "positions_all"); list && list->is_array() && !list->empty()) {
      std::string symbol = base::trim(field_text(list->front(), "symbol"));
      if (!symbol.empty()) fill.symbol = symbol;
    }
    fill.source = "bridge_load_state_ticket_rollover";
    sync_open_fill(attribution, fill);
  } catch (const std::exception& e) {
    core::daemon_log(std::string("sync_open_fill load_state ticket rollover failed: ") + e.what());
  }
  core::daemon_log("[LOAD_STATE] detected ticket rollover " + std::to_string(stored_ticket) + "->" +
                   std::to_string(terminal_ticket) + "; reset runner/breakeven state");
}

// The values of the rows last read, with the stored text each came from:
// a load every poll finds most rows as the last one left them (the process
// wrote them itself), and a row whose text is the very same takes its kept
// value instead of a new parse. Keyed on each row's exact text (the reading
// is a function of the text alone, whichever database holds it), so any row
// another writer changed is parsed again. Bound: kStateRowMemoKeys rows
// (a new key beyond them starts the memo afresh).
constexpr std::size_t kStateRowMemoKeys = 512;
struct KeptStateRow {
  std::string text;   // the stored text
  Json value;         // its reading: the parsed value, else the text itself
  bool json = false;  // whether the text parsed as JSON
  // The row's content under the position view's change rule (made when a
  // save first compares a new text with this one; a function of the text).
  std::optional<std::string> marks_content;
  const base::ChangeRule* marks_rule = nullptr;  // the rule it was made with
};
struct StateRowMemo {
  std::mutex mu;
  std::unordered_map<std::string, KeptStateRow> rows;  // key -> its row as last read
};
StateRowMemo& state_row_memo() {
  static auto* memo = new StateRowMemo();  // never destroyed: loads may run while the process exits
  return *memo;
}

// The text of every row of `state_kv` as this process last saw the whole
// table on the kept connection (the last save's transaction read it, and
// laid over it what it wrote), stamped with what tells whether anyone changed the
// database since: the connection itself, SQLite's data version (moves with
// a commit by any other connection, in this process or another) and the
// connection's own count of changed rows (moves with any write of its own,
// the rows this store writes or another caller's). While the stamp holds,
// the table is the one kept, so a save that writes nothing (its rows as
// stored, or their marks alone held back) knows it without a transaction.
// Bound: the one table's rows.
struct StateDbStamp {
  sqlite3* handle = nullptr;
  long long opened = 0;  // how many connections the store had opened
  long long data_version = 0;
  long long own_changes = 0;
  bool operator==(const StateDbStamp&) const = default;
};
struct KnownStoredRows {
  std::mutex mu;
  std::optional<StateDbStamp> stamp;  // absent: not known
  std::string db;                     // the database the rows belong to
  std::unordered_map<std::string, std::optional<std::string>> rows;  // key -> its text (absent: NULL)
};
KnownStoredRows& known_stored_rows() {
  static auto* known = new KnownStoredRows();  // never destroyed: saves may run while the process exits
  return *known;
}

// The data version, read in its own read (or within the open transaction).
long long state_data_version(StateDb& db) {
  StateStatement& stmt = db.prepared("PRAGMA data_version");
  const std::unique_ptr<StateStatement, void (*)(StateStatement*)> reset_at_end(&stmt,
                                                                                 [](StateStatement* s) { s->reset(); });
  if (!stmt.step()) throw StateDbError(SQLITE_ERROR, "PRAGMA data_version gave no row");
  return stmt.column_int64(0);
}

KeptStateDb& state_kept_db();

// The stamp with the data version `version` read before the rows.
StateDbStamp state_db_stamp(StateDb& db, long long version) {
  return StateDbStamp{db.handle(), state_kept_db().opened_count(), version, sqlite3_total_changes64(db.handle())};
}

void forget_known_stored_rows() {
  KnownStoredRows& known = known_stored_rows();
  std::lock_guard lk(known.mu);
  known.stamp.reset();
  known.rows.clear();
}

// Step 2 of a load: every stored row, each value parsed (raw text when it is
// not JSON).
Json state_read_rows(StateDb& db) {
  Json out = Json::object();
  StateRowMemo& memo = state_row_memo();
  std::lock_guard memo_lock(memo.mu);
  // The connection's kept statement, reset again however the reading ends
  // (a pending one would hold its read snapshot).
  StateStatement& stmt = db.prepared("SELECT key, value FROM state_kv");
  const std::unique_ptr<StateStatement, void (*)(StateStatement*)> reset_at_end(&stmt,
                                                                                 [](StateStatement* s) { s->reset(); });
  while (stmt.step()) {
    auto key_view = stmt.column_view(0);
    if (!key_view) continue;
    std::string key(*key_view);
    auto value = stmt.column_view(1);
    if (!value) {
      out[key] = nullptr;
      continue;
    }
    auto kept = memo.rows.find(key);
    if (kept != memo.rows.end() && kept->second.text == *value) {
      out[key] = kept->second.value;
      continue;
    }
    auto parsed = base::parse_json(*value);
    const bool json = parsed.has_value();
    Json read = json ? std::move(*parsed) : Json(std::string(*value));
    if (kept != memo.rows.end()) {
      kept->second = KeptStateRow{std::string(*value), read, json};
    } else {
      if (memo.rows.size() >= kStateRowMemoKeys) memo.rows.clear();
      memo.rows.emplace(key, KeptStateRow{std::string(*value), read, json});
    }
    out[key] = std::move(read);
  }
  return out;
}

// The rows the last load read on the kept connection, in the table's scan
// order, stamped as KnownStoredRows is (connection, data version read before
// the rows, own changes): while the stamp holds, nobody has written the
// database since, so the table scans as it did and a load takes these rows
// instead of scanning again. A commit by any other connection moves the data
// version, a write of this connection its change count, a reopen the
// opened count: each is read again. Bound: the one table's rows.
struct KnownLoadedRows {
  std::mutex mu;
  std::optional<StateDbStamp> stamp;  // absent: not known
  Json rows;
};
KnownLoadedRows& known_loaded_rows() {
  static auto* known = new KnownLoadedRows();  // never destroyed: loads may run while the process exits
  return *known;
}

// Step 2 of a load on `db`: the rows as state_read_rows reads them.
Json state_load_rows(StateDbLease& db) {
  if (!db.kept()) return state_read_rows(*db);
  const StateDbStamp stamp = state_db_stamp(*db, state_data_version(*db));
  KnownLoadedRows& known = known_loaded_rows();
  {
    std::lock_guard lk(known.mu);
    if (known.stamp && *known.stamp == stamp) return known.rows;
  }
  Json rows = state_read_rows(*db);
  std::lock_guard lk(known.mu);
  known.stamp = stamp;
  known.rows = rows;
  return rows;
}

double state_number(const Json& state, const char* key) { return field_number_or(state, key, 0.0); }

void state_create_tables(StateDb& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS state_kv (key TEXT PRIMARY KEY, value TEXT, "
      "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
      "CREATE TABLE IF NOT EXISTS active_positions (ticket INTEGER PRIMARY KEY, side TEXT, volume REAL, "
      "entry_price REAL, sl REAL, tp REAL, agent_id TEXT, opened_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);");
}

void state_set_up_connection(StateDb& db) {
  db.exec("PRAGMA journal_mode=WAL;");
  db.exec("PRAGMA synchronous=FULL;");
}

// The process's connection to the database, kept open between uses (with its
// WAL) and set up once when opened: pragmas, then both tables. Never
// destroyed, since other threads may still save while the process exits; a
// normal exit closes it when idle, which checkpoints the WAL into the file.
KeptStateDb& state_kept_db() {
  static KeptStateDb* const kept = [] {
    auto* made = new KeptStateDb(kStateDbTimeoutSeconds, [](StateDb& db) {
      state_set_up_connection(db);
      state_create_tables(db);
    });
    std::atexit([] { close_kept_state_db(); });
    return made;
  }();
  return *kept;
}

// Upserts into `state_kv` the keys of the map whose stored value differs
// (values as one line of ASCII JSON), in one transaction that holds the write
// lock while it compares: the comparison is with the rows as they are now,
// whoever wrote them last, never with a copy kept in memory. A save that
// changes nothing writes nothing, so it neither waits for the disk nor
// refreshes `updated_at`. Raises on a database failure; a written row is on
// disk (synchronous=FULL) before this returns.
// Rows of the database whose last change moved nothing but the marks of a
// position (its current price and floating profit) or the account's equity:
// when a save changes nothing else, they are held in memory for the
// heartbeat (core::cycle_heartbeat_seconds) instead of a synced commit every
// poll, and laid over the rows this process loads; a save that changes
// anything else writes them along.
struct HeldMarkRow {
  std::string text;
  std::optional<Json> value;  // parse_json of the text, when the save that held it parsed it
};
struct HeldMarkRows {
  std::mutex mu;
  std::string db;                                     // the database they belong to
  std::unordered_map<std::string, HeldMarkRow> rows;  // key -> its row
  double flushed_at = -1e18;                          // monotonic
};
HeldMarkRows& held_mark_rows() {
  static auto* held = new HeldMarkRows();  // never destroyed: saves may run while the process exits
  return *held;
}

// True when the stored text and the new one differ in marks alone; the new
// text's reading is left in `after` (the held row keeps it for the loads).
bool state_marks_only(const std::string& key, const std::optional<std::string>& stored, const std::string& text,
                      std::optional<Json>& after) {
  if (!stored) return false;
  after = base::parse_json(text);
  if (!after) return false;
  const base::ChangeRule& rule = core::position_view_change_rule();
  std::string after_content;
  {
    Json wrapped = Json::object();
    Json& slot = wrapped[key];
    slot = std::move(*after);
    after_content = base::content_of(wrapped, rule);
    after = std::move(slot);
  }
  // The stored text is most often the one the last load read: its kept
  // reading serves (the very same text, so the very same value), and so does
  // the content made of it at the last save.
  {
    StateRowMemo& memo = state_row_memo();
    std::lock_guard memo_lock(memo.mu);
    if (auto kept = memo.rows.find(key); kept != memo.rows.end() && kept->second.json && kept->second.text == *stored) {
      KeptStateRow& row = kept->second;
      if (!row.marks_content || row.marks_rule != &rule) {
        row.marks_content = base::content_of(Json{{key, row.value}}, rule);
        row.marks_rule = &rule;
      }
      return *row.marks_content == after_content;
    }
  }
  const auto before = base::parse_json(*stored);
  if (!before) return false;
  return base::content_of(Json{{key, *before}}, rule) == after_content;
}

// The row text each key's value was last written as: a save every poll
// hands over mostly the values the last one did, and a value written alike
// (base::json_written_alike: same types, same numbers, same members in the
// same order) has the very same text, so it is not written out again. Keyed
// on each value itself, compared whole; bound: kStateRowMemoKeys keys (a new
// key beyond them starts the memo afresh).
struct StateDumpMemo {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::string, Json>> rows;  // key -> (text, value)
};
StateDumpMemo& state_dump_memo() {
  static auto* memo = new StateDumpMemo();  // never destroyed: saves may run while the process exits
  return *memo;
}

// The row text of `value` (one line of ASCII JSON), as dump_line gives it.
std::string state_row_text(StateDumpMemo& memo, const std::string& key, const Json& value) {
  auto kept = memo.rows.find(key);
  if (kept != memo.rows.end() && base::json_written_alike(kept->second.second, value)) return kept->second.first;
  std::string text = base::dump_line(value, /*ascii=*/true);
  if (kept != memo.rows.end()) {
    kept->second = {text, value};
  } else {
    if (memo.rows.size() >= kStateRowMemoKeys) memo.rows.clear();
    memo.rows.emplace(key, std::pair<std::string, Json>{text, value});
  }
  return text;
}

void state_store_rows(const Json& map) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(map.size());
  {
    StateDumpMemo& memo = state_dump_memo();
    std::lock_guard memo_lock(memo.mu);
    for (const auto& [key, value] : map.items()) rows.emplace_back(key, state_row_text(memo, key, value));
  }
  state_make_folder(state_folder());
  // A save before any load of this folder still finds its table: the
  // connection made it when it was opened.
  auto db = _lease_state_db();
  HeldMarkRows& held = held_mark_rows();
  std::lock_guard held_lock(held.mu);
  if (std::string db_path = state_db_path().string(); held.db != db_path) {
    held.db = std::move(db_path);
    held.rows.clear();
    held.flushed_at = -1e18;
  }
  const double now = base::monotonic();
  const bool flush = now - held.flushed_at >= core::cycle_heartbeat_seconds();
  // Each row of the map as the table holds it: only a stored text that
  // differs is copied out (the marks comparison reads it).
  struct Stored {
    bool found = false;
    bool same = false;                // the very text the row would be written as
    std::optional<std::string> text;  // the stored text when it differs (absent: NULL)
  };
  std::vector<Stored> stored(rows.size());
  const auto take_stored = [&](std::size_t i, const std::optional<std::string_view>& value) {
    Stored& row = stored[i];
    row.found = true;
    row.same = value && *value == rows[i].second;
    if (!row.same && value) row.text = std::string(*value);
  };
  // Whether the save writes: a commit that writes anything but marks takes
  // the marks along (the disk's wait is paid once either way).
  std::unordered_map<std::string, std::optional<Json>> readings;  // key -> the new text's reading
  const auto content_changes = [&] {
    bool content = flush;
    for (std::size_t i = 0; i < rows.size() && !content; ++i) {
      const auto& [key, text] = rows[i];
      if (!stored[i].found) {
        content = true;
      } else if (!stored[i].same) {
        std::optional<Json> after;
        if (!state_marks_only(key, stored[i].text, text, after)) content = true;
        else readings[key] = std::move(after);
      }
    }
    return content;
  };
  // A row that is not written: as stored, or its marks held.
  const auto keep_unwritten = [&](std::size_t i) {
    const auto& [key, text] = rows[i];
    if (stored[i].found && stored[i].same) {
      held.rows.erase(key);
      return;
    }
    HeldMarkRow& row = held.rows[key];
    row.text = text;
    if (auto reading = readings.find(key); reading != readings.end()) row.value = std::move(reading->second);
    else row.value.reset();
  };

  // The table known as it stands (nobody changed the database since it was
  // last seen whole): a save that writes nothing needs no transaction.
  if (db.kept() && !flush) {
    const StateDbStamp now_stamp = state_db_stamp(*db, state_data_version(*db));
    bool known_now = false;
    {
      KnownStoredRows& known = known_stored_rows();
      std::lock_guard known_lock(known.mu);
      if (known.stamp && *known.stamp == now_stamp && known.db == held.db) {
        known_now = true;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto at = known.rows.find(rows[i].first);
          if (at == known.rows.end()) continue;
          take_stored(i, at->second ? std::optional<std::string_view>(*at->second) : std::nullopt);
        }
      }
    }
    if (known_now) {
      if (!content_changes()) {
        for (std::size_t i = 0; i < rows.size(); ++i) keep_unwritten(i);
        return;
      }
      stored.assign(rows.size(), Stored{});
      readings.clear();
    }
  }

  // Compared under the write lock with the rows as they are now, whoever
  // wrote them last.
  const bool kept_connection = db.kept();
  forget_known_stored_rows();
  std::optional<long long> version;
  std::unordered_map<std::string, std::optional<std::string>> table;  // the whole table, on the kept connection
  bool whole = kept_connection;
  bool wrote = false;
  db->in_write_transaction([&] {
    if (kept_connection) version = state_data_version(*db);
    {
      std::unordered_map<std::string_view, std::size_t> row_of;
      row_of.reserve(rows.size() * 2);
      for (std::size_t i = 0; i < rows.size(); ++i) row_of.emplace(rows[i].first, i);
      StateStatement& select = db->prepared("SELECT key, value FROM state_kv");
      const std::unique_ptr<StateStatement, void (*)(StateStatement*)> reset_at_end(
          &select, [](StateStatement* s) { s->reset(); });
      while (select.step()) {
        const auto key = select.column_view(0);
        if (!key) {
          whole = false;
          continue;
        }
        const auto value = select.column_view(1);
        if (whole) table[std::string(*key)] = value ? std::optional<std::string>(*value) : std::nullopt;
        const auto at = row_of.find(*key);
        if (at == row_of.end()) continue;
        take_stored(at->second, value);
      }
    }
    const bool content = content_changes();
    auto& upsert = db->prepared("INSERT OR REPLACE INTO state_kv (key, value) VALUES (?, ?)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [key, text] = rows[i];
      if (!content || (stored[i].found && stored[i].same)) {
        keep_unwritten(i);
        continue;
      }
      upsert.bind_text(1, key);
      upsert.bind_text(2, text);
      upsert.step();
      upsert.reset();
      held.rows.erase(key);
      if (whole) table[key] = text;
      wrote = true;
    }
  });
  if (flush) held.flushed_at = now;
  if (whole && version) {
    KnownStoredRows& known = known_stored_rows();
    std::lock_guard known_lock(known.mu);
    known.db = held.db;
    known.rows = std::move(table);
    known.stamp = state_db_stamp(*db, *version);
  }
  // The commit of a written row waited for the disk (synchronous=FULL).
  if (wrote) base::count_file_sync();
}

// The held rows laid over rows just loaded from the database.
void state_overlay_held_rows(Json& state) {
  HeldMarkRows& held = held_mark_rows();
  std::lock_guard held_lock(held.mu);
  if (held.db != state_db_path().string()) return;
  for (auto& [key, row] : held.rows) {
    // The save that held the row read its text already: parsed once.
    if (!row.value) row.value = base::parse_json(row.text);
    if (row.value) state[key] = *row.value;
  }
}

}  // namespace

fs::path state_db_path() { return core::agent_state_db_path(); }
fs::path state_file_path() { return core::agent_state_path(); }
fs::path archive_dir() { return core::bridge_archive_dir(); }

const Json& trader_state_defaults() {
  static const Json defaults = [] {
    Json d = Json::object();
    d["position_open"] = false;
    d["position_ticket"] = 0;
    d["position_side"] = nullptr;
    d["position_price"] = 0.0;
    d["position_entry"] = 0.0;
    d["position_sl"] = 0.0;
    d["position_tp"] = 0.0;
    d["position_vol"] = 0.0;
    d["position_signal_id"] = "";
    d["position_decision_id"] = "";
    d["position_trace_id"] = "";
    d["position_regime"] = "UNKNOWN";
    d["position_strategy_id"] = "";
    d["position_confidence"] = 0.0;
    d["position_session_info"] = Json::object();
    d["position_session_metrics"] = Json::object();
    d["position_interpreter"] = Json::object();
    d["position_attribution"] = Json::object();
    d["position_agent_direction"] = "";
    for (const char* role : {"entry_owner", "current_manager", "expected_exit_owner", "exit_owner"}) {
      d[std::string("position_") + role + "_instance_id"] = "";
      d[std::string("position_") + role + "_strategy_id"] = "";
    }
    d["position_contributors"] = Json::array();
    d["consecutive_losses"] = 0;
    d["daily_loss_pct"] = 0.0;
    d["intraday_drawdown_pct"] = 0.0;
    d["account_total_loss_current_pct"] = 0.0;
    d["account_total_loss_stop_active"] = false;
    d["account_total_loss_stop_threshold_pct"] = 30.0;
    d["account_total_loss_stop_source"] = "NONE";
    d["total_pnl"] = 0.0;
    d["win_rate"] = 0.0;
    d["recent_closures"] = Json::array();
    d["confidence_calibration"] = Json::object();
    d["defense_metrics"] = Json::object();
    d["countertrend_budget"] = Json::object();
    d["trailing_telemetry"] = Json::object();
    d["last_closed_side"] = "";
    d["last_closed_ticket"] = 0;
    d["last_closed_ts"] = 0.0;
    d["last_close_action"] = "";
    d["last_close_time"] = 0.0;
    d["last_signal_id"] = nullptr;
    d["last_run"] = nullptr;
    d["kill_switch"] = false;
    d["total_trades"] = 0;
    d["consecutive_timeouts"] = 0;
    d["close_report_dedupe"] = Json::array();
    d["_mt5_sync_err_count"] = 0;
    return d;
  }();
  return defaults;
}

void init_db() {
  state_prepare_folders();
  // A connection makes the tables as it opens.
  _lease_state_db();
}

std::unique_ptr<StateDb> _open_state_db(double timeout) {
  auto db = std::make_unique<StateDb>(state_db_path(), timeout);
  state_set_up_connection(*db);
  return db;
}

StateDbLease _lease_state_db() { return state_kept_db().lease(state_db_path()); }

bool close_kept_state_db() { return state_kept_db().close_if_idle(); }

Json load_state() {
  Json state = Json::object();
  // 1-2: the stored rows.
  try {
    // The folders and tables made ready and the rows read on one connection.
    state_prepare_folders();
    auto db = _lease_state_db();
    state = state_load_rows(db);
    state_overlay_held_rows(state);
  } catch (const std::exception& e) {
    // The mirror file answers instead.
    base::log_warning(std::string("[gold_trader] load_state() SQLite failed: ") + e.what() +
                      " — falling back to JSON");
    state = Json::object();
  }
  // 3: an empty table takes the mirror, and the table is filled from it.
  if (state.empty()) {
    const fs::path mirror = state_file_path();
    std::error_code ec;
    if (fs::exists(mirror, ec)) {
      try {
        auto text = base::read_text(mirror);
        if (!text) throw std::runtime_error("cannot read " + mirror.string());
        auto doc = base::parse_json(*text);
        if (!doc || !doc->is_object()) throw std::runtime_error("not a JSON object: " + mirror.string());
        state = std::move(*doc);
        _check_read_back_position(state);
        save_state(state);
      } catch (const std::exception& e) {
        // The defaults answer: a state that cannot be read starts flat.
        base::log_warning(std::string("[gold_trader] load_state() JSON fallback failed: ") + e.what() +
                          " — using defaults");
        state = Json::object();
      }
    }
  }
  // 4-6: defaults, per-load counters, the bounded dedupe list.
  for (const auto& [key, value] : trader_state_defaults().items())
    if (!state.contains(key)) state[key] = value;
  state["_mt5_sync_err_count"] = 0;
  state.erase("_mt5_sync_forced_close");
  state.erase("_mt5_sync_forced_close_reason");
  if (Json& dedupe = state["close_report_dedupe"]; dedupe.is_array() && dedupe.size() > kStateDedupeKeep)
    dedupe.erase(dedupe.begin(), dedupe.end() - static_cast<std::ptrdiff_t>(kStateDedupeKeep));
  // 7-8: one closure per ticket (a close another road booked again, or a
  // list merged twice, counts once), the closure statistics and the latest
  // trailing telemetry.
  if (state["recent_closures"].is_array())
    state["recent_closures"] = core::one_closure_per_ticket(state["recent_closures"]);
  state["win_rate"] = _recent_closure_win_rate(state);
  _sync_consecutive_losses_from_recent(state);
  if (!state["trailing_telemetry"].is_object()) state["trailing_telemetry"] = Json::object();
  if (state["trailing_telemetry"].empty()) {
    Json latest = _load_latest_trailing_telemetry();
    if (latest.is_object() && !latest.empty()) state["trailing_telemetry"] = std::move(latest);
  }

  // 9-12: the terminal's view over the stored position.
  const bool stored_open = state_truthy_key(state, "position_open");
  const long long stored_ticket = field_whole(state, "position_ticket");
  const Json view = get_mt5_position_state();
  const bool view_open = base::json_truthy(view.value("position_open", Json(false)));
  const long long view_ticket = field_whole(view, "position_ticket");
  // The stored position is gone from a terminal that answered, and no close
  // of it was booked: a daemon that ended between its close and the booking
  // (a full disk, a kill) left it. The exit pass books it from this
  // snapshot with its own identity.
  const bool vanished = stored_open && stored_ticket > 0 && view.contains("positions_all") &&
                        view_ticket != stored_ticket && field_whole(state, "last_closed_ticket") != stored_ticket &&
                        !lists_ticket(view, stored_ticket);
  if (vanished) state["_vanished_position"] = vanished_position_snapshot(state);
  if (view_open && view_ticket > 0) {
    for (const char* key : kStateViewKeys)
      if (view.contains(key)) state[key] = view[key];
    if (stored_open && stored_ticket > 0 && view_ticket != stored_ticket) {
      // A position whose close is known is not continued by a new ticket:
      // the new one starts without the old one's identity.
      if (vanished && reported_close_result(stored_ticket, true)) {
        clear_position_identity(state);
        core::daemon_log("[LOAD_STATE] ticket " + std::to_string(stored_ticket) + " was closed; " +
                         std::to_string(view_ticket) + " is a new position, not a rollover");
      } else {
        state_handle_ticket_rollover(state, stored_ticket, view_ticket);
      }
    }
  } else {
    state["position_open"] = false;
    if (view.contains("positions_all")) {
      state["positions_all"] = view["positions_all"];
      if (view.contains("balance")) state["balance"] = view["balance"];
      if (view.contains("equity")) state["equity"] = view["equity"];
      state["position_ticket"] = 0;
      state["position_side"] = nullptr;
      for (const char* key : {"position_price", "position_sl", "position_tp", "position_vol", "position_entry"})
        state[key] = 0.0;
      for (const char* flag : kStateStageFlags) state[flag] = false;
      state["trailing_telemetry"] = Json::object();
    }
    // A view error leaves the last known position details in place.
  }
  // 13: the account figures the view carries (written with the summary below,
  // in one save of the blackboard file).
  std::vector<core::BlackboardEntry> board;
  for (const char* key : {"balance", "equity"})
    if (view.contains(key)) board.push_back({"Account", key, view[key]});
  // 14-15: the risk level and the total-loss stop.
  try {
    state["risk_level"] = core::get_effective_param("risk_level", "balanced");
  } catch (...) {
    // The lookup does not fail on its files; anything else keeps the default.
    base::log_warning_once("[trader_state] risk level parameter unreadable; balanced used");
    state["risk_level"] = "balanced";
  }
  Json stop = _get_total_loss_stop_snapshot(state);
  state["account_total_loss_current_pct"] = stop["current_pct"];
  state["account_total_loss_stop_active"] = stop["active"];
  double threshold = stop["threshold_pct"].get<double>();
  state["account_total_loss_stop_threshold_pct"] = threshold != 0.0 ? threshold : 30.0;
  std::string source = stop["current_source"].get<std::string>();
  state["account_total_loss_stop_source"] = source.empty() ? "NONE" : source;
  // 16: repair the position fields; a repaired state is saved.
  if (_self_heal_position_state(state)) {
    try {
      save_state(state);
    } catch (...) {
      // The load goes on with the repaired state in memory; a failed save
      // only costs the next load the same repair.
      base::log_warning_once("[trader_state] the repaired state could not be saved");
    }
  }
  // 17: the summary on the position book's blackboard.
  try {
    for (const char* key : {"position_open", "total_trades", "total_pnl", "win_rate"})
      board.push_back({"Shadow_System", key, state[key]});
    board.push_back({"Shadow_System", "position_ticket", field_whole(state, "position_ticket")});
    board.push_back({"Shadow_System", "position_side", value_text(state["position_side"])});
    for (const char* key : {"position_entry", "position_price", "position_sl", "position_tp", "position_vol"})
      board.push_back({"Shadow_System", key, state_number(state, key)});
    board.push_back({"Micro_Sniper", "recent_stop_losses", state["consecutive_losses"]});
    _runtime_blackboard_update_many(std::move(board));
  } catch (...) {
    // The blackboard mirrors the state for the dashboard; a failure never fails a load.
    base::log_warning_once("[trader_state] the state summary could not be mirrored on the blackboard");
  }
  return state;
}

void save_state(Json& state) {
  if (!state.is_object()) {
    core::daemon_log("[save_state ERROR] failed to persist state: the state is not a JSON object");
    return;
  }
  _sanitize_flat_position_snapshot(state);
  state["soft_limits"] = state_soft_limit_registry();
  try {
    state_store_rows(state);
  } catch (const StateDbError& e) {
    // The database could not take the state (locked or busy past the timeout,
    // an I/O error, a damaged file): the mirror alone keeps it. Said once per
    // process: a locked database would otherwise repeat it every poll.
    base::log_warning_once(std::string("[save_state] database write failed, mirror only: ") + e.what());
    _sanitize_flat_position_snapshot(state);
    state_write_mirror(state);
    return;
  } catch (const std::exception& e) {
    // save_state never fails its caller: the failure goes to the daemon log
    // and the state stays in memory for the next save.
    core::daemon_log(std::string("[save_state ERROR] failed to persist state: ") + e.what());
    return;
  }
  state_write_mirror(state);
}

void save_state_fields(const Json& fields) {
  if (!fields.is_object() || fields.empty()) return;
  try {
    state_store_rows(fields);
  } catch (const std::exception& e) {
    // As save_state: the mirror still takes the keys, the log says why.
    core::daemon_log(std::string("[save_state] fields not stored in the database: ") + e.what(), "WARN");
  }
  state_write_mirror(fields);
}

bool _check_read_back_position(Json& state) {
  if (!state.is_object()) return false;
  const auto complete = [](const Json& fields) {
    return field_whole(fields, "position_ticket") > 0 && field_number_or(fields, "position_entry", 0.0) > 0 &&
           field_number_or(fields, "position_vol", 0.0) > 0;
  };
  const auto described = [](const Json& fields) {
    return "ticket=" + std::to_string(field_whole(fields, "position_ticket")) +
           ", entry=" + base::shortest_repr(field_number_or(fields, "position_entry", 0.0)) +
           ", volume=" + base::shortest_repr(field_number_or(fields, "position_vol", 0.0));
  };
  bool dropped = false;
  const bool names_position = state_truthy_key(state, "position_open") ||
                              field_whole(state, "_mt5_absent_count") > 0 || field_whole(state, "position_ticket") != 0;
  if (names_position && !complete(state)) {
    core::daemon_log("[LOAD_STATE] the mirror's position (" + described(state) +
                     ") is incomplete: not taken, and no close is booked from it");
    for (const auto& [key, value] : trader_state_defaults().items())
      if (key.rfind("position_", 0) == 0) state[key] = value;
    for (const char* flag : kStateStageFlags) state[flag] = false;
    state["_mt5_absent_count"] = 0;
    if (state.contains("_unbooked_close_reason")) state["_unbooked_close_reason"] = "";
    dropped = true;
  }
  if (const Json* gone = field_ptr(state, "_vanished_position"); gone && gone->is_object() && !gone->empty() &&
                                                                  !complete(*gone)) {
    core::daemon_log("[LOAD_STATE] the mirror's vanished position (" + described(*gone) +
                     ") is incomplete: not taken, and no close is booked from it");
    state["_vanished_position"] = Json::object();
    dropped = true;
  }
  return dropped;
}

bool _heal_open_position_fields_from_positions_all(Json& state, bool emit_log) {
  if (!state.is_object() || !state_truthy_key(state, "position_open")) return false;
  const Json* found = state_position_entry(state);
  if (!found) return false;
  // A copy: filling the state's fields may move the list in memory.
  const Json source = *found;
  const Json* entry = &source;
  std::vector<std::string> restored;
  const std::string side = base::to_upper(base::trim(field_text(*entry, "side")));
  if (is_blank(field_ptr(state, "position_side")) && !side.empty()) {
    state["position_side"] = side;
    restored.push_back("position_side");
  }
  const double entry_price = field_number_or(*entry, "entry", 0.0);
  for (const char* key : {"position_entry", "position_price"}) {
    if (state_number(state, key) <= 0 && entry_price > 0) {
      state[key] = entry_price;
      restored.push_back(key);
    }
  }
  for (auto [key, src] : {std::pair{"position_sl", "sl"}, std::pair{"position_tp", "tp"}}) {
    double v = field_number_or(*entry, src, 0.0);
    if (state_number(state, key) <= 0 && v > 0) {
      state[key] = v;
      restored.push_back(key);
    }
  }
  double volume = entry->contains("volume") ? field_number_or(*entry, "volume", 0.0) : field_number_or(*entry, "vol", 0.0);
  if (state_number(state, "position_vol") <= 0 && volume > 0) {
    state["position_vol"] = volume;
    restored.push_back("position_vol");
  }
  if (restored.empty()) return false;
  if (emit_log) {
    long long ticket = field_whole(state, "position_ticket");
    if (ticket <= 0) ticket = field_whole(*entry, "ticket");
    core::daemon_log("[STATE_HEAL_POSITION] restored " + base::join(restored, ",") +
                     " from positions_all for ticket=" + std::to_string(ticket));
  }
  return true;
}

bool _self_heal_position_state(Json& state) {
  if (!state.is_object() || !state_truthy_key(state, "position_open")) return false;
  bool changed = false;
  if (state_number(state, "position_time") <= 0) {
    state["position_time"] = base::now_epoch();
    core::daemon_log("[STATE_HEAL_POSITION] patched missing position_time for ticket=" +
                     std::to_string(field_whole(state, "position_ticket")));
    changed = true;
  }
  if (_heal_open_position_fields_from_positions_all(state, /*emit_log=*/true)) changed = true;
  return changed;
}

void _sanitize_flat_position_snapshot(Json& state) {
  if (!state.is_object()) return;
  if (!state_truthy_key(state, "position_open") || field_whole(state, "position_ticket") <= 0) {
    state["positions_all"] = Json::array();
    return;
  }
  _heal_open_position_fields_from_positions_all(state, /*emit_log=*/false);
  if (!state.contains("positions_all") || !state["positions_all"].is_array()) state["positions_all"] = Json::array();
}

void _prune_archive_dir(const fs::path& directory, int keep_latest) {
  bridge::prune_json_archive(directory, keep_latest);
}

}  // namespace pelmora::positions
