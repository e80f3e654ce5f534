/*
 * Keeps the learning store, an SQLite file with trades, judgments, regime changes and hit counts
 * per perspective, and hands out the decision thresholds kept beside it. Each thread works through
 * its own connection, opened on first use by connection_or_null(); the first opening also builds
 * the schema. The recording methods turn failures into an empty or false answer, so callers need
 * no error handling for them. Judgments are stored as pending and later closed by price drift,
 * trade result or age, and votes given a verdict feed the perspective counts. The destructor ends
 * the learning worker before the store goes.
 */
#include "learning/trading_brain.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "learning/brain_rows.hpp"
#include "learning/trade_features.hpp"
#include "market/decision_snapshot.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

constexpr double kBrainBusyTimeoutS = 10.0;

// The schema. The two vote columns of agent_judgments come by migration, so
// they stand last in a table created before them too.
constexpr const char* kBrainTables = R"SQL(
CREATE TABLE IF NOT EXISTS trade_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticket INTEGER DEFAULT 0, decision_id TEXT DEFAULT '', signal_id TEXT DEFAULT '', opened_at TEXT DEFAULT '',
  strategy_id TEXT DEFAULT '', strategy_trust TEXT DEFAULT '', side TEXT DEFAULT '', confidence REAL DEFAULT 0.0,
  entry_price REAL DEFAULT 0.0, sl_price REAL DEFAULT 0.0, tp_price REAL DEFAULT 0.0, volume_lots REAL DEFAULT 0.0,
  session TEXT DEFAULT '', regime TEXT DEFAULT '', adx_value REAL DEFAULT 0.0, atr_value REAL DEFAULT 0.0,
  vol_ratio REAL DEFAULT 1.0, spread REAL DEFAULT 0.0, agent_direction TEXT DEFAULT '',
  agent_confidence REAL DEFAULT 0.0, agent_aligned INTEGER DEFAULT 0, macro_authority TEXT DEFAULT '',
  direction_quality TEXT DEFAULT '', strategy_win_rate_20 REAL DEFAULT 0.0, strategy_profit_factor REAL DEFAULT 0.0,
  strategy_loss_streak INTEGER DEFAULT 0, risk_level TEXT DEFAULT '', cooldown_active INTEGER DEFAULT 0,
  daily_loss_pct REAL DEFAULT 0.0, closed_at TEXT DEFAULT '', pnl REAL DEFAULT 0.0, pnl_atr REAL DEFAULT 0.0,
  is_win INTEGER DEFAULT 0, sl_hit INTEGER DEFAULT 0, tp_hit INTEGER DEFAULT 0, duration_min INTEGER DEFAULT 0,
  exit_reason TEXT DEFAULT '', peak_profit_atr REAL DEFAULT 0.0, max_adverse_atr REAL DEFAULT 0.0,
  capture_ratio REAL DEFAULT 0.0, created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS agent_judgments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  judged_at TEXT NOT NULL, direction TEXT NOT NULL DEFAULT '', confidence REAL DEFAULT 0.0,
  probability REAL DEFAULT 0.0, reason TEXT DEFAULT '', source TEXT DEFAULT '', degraded INTEGER DEFAULT 0,
  regime TEXT DEFAULT '', adx_value REAL DEFAULT 0.0, vol_ratio REAL DEFAULT 1.0, dxy_correlation REAL DEFAULT 0.0,
  ema_bias TEXT DEFAULT '', validated_at TEXT DEFAULT '', direction_correct INTEGER DEFAULT -1,
  validation_method TEXT DEFAULT '', price_drift_pct REAL DEFAULT 0.0, aligned_win_rate REAL DEFAULT -1.0,
  counter_win_rate REAL DEFAULT -1.0, valid_until TEXT DEFAULT '', expired INTEGER DEFAULT 0,
  disempowered INTEGER DEFAULT 0, created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS regime_transitions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  from_regime TEXT NOT NULL DEFAULT '', to_regime TEXT NOT NULL DEFAULT '', trigger_time TEXT NOT NULL DEFAULT '',
  confidence REAL DEFAULT 0.0, return_1h REAL DEFAULT 0.0, return_4h REAL DEFAULT 0.0, return_8h REAL DEFAULT 0.0,
  is_valid INTEGER DEFAULT -1, created_at TEXT DEFAULT (datetime('now')));
)SQL";

// Perspective and regime together are the key, so each pair has one row, which
// update_perspective_stats reads and rewrites. validate_judgment_rows counts under an empty
// regime.
constexpr const char* kBrainPerspectiveTable = R"SQL(
CREATE TABLE IF NOT EXISTS prompt_perspective_stats (
  perspective TEXT NOT NULL, regime TEXT NOT NULL DEFAULT '', n INTEGER DEFAULT 0, correct INTEGER DEFAULT 0,
  accuracy REAL DEFAULT 0.0, last_updated TEXT DEFAULT '', PRIMARY KEY (perspective, regime));
)SQL";

