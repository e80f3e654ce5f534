/*
 * Gathers the day's closed-trade figures and the number of opening fills for the dashboard. The
 * figures come from the first source that answers: the terminal's exported deals, then the trading
 * ledger, then the `ledger_kv` table of the trader-state database. Each is summed in a `Tally` and
 * brought into one record whose `_ok` and `_source` fields steer the choice. Results are kept in
 * process-wide caches, each with its own lock and lifetime, and the slow work runs with those
 * locks released. A failed source gives a record marked not ok, so callers test `_ok` and not the
 * zeros.
 */
#include "dashboard/status/today_stats.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_metrics.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/terminal_status.hpp"

namespace pelmora::dashboard {

namespace {

constexpr double kDayCacheSec = 15.0;
constexpr double kOpenFillCacheSec = 15.0;
constexpr double kTerminalCacheSec = 60.0;
constexpr double kGoalTargetsCacheSec = 30.0;
// Longer than the 5 s timeout given to the export, so an export that ends on its timeout can still
// report before the caller stops waiting.
constexpr double kTerminalQueryWaitSec = 6.0;
// Deals with another magic number are left out of the tally.
constexpr long long kAdvisorMagic = 1024;
// The largest epoch second a calendar date can name (year 9999): a larger
// "time" (epoch milliseconds, say) names no time.
constexpr double kLastEpochSecond = 253402300799.0;

// Running tallies of closed trades, turned into the record's figures.
struct Tally {
  long long trades = 0;
  long long wins = 0;
  long long losses = 0;
  double pnl = 0.0;
  double win_total = 0.0;
  // The sum of the negative results with their sign, so it and the average loss are never above
  // zero.
  double loss_total = 0.0;

  // A result of exactly 0 counts as a trade but as neither win nor loss, so wins and losses
  // together can be fewer than the trades.
  void add(double result) {
    ++trades;
    pnl += result;
    if (result > 0) {
      ++wins;
      win_total += result;
    } else if (result < 0) {
      ++losses;
      loss_total += result;
    }
  }

