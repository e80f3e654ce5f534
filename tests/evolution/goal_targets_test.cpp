// Goal targets over a fixture ledger: the three windows' figures and the two
// gates at their thresholds.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "evolution/goal_targets.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Builds one ledger line closed days_ago before the fixed noon of 15 December 2026. An empty
// action or key leaves that field out of the JSON altogether, and key chooses whether the strategy
// is stored under "strategy" or "strategy_id".
std::string row(double days_ago, const char* action, const char* key, const char* strategy, double pnl) {
  const base::SysTime now = *base::parse_iso("2026-12-15T12:00:00Z");
  Json r{{"pnl", pnl}};
  if (*action) r["action"] = action;
  if (*key) r[key] = strategy;
  // Days become seconds, so fractions work: 0.5 gives 00:00 and 0.25 gives 06:00 UTC on the 15th
  // itself.
  r["closed_at"] = base::fmt_utc_z(base::from_epoch(base::to_epoch(now) - days_ago * 86400.0));
  return r.dump() + "\n";
}

TEST(GoalTargetsTest, WindowsAndGates) {
  testing::AppDirFixture app;
  const fs::path root = core::get_storage_root();
  const base::SysTime now = *base::parse_iso("2026-12-15T12:00:00Z");
  // The 35-day row lies outside the month, the OPEN row is no closed trade, the CLOSE row without
  // closed_at falls in no window and the last line is not JSON. Five trades remain for the month:
  // +200, -20, -30, +100 and -50. The row without an action still counts as closed.
  std::string ledger = row(35, "CLOSE", "strategy", "trend", -1000) + row(20, "CLOSE", "strategy", "trend", 200) +
                       row(5, "CLOSE", "strategy", "trend", -20) + row(4, "OPEN", "strategy", "trend", 500) +
                       row(3, "", "strategy_id", "breakout", -30) + row(0.5, "CLOSE", "strategy", "trend", 100) +
                       row(0.25, "CLOSE", "strategy", "manual", -50) + "{\"action\": \"CLOSE\", \"pnl\": 9}\nnot json\n";
  testing::write_file(root / "logs" / "trading_ledger.ndjson", ledger);

  const Json g = aggregate_goal_targets(root, "default", now);
  struct Case {
    const char* window;
    double pnl;
    long long n;
    double win, pf, dd;
    double autonomy;
    long long streak, manual_days, auto_days;
  };
  // Month: 2 wins of 5 give 40%, 300 won over 100 lost gives 3.0, and 4 of 5 trades not marked
  // manual give 80%. The longest losing run is -20, -30, so 2. Week: 100 won and 100 lost give a
  // factor of 1.0. The 15th holds a trend and a manual trade and so counts as a day of both kinds.
  const std::vector<Case> cases = {
      {"window_day", 50, 2, 50.0, 2.0, 0.4975, 50.0, 1, 1, 1},
      {"window_week", 0, 4, 25.0, 1.0, 0.5, 75.0, 2, 1, 3},
      {"window_month", 200, 5, 40.0, 3.0, 0.5, 80.0, 2, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    const Json& w = g[c.window];
    EXPECT_DOUBLE_EQ(w["realized_pnl"].get<double>(), c.pnl);
    EXPECT_EQ(w["closed_trades"], c.n);
    EXPECT_EQ(w["closed_trade_count"], c.n);
    EXPECT_DOUBLE_EQ(w["win_rate_pct"].get<double>(), c.win);
    EXPECT_DOUBLE_EQ(w["profit_factor"].get<double>(), c.pf);
    EXPECT_DOUBLE_EQ(w["max_drawdown_pct"].get<double>(), c.dd);
    EXPECT_DOUBLE_EQ(w["autonomy_rate_pct"].get<double>(), c.autonomy);
    EXPECT_EQ(w["consecutive_loss_max"], c.streak);
    EXPECT_EQ(w["manual_trade_days_count"], c.manual_days);
    EXPECT_EQ(w["autonomous_trade_days_count"], c.auto_days);
  }

  // Gates on the month window at the default and overridden thresholds.
  struct GateCase {
    Json targets;
    bool drawdown, autonomy;
  };
  // The month figures are 0.5 drawdown and 80 autonomy. A figure equal to its threshold passes,
  // 80.01 and 0.4 just fail, and a threshold given as the string "80" is read as a number. With no
  // overrides, 80 is not enough for autonomy.
  const std::vector<GateCase> gates = {
      {Json::object(), true, false},
      {Json{{"autonomy_rate_pct", 80}}, true, true},
      {Json{{"max_drawdown_pct", 0.4}, {"autonomy_rate_pct", 80.01}}, false, false},
      {Json{{"max_drawdown_pct", 0.5}, {"autonomy_rate_pct", "80"}}, true, true},
  };
  for (const auto& c : gates) {
    SCOPED_TRACE(c.targets.dump());
    // The thresholds come from the saved app config, so each case must save before it aggregates.
    core::save_app_config(Json{{"goal_targets", c.targets}});
    const Json r = aggregate_goal_targets(root, "default", now);
    EXPECT_EQ(r["gates"]["max_drawdown_pct"]["passed"], c.drawdown);
    EXPECT_EQ(r["gates"]["autonomy_rate_pct"]["passed"], c.autonomy);
    EXPECT_EQ(r["gates"]["all_passed"], c.drawdown && c.autonomy);
  }
}

TEST(GoalTargetsTest, NoTradesFailTheAutonomyGate) {
  testing::AppDirFixture app;
  const Json g = aggregate_goal_targets(core::get_storage_root());
  // With no trades the autonomy rate is null, not 0, and a null rate fails its gate, while the
  // drawdown gate passes.
  EXPECT_TRUE(g["window_month"]["autonomy_rate_pct"].is_null());
  EXPECT_EQ(g["window_month"]["profit_factor"], 0.0);
  EXPECT_TRUE(g["gates"]["max_drawdown_pct"]["passed"].get<bool>());
  EXPECT_FALSE(g["gates"]["autonomy_rate_pct"]["passed"].get<bool>());
  // Profit and no loss: the capped factor.
  testing::write_file(core::get_storage_root() / "logs" / "trading_ledger.ndjson",
                      R"({"action": "CLOSE", "strategy": "trend", "pnl": 5, "closed_at": ")" +
                          base::fmt_utc_z(base::now()) + "\"}\n");
  // The call passes no time, so the trade is stamped with the current time to land in the day
  // window.
  EXPECT_EQ(aggregate_goal_targets(core::get_storage_root())["window_day"]["profit_factor"], 999.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