// The indexes serve the queries' filters. Beyond those the store has always
// had: idx_te_closed and idx_te_ticket serve the duplicate look-ups of
// record_trade (close time, ticket), and the two covering indexes answer the
// win rates the trading path asks per signal (a strategy, in a regime) and
// per close (regime, session and agent direction) without reading the rows.
constexpr const char* kBrainIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_te_decision ON trade_events(decision_id)",
    "CREATE INDEX IF NOT EXISTS idx_te_strategy ON trade_events(strategy_id, opened_at)",
    "CREATE INDEX IF NOT EXISTS idx_te_regime_win ON trade_events(regime, is_win)",
    "CREATE INDEX IF NOT EXISTS idx_te_agent ON trade_events(agent_direction, agent_aligned, is_win)",
    "CREATE INDEX IF NOT EXISTS idx_te_session ON trade_events(session, is_win)",
    "CREATE INDEX IF NOT EXISTS idx_te_win ON trade_events(is_win, strategy_id, regime)",
    "CREATE INDEX IF NOT EXISTS idx_te_opened ON trade_events(opened_at)",
    "CREATE INDEX IF NOT EXISTS idx_te_closed ON trade_events(closed_at)",
    "CREATE INDEX IF NOT EXISTS idx_te_ticket ON trade_events(ticket)",
    "CREATE INDEX IF NOT EXISTS idx_te_strategy_outcome ON trade_events(strategy_id, regime, is_win, pnl, pnl_atr)",
    "CREATE INDEX IF NOT EXISTS idx_te_setup_outcome ON trade_events(regime, session, agent_direction, is_win, pnl)",
    "CREATE INDEX IF NOT EXISTS idx_aj_time ON agent_judgments(judged_at)",
    "CREATE INDEX IF NOT EXISTS idx_aj_correct ON agent_judgments(direction_correct, direction)",
    "CREATE INDEX IF NOT EXISTS idx_aj_dir ON agent_judgments(direction, validated_at)",
    "CREATE INDEX IF NOT EXISTS idx_rt_time ON regime_transitions(trigger_time)",
    "CREATE INDEX IF NOT EXISTS idx_rt_from_to ON regime_transitions(from_regime, to_regime)",
    "CREATE INDEX IF NOT EXISTS idx_rt_valid ON regime_transitions(is_valid)",
};

// The judgment columns a caller may give (null values are left out).
constexpr std::string_view kJudgmentColumns[] = {
    "judged_at", "direction",   "confidence",      "probability", "reason",   "source",
    "degraded",  "regime",      "adx_value",       "vol_ratio",   "dxy_correlation",
    "ema_bias",  "valid_until", "expired",         "disempowered", "perspective", "voting_round_id"};

// A judgment is pending until validated_at is filled. The brackets matter: the text is joined to
// other conditions with AND, which binds tighter than OR.
constexpr const char* kPendingJudgment = "(validated_at IS NULL OR validated_at = '')";

// Numbers the stores of this process. The address of a destroyed store could come back for a later
// one and match a thread's old connection; a number that only counts up does not.
std::atomic<std::uint64_t> g_next_brain_id{1};

// This thread's connections, one per store; a store that has gone leaves a
// dead entry, dropped at the thread's next new connection.
struct BrainThreadConnection {
  std::shared_ptr<std::atomic<bool>> alive;
  std::unique_ptr<positions::StateDb> db;
};
// Only the owning thread can reach its map, so no lock guards it, and a store cannot remove its
// entries in other threads.
thread_local std::unordered_map<std::uint64_t, BrainThreadConnection> t_brain_connections;

std::unique_ptr<positions::StateDb> brain_open(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto db = std::make_unique<positions::StateDb>(path, kBrainBusyTimeoutS);
  // WAL lets readers go on while one connection writes. Together with it, synchronous=NORMAL may
  // lose the latest commits in a power cut but does not corrupt the file.
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec("PRAGMA foreign_keys=OFF");
  return db;
}

// The trimmed text of a value ("" for null).
std::string brain_text(const Json& v) { return base::trim(base::json_text(v)); }

}  // namespace

// record_trade fetches its values and builds its INSERT from this list, in this order. A new
// column needs an entry here, one in the CREATE TABLE text and an ALTER TABLE for files that exist
// already, since CREATE TABLE IF NOT EXISTS leaves an existing table unchanged. exit_price comes
// in the outcome map but is not listed, so it is not stored.
const std::vector<std::string_view>& trade_event_columns() {
  static const std::vector<std::string_view> columns{
      "ticket",          "decision_id",       "signal_id",
      "opened_at",       "strategy_id",       "strategy_trust",
      "side",            "confidence",        "entry_price",
      "sl_price",        "tp_price",          "volume_lots",
      "session",         "regime",            "adx_value",
      "atr_value",       "vol_ratio",         "spread",
      "agent_direction", "agent_confidence",  "agent_aligned",
      "macro_authority", "direction_quality", "strategy_win_rate_20",
      "strategy_profit_factor", "strategy_loss_streak", "risk_level",
      "cooldown_active", "daily_loss_pct",    "closed_at",
      "pnl",             "pnl_atr",           "is_win",
      "sl_hit",          "tp_hit",            "duration_min",
      "exit_reason",     "peak_profit_atr",   "max_adverse_atr",
      "capture_ratio"};
  return columns;
}