  // Averages and rounding are applied only here, to the full sums. Results of +10, -4 and 0 give 3
  // trades, pnl 6, a win rate of 33.3, an average win of 10 and an average loss of -4. With no
  // trades the divisions are skipped and give 0.
  Json record(bool ok, std::string_view source) const {
    Json r = _empty_trade_stats(ok, source);
    r["trades"] = trades;
    r["pnl"] = base::round_half_even(pnl, 2);
    r["wins"] = wins;
    r["losses"] = losses;
    r["win_rate"] = trades > 0 ? base::round_half_even(static_cast<double>(wins) / trades * 100.0, 1) : 0.0;
    r["avg_win"] = wins > 0 ? base::round_half_even(win_total / wins, 2) : 0.0;
    r["avg_loss"] = losses > 0 ? base::round_half_even(loss_total / losses, 2) : 0.0;
    return r;
  }
};

// The figures hold for a short time and for one modification time of the database. `data_source`
// remembers who gave them, which the rule for keeping the last good figures needs.
struct DayCache {
  std::mutex mu;
  bool filled = false;
  double ts = 0.0;
  double db_mtime = 0.0;
  std::string data_source;
  Json value = _empty_trade_stats(false, "unknown");
};
// An `updated_at` of 0 means no query has finished yet, and a count of -1 that no position count
// has been seen.
struct TerminalCache {
  std::mutex mu;
  Json data = _empty_trade_stats(false, "init");
  double updated_at = 0.0;
  long long last_positions_count = -1;
};
struct OpenFillCache {
  std::mutex mu;
  bool filled = false;
  double ts = 0.0;
  std::vector<std::pair<fs::path, double>> mtimes;  // the files read and their times
  long long value = 0;
};
struct GoalCache {
  std::mutex mu;
  bool filled = false;
  double ts = 0.0;
  Json value = Json::object();
};
// Each part has its own mutex, and the functions here never hold two of them at once; keeping to
// that rules out a deadlock over lock order.
struct Caches {
  DayCache day;
  TerminalCache terminal;
  OpenFillCache open_fills;
  GoalCache goals;
  std::mutex export_mu;
  HistoryExport history_export;
};
Caches& caches() {
  static Caches* c = new Caches();  // outlives static destruction: a late query thread may still use it
  return *c;
}

// A value read as a number; `fallback` when it cannot be, 0 for an empty one.
std::optional<double> number_or_empty(const Json& value) {
  // An empty value is a valid zero, while an unreadable one gives no number, so each caller can
  // decide whether to skip the row, drop the whole result or use a fallback.
  if (value.is_null()) return 0.0;
  if (value.is_string() && base::trim(value.get<std::string>()).empty()) return 0.0;
  auto n = base::json_to_number(value, true);
  // Infinity and NaN count as unreadable; a single one would spoil every sum it is added to.
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}



std::vector<Json> ledger_rows(const std::string& text) {
  std::vector<Json> rows;
  for (const auto& raw : base::split(text, '\n')) {
    const std::string line = base::trim(raw);
    if (line.empty()) continue;
    auto parsed = base::parse_json(line);
    // A line that does not parse or is not an object is passed over, so a half-written last line
    // does not cost the rows before it.
    if (parsed && parsed->is_object()) rows.push_back(std::move(*parsed));
  }
  return rows;
}

std::optional<Json> run_history_export(const fs::path& app_dir, int days, double timeout_s, const std::string& id) {
  HistoryExport fn;
  {
    auto& c = caches();
    // The function is copied under the lock and called after it, since an export can take seconds.
    // An installed one replaces the bridge's export.
    std::lock_guard lk(c.export_mu);
    fn = c.history_export;
  }
  if (fn) return fn(app_dir, days, timeout_s, id);
  return bridge::export_history_via_ea(app_dir, days, timeout_s, id);
}

// The terminal's deals of its server day, or nothing.
std::optional<Json> query_terminal_deals() {
  try {
    const std::string id = "daily_" + std::to_string(base::now_epoch_s() * 1000);
    auto exported = run_history_export(runtime_folders().app_dir, 2, 5.0, id);
    // Asks for two days; the day is cut out below, by the deals' own times.
    if (!exported || !exported->is_object()) return std::nullopt;
    const Json* deals = base::json_find(*exported, "deals");
    if (!deals || !deals->is_array()) return std::nullopt;
    double latest = 0.0;
    // A full pass of its own, because the day's start depends on the newest deal of all. A deal
    // with an unreadable time voids the query.
    for (const auto& d : *deals) {
      auto t = number_or_empty(base::json_find(d, "time") ? d["time"] : Json());
      if (!t) return std::nullopt;
      latest = std::max(latest, *t);
    }
    // With no dated deal, the present plus 10800 s (three hours) fixes the day.
    if (latest == 0.0) latest = base::now_epoch() + 10800.0;
    // Rounds down to a multiple of 86400: a newest deal at 1700050000 is 43600 s into its day,
    // which starts at 1700006400.
    const double day_start = latest - std::fmod(latest, 86400.0);
    Tally tally;
    for (const auto& d : *deals) {
      // An absent field counts as 0, one that is present but unreadable as no value.
      auto field = [&](std::string_view key) -> std::optional<double> {
        const Json* v = base::json_find(d, key);
        return v ? number_or_empty(*v) : std::optional<double>(0.0);
      };
      auto magic = field("magic");
      auto entry = field("entry_type");
      auto time = field("time");
      auto profit = field("profit");
      auto commission = field("commission");
      auto swap = field("swap");
      auto fee = field("fee");
      // Comes before the filters, so an unreadable field in any deal, also one of another magic
      // number, drops the result. The caller then turns to the ledger and does not show a partial
      // sum.
      if (!magic || !entry || !time || !profit || !commission || !swap || !fee) return std::nullopt;
      if (static_cast<long long>(*magic) != kAdvisorMagic) continue;
      if (*entry != 1.0 && *entry != 2.0) continue;
      if (*time == 0.0 || *time < day_start) continue;
      // The net result, each part added with its own sign: profit 10, commission -0.7, swap -0.3
      // and no fee make 9. Whether a trade is a win is judged on this figure.
      tally.add(*profit + *commission + *swap + *fee);
    }
    // A day without matching deals is still a good answer, with zero trades, and keeps the other
    // sources from being asked.
    return _normalize_trade_stats(tally.record(true, "mt5_export_history"), true, "mt5_export_history");
  } catch (...) {
    return std::nullopt;  // an unreadable deal gives no result
  }
}

// The trader-state database's `ledger_kv` rows of today.
Json read_ledger_kv(const fs::path& db_path) {
  // Declared outside the try so that the handler can close it: SQLite usually hands out a handle
  // even when opening fails, and that one has to be closed too.
  sqlite3* db = nullptr;
  try {
    // Without the create flag a missing database is an error and no empty file appears. The
    // connection stays within this call, so it needs no mutex of its own.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    // Waits up to 200 ms for a lock held by another connection before giving up.
    sqlite3_busy_timeout(db, 200);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    bool table = false;
    {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='ledger_kv'", -1, &st,
                             nullptr) != SQLITE_OK)
        throw std::runtime_error("prepare");
      const int rc = sqlite3_step(st);
      // Finalized before the result is tested, so the throw below leaves no open statement behind.
      sqlite3_finalize(st);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("step");
      table = rc == SQLITE_ROW;
    }
    Tally tally;
    if (table) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM ledger_kv WHERE updated_at >= ?", -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error("prepare");
      // Compares `updated_at` with local midnight in epoch seconds, unlike the terminal query,
      // whose day follows the deals' times.
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(_today_local_midnight_epoch()));
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // The text belongs to the statement and is valid only until the next step, so it is parsed
        // at once.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!text) continue;
        auto value = base::parse_json(text);
        if (!value || !value->is_object()) continue;
        const Json* pnl = base::json_find(*value, "close_pnl");
        if (!pnl || !base::json_find(*value, "ticket")) continue;
        auto n = base::json_to_number(*pnl, true);
        // Amounts under 0.01 either way are not trades here: 0.005 is skipped, while the ledger
        // reader counts even a 0.
        if (!n || !std::isfinite(*n) || std::fabs(*n) < 0.01) continue;
        tally.add(*n);
      }
      sqlite3_finalize(st);
      // The loop also ends on an error, and only SQLITE_DONE tells that all rows were read; a
      // partial tally is thrown away.
      if (rc != SQLITE_DONE) throw std::runtime_error("step");
    }
    sqlite3_close(db);
    // Being ok depends on the table and not on its rows: an empty table is a good zero, a missing
    // one is not ok.
    return _normalize_trade_stats(tally.record(table, "ledger_kv"), table, "ledger_kv");
  } catch (...) {
    if (db) sqlite3_close(db);
    return _empty_trade_stats(false, "today_stats_fallback_error");
  }
}

}  // namespace

