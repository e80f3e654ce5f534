// The marketplace's verdicts and view over a test application folder:
// survival scores from paper trades and live buckets, the regime rows and
// streaks, the marketplace payload's instance health, account stop and
// default scheduler, the template diff, the flat parameter write-back, and
// the review routes' absence without a front end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/server/router.hpp"
#include "dashboard/strategies/marketplace_payload.hpp"
#include "dashboard/strategies/review_routes.hpp"
#include "dashboard/strategies/strategy_params_routes.hpp"
#include "dashboard/strategies/strategy_survival.hpp"
#include "status_folders.hpp"
#include "strategy/unified_state.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Feeds hand-built trades, live buckets and state files to the strategy dashboard's scoring, diff
// and payload functions and compares the returned JSON with worked values. The pure functions take
// their input as arguments; trades_of and bucket both use the strategy id s, so that trades and
// live verdict belong to the same strategy. The payload tests instead write state, health and
// ledger files below a test application folder, and the payload is then built from what is on
// disk. The folder settings and the strategy state cache outlive a single test, so the fixture
// resets them before and after each one.
std::vector<PaperTrade> trades_of(const std::vector<double>& pnls) {
  std::vector<PaperTrade> out;
  // Confidence-like third value and regime are the same on every trade, so rows of the case table
  // differ by stage, pnl list and live decision alone.
  for (double p : pnls) out.push_back(PaperTrade{"s", p, 0.6, "UNKNOWN"});
  return out;
}

// 6 losses while the equity never rose (no drawdown counted), 12 wins to a
// peak of 27, a loss of 2 (7.4 % below the peak) and a last win: 20 trades,
// 65 % won, profit factor 1.5, total pnl above 0, no losing streak at the end.
std::vector<double> promotable_pnls() {
  // Gross profit is 12 * 7.25 + 6 = 93 and gross loss 60 + 2 = 62, which gives the factor 1.5 and
  // a total of 31. Changing one number shifts several expected values below, so rework them
  // together.
  std::vector<double> p(6, -10.0);
  for (int i = 0; i < 12; ++i) p.push_back(7.25);
  p.push_back(-2.0);
  p.push_back(6.0);
  return p;
}

Json bucket(const std::string& decision) {
  return Json{
      {"strategy", {{"s", {{"decision", decision}, {"reason", "live_" + decision}, {"live_multiplier", 0.5}}}}}};
}

