// Today's closed trades: the ledger's rows of the local day, the terminal's
// deals when an export delivers them, the trader-state table, and the chain
// that caches them and keeps the last good figures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "core/process_list.hpp"
#include "core/trading_memory.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/today_stats.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Fixture for the readers of today's trades. It fixes the zone, the clock and the folders, because
// "today" depends on local midnight and the readers find the ledger through process-wide folders
// rather than an argument. A test lays down the sources it wants (ledger rows, a position count,
// an export hook, a database) and then asks a reader. The sources it leaves out stay absent, which
// is how each link of the chain is reached in turn.
class TodayStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files = app.home() / "Common/Files";
    fs::create_directories(files / "pelmora/bridge");
    app.env().set("EA_BRIDGE_FILES_DIR", files.string());
    // The zone goes into the environment before tzset(), since the C library keeps the zone it
    // parsed last and would otherwise compute midnight for the host's own zone.
    app.env().set("TZ", "Asia/Shanghai");
    ::tzset();
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    // The caches belong to the process, not to the fixture, so figures from an earlier test could
    // otherwise answer here.
    reset_today_stats_caches();
  }
  void TearDown() override {
    // The hooks capture counters local to the test body, which are gone by now, so the hook is
    // dropped before anything else can call it.
    set_history_export(nullptr);
    reset_today_stats_caches();
    test_status::release_status_folders();
    app.env().unset("TZ");
    ::tzset();
  }
  fs::path ledger() const { return folders.logs_dir / "trading_ledger.ndjson"; }
  // Only the path: the file exists just in the test that creates it, and the others pass it to the
  // chain as a database that is not there.
  fs::path db() const { return folders.data_dir / "bridge/state/agent_state.db"; }
  // Replaces the whole ledger with these rows, one JSON object per line. A second call does not
  // append: one row and then two rows leave two.
  void ledger_rows(const std::vector<Json>& rows) {
    std::string text;
    for (const auto& r : rows) text += r.dump() + "\n";
    write_file(ledger(), text);
  }
  // Sets the open-position count in the status file below the bridge folder. _query_mt5_daily()
  // compares it with the count it saw before to decide whether its cached answer still holds.
  void positions(int n) {
    write_file(files / "pelmora/bridge/terminal_status.json", Json{{"positions_count", n}}.dump());
  }
  testing::AppDirFixture app;
  testing::ClockGuard clock;  // 2027-01-15 16:00 in Shanghai
  fs::path files;
  RuntimeFolders folders;
};

// Three of the eight rows are trades: 12.5, -4.25 and the one with pnl 0. They sum to 8.25, and
// one win in three gives 33.3. The zero result raises the trade count but is neither a win nor a
// loss. The ACKED close, the unreadable pnl, yesterday's close and the two opens stay out.
TEST_F(TodayStatsTest, LedgerRowsOfTheLocalDayAreCounted) {
  const double midnight = _today_local_midnight_epoch();
  // Shanghai midnight is 16:00 UTC of the day before, so the remainder within a UTC day is 57600
  // s. A wrong zone fails here first, before the counts below become puzzling.
  EXPECT_EQ(static_cast<long long>(midnight) % 86400, 16 * 3600);  // 00:00 in UTC+8
  ledger_rows({
      Json{{"action", "CLOSE"}, {"status", "FILLED"}, {"ts", base::fmt_iso_utc(base::from_epoch(midnight - 60))},
           {"pnl", 99.0}},                                                      // yesterday 23:59 local
      Json{{"action", "CLOSE"}, {"pnl", 12.5}, {"strategy_id", "ema_macd"}},  // no ts, no status
      Json{{"action", "CLOSE"}, {"status", "RECONCILED"}, {"ts", midnight + 10}, {"pnl", -4.25},
           {"strategy", "ema_macd"}},
      Json{{"status", "FILLED"}, {"ts", 1'800'000'000'000LL}, {"pnl", 0}},   // epoch ms: no time, today's
      Json{{"action", "CLOSE"}, {"status", "ACKED"}, {"pnl", 50.0}},
      Json{{"action", "CLOSE"}, {"pnl", "x"}},                               // unreadable pnl skips the row
      Json{{"action", "OPEN"}, {"status", "FILLED"}, {"ts", midnight + 5}},
      Json{{"action", "OPEN"}, {"status", "FILLED"}, {"ts", midnight - 5}},
  });
  const Json s = _read_today_stats_from_trading_ledger(ledger());
  EXPECT_EQ(s["trades"], 3);
  EXPECT_EQ(s["wins"], 1);
  EXPECT_EQ(s["losses"], 1);
  EXPECT_EQ(s["pnl"], 8.25);
  EXPECT_EQ(s["win_rate"], 33.3);
  EXPECT_EQ(s["avg_win"], 12.5);
  EXPECT_EQ(s["avg_loss"], -4.25);
  EXPECT_EQ(s["_ok"], true);
  EXPECT_EQ(s["_source"], "trading_ledger");
  // Holds two trades, not three: the row with pnl 0 names no strategy and appears only in the
  // totals. Both "strategy_id" and "strategy" lead to the same key.
  EXPECT_EQ(s["_by_strategy"], (Json{{"ema_macd", {{"trades", 2}, {"pnl", 8.25}, {"wins", 1}, {"losses", 1}}}}));
  // Of the two filled opens, the one 5 s after midnight counts and the one 5 s before does not.
  // The FILLED row without an action is no open.
  EXPECT_EQ(_read_today_open_fills_from_trading_ledger(ledger()), 1);
  // A path without a file and no path at all give the same source name, so a caller need not tell
  // them apart.
  EXPECT_EQ(_read_today_stats_from_trading_ledger(folders.logs_dir / "none.ndjson")["_source"],
            "trading_ledger_missing");
  EXPECT_EQ(_read_today_stats_from_trading_ledger(std::nullopt)["_source"], "trading_ledger_missing");
}