Json _empty_trade_stats(bool ok, std::string_view source) {
  Json r = Json::object();
  r["trades"] = 0;
  r["pnl"] = 0.0;
  r["wins"] = 0;
  r["losses"] = 0;
  r["win_rate"] = 0.0;
  r["avg_win"] = 0.0;
  r["avg_loss"] = 0.0;
  r["_ok"] = ok;
  r["_source"] = std::string(source);
  return r;
}

double _coerce_float(const Json& value, double fallback) {
  // The fallback is for unreadable values only: "abc" gives the fallback, but null and blank text
  // give 0.
  auto n = number_or_empty(value);
  return n ? *n : fallback;
}

// Copies the known figures onto an empty record, so the result has every key whatever `stats`
// holds; other keys are dropped.
Json _normalize_trade_stats(const Json& stats, bool ok, std::string_view source) {
  Json out = _empty_trade_stats(ok, source);
  if (!stats.is_object()) return out;
  for (const char* key : {"trades", "wins", "losses"}) {
    const Json* v = base::json_find(stats, key);
    if (!v) continue;
    auto n = number_or_empty(*v);
    // Counts are cut to whole numbers and kept from going below zero: 3.9 gives 3, and -2 gives 0.
    out[key] = n ? std::max<long long>(0, static_cast<long long>(std::trunc(*n))) : 0;
  }
  for (const char* key : {"pnl", "win_rate", "avg_win", "avg_loss"}) {
    const Json* v = base::json_find(stats, key);
    if (!v) continue;
    out[key] = _coerce_float(*v, 0.0);
  }
  // The record's own `_ok` and `_source` win over the arguments, which are only defaults. That
  // lets a good terminal record pass through a call made with `false`.
  if (const Json* o = base::json_find(stats, "_ok"); o && !o->is_null()) out["_ok"] = base::json_truthy(*o);
  const std::string s = base::json_text_or(stats, "_source");
  if (!s.empty()) out["_source"] = s;
  return out;
}