bool is_trade_event_column(std::string_view name) {
  for (std::string_view c : trade_event_columns())
    if (c == name) return true;
  return false;
}

fs::path default_brain_path() { return core::get_data_dir() / "learning" / "trading_brain.db"; }

TradingBrain::TradingBrain(std::optional<fs::path> db_path)
    : id_(g_next_brain_id.fetch_add(1)), alive_(std::make_shared<std::atomic<bool>>(true)), path_(std::move(db_path)) {}

TradingBrain::~TradingBrain() {
  // The learning worker uses this store: let its run end and the thread go.
  std::shared_ptr<base::NamedThread> worker;
  {
    // The flags are set under the mutex and the worker pointer is copied out, so the wait below
    // runs without the lock and a worker that needs rings_mu_ to finish can take it.
    std::lock_guard lk(rings_mu_);
    rings_closing_ = true;
    rings_pending_ = false;
    worker = rings_worker_;
  }
  rings_cv_.notify_all();
  if (worker) {
    worker->stop_event().set();
    // The wait has no upper limit and goes round in steps of 60 s until the thread has ended;
    // going on earlier would leave it working on a destroyed store.
    while (!worker->wait_finished(60.0)) {
      // A ring run still holds the store; it ends on its own.
    }
  }
  // Other threads' maps are out of reach from here. They see the cleared flag and drop their
  // entries when they next open a connection; this thread's entry goes at once.
  alive_->store(false);
  t_brain_connections.erase(id_);
}

fs::path TradingBrain::db_path() {
  std::lock_guard lk(mu_);
  if (!path_) path_ = default_brain_path();
  return *path_;
}

DecisionThresholds& TradingBrain::thresholds() {
  std::lock_guard lk(mu_);
  // Settles the default path here instead of calling db_path(), because mu_ is already held and
  // must not be locked twice by one thread.
  if (!path_) path_ = default_brain_path();
  if (!thresholds_) thresholds_ = std::make_unique<DecisionThresholds>(path_->parent_path() / "meta_decision_thresholds.json");
  return *thresholds_;
}

// Runs over new and existing files alike. The tables come first, as the added columns and the
// indexes need them. An error in creating a table goes up to connection_or_null(), which then
// treats the store as unavailable.
void TradingBrain::initialise(positions::StateDb& db) {
  db.exec(kBrainTables);
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the attempt is repeated at every start. Each
  // column has its own try, so that one already present does not keep the other from being added.
  for (const char* column : {"perspective", "voting_round_id"}) {
    try {
      db.exec(std::string("ALTER TABLE agent_judgments ADD COLUMN ") + column + " TEXT DEFAULT ''");
    } catch (const positions::StateDbError&) {
      // The column is there already (a store created or migrated before).
    }
  }
  db.exec(kBrainPerspectiveTable);
  for (const char* index : kBrainIndexes) {
    try {
      db.exec(index);
    } catch (const positions::StateDbError&) {
      // An index that cannot be made slows its queries only.
    }
  }
}

// Null means that the first opening has failed, now or within the waiting time; an exception means
// that the store is set up but this thread could not open its own connection. The thread's map
// owns the connection, so the pointer must not be handed to another thread and ends with close().
positions::StateDb* TradingBrain::connection_or_null() {
  if (auto it = t_brain_connections.find(id_); it != t_brain_connections.end()) return it->second.db.get();
  std::erase_if(t_brain_connections, [](const auto& entry) { return !entry.second.alive->load(); });
  const fs::path path = db_path();
  {
    // One thread opens the file and builds the schema while others wait here; they then find
    // initialised_ set and open their own connections below.
    std::lock_guard lk(open_mu_);
    if (!initialised_) {
      // Until reopen_at_ has passed, calls answer null without touching the disk, so a broken
      // store does not cost each caller an opening attempt. The monotonic clock makes the wait
      // independent of changes to the system time.
      if (reopen_at_ && base::monotonic() < *reopen_at_) return nullptr;
      try {
        auto db = brain_open(path);
        initialise(*db);
        // The StateDb stays at its place on the heap when its unique_ptr moves into the map, so
        // this address remains valid.
        positions::StateDb* raw = db.get();
        t_brain_connections[id_] = BrainThreadConnection{alive_, std::move(db)};
        initialised_ = true;
        available_.store(true);
        if (reopen_at_) base::log_info("[learning] trading brain open again (" + path.string() + ")");
        reopen_at_.reset();
        return raw;
      } catch (const std::exception& e) {
        // The store then answers as the unavailable one: nothing recorded,
        // every query its empty answer, the trading path undisturbed; it is
        // opened again after kBrainReopenSeconds.
        available_.store(false);
        reopen_at_ = base::monotonic() + kBrainReopenSeconds;
        base::log_warning_once("[learning] trading brain unavailable (" + path.string() + "): " + e.what() +
                               "; opened again every " + base::shortest_repr(kBrainReopenSeconds) + " s");
        return nullptr;
      }
    }
  }
  auto db = brain_open(path);  // a failure here fails this call only
  positions::StateDb* raw = db.get();
  t_brain_connections[id_] = BrainThreadConnection{alive_, std::move(db)};
  return raw;
}