// An opening fill the daemon wrote only into the instance ledger counts at
// once; a fill both ledgers hold counts once; yesterday's and unfilled
// opens do not count.
TEST_F(TodayStatsTest, OpenFillsOfTheInstanceLedgerCountOnce) {
  const double midnight = _today_local_midnight_epoch();
  const fs::path instance = folders.logs_dir / "instance_ledger.ndjson";
  std::string text;
  for (const Json& r : {Json{{"ts", base::fmt_iso_utc(base::from_epoch(midnight + 60))}, {"signal_id", "sig-a"},
                             {"action", "OPEN"}, {"status", "FILLED"}, {"strategy_id", "ema_macd"}},
                        Json{{"ts", base::fmt_iso_utc(base::from_epoch(midnight + 90))}, {"signal_id", "sig-b"},
                             {"action", "OPEN"}, {"status", "FILLED"}},
                        Json{{"ts", base::fmt_iso_utc(base::from_epoch(midnight + 95))}, {"signal_id", "sig-c"},
                             {"action", "OPEN"}, {"status", "REJECTED"}},
                        Json{{"ts", base::fmt_iso_utc(base::from_epoch(midnight - 60))}, {"signal_id", "sig-old"},
                             {"action", "OPEN"}, {"status", "FILLED"}}})
    text += r.dump() + "\n";
  write_file(instance, text);
  // sig-a and sig-b count. sig-c was rejected and sig-old was filled a minute before midnight.
  EXPECT_EQ(_read_today_open_fills(std::nullopt, instance), 2);
  EXPECT_EQ(_read_today_open_fills(ledger(), instance), 2) << "a missing trading ledger adds nothing";
  // sig-a is here again with a time one second later, so the match rests on the signal id and not
  // on the timestamp. The row with ticket 77 has no signal id and counts as a fill of its own: 2 +
  // 1 = 3.
  ledger_rows({Json{{"action", "OPEN"}, {"status", "FILLED"}, {"ts", midnight + 61}, {"signal_id", "sig-a"}},
               Json{{"action", "OPEN"}, {"status", "FILLED"}, {"ts", midnight + 200}, {"ticket", 77}}});
  // The clock has not moved since the last count, so the caches are dropped to make sure the new
  // ledger is read.
  reset_today_stats_caches();
  EXPECT_EQ(_read_today_open_fills(ledger(), instance), 3);
}

// The ledger's writer and this reader agree on the rows.
TEST_F(TodayStatsTest, RowsWrittenByTheTradingMemoryAreCounted) {
  // The writer gets the same logs folder that the reader looks in; the rows meet only through the
  // file there.
  auto memory = core::TradingMemory(core::TradingMemoryPaths::under(folders.app_dir, folders.logs_dir));
  core::TradeRow win;
  win.pnl = 20.0;
  win.strategy = "ema_macd";
  // This row leaves the strategy unset, which must not keep it out of the totals: 20.0 - 5.0 =
  // 15.0.
  core::TradeRow loss;
  loss.pnl = -5.0;
  memory.append_trade(win);
  memory.append_trade(loss);
  // Only the database path is passed. No export hook is set and no database exists, so the chain
  // settles on the ledger it finds in the fixed logs folder.
  const Json s = _read_today_stats_cached(db());
  EXPECT_EQ(s["_source"], "trading_ledger");
  EXPECT_EQ(s["trades"], 2);
  EXPECT_EQ(s["pnl"], 15.0);
}