TEST(StrategySurvival, ScoresAndVerdictsByStageTradesAndLiveBucket) {
  // The blanks and the capital letter are deliberate input: the cases below expect this row to be
  // treated as the paper stage.
  const Json paper{{"lifecycle_stage", " Paper "}};
  const Json market{{"lifecycle_stage", "marketplace"}};
  struct Case {
    const char* name;
    Json row;
    std::vector<double> pnls;
    std::string decision;
    double score;
    const char* status;
    const char* pool;
    bool promote;
  };
  // Pairs of rows isolate the live decision. The three mixed trades score 48, and 56 when
  // favoured, yet stay in warmup. The 20 promotable trades score 95 when neutral, 85 when
  // down-weighted and 73 when blocked, and in the last two the live decision also sets status and
  // pool and withdraws the promotion.
  const std::vector<Case> cases = {
      {"marketplace without trades", market, {}, "neutral", 35, "not_in_paper", "keep", false},
      {"paper without trades", paper, {}, "neutral", 42, "warmup", "observe", false},
      {"paper with 3 trades", paper, {1, -1, 2}, "neutral", 48, "warmup", "observe", false},
      {"a favoured warmup stays warmup", paper, {1, -1, 2}, "favor", 56, "warmup", "observe", false},
      {"promotable", paper, promotable_pnls(), "neutral", 95, "promote_candidate", "keep", true},
      {"promotable but blocked live", paper, promotable_pnls(), "block", 73, "pause", "pause", false},
      {"promotable but down-weighted live", paper, promotable_pnls(), "downweight", 85, "downweight", "downweight",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json s = _build_strategy_survival_state("s", c.row, trades_of(c.pnls), bucket(c.decision));
    EXPECT_EQ(s["score"], c.score);
    EXPECT_EQ(s["status"], c.status);
    EXPECT_EQ(s["candidatePoolAction"], c.pool);
    EXPECT_EQ(s["worthPromoting"], c.promote);
    EXPECT_EQ(s["sampleSize"], static_cast<long long>(c.pnls.size()));
  }
  // An empty live record stands for a strategy without live results: the multiplier is then 1.0,
  // not the 0.5 of the bucket helper.
  const Json fresh = _build_strategy_survival_state("s", market, {}, Json::object());
  EXPECT_EQ(fresh["reason"], "尚未进入 Paper 或没有真实运行样本");
  EXPECT_EQ(fresh["liveMultiplier"], 1.0);
  const Json promoted = _build_strategy_survival_state("s", paper, trades_of(promotable_pnls()), Json::object());
  EXPECT_EQ(promoted["profitFactor"], 1.5);
  EXPECT_EQ(promoted["winRate"], 65.0);
  // The peak is -60 + 87 = 27 and the next loss takes 2 from it: 2 / 27 = 7.407 %, rounded to two
  // decimals. The early fall to -60 does not count because no peak above zero came before it.
  EXPECT_EQ(promoted["maxDrawdownPct"], 7.41);
  EXPECT_EQ(promoted["reason"], "样本表现暂时稳定");
  // Same trades as above, so the changed reason and multiplier come from the bucket. Its own
  // reason, live_block, is appended to the fixed text.
  const Json blocked = _build_strategy_survival_state("s", paper, trades_of(promotable_pnls()), bucket("block"));
  EXPECT_EQ(blocked["reason"], "真实成交表现已触发阻断:live_block");
  EXPECT_EQ(blocked["liveMultiplier"], 0.5);
}

TEST(StrategySurvival, StreaksRegimesAndProfitFactor) {
  // A pnl of 0 counts as a trade, neither won nor lost, and ends a streak.
  const Json s = _build_strategy_survival_state("s", Json{{"lifecycle_stage", "paper"}},
                                                trades_of({-1, -1, -1, 0, -1, -1, 2, 2}), Json::object());
  // The zero after three losses splits the run, so five losses in total give a longest streak of
  // 3, not 5. The two wins at the end bring the current streak back to 0.
  EXPECT_EQ(s["maxLossStreak"], 3);
  EXPECT_EQ(s["currentLossStreak"], 0);
  EXPECT_EQ(s["winRate"], 25.0);
  EXPECT_EQ(s["regimeStats"][0]["regime"], "UNKNOWN");
  EXPECT_EQ(s["regimeStats"][0]["trades"], 8);
  // The reason joins each failed check in one string: 2 wins of 8 trades is 25 %, 4 won against 5
  // lost is a factor of 0.80, and the sum is -1.
  EXPECT_EQ(s["reason"], "胜率偏低:25.0%；盈亏比偏弱:0.80；累计收益为负:-1.00");

  // Ledger lines: the first regime field that is set, normalised; none: UNKNOWN.
  EXPECT_EQ(paper_trade_from_json(Json{{"strategy_id", " a "}, {"selection_regime", "trend"}}).regime, "WEAK_TREND");
  EXPECT_EQ(paper_trade_from_json(Json{{"strategy_id", "a"}, {"regime", ""}, {"regime_label", "range"}}).regime,
            "RANGING");
  // The pnl arrives as text and is still read as the number 2.5, and the id loses its blanks,
  // which matters because trades are matched to strategies by id.
  const PaperTrade bare = paper_trade_from_json(Json{{"strategy_id", " a "}, {"pnl", "2.5"}});
  EXPECT_EQ(bare.regime, "UNKNOWN");
  EXPECT_EQ(bare.strategy_id, "a");
  EXPECT_EQ(bare.pnl, 2.5);

  // Without a loss there is nothing to divide by, so the gross profit itself, 3.0, is the factor.
  // Without a win it is 0.0.
  EXPECT_EQ(_calc_profit_factor_from_trades(trades_of({3, 0})), 3.0);
  EXPECT_EQ(_calc_profit_factor_from_trades(trades_of({0, -2})), 0.0);
  // RANGING wins 4 + 4 + 1 = 9 and loses 1: factor 9.0, total 8 and 3 of 4 trades won. WEAK_TREND
  // wins 2 and loses 1, a positive total that still rates as neutral.
  const std::vector<PaperTrade> mixed = {{"s", 4, 0, "RANGING"}, {"s", 4, 0, "RANGING"},     {"s", -1, 0, "RANGING"},
                                         {"s", 1, 0, "RANGING"}, {"s", -1, 0, "WEAK_TREND"}, {"s", 2, 0, "WEAK_TREND"}};
  const Json rows = _build_regime_stats_for_trades(mixed);
  ASSERT_EQ(rows.size(), 2u);
  // The whole row is compared, so a field added to or dropped from the regime rows fails here.
  EXPECT_EQ(rows[0], (Json{{"regime", "RANGING"},
                           {"trades", 4},
                           {"winRate", 75.0},
                           {"profitFactor", 9.0},
                           {"totalPnl", 8.0},
                           {"fitness", "strong"}}));
  EXPECT_EQ(rows[1]["fitness"], "neutral");
}

TEST(TemplateDiff, OverridesDriftAndCleanInstances) {
  const Json market{{"timeframe", "M5"}, {"risk_per_trade", 0.01}};
  const Json clean =
      _build_template_diff(market, Json{{"template_snapshot", market}, {"param_overrides", Json::object()}});
  EXPECT_TRUE(clean["entries"].empty());
  EXPECT_EQ(clean["summary"]["isDirty"], false);

  // An override equal to the market value changes no key but still marks the instance dirty: dirty
  // means that an override exists or something differs, not just that a value changed.
  const Json same_override =
      _build_template_diff(market, Json{{"template_snapshot", market}, {"param_overrides", {{"timeframe", "M5"}}}});
  EXPECT_EQ(same_override["summary"]["overrideCount"], 1);
  EXPECT_EQ(same_override["summary"]["changedKeys"], 0);
  EXPECT_EQ(same_override["summary"]["isDirty"], true);

  // Two kinds of difference at once: the snapshot's H1 against the market's M5 is the one drift,
  // and the override 0.02 against 0.01 is the other changed key. The snapshot has no
  // risk_per_trade, and that gap is not counted as drift.
  const Json drift = _build_template_diff(
      market, Json{{"template_snapshot", {{"timeframe", "H1"}}}, {"param_overrides", {{"risk_per_trade", 0.02}}}});
  EXPECT_EQ(drift["summary"],
            (Json{{"overrideCount", 1}, {"changedKeys", 2}, {"snapshotDriftCount", 1}, {"isDirty", true}}));
  EXPECT_EQ(drift["entries"][1]["key"], "timeframe");
  // Without an override the effective value is the instance's snapshot, H1, and not the current
  // market value M5.
  EXPECT_EQ(drift["entries"][1]["effectiveValue"], "H1");
  EXPECT_EQ(drift["entries"][1]["overrideValue"], nullptr);
  // Arguments that are not maps yield a clean summary instead of an exception.
  EXPECT_EQ(_build_template_diff("x", 3)["summary"]["isDirty"], false);
}

TEST(InstanceHealthScore, FromTheStrategyHealthRecord) {
  EXPECT_EQ(marketplace_instance_health_score(Json::object()), 95.0);
  EXPECT_EQ(marketplace_instance_health_score(Json{{"healthy", true}}), 92.0);
  EXPECT_EQ(marketplace_instance_health_score(Json{{"consecutive_failures", 2}}), 79.0);
  // At 8 points a failure, 95 drops to 79 after two failures but would drop to 23 after nine. The
  // expected 55 shows that the deduction does not go on growing at that rate.
  EXPECT_EQ(marketplace_instance_health_score(Json{{"consecutive_failures", 9}}), 55.0);
}

TEST(ParamWriteBack, DottedPathsListsAndStrategyKeys) {
  Json rules{{"exit_strategy", {{"levels", Json::array({1, 2})}, {"mode", 3}}}};
  // Writing index 3 into a list of two pads the gap at index 2 with null instead of appending at
  // the end. The calls change rules in place, so each later step starts from the result of the one
  // before.
  _apply_param_update(rules, "exit_strategy.levels.3", 9);
  EXPECT_EQ(rules["exit_strategy"]["levels"], Json::array({1, 2, nullptr, 9}));
  _apply_param_update(rules, "exit_strategy.mode.fast", true);  // a scalar in the way becomes a map
  EXPECT_EQ(rules["exit_strategy"]["mode"], (Json{{"fast", true}}));
  _apply_param_update(rules, "exit_strategy.0.x", 1);  // an index on a map: no effect
  EXPECT_FALSE(rules["exit_strategy"].contains("0"));

  Json state{{"strategies", Json::object()}};
  // The prefix decides the target. A key starting with strategy. goes into the template of the
  // named strategy, whose entry is created if absent, and the rest of the path stays one dotted
  // key. Other keys are written as nested maps into rules.
  _apply_params_to_rules(rules, state,
                         Json{{"strategy.execution_baseline.timeframe", "M15"}, {"risk_governor.max_positions", 2}},
                         "fresh");
  EXPECT_EQ(state["strategies"]["fresh"], (Json{{"template", {{"execution_baseline.timeframe", "M15"}}}}));
  EXPECT_EQ(rules["risk_governor"]["max_positions"], 2);
  Json untouched{{"strategies", Json::object()}};
  _apply_params_to_rules(rules, untouched, Json{{"strategy.timeframe", "M5"}}, "");
  EXPECT_TRUE(untouched["strategies"].empty());

  Json flat = Json::object();
  // Nested maps become dotted names below the given prefix, a list is kept whole as one value, and
  // an empty map leaves no key at all.
  flatten_param_value(Json{{"a", {{"b", 1}, {"c", Json::array({1})}}}, {"empty", Json::object()}}, "root", flat);
  EXPECT_EQ(flat, (Json{{"root.a.b", 1}, {"root.a.c", Json::array({1})}}));
}

// Runs the payload functions against files in its own folder. The app member is built before SetUp
// and destroyed after TearDown, so its folder path is usable in both.
class MarketplacePayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    // A state cached by an earlier test would otherwise be served in place of this folder's files.
    strategy::invalidate_cache();
  }
  void TearDown() override {
    // Drops what was loaded from this test's folder before the folder settings are released, so
    // that later tests do not see it.
    strategy::invalidate_cache();
    test_status::release_status_folders();
  }
  // Replaces the state file with one approved paper strategy, wyckoff, plus the given instances.
  // It needs the folders set in SetUp.
  void write_state(const Json& instances) const {
    write_file(folders.config_dir / "unified_strategy_state.json",
               Json{{"schema_version", 1},
                    {"strategies", {{"wyckoff", {{"lifecycle_stage", "paper"}, {"review_status", "approved"}}}}},
                    {"instances", instances}}
                   .dump());
    // The file was changed behind the cache's back, so the next payload has to read it again.
    strategy::invalidate_cache();
  }

  testing::AppDirFixture app;
  RuntimeFolders folders;
};