// More than a question: it opens this thread's connection, and on first use the whole store, if
// that has not happened yet.
bool TradingBrain::available() {
  try {
    return connection_or_null() != nullptr;
  } catch (const std::exception&) {
    return false;  // this thread's connection failed; the store may still serve others
  }
}

positions::StateDb& TradingBrain::connection() {
  positions::StateDb* db = connection_or_null();
  if (!db) throw positions::StateDbError(0, "the trading brain is unavailable");
  return *db;
}

// Ends the calling thread's connection only; pointers and references to it die with it. The next
// call on this thread opens a new one.
void TradingBrain::close() { t_brain_connections.erase(id_); }

// ---- trades ----

std::optional<long long> TradingBrain::record_trade(const Json& entry_features, const Json& outcome) {
  // Answers the row id of the trade. If the trade is in the table already, that is the id of the
  // existing row, which keeps its values while the new ones are dropped.
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return std::nullopt;
    const auto& columns = trade_event_columns();
    std::vector<Json> values;
    values.reserve(columns.size());
    for (std::string_view c : columns) {
      const Json* v = base::json_find(entry_features, c);
      // The entry map comes first, and the outcome map fills a column that is missing or null
      // there. A column in neither is still named in the INSERT with a null value, so its DEFAULT
      // in the schema does not apply.
      if (!v || v->is_null()) v = base::json_find(outcome, c);
      values.push_back(v ? *v : Json());
    }
    auto value_of = [&](std::string_view name) -> const Json& {
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return values[i];
      throw std::logic_error("no column " + std::string(name));
    };
    const long long ticket = static_cast<long long>(base::json_to_number(value_of("ticket")).value_or(0.0));
    const std::string decision_id = brain_text(value_of("decision_id"));
    const std::string signal_id = brain_text(value_of("signal_id"));
    const std::string opened_at = brain_text(value_of("opened_at"));
    const std::string strategy_id = brain_text(value_of("strategy_id"));
    const std::string closed_at = brain_text(value_of("closed_at"));
    const std::string side = base::to_upper(brain_text(value_of("side")));
    // With no ticket, id or opening time, a later recording of the same trade could not be
    // recognised, so nothing is stored.
    if (ticket <= 0 && decision_id.empty() && signal_id.empty() && opened_at.empty()) return std::nullopt;

    std::optional<long long> id;
    // The look-ups and the INSERT share one transaction, so that two threads recording the same
    // close cannot both find nothing and both insert.
    write_transaction(*db, [&] {
      auto lookup = [&](const char* sql, std::initializer_list<Json> keys) {
        // Once a look-up has hit, those after it do nothing, so their order is a ranking that
        // starts with ticket and side.
        if (id) return;
        auto stmt = db->prepare(sql);
        int i = 1;
        for (const Json& k : keys) bind_json(stmt, i++, k);
        if (stmt.step()) id = stmt.column_int64(0);
      };
      // A terminal ticket names one position: its close is one trade, however
      // many times and from whichever road it is recorded (the bookkeeping's
      // feedback, the lifecycle store's closed trade, a booking repeated
      // after a restart).
      if (ticket > 0 && !side.empty())
        lookup("SELECT id FROM trade_events WHERE ticket = ? AND UPPER(TRIM(side)) = ? ORDER BY id LIMIT 1",
               {ticket, side});
      // closed_at is compared bare while the ids go through TRIM: a function around a column keeps
      // SQLite from using a plain index on it, and here idx_te_closed can narrow the rows first.
      if (!closed_at.empty()) {
        if (!decision_id.empty())
          lookup("SELECT id FROM trade_events WHERE closed_at = ? AND TRIM(decision_id) = ? LIMIT 1",
                 {closed_at, decision_id});
        if (!signal_id.empty())
          lookup("SELECT id FROM trade_events WHERE closed_at = ? AND TRIM(signal_id) = ? LIMIT 1", {closed_at, signal_id});
        if (ticket > 0 && !side.empty())
          lookup("SELECT id FROM trade_events WHERE ticket = ? AND closed_at = ? AND UPPER(TRIM(side)) = ? LIMIT 1",
                 {ticket, closed_at, side});
        if (!strategy_id.empty() && !opened_at.empty() && !side.empty())
          lookup("SELECT id FROM trade_events WHERE TRIM(strategy_id) = ? AND TRIM(opened_at) = ? AND "
                 "closed_at = ? AND UPPER(TRIM(side)) = ? LIMIT 1",
                 {strategy_id, opened_at, closed_at, side});
      }
      // The position book's feedback of a close carries no close time while
      // the position lifecycle store records the same close with its time:
      // a record with a close time and one without, of the same position
      // (ticket, side and decision or signal id), are the same trade, kept
      // once. Two records alike in having or lacking the time stay apart.
      if (ticket > 0 && !side.empty() && (!decision_id.empty() || !signal_id.empty()))
        lookup("SELECT id FROM trade_events WHERE ticket = ? AND UPPER(TRIM(side)) = ? AND "
               "((? != '' AND TRIM(decision_id) = ?) OR (? != '' AND TRIM(signal_id) = ?)) AND "
               "((? = '') != (closed_at IS NULL OR TRIM(closed_at) = '')) LIMIT 1",
               {ticket, side, decision_id, decision_id, signal_id, signal_id, closed_at});
      if (id) return;
      // Built once, at the first insert; C++ lets one thread initialise a local static while
      // others wait. The names come from the fixed column list, so no caller's text enters the
      // SQL.
      static const std::string insert_sql = [] {
        std::string names, marks;
        for (std::string_view c : trade_event_columns()) {
          if (!names.empty()) {
            names += ", ";
            marks += ", ";
          }
          names += c;
          marks += "?";
        }
        return "INSERT INTO trade_events (" + names + ") VALUES (" + marks + ")";
      }();
      auto stmt = db->prepare(insert_sql);
      for (std::size_t i = 0; i < values.size(); ++i) bind_json(stmt, static_cast<int>(i) + 1, values[i]);
      stmt.step();
      id = db->last_insert_rowid();
    });
    return id;
  } catch (const std::exception&) {
    return std::nullopt;  // documented: a failed insert stores nothing and answers no row
  }
}

