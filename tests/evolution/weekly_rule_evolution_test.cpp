// The weekly ledger-driven tuning of the baseline strategy rules.

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "evolution/weekly_rule_evolution.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Checks the weekly rule tuning, first as pure analysis of trades and signals, then as a full run
// on files in a temporary folder. In the full run the ledger is read for the past week, the
// analysis yields suggestions with a priority, and high-priority ones change the strategy rules,
// which also go to a dated copy and a log line. The helper here builds one trade in which
// take-profit and stop-loss exclude each other; its stamp is a placeholder that the file tests
// replace.
Json trade(double pnl, bool tp = false, const std::string& regime = "TRENDING") {
  return Json{{"ts", "x"}, {"pnl", pnl}, {"tp_hit", tp}, {"sl_hit", !tp}, {"regime", regime}};
}

// Joins priority and field into one string and keeps the order of the suggestions, so the expected
// lists also fix the order in which the rules report.
std::vector<std::string> fields(const Json& analysis) {
  std::vector<std::string> out;
  for (const Json& s : analysis["suggestions"]) out.push_back(s["priority"].get<std::string>() + " " + s["field"].get<std::string>());
  return out;
}

TEST(WeeklyRuleEvolution, RulesFromTheWeeksTrades) {
  // Take-profits in 2 of 10 trades, a rate of 0.2, give a high suggestion; a rate of 1.0 gives a
  // medium one for the same field. Three RANGING losses without a win raise both the loss limit
  // and the switch for that regime. The order follows the rules and not the priority, as medium
  // can come first.
  struct Case {
    const char* name;
    std::vector<Json> trades;
    std::vector<Json> signals;
    std::vector<std::string> want;
  } cases[] = {
      {"two take-profits in ten",
       {trade(5, true), trade(5, true), trade(1), trade(1), trade(1), trade(1), trade(1), trade(1), trade(1), trade(1)},
       {},
       {"high exit.tp_coverage_exit"}},
      {"a regime without wins, three losses in a row",
       {trade(5, true, "A"), trade(5, true, "A"), trade(-1, true, "RANGING"), trade(-1, true, "RANGING"),
        trade(-1, true, "RANGING")},
       {},
       {"medium exit.tp_coverage_exit" /* 0.4 is neither */}},
      {"overbought and low-confidence fills",
       {trade(1, true), trade(1, true), trade(1, true), trade(1, true)},
       {Json{{"indicators", {{"rsi14", 70}}}}, Json{{"indicators", {{"rsi14", 70}}}},
        Json{{"indicators", {{"rsi14", 70}}}}, Json{{"indicators", {{"rsi14", 66}}}}, Json{{"indicators", Json::object()}},
        Json{{"confidence", 0.5}, {"result", "FILLED"}}, Json{{"confidence", 0.6}, {"result", "FILLED"}},
        Json{{"confidence", 0.6}, {"result", "FILLED"}}, Json{{"confidence", 0.6}, {"result", "REJECTED"}}},
       {"medium exit.tp_coverage_exit", "medium range.rsi_overbought", "medium risk.min_confidence"}},
  };
  // The second case: tp_rate 1.0 is above 0.8 (medium) and the regime rule fires.
  cases[1].want = {"medium exit.tp_coverage_exit", "high risk.max_consecutive_losses", "high regime.RANGING.enabled"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields(StrategyEvolution::analyze(c.trades, c.signals, {})), c.want);
  }
  // Wins of 10 + 20 over losses of 5 + 15 give 30 / 20 = 1.5.
  const Json pf = StrategyEvolution::analyze({trade(10), trade(20), trade(-5), trade(-15)}, {}, {});
  EXPECT_EQ(pf["summary"]["profit_factor"], 1.5);
  // Without data the summary is plain text instead of a map, so a reader must check its type
  // before looking up a key.
  EXPECT_EQ(StrategyEvolution::analyze({}, {}, {})["summary"], "无足够数据进行分析");
}

class WeeklyApply : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ClockGuard clock;
  // Must stay declared after tmp: members are built in order of declaration, and this one takes
  // the folder's path.
  StrategyEvolution evo{tmp.path()};

  void write_trades(const std::vector<Json>& trades) {
    // Takes a copy of each trade, as the stamp is overwritten with a time one day back, well
    // inside the week.
    for (Json t : trades) {
      t["ts"] = base::fmt_iso_utc(base::now() - std::chrono::hours(24));
      base::append_ndjson(tmp / "logs/trading_ledger.ndjson", t);
    }
    // Outside the window: too old, and without an offset.
    base::append_ndjson(tmp / "logs/trading_ledger.ndjson",
                        Json{{"ts", base::fmt_iso_utc(base::now() - std::chrono::hours(24 * 8))}, {"pnl", -1}});
    // This stamp is the current time, so its missing offset is what keeps the line out.
    base::append_ndjson(tmp / "logs/trading_ledger.ndjson",
                        Json{{"ts", base::fmt_local_iso(base::now())}, {"pnl", -1}});
  }
};