TEST_F(MarketplacePayloadTest, ANeverRunPipelineShowsNothingDeployed) {
  write_state(Json::object());
  const Json payload = _build_strategy_marketplace_payload(Json{{"positions", Json::array()}});
  // Stops the test here when the list is empty, since the loop below would then pass without
  // checking a row.
  ASSERT_FALSE(payload["strategies"].empty());
  for (const Json& row : payload["strategies"]) {
    EXPECT_EQ(row["active"], false) << row["id"];
    EXPECT_EQ(row["isDeployed"], false) << row["id"];
  }
  EXPECT_EQ(payload["runtimeScheduler"]["mode"], "multi_active");
  // The same grouping is offered under two spellings, and both have to stay equal.
  EXPECT_EQ(payload["byStage"], payload["by_stage"]);
  EXPECT_EQ(payload["current"]["registeredCount"], payload["strategies"].size());
  EXPECT_TRUE(payload["runtimeInstances"].empty());
}

TEST_F(MarketplacePayloadTest, InstanceHealthAndTheAccountLossStop) {
  write_state(Json{
      {"wy_1", {{"instance_id", "wy_1"}, {"strategy_id", "wyckoff"}, {"status", "running"}, {"allocation", 0.5}}},
      {"wy_2", {{"instance_id", "wy_2"}, {"strategy_id", "wyckoff"}, {"status", "paused"}, {"allocation", 0.25}}}});
  // Health is recorded per strategy, not per instance, so the one wyckoff record gives both
  // instances 79, the paused one included.
  write_file(folders.logs_dir / "strategy_runtime_status.json",
             Json{{"health", {{"wyckoff", {{"healthy", false}, {"consecutive_failures", 2}}}}}}.dump());
  const Json calm = _build_strategy_marketplace_payload(Json{{"positions", Json::array()}});
  ASSERT_EQ(calm["runtimeInstances"].size(), 2u);
  for (const Json& inst : calm["runtimeInstances"]) {
    EXPECT_EQ(inst["health"]["score"], 79.0);
    EXPECT_EQ(inst["health"]["status"], "warn");
    EXPECT_EQ(inst["risk"]["status"], "normal");
  }
  EXPECT_EQ(calm["runtimeInstances"][0]["schedulerState"], "running");
  EXPECT_EQ(calm["riskProtocol"]["instance_health_score"]["wy_2"], 79.0);

  // The files are unchanged; the passed status alone turns both instances from normal to blocked.
  const Json stopped =
      _build_strategy_marketplace_payload(Json{{"positions", Json::array()},
                                               {"account_total_loss_stop_active", true},
                                               {"account_total_loss_stop_pct", 10},
                                               {"account_total_loss_current_pct", 12.5},
                                               {"final_reject", {{"reason", "AGGREGATED_HOLD_LOW_NET_SCORE"}}}});
  for (const Json& inst : stopped["runtimeInstances"]) EXPECT_EQ(inst["risk"]["status"], "blocked");
  // The final_reject reason in the status is not listed: the account stop is the single blocker
  // expected.
  EXPECT_EQ(stopped["riskProtocol"]["governor_blockers"], Json::array({"account_total_loss_stop_active"}));
  // 10 - 12.5 would leave -2.5, so the remaining budget is held at 0.
  EXPECT_EQ(stopped["riskProtocol"]["risk_budget_usage"]["global"],
            (Json{{"limit_pct", 10.0}, {"current_pct", 12.5}, {"remaining_pct", 0.0}, {"state", "blocked"}}));
  const Json& wy = stopped["riskProtocol"]["risk_budget_usage"]["strategy"][0];
  EXPECT_EQ(wy["strategy_id"], "wyckoff");
  // Allocations are summed over the strategy's instances, 0.5 + 0.25 = 75 %, with the paused one
  // counted too.
  EXPECT_EQ(wy["allocation_pct"], 75.0);
  EXPECT_EQ(wy["instance_count"], 2);
}