// Replaces pnl, pnl_atr and is_win in every row of the ticket, in one transaction; exit_price only
// serves to compute pnl_atr. Ticket 0 is the column's default for trades without one, so accepting
// it would rewrite all of those.
bool TradingBrain::correct_trade_outcome(long long ticket, double exit_price, double pnl) {
  if (ticket <= 0) return false;
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return false;
    bool changed = false;
    write_transaction(*db, [&] {
      struct Row {
        long long id;
        std::string side;
        double entry, atr;
      };
      // The rows are read to the end and the SELECT is closed before the first UPDATE, so that the
      // table does not change under a running read.
      std::vector<Row> rows;
      {
        auto stmt = db->prepare("SELECT id, side, entry_price, atr_value FROM trade_events WHERE ticket = ?");
        stmt.bind_int64(1, ticket);
        while (stmt.step())
          rows.push_back({stmt.column_int64(0), base::to_upper(base::trim(stmt.column_text(1).value_or(""))),
                          stmt.column_double(2), stmt.column_double(3)});
      }
      for (const Row& r : rows) {
        const std::optional<Side> side = side_from_text(r.side);
        // The sign turns the price move into a move in the trade's favour: a sell from 2000 closed
        // at 1990 with an ATR of 4 gives (1990 - 2000) x -1 / 4 = 2.5. If a price or the ATR is
        // missing, only the direction of the pnl is known, and 1.0 or -1.0 stands for it.
        const double sign = side == Side::buy ? 1.0 : side == Side::sell ? -1.0 : 0.0;
        double pnl_atr = 0.0;
        if (r.atr > 0 && r.entry > 0 && exit_price > 0)
          pnl_atr = base::round_half_even((exit_price - r.entry) * sign / std::max(r.atr, 1e-9), 4);
        else if (pnl != 0.0)
          pnl_atr = pnl > 0 ? 1.0 : -1.0;
        auto stmt = db->prepare("UPDATE trade_events SET pnl = ?, pnl_atr = ?, is_win = ? WHERE id = ?");
        stmt.bind_double(1, base::round_half_even(pnl, 2));
        stmt.bind_double(2, pnl_atr);
        stmt.bind_int64(3, pnl > 0 ? 1 : 0);
        stmt.bind_int64(4, r.id);
        stmt.step();
        changed = changed || db->changes() > 0;
      }
    });
    return changed;
  } catch (const std::exception&) {
    return false;  // documented: a failed write answers false and keeps the row as it was
  }
}

// ---- judgments ----