double _today_local_midnight_epoch() {
  const auto t = static_cast<std::time_t>(base::now_epoch_s());
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets `mktime` work out whether summer time applies at midnight; the present flag would be an
  // hour off on a day when the clocks change.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

std::optional<double> _parse_trade_ledger_timestamp(const Json& value) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  std::optional<double> n;
  if (value.is_number()) {
    n = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = base::trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    n = base::finite_number_from_text(text);
    if (!n) {
      // The length test comes first, so the two index reads stay inside the text.
      // "2024-05-01T10:00:00" passes on to the ISO parser.
      if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
      if (auto t = base::parse_iso(text, true)) return base::to_epoch(*t);
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Keeps times above 1e9 up to the last second of year 9999, so 0 and the millisecond value
  // 1700000000000 both give no time.
  if (!n || !std::isfinite(*n) || *n <= 1e9 || *n > kLastEpochSecond) return std::nullopt;
  return n;
}

Json _read_today_stats_from_trading_ledger(const std::optional<fs::path>& ledger_file) {
  // Neither case is ok, but the source name tells a missing ledger from one that exists and cannot
  // be read.
  if (!ledger_file || !_is_readable_file(*ledger_file)) {
    std::error_code ec;
    if (!ledger_file || !fs::exists(*ledger_file, ec)) return _empty_trade_stats(false, "trading_ledger_missing");
    return _empty_trade_stats(false, "trading_ledger_error");
  }
  auto text = base::read_text(*ledger_file);
  if (!text) return _empty_trade_stats(false, "trading_ledger_error");
  const double midnight = _today_local_midnight_epoch();
  Tally all;
  std::vector<std::string> order;
  std::map<std::string, Tally> by_strategy;
  for (const auto& row : ledger_rows(*text)) {
    if (!core::is_closed_trade_row(row)) continue;
    if (const Json* ts = base::json_find(row, "ts")) {
      auto t = _parse_trade_ledger_timestamp(*ts);
      // Only a readable time before midnight drops a row; a closed trade without a usable `ts`
      // counts as today's.
      if (t && *t < midnight) continue;
    }
    double pnl = 0.0;
    // A row with no `pnl` at all is kept as a break-even trade.
    if (const Json* p = base::json_find(row, "pnl")) {
      auto n = number_or_empty(*p);
      if (!n) continue;  // an unreadable pnl skips the row
      pnl = *n;
    }
    all.add(pnl);
    // `strategy_id` comes first, then `strategy`. A row with neither counts in the totals only, so
    // the strategies may add up to less.
    std::string sid = base::json_text_or(row, "strategy_id");
    if (sid.empty()) sid = base::json_text_or(row, "strategy");
    if (!sid.empty()) {
      if (!by_strategy.count(sid)) order.push_back(sid);
      by_strategy[sid].add(pnl);
    }
  }
  Json out = all.record(true, "trading_ledger");
  if (!order.empty()) {
    Json per = Json::object();
    for (const auto& sid : order) {
      const Tally& t = by_strategy[sid];
      // The pnl per strategy is left unrounded, while the total went through `record` and has two
      // decimals.
      per[sid] = Json{{"trades", t.trades}, {"pnl", t.pnl}, {"wins", t.wins}, {"losses", t.losses}};
    }
    out["_by_strategy"] = per;
  }
  return out;
}

long long _read_today_open_fills_from_trading_ledger(const std::optional<fs::path>& ledger_file) {
  return _read_today_open_fills(ledger_file, std::nullopt);
}

namespace {
// One opening fill's identity across the two ledgers: its signal, else its
// deal, order or ticket, else its time and side.
std::string open_fill_key(const Json& row) {
  // The first usable field is the key, with empty text and "0" passed over. The field's name is
  // part of it, so order 5 and ticket 5 remain two fills.
  for (const char* key : {"signal_id", "deal_id", "order_id", "ticket"}) {
    const Json* v = base::json_find(row, key);
    if (v && !v->is_null()) {
      const std::string text = base::json_text(*v);
      if (!text.empty() && text != "0") return std::string(key) + "=" + text;
    }
  }
  return "at=" + base::json_text_or(row, "ts") + "/" + base::json_text_or(row, "side");
}
}  // namespace

long long _read_today_open_fills(const std::optional<fs::path>& trading_ledger,
                                 const std::optional<fs::path>& instance_ledger) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& f : {trading_ledger, instance_ledger})
    if (f && fs::exists(*f, ec)) files.push_back(*f);
  if (files.empty()) return 0;
  // The cache holds while the same files are unchanged.
  std::vector<std::pair<fs::path, double>> mtimes;
  // Taken before the files are read, so a row written during the read changes the time and the
  // next call reads again.
  for (const fs::path& f : files) mtimes.emplace_back(f, _file_mtime_ts(f));
  auto& cache = caches().open_fills;
  {
    std::lock_guard lk(cache.mu);
    // The paths are compared along with the times, so a call with other ledgers does not get this
    // count.
    if (cache.filled && cache.mtimes == mtimes && base::monotonic() - cache.ts < kOpenFillCacheSec)
      return cache.value;
  }
  // A set, so a fill written to both ledgers under the same `signal_id` counts once.
  std::set<std::string> fills;
  const double midnight = _today_local_midnight_epoch();
  const double next_midnight = midnight + 86400.0;
  for (const fs::path& f : files) {
    const auto text = base::read_text(f);
    if (!text) continue;
    for (const auto& row : ledger_rows(*text)) {
      auto status = core::report_status_field(row, "status");
      auto action = core::action_field(row, "action");
      if (!status || *status != core::ReportStatus::filled || !action || *action != core::Action::open) continue;
      if (const Json* ts = base::json_find(row, "ts")) {
        auto when = _parse_trade_ledger_timestamp(*ts);
        // A row is dropped only for a readable time outside the day, here also one after it;
        // undated rows count.
        if (when && (*when < midnight || *when >= next_midnight)) continue;
      }
      fills.insert(open_fill_key(row));
    }
  }
  const auto count = static_cast<long long>(fills.size());
  std::lock_guard lk(cache.mu);
  cache.filled = true;
  cache.ts = base::monotonic();
  cache.mtimes = std::move(mtimes);
  cache.value = count;
  return count;
}