TEST_F(WeeklyApply, HighPriorityChangesGoToTheRulesTheCopyAndTheLog) {
  testing::write_file(tmp / "config/strategy_rules_v3.json",
                      R"({"exit": {"tp_coverage_exit": 0.85, "keep": "é"}, "regime_settings": {"TRENDING": {"enabled": true}}})");
  // No trade hit its take-profit, a rate of 0, which calls for lowering the exit threshold. The
  // three BREAKOUT losses add the loss limit and the disabled regime, making three changes.
  write_trades({trade(5), trade(-1, false, "BREAKOUT"), trade(-2, false, "BREAKOUT"), trade(-3, false, "BREAKOUT")});
  // Six lines were written, and the two outside the window are dropped.
  EXPECT_EQ(evo.load_trading_ledger().size(), 4u);

  const Json result = evo.run_evolution();
  std::ostringstream report;
  print_evolution_report(result, report);
  EXPECT_NE(report.str().find("  [OK] TP早退阈值: 0.85→0.75"), std::string::npos) << report.str();
  EXPECT_NE(report.str().find("  [OK] 禁用BREAKOUT模式"), std::string::npos) << report.str();

  const Json rules = testing::read_json_file(tmp / "config/strategy_rules_v3.json");
  EXPECT_EQ(rules["exit"]["tp_coverage_exit"], 0.75);
  EXPECT_EQ(rules["exit"]["keep"], "é");
  // The rules file had no risk section, so applying a change also creates the missing parent.
  EXPECT_EQ(rules["risk"]["max_consecutive_losses"], 3);
  EXPECT_EQ(rules["regime_settings"]["BREAKOUT"]["enabled"], false);
  EXPECT_EQ(rules["_last_changes"].size(), 3u);
  // Parsing would hide how the character is stored, so the raw text is searched for its escaped
  // form.
  EXPECT_NE(testing::read_file(tmp / "config/strategy_rules_v3.json").find("\\u00e9"), std::string::npos);
  const std::string copy = "strategy_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M") + ".json";
  // The copy holds the rules after the change, not the state before it.
  EXPECT_EQ(testing::read_json_file(tmp / "config/backups" / copy), rules);
  const auto log = base::read_ndjson(tmp / "logs/strategy_evolution_log.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0]["reason"].get<std::string>().find("禁用BREAKOUT模式"), std::string::npos);
}

TEST_F(WeeklyApply, WithoutARulesFileOnlyTheCopyIsWritten) {
  // No take-profit was hit, but there are no losses either, so the exit threshold is the one
  // change.
  write_trades({trade(1), trade(1), trade(1)});
  const Json result = evo.run_evolution();
  EXPECT_EQ(result["applied_changes"].size(), 1u);
  EXPECT_FALSE(fs::exists(tmp / "config/strategy_rules_v3.json"));
  const Json copy = testing::read_json_file(
      tmp / "config/backups" / ("strategy_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M") + ".json"));
  EXPECT_EQ(copy["exit"]["tp_coverage_exit"], 0.75);
  // No rules file supplied this value, so the copy starts from built-in rules and applies the
  // change on top.
  EXPECT_EQ(copy["risk"]["min_confidence"], 0.68);
}

TEST_F(WeeklyApply, MediumOnlyOrDamagedRulesWriteNothing) {
  write_trades({trade(1, true), trade(1, true)});
  std::ostringstream report;
  print_evolution_report(evo.run_evolution(), report);
  EXPECT_NE(report.str().find("无高优先级变更需要自动应用"), std::string::npos);
  // is_empty fails on a path that does not exist, so this also requires the backup folder to be
  // there.
  EXPECT_TRUE(fs::is_empty(tmp / "config/backups"));

  // Valid JSON, but a list stands where the change needs a map, and that must raise an error
  // rather than be replaced.
  testing::write_file(tmp / "config/strategy_rules_v3.json", "{\"exit\": [1, 2]}");
  // Built by hand because the ledger above yields no high-priority suggestion, and lower ones are
  // not applied.
  const Json high = Json::array({Json{{"priority", "high"}, {"field", "exit.tp_coverage_exit"}, {"current", 0.85},
                                      {"suggested", 0.75}, {"reason", "r"}}});
  EXPECT_THROW(evo.apply_suggestions(high), RulesError);
  testing::write_file(tmp / "config/strategy_rules_v3.json", "{broken");
  EXPECT_THROW(evo.apply_suggestions(high), RulesError);
  // Unreadable rules are left as they were, and the failed attempts leave no log entry that would
  // claim a change.
  EXPECT_EQ(testing::read_file(tmp / "config/strategy_rules_v3.json"), "{broken");
  EXPECT_FALSE(fs::exists(tmp / "logs/strategy_evolution_log.jsonl"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