std::optional<long long> TradingBrain::record_judgment(const Json& judgment) {
  // Names only the columns the judgment sets, so the others get their DEFAULT from the schema,
  // unlike in record_trade. The names come from kJudgmentColumns and not from the judgment's keys:
  // an unknown key is ignored and cannot reach the SQL text.
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return std::nullopt;
    std::string names, marks;
    std::vector<Json> values;
    for (std::string_view c : kJudgmentColumns) {
      const Json* v = base::json_find_set(judgment, c);
      if (!v) continue;
      names += (names.empty() ? "" : ", ") + std::string(c);
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(*v);
    }
    // judged_at is NOT NULL without a default, so the row needs one. The loop above skipped it if
    // it was unset, so the column cannot be named twice.
    if (!base::json_find_set(judgment, "judged_at")) {
      names += (names.empty() ? "" : ", ") + std::string("judged_at");
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(brain_stamp_now());
    }
    auto stmt = db->prepare("INSERT INTO agent_judgments (" + names + ") VALUES (" + marks + ")");
    for (std::size_t i = 0; i < values.size(); ++i) bind_json(stmt, static_cast<int>(i) + 1, values[i]);
    stmt.step();
    return db->last_insert_rowid();
  } catch (const std::exception&) {
    return std::nullopt;  // documented: no row on any error
  }
}

std::optional<long long> TradingBrain::record_judgment_vote(const Json& judgment, std::string_view perspective,
                                                            std::string_view voting_round_id) {
  // Works on a copy, in which the two vote fields replace any the judgment carries. A filled
  // perspective is what makes validate_judgment_rows credit the row later.
  Json vote = judgment.is_object() ? judgment : Json::object();
  vote["perspective"] = base::utf8_truncate(perspective, 20);
  vote["voting_round_id"] = std::string(voting_round_id);
  return record_judgment(vote);
}