TEST_F(TodayStatsTest, NormalisingAndLedgerTimes) {
  // Each field is repaired by itself: the text "3" becomes 3, a negative count becomes 0, an
  // unreadable pnl becomes 0.0, and a strategy breakdown that is no object is dropped. One bad
  // field does not discard the rest.
  const Json n = _normalize_trade_stats(Json{{"trades", "3"}, {"wins", -2}, {"pnl", "x"}, {"_by_strategy", 1}},
                                        true, "s");
  EXPECT_EQ(n["trades"], 3);
  EXPECT_EQ(n["wins"], 0);
  EXPECT_EQ(n["pnl"], 0.0);
  EXPECT_EQ(n["_ok"], true);
  EXPECT_EQ(n["_source"], "s");
  EXPECT_FALSE(n.contains("_by_strategy"));
  // Input that is not an object yields the empty figures, still carrying the flag and the source
  // that were passed in.
  EXPECT_EQ(_normalize_trade_stats(Json::array(), false, "x"), _empty_trade_stats(false, "x"));
  struct Case {
    Json value;
    // Empty means that no time could be read. The ledger reader counts such a row as today's, so
    // refusing a value here includes the row rather than hiding it. Milliseconds and 999'999'999
    // are refused, while 1'700'000'000 is taken as seconds.
    std::optional<double> want;
  } cases[] = {
      {1'700'000'000, 1'700'000'000.0},     {"1700000000", 1'700'000'000.0},
      {1'700'000'000'000LL, std::nullopt},  {999'999'999, std::nullopt},
      {"", std::nullopt},                   {nullptr, std::nullopt},
      {"2023-11-14T22:13:20Z", 1'700'000'000.0},
      {"2023-11-15T06:13:20", 1'700'000'000.0},  // no offset: local (UTC+8)
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(_parse_trade_ledger_timestamp(c.value), c.want);
  }
}

TEST_F(TodayStatsTest, ADeliveringExportDecidesEvenWithZeroFigures) {
  std::atomic<int> asked{0};
  // The request is checked inside the hook: two days of history, a 5 s limit, and an id made from
  // the clock in milliseconds, 1'800'000'000 s giving daily_1800000000000.
  set_history_export([&](const fs::path&, int days, double timeout, const std::string& id) -> std::optional<Json> {
    ++asked;
    EXPECT_EQ(days, 2);
    EXPECT_EQ(timeout, 5.0);
    EXPECT_EQ(id, "daily_1800000000000");
    return Json{{"deals", Json::array({Json{{"time", 1'800'000'000}, {"magic", 0}, {"entry_type", 1}, {"profit", 9.0}}})}};
  });
  // A ledger row that would count if it were asked. The result of zero trades below shows that a
  // delivered export ends the search even when none of its deals qualifies, here because its magic
  // is 0.
  ledger_rows({Json{{"action", "CLOSE"}, {"pnl", 12.5}}});
  const Json s = _read_today_stats_cached(db());
  EXPECT_EQ(s["_source"], "mt5_export_history");
  EXPECT_EQ(s["_ok"], true);
  EXPECT_EQ(s["trades"], 0);

  // Net results of the advisor's closing deals of the server day.
  reset_today_stats_caches();
  set_history_export([&](const fs::path&, int, double, const std::string&) -> std::optional<Json> {
    ++asked;
    return Json{{"deals", Json::parse(R"([
      {"time": 1800000000, "magic": 1024, "entry_type": 1, "profit": 10.0, "commission": -1.0, "swap": "", "fee": null},
      {"time": 1800000100, "magic": 1024, "entry_type": 2, "profit": -3.0},
      {"time": 1800000100, "magic": 1024, "entry_type": 0, "profit": 100.0},
      {"time": 1799900000, "magic": 1024, "entry_type": 1, "profit": 100.0}
    ])")}};
  });
  const Json t = _query_mt5_daily();
  // Entry types 1 and 2 count as closing and 0 does not; the last deal is over a day old. The
  // first nets 10.0 - 1.0 = 9.0, with the empty swap and the null fee taken as zero, and the
  // second brings the sum to 6.0.
  EXPECT_EQ(t["trades"], 2);
  EXPECT_EQ(t["pnl"], 6.0);
}

TEST_F(TodayStatsTest, ThePositionCountAndTheCachesDecideWhenSourcesAreAskedAgain) {
  std::atomic<int> asked{0};
  // Delivers nothing but counts the calls, so the test can tell a cached failure from a new query.
  set_history_export([&](const fs::path&, int, double, const std::string&) -> std::optional<Json> {
    ++asked;
    return std::nullopt;
  });
  positions(1);
  EXPECT_EQ(_query_mt5_daily()["_source"], "mt5_export_history_unavailable");
  EXPECT_EQ(_query_mt5_daily()["_source"], "mt5_export_history_unavailable");
  // The failed answer is cached like a good one, which keeps an absent export from being asked on
  // every refresh.
  EXPECT_EQ(asked.load(), 1);  // cached for 60 s
  positions(0);
  _query_mt5_daily();
  EXPECT_EQ(asked.load(), 2);  // a closed position forces a new query
  clock.clock().advance(61);
  _query_mt5_daily();
  EXPECT_EQ(asked.load(), 3);

  // Within 15 s, with the database unchanged, the chain reads no file.
  ledger_rows({Json{{"action", "CLOSE"}, {"pnl", 1.0}}});
  EXPECT_EQ(_read_today_stats_cached(db())["trades"], 1);
  // Taken after the first answer is cached. The ledger then grows to two rows, yet both the figure
  // and the number of file reads must stay as they were until 16 s have passed.
  const auto reads = base::file_read_count();
  ledger_rows({Json{{"action", "CLOSE"}, {"pnl", 1.0}}, Json{{"action", "CLOSE"}, {"pnl", 1.0}}});
  EXPECT_EQ(_read_today_stats_cached(db())["trades"], 1);
  EXPECT_EQ(base::file_read_count(), reads);
  clock.clock().advance(16);
  EXPECT_EQ(_read_today_stats_cached(db())["trades"], 2);

  // The ledger goes away: its last figures stay until a source delivers.
  fs::remove(ledger());
  // Two rounds, each past the 15 s cache: the second shows that figures which were themselves kept
  // can be kept again, instead of lasting for one refresh only.
  for (int i = 0; i < 2; ++i) {
    clock.clock().advance(16);
    const Json kept = _read_today_stats_cached(db());
    EXPECT_EQ(kept["_source"], "trading_ledger");
    EXPECT_EQ(kept["trades"], 2);
  }
}

TEST_F(TodayStatsTest, TheTraderStateTableIsTheLastSource) {
  fs::create_directories(db().parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
  // A database that opens but lacks the ledger_kv table. The chain still names that source, with
  // _ok false, so a failed read differs from a day without trades.
  sqlite3_exec(handle, "CREATE TABLE state_kv (k TEXT)", nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  Json s = _read_today_stats_cached(db());
  EXPECT_EQ(s["_source"], "ledger_kv");
  EXPECT_EQ(s["_ok"], false);

  ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
  sqlite3_exec(handle, "CREATE TABLE ledger_kv (k TEXT, value TEXT, updated_at REAL)", nullptr, nullptr, nullptr);
  const long long midnight = static_cast<long long>(_today_local_midnight_epoch());
  // Rows a and b count: 7.5 - 2.0 = 5.5. Row c's 0.004 is too close to zero to be a trade, d has
  // no ticket, and e was updated a minute before midnight.
  const std::string rows = "INSERT INTO ledger_kv VALUES "
                           "('a', '{\"close_pnl\": 7.5, \"ticket\": 1}', " + std::to_string(midnight + 60) + "),"
                           "('b', '{\"close_pnl\": -2.0, \"ticket\": 2}', " + std::to_string(midnight + 60) + "),"
                           "('c', '{\"close_pnl\": 0.004, \"ticket\": 3}', " + std::to_string(midnight + 60) + "),"
                           "('d', '{\"close_pnl\": 5.0}', " + std::to_string(midnight + 60) + "),"
                           "('e', '{\"close_pnl\": 5.0, \"ticket\": 4}', " + std::to_string(midnight - 60) + ")";
  ASSERT_EQ(sqlite3_exec(handle, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  // Passes the 15 s cache, so the answer cannot be the one given before the table existed.
  clock.clock().advance(16);
  s = _read_today_stats_cached(db());
  EXPECT_EQ(s["_source"], "ledger_kv");
  EXPECT_EQ(s["_ok"], true);
  EXPECT_EQ(s["trades"], 2);
  EXPECT_EQ(s["pnl"], 5.5);
  EXPECT_EQ(s["losses"], 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
