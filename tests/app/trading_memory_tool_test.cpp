// The trading-memory tool run through the built executable, end to end.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs the engine's skill_trading_memory.tool as a child process against a scratch folder and
// judges it by exit code, printed text and the files it leaves. Each test first writes the ledgers
// or snapshots it needs under `tmp`, may change `env`, and then calls `tool`, which passes both on
// to the child. Every test gets a fresh fixture, so no ledger or setting carries over.
class TradingMemoryToolRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Must stay declared after `tmp`: members are initialised in declaration order and these paths
  // are built from it.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()}};

  void SetUp() override {
    fs::create_directories(tmp / "app");
    fs::create_directories(tmp / "home");
  }

  // The child gets a pointer to the fixture's `env`, so a variable has to be set before this call
  // to count.
  base::CompletedProcess tool(const std::vector<std::string>& options) {
    std::vector<std::string> args{PELMORA_ENGINE_PATH, "skill_trading_memory.tool"};
    args.insert(args.end(), options.begin(), options.end());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    return base::run(args, o);
  }
};

TEST_F(TradingMemoryToolRun, SummaryListingAndArchive) {
  // Taken once, so the rows and the date expected in the listing agree even if midnight passes
  // during the run.
  std::string today = base::fmt_iso_utc(base::now());
  testing::write_file(tmp / "app/logs/trading_ledger.ndjson",
                      base::dump_line(Json{{"side", "BUY"}, {"entry", 2345.5}, {"exit", 0}, {"pnl", 0},
                                           {"sl_hit", false}, {"tp_hit", false}, {"action", "OPEN"}, {"ts", today}}) +
                          "\n" +
                          base::dump_line(Json{{"side", "BUY"}, {"entry", 2345.5}, {"exit", 2350.0}, {"pnl", 4.5},
                                               {"sl_hit", false}, {"tp_hit", true}, {"ts", today}}) +
                          "\n" + R"({"side": "SELL", "pnl": -9.0, "ts": "2027-01-01T00:00:00"})" + "\n");

  auto summary = tool({"--summary"});
  ASSERT_EQ(summary.returncode, 0) << summary.err;
  auto doc = base::parse_json(summary.out);
  ASSERT_TRUE(doc) << summary.out;
  std::vector<std::string> keys;
  // Comparing a vector checks the order of the keys as well as their names.
  for (auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"period_days", "total_trades", "wins", "losses", "win_rate", "total_pnl",
                                            "max_win", "max_loss", "sl_hits", "tp_hits", "approved_signals",
                                            "blocked_signals", "avg_confidence", "risk_events",
                                            "latest_agent_direction", "latest_agent_reason", "recent_trades",
                                            "recent_risks"}));
  EXPECT_EQ((*doc)["total_trades"], 2);  // the row without a time offset is not counted
  // The OPEN row counts as a trade but not as a win: 1 win of 2 gives 0.5.
  EXPECT_EQ((*doc)["win_rate"], 0.5);

  // Of the two counted rows, which share one timestamp, the limit of 1 keeps the one written
  // later.
  auto trades = tool({"--trades", "--limit", "1"});
  ASSERT_EQ(trades.returncode, 0) << trades.err;
  EXPECT_EQ(trades.out, "  " + today.substr(0, 10) +
                            " | BUY | entry=2345.5 exit=2350.0 pnl=4.5 sl_hit=False tp_hit=True\n");

  fs::path old = tmp / "app/logs/position_snapshots/snapshot_20200101_0000.json";
  testing::write_file(old, "{}");
  // Set after the write, which would otherwise reset the file's time to now.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
  auto archive = tool({"--archive"});
  ASSERT_EQ(archive.returncode, 0) << archive.err;
  EXPECT_EQ(archive.out, "归档完成：1 个旧快照已移动\n");
  EXPECT_TRUE(fs::exists(tmp / "app/logs/archive/positions/snapshot_20200101_0000.json"));
}

TEST_F(TradingMemoryToolRun, LedgerFolderFromTheEnvironmentAndBadOptions) {
  env["PELMORA_LOGS_DIR"] = (tmp / "ledgers").string();
  testing::write_file(tmp / "ledgers/risk_events.ndjson",
                      R"({"type": "SPREAD", "reason": "点差过大", "ts": ")" + base::fmt_utc_z(base::now()) + "\"}\n");
  auto risks = tool({"--risks"});
  ASSERT_EQ(risks.returncode, 0) << risks.err;
  // A substring search, because the line begins with text the test does not fix.
  EXPECT_NE(risks.out.find(" | SPREAD | 点差过大\n"), std::string::npos) << risks.out;
  EXPECT_TRUE(fs::is_directory(tmp / "app/memory"));
  EXPECT_FALSE(fs::exists(tmp / "app/logs/risk_events.ndjson"));

  auto bad = tool({"--days", "many"});
  EXPECT_EQ(bad.returncode, 2);
  EXPECT_NE(bad.err.find("--days"), std::string::npos) << bad.err;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