Json _query_mt5_daily() {
  auto& cache = caches().terminal;
  const long long count = _read_terminal_status_positions_count().value_or(0);
  const double started = base::monotonic();
  {
    std::lock_guard lk(cache.mu);
    // A changed number of positions means trades happened, so the query is repeated before the 60
    // s are over.
    if (count == cache.last_positions_count && cache.updated_at > 0.0 &&
        started - cache.updated_at < kTerminalCacheSec)
      return cache.data;
    // Stored before the query, so that a second caller with the same count gets the kept figures,
    // while they are fresh, and starts no query of its own.
    cache.last_positions_count = count;
  }
  // The query runs on a thread of its own; a late result is dropped.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Json> result;
  };
  // Owned by the caller and the thread together, so a thread that ends after the wait still writes
  // to living memory.
  auto slot = std::make_shared<Slot>();
  // Through the registry, so the dashboard's stop waits for it.
  base::ThreadRegistry::instance().start("terminal-deals", [slot](base::StopEvent&) {
    // Runs before the slot is locked; otherwise the waiting caller could not take the lock back
    // when its time is up.
    auto result = query_terminal_deals();
    std::lock_guard lk(slot->mu);
    slot->result = std::move(result);
    slot->done = true;
    slot->cv.notify_all();
  });
  std::optional<Json> result;
  {
    std::unique_lock lk(slot->mu);
    // The predicate covers a thread that finished before the wait began as well as spurious
    // wake-ups.
    if (slot->cv.wait_for(lk, std::chrono::duration<double>(kTerminalQueryWaitSec), [&] { return slot->done; }))
      result = slot->result;
  }
  Json data = result ? *result : _empty_trade_stats(false, "mt5_export_history_unavailable");
  std::lock_guard lk(cache.mu);
  cache.data = data;
  // The start of the query, not its end, so the wait counts towards the 60 s. A failed result is
  // kept just as long.
  cache.updated_at = started;
  return data;
}