TEST_F(MarketplacePayloadTest, PaperFeedbackFromTheLedgerAndTheSuggestion) {
  write_state(Json::object());
  // Four entries that must be skipped: broken JSON, a blank line, a list, and an object without a
  // strategy id. Its pnl of 5 would otherwise spoil the totals below.
  std::string ledger = "not json\n\n[1]\n" + Json{{"pnl", 5}}.dump() + "\n";
  // Trades 0 and 3 lose 4 each and the other four win 1 each: 4 / 8 = 0.5, total -4, and 4 of 6
  // won is 66.7 %. The running sum never gets above zero, so the drawdown stays 0. The blanks
  // around the id must not prevent the match.
  for (int i = 0; i < 6; ++i)
    ledger += Json{{"strategy_id", " wyckoff "}, {"pnl", i % 3 == 0 ? -4.0 : 1.0}, {"confidence", 0.5}}.dump() + "\n";
  write_file(folders.logs_dir / "paper_trading_ledger.ndjson", ledger);
  write_file(folders.config_dir / "params_suggestion.json",
             Json{{"suggestion", {{"params", {{"sl_mult", 1.5}, {"mode", "tight"}}}}}}.dump());
  const Json f = _build_strategy_paper_feedback("wyckoff");
  EXPECT_EQ(f["stats"], (Json{{"totalTrades", 6},
                              {"winRate", 66.7},
                              {"profitFactor", 0.5},
                              {"totalPnl", -4.0},
                              {"maxDrawdownPct", 0.0},
                              {"avgConfidence", 0.5}}));
  EXPECT_EQ(f["blockers"], Json::array({"Paper 样本不足，当前仅 6 笔，建议继续积累到 15 笔以上。",
                                        "盈亏比仅 0.50，需要先优化出场或过滤条件。"}));
  EXPECT_EQ(f["recommendations"][1], "已识别参数建议，可重点复核：sl_mult=1.5，mode=tight");
  EXPECT_EQ(f["next_action"], "先按运行反馈优化参数，再继续 Paper 验证");
  EXPECT_EQ(f["survival"]["status"], "downweight");
  EXPECT_EQ(f["worth_resubmitting"], false);
  // An unknown strategy id is reported by an exception, not by an empty feedback.
  EXPECT_THROW(_build_strategy_paper_feedback("nope"), std::out_of_range);
}

TEST(StrategyReviewRoutes, AbsentWithoutAFrontEnd) {
  for (bool present : {false, true}) {
    // A fresh router for each pass keeps routes mounted for one flag value from answering for the
    // other.
    Router router;
    mount_strategy_review_routes(router, present);
    EXPECT_EQ(router.match("GET", "/api/strategy/marketplace").status, present ? 200 : 404);
    EXPECT_EQ(router.match("POST", "/api/strategy/review").status, present ? 200 : 404);
    EXPECT_EQ(router.match("POST", "/api/strategy/promote-to-paper").status, present ? 200 : 404);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