std::optional<int> TradingBrain::validate_judgment_rows(const std::vector<long long>& ids, bool direction_correct,
                                                        double price_drift_pct, std::optional<double> aligned_win_rate,
                                                        std::optional<double> counter_win_rate) {
  // Answers how many of the rows were still pending and are now marked; nullopt is a failure, 0 a
  // call with nothing left to mark. The connection is fetched outside the try, so a failed opening
  // leaves as an exception, which both callers below catch.
  positions::StateDb* db = connection_or_null();
  if (!db) return std::nullopt;
  if (ids.empty()) return 0;
  const std::string now = brain_stamp_now();
  std::vector<std::string> credited;
  try {
    std::string sql =
        "UPDATE agent_judgments SET validated_at = ?, direction_correct = ?, price_drift_pct = ?, "
        "validation_method = 'price_drift'";
    // A rate joins the SQL only when given; otherwise its column keeps its value. The binding
    // below must follow the same conditions in the same order, or values land in the wrong
    // columns.
    if (aligned_win_rate) sql += ", aligned_win_rate = ?";
    if (counter_win_rate) sql += ", counter_win_rate = ?";
    // The pending test is repeated because a row may have been marked since its id was read.
    // RETURNING yields a line only for rows this call changed: with ids 4, 5 and 6, where 5 was
    // marked before, credited gets two entries and no vote counts twice.
    sql += std::string(" WHERE id = ? AND ") + kPendingJudgment + " RETURNING perspective";
    write_transaction(*db, [&] {
      for (long long id : ids) {
        auto stmt = db->prepare(sql);
        int i = 1;
        stmt.bind_text(i++, now);
        stmt.bind_int64(i++, direction_correct ? 1 : 0);
        stmt.bind_double(i++, base::round_half_even(price_drift_pct, 4));
        if (aligned_win_rate) stmt.bind_double(i++, base::round_half_even(*aligned_win_rate, 4));
        if (counter_win_rate) stmt.bind_double(i++, base::round_half_even(*counter_win_rate, 4));
        stmt.bind_int64(i++, id);
        while (stmt.step()) credited.push_back(stmt.column_text(0).value_or(""));
      }
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Runs after the transaction has ended, as each update opens one of its own. A plain judgment
  // has an empty perspective: it counts in the answer but credits nobody.
  for (const std::string& perspective : credited)
    if (!perspective.empty()) update_perspective_stats(perspective, "", direction_correct);  // failures ignored
  return static_cast<int>(credited.size());
}

bool TradingBrain::validate_judgment(std::string_view judged_at, bool direction_correct, double price_drift_pct,
                                     std::optional<double> aligned_win_rate, std::optional<double> counter_win_rate) {
  // Marks every pending judgment with exactly this judged_at text. True means that the marking
  // ran, even if no row was pending; auto_validate_latest_judgment asks for at least one marked
  // row.
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return false;
    std::vector<long long> ids;
    auto stmt = db->prepare(std::string("SELECT id FROM agent_judgments WHERE judged_at = ? AND ") + kPendingJudgment);
    stmt.bind_text(1, judged_at);
    while (stmt.step()) ids.push_back(stmt.column_int64(0));
    return validate_judgment_rows(ids, direction_correct, price_drift_pct, aligned_win_rate, counter_win_rate)
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool TradingBrain::auto_validate_latest_judgment(const Json& trade) {
  // Uses a trade as evidence on the agent's direction. All pending judgments of that direction get
  // the same verdict, not just the newest. It comes from the price drift when there is one, else
  // from the trade's own result.
  try {
    const std::string direction = base::to_upper(brain_text(trade.value("agent_direction", Json(""))));
    const bool long_view = direction == market::to_text(market::MacroDirection::long_side);
    const bool short_view = direction == market::to_text(market::MacroDirection::short_side);
    if (!long_view && !short_view) return false;
    positions::StateDb* db = connection_or_null();
    if (!db) return false;
    std::vector<long long> ids;
    {
      auto stmt = db->prepare(std::string("SELECT id FROM agent_judgments WHERE direction = ? AND ") +
                              kPendingJudgment + " ORDER BY judged_at DESC");
      stmt.bind_text(1, direction);
      while (stmt.step()) ids.push_back(stmt.column_int64(0));
    }
    if (ids.empty()) return false;
    const double drift = base::json_to_number(trade.value("price_drift_pct", Json(0.0))).value_or(0.0);
    bool correct = false;
    // A drift this close to zero, or one that is missing or unreadable, says nothing about
    // direction. Beyond it the sign decides: with a drift of 0.3 a long view was right and a short
    // view wrong.
    if (std::abs(drift) > 0.0001) {
      correct = (long_view && drift > 0) || (short_view && drift < 0);
    } else {
      const auto side = core::side_from_text(base::to_upper(brain_text(trade.value("side", Json("")))));
      if (side != core::Side::buy && side != core::Side::sell) return false;
      const bool aligned = (side == core::Side::buy && long_view) || (side == core::Side::sell && short_view);
      const bool won = base::json_to_number(trade.value("pnl", Json(0.0))).value_or(0.0) > 0;
      // The view was right if the trade followed it and won, or went against it and did not. A
      // losing sell under a long view has aligned false and won false, which are equal, so the
      // view counts as correct. A pnl of 0 is not a win.
      correct = aligned == won;
    }
    auto rate = [&](const char* key) -> std::optional<double> {
      const Json* v = base::json_find_set(trade, key);
      return v ? base::json_to_number(*v) : std::nullopt;
    };
    const auto marked = validate_judgment_rows(ids, correct, drift, rate("aligned_win_rate"), rate("counter_win_rate"));
    return marked && *marked > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Closes judgments that nothing has settled within max_age_hours. They keep -1, the value
// direction_correct starts with, so they carry no verdict, and no perspective is credited.
int TradingBrain::validate_stale_judgments(double max_age_hours) {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return 0;
    const auto now = base::now();
    const auto cutoff = now - std::chrono::microseconds(static_cast<long long>(max_age_hours * 3600.0 * 1e6));
    auto stmt = db->prepare(std::string("UPDATE agent_judgments SET validated_at = ?, direction_correct = -1, "
                                        "validation_method = 'timeout' WHERE ") +
                            kPendingJudgment + " AND judged_at < ?");
    stmt.bind_text(1, brain_stamp(now));
    // judged_at is compared as text, which follows time only while both sides have the form
    // brain_stamp writes; a caller that gives its own judged_at has to keep to it.
    stmt.bind_text(2, brain_stamp(cutoff));
    stmt.step();
    return static_cast<int>(db->changes());
  } catch (const std::exception&) {
    return 0;
  }
}

bool TradingBrain::update_perspective_stats(std::string_view perspective, std::string_view regime, bool correct) {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return false;
    const std::string now = brain_stamp_now();
    // Reading and rewriting the counters in one transaction keeps two threads from starting at the
    // same n and losing a count. With n 3 and 2 correct, a further correct one gives 4, 3 and an
    // accuracy of 0.75.
    write_transaction(*db, [&] {
      auto read = db->prepare("SELECT n, correct FROM prompt_perspective_stats WHERE perspective = ? AND regime = ?");
      read.bind_text(1, perspective);
      read.bind_text(2, regime);
      long long n = 0, right = 0;
      const bool known = read.step();
      if (known) {
        n = read.column_int64(0);
        right = read.column_int64(1);
      }
      n += 1;
      right += correct ? 1 : 0;
      const double accuracy = base::round_half_even(static_cast<double>(right) / static_cast<double>(n), 4);
      auto write = db->prepare(
          known ? "UPDATE prompt_perspective_stats SET n = ?, correct = ?, accuracy = ?, last_updated = ? "
                  "WHERE perspective = ? AND regime = ?"
                : "INSERT INTO prompt_perspective_stats (n, correct, accuracy, last_updated, perspective, regime) "
                  "VALUES (?, ?, ?, ?, ?, ?)");
      write.bind_int64(1, n);
      write.bind_int64(2, right);
      write.bind_double(3, accuracy);
      write.bind_text(4, now);
      write.bind_text(5, perspective);
      write.bind_text(6, regime);
      write.step();
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- regime changes ----

std::optional<long long> TradingBrain::record_regime_transition(std::string_view from_regime,
                                                                std::string_view to_regime, double confidence) {
  // The time is the moment of the call, whereas record_regime_transitions takes it from each row.
  // is_valid starts at its default of -1.
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return std::nullopt;
    auto stmt = db->prepare(
        "INSERT INTO regime_transitions (from_regime, to_regime, trigger_time, confidence) VALUES (?, ?, ?, ?)");
    stmt.bind_text(1, from_regime);
    stmt.bind_text(2, to_regime);
    stmt.bind_text(3, brain_stamp_now());
    stmt.bind_double(4, base::round_half_even(confidence, 2));
    stmt.step();
    return db->last_insert_rowid();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void TradingBrain::record_regime_transitions(std::span<const core::RegimeTransitionRow> rows) {
  if (rows.empty()) return;
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return;
    write_transaction(*db, [&] {
      auto stmt = db->prepare(
          "INSERT INTO regime_transitions (from_regime, to_regime, trigger_time, confidence) VALUES (?, ?, ?, ?)");
      for (const auto& row : rows) {
        // A statement that has been stepped must be reset before new values are bound; this lets
        // one prepared INSERT serve the whole batch.
        stmt.reset();
        stmt.bind_text(1, row.from_regime);
        stmt.bind_text(2, row.to_regime);
        stmt.bind_text(3, brain_stamp(row.at));
        stmt.bind_double(4, base::round_half_even(row.confidence, 2));
        stmt.step();
      }
    });
  } catch (const std::exception& e) {
    // As for one row: the store's failure costs the rows, never the reading.
    base::log_warning_once(std::string("[learning] regime rows not recorded: ") + e.what());
  }
}

// Records how far the price has moved since a regime change, according to the change's age now.
// False covers an unreadable time, a price not above zero, a change less than an hour old, a store
// failure and a time that no row has.
bool TradingBrain::validate_regime_transition(std::string_view trigger_time, double current_price,
                                              double reference_price) {
  try {
    const auto at = base::parse_iso(trigger_time);
    if (!at) return false;
    const double hours = base::to_epoch(base::now()) / 3600.0 - base::to_epoch(*at) / 3600.0;
    if (!(current_price > 0 && reference_price > 0)) return false;
    const double drift = base::round_half_even((current_price - reference_price) / reference_price * 100.0, 4);
    std::vector<std::pair<const char*, double>> sets;
    // The drift counts as the one-hour return between 1.0 and 1.5 hours and as the four-hour
    // return between 4.0 and 5.0. A change 1 hour 20 minutes old is 0.33 hours past the first mark
    // and qualifies.
    if (hours >= 1.0) sets.emplace_back("return_1h", std::abs(hours - 1.0) <= 0.5 ? drift : 0.0);
    if (hours >= 4.0) sets.emplace_back("return_4h", std::abs(hours - 4.0) <= 1.0 ? drift : 0.0);
    if (hours >= 8.0) {
      sets.emplace_back("return_8h", drift);
      sets.emplace_back("is_valid", drift > 0 ? 1.0 : 0.0);
    }
    if (sets.empty()) return false;
    positions::StateDb* db = connection_or_null();
    if (!db) return false;
    std::string sql = "UPDATE regime_transitions SET ";
    for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + std::string(sets[i].first) + " = ?";
    sql += " WHERE trigger_time = ?";
    auto stmt = db->prepare(sql);
    int i = 1;
    for (const auto& [name, value] : sets) {
      if (std::string_view(name) == "is_valid") stmt.bind_int64(i++, static_cast<long long>(value));
      else stmt.bind_double(i++, value);
    }
    // Rows are found by the exact text of trigger_time, so all rows that share it are updated
    // together.
    stmt.bind_text(i, trigger_time);
    stmt.step();
    return db->changes() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- thresholds and features ----

std::optional<double> TradingBrain::get_threshold(std::string_view name) { return thresholds().get_threshold(name); }

void TradingBrain::record_outcome(std::string_view name, bool applied, bool correct) {
  thresholds().record_outcome(name, applied, correct);
}

Json TradingBrain::extract_trade_features(const Json& feedback, const Json& state_before_close,
                                          const Json& agent_contract) {
  // The namespace must stay: without it the name would mean this member, which would then call
  // itself without end. A FeatureError passes through to the caller.
  return learning::extract_trade_features(feedback, state_before_close, agent_contract);
}

Json TradingBrain::extract_judgment_features(const Json& judgment, const Json& market) {
  return learning::extract_judgment_features(judgment, market);
}

}  // namespace pelmora::learning