Json _read_today_stats_cached(const fs::path& db_path) {
  auto& cache = caches().day;
  const double db_mtime = _file_mtime_ts(db_path);
  {
    std::lock_guard lk(cache.mu);
    if (cache.filled && cache.db_mtime == db_mtime && base::monotonic() - cache.ts < kDayCacheSec)
      return cache.value;
  }
  Json figures;
  std::string used = "none";
  Json terminal = _normalize_trade_stats(_query_mt5_daily(), false, "mt5_export_history");
  if (base::json_bool(terminal, "_ok")) {
    figures = std::move(terminal);
    used = "mt5";
  } else {
    Json ledger = _read_today_stats_from_trading_ledger(
        _resolve_existing_file(_runtime_log_candidates("trading_ledger.ndjson")));
    if (base::json_bool(ledger, "_ok")) {
      figures = std::move(ledger);
      used = "ledger";
    } else {
      std::error_code ec;
      if (!db_path.empty() && fs::exists(db_path, ec)) {
        figures = read_ledger_kv(db_path);
        // A failed read carries another source name, so `used` stays "none" and does not credit
        // the database.
        if (base::json_text_or(figures, "_source") == "ledger_kv") used = "sqlite";
      } else {
        figures = _empty_trade_stats(false, "unknown");
      }
    }
  }
  // Locked only now, as the sources can take seconds. The return below leaves `ts` alone, so
  // expired figures are shown while each further call tries the sources again.
  std::lock_guard lk(cache.mu);
  // Keep the last good figures while the source that gave them fails.
  if (!cache.data_source.empty() && used != cache.data_source && !base::json_bool(figures, "_ok") &&
      base::json_bool(cache.value, "_ok"))
    return cache.value;
  cache.filled = true;
  cache.ts = base::monotonic();
  cache.db_mtime = db_mtime;
  cache.data_source = used;
  cache.value = figures;
  return figures;
}

Json _load_goal_targets_cached() {
  auto& cache = caches().goals;
  {
    std::lock_guard lk(cache.mu);
    if (cache.filled && base::monotonic() - cache.ts < kGoalTargetsCacheSec) return cache.value;
  }
  Json value = Json::object();
  // A throw or a missing entry leaves the empty object, which is cached as well, so a failing
  // build is not repeated on every request.
  try {
    Json metrics = bridge::build_tenant_metrics(runtime_folders().app_dir, "default");
    if (const Json* g = base::json_find(metrics, "goal_targets"); g && g->is_object()) value = *g;
  } catch (...) {
    // No metrics: no goal targets.
  }
  std::lock_guard lk(cache.mu);
  cache.filled = true;
  cache.ts = base::monotonic();
  cache.value = value;
  return value;
}

void set_history_export(HistoryExport export_fn) {
  auto& c = caches();
  // Takes effect with the next query; one under way keeps the function it copied.
  std::lock_guard lk(c.export_mu);
  c.history_export = std::move(export_fn);
}

void reset_today_stats_caches() {
  auto& c = caches();
  {
    std::lock_guard lk(c.day.mu);
    c.day.filled = false;
    c.day.ts = 0.0;
    c.day.db_mtime = 0.0;
    c.day.data_source.clear();
    c.day.value = _empty_trade_stats(false, "unknown");
  }
  {
    std::lock_guard lk(c.terminal.mu);
    c.terminal.data = _empty_trade_stats(false, "init");
    // Zero forces a query whatever the position count is.
    c.terminal.updated_at = 0.0;
    c.terminal.last_positions_count = -1;
  }
  {
    std::lock_guard lk(c.open_fills.mu);
    // Clearing the flag is enough here and for the goals, since their other fields are read only
    // while it is set. The installed export function is left in place.
    c.open_fills.filled = false;
  }
  {
    std::lock_guard lk(c.goals.mu);
    c.goals.filled = false;
  }
}

}  // namespace pelmora::dashboard
