/*
 * Checks how the execution-chain status view decides which open positions, strategy names, risk
 * limits and pending reviews to show. Except for the last, the tests hand Json records straight to
 * the helper functions and need no files. A lifecycle record can become a fallback row, the
 * reconcile step picks between the status, terminal and lifecycle lists, and the backfill adds
 * strategy owners to the rows. The last test builds the whole snapshot, so it fixes the status
 * folders first and releases them at the end.
 */
#include "dashboard/status/execution_chain.hpp"

#include <gtest/gtest.h>

#include <string>

#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// The base record is one that yields a row, and changes overwrites single keys, so a case states
// only what differs.
Json lifecycle_record(Json changes) {
  Json r{{"status", "Opening"},
         {"side", "buy"},
         {"volume", 0.1},
         {"entry_price", 2300.5},
         {"ticket", 77},
         {"signal_id", "s1"},
         {"current_manager_strategy_id", "ema_macd"}};
  if (changes.is_object()) r.update(changes);
  return r;
}

TEST(ExecutionChain, LifecycleFallbackRow) {
  struct Case {
    const char* name;
    Json record;
    std::optional<long long> terminal;
    bool row;
  };
  // An absent terminal count means unknown, and the record is believed; a count of 0 means the
  // terminal holds nothing, so the same record gives no row. A ticket of 0 or abc rules the row
  // out as well.
  const Case cases[] = {
      {"opening buy, no terminal count", lifecycle_record(Json::object()), std::nullopt, true},
      {"terminal reports 0", lifecycle_record(Json::object()), 0, false},
      {"terminal reports 1", lifecycle_record(Json::object()), 1, true},
      {"ticket 0", lifecycle_record({{"status", "open"}, {"ticket", 0}}), std::nullopt, false},
      {"ticket not a number", lifecycle_record({{"ticket", "abc"}}), std::nullopt, false},
      {"closed", lifecycle_record({{"status", "closed"}}), std::nullopt, false},
      {"no side", lifecycle_record({{"side", "none"}}), std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(_lifecycle_fallback_row(c.record, c.terminal).has_value(), c.row) << c.name;

  const Json row = *_lifecycle_fallback_row(lifecycle_record(Json::object()), std::nullopt);
  EXPECT_EQ(row["ticket"], 77);
  EXPECT_EQ(row["side"], "BUY");
  EXPECT_EQ(row["volume"], 0.1);
  EXPECT_EQ(row["entry"], 2300.5);
  // The record has no symbol, so this is the default.
  EXPECT_EQ(row["symbol"], "XAUUSD");
  EXPECT_EQ(row["attribution_status"], "lifecycle_fallback");
  EXPECT_EQ(row["lifecycle_status"], "opening");
  EXPECT_EQ(row["source"], "position_lifecycle");
  EXPECT_EQ(row["entry_signal_id"], "s1");
  EXPECT_EQ(row["exit_signal_id"], "");
  // volume is erased first so that 0.2 can only come from volume_lots.
  Json lots = lifecycle_record(Json::object());
  lots.erase("volume");
  lots["volume_lots"] = 0.2;
  EXPECT_EQ((*_lifecycle_fallback_row(lots, std::nullopt))["volume"], 0.2);
}

TEST(ExecutionChain, OpenPositionsFollowTheTerminal) {
  const Json two = Json::array({{{"ticket", 1}}, {{"ticket", 2}}});
  const Json three = Json::array({{{"ticket", 1}}, {{"ticket", 2}}, {{"ticket", 3}}});
  const Json fallback = Json::array({{{"ticket", 77}}});
  struct Case {
    const char* name;
    Json status;
    std::optional<long long> terminal;
    std::size_t expected;
  };
  // In the first case 3 can only be the terminal's list, and in the last 2 is the status list,
  // kept because the counts agree. An unknown count with an empty status list falls back to the
  // lifecycle row, but a known 0 empties the result.
  const Case cases[] = {
      {"terminal count differs: its own list", two, 3, 3},
      {"unreadable count keeps the status list", Json::array({{{"ticket", 1}}}), std::nullopt, 1},
      {"terminal 0 empties everything", two, 0, 0},
      {"empty list, no count: lifecycle", Json::array(), std::nullopt, 1},
      {"same count keeps the status list", two, 2, 2},
  };
  for (const Case& c : cases) {
    const Json out = _reconcile_open_positions(
        c.status, c.terminal, [&] { return three; }, [&] { return fallback; });
    EXPECT_EQ(out.size(), c.expected) << c.name;
  }
}

TEST(ExecutionChain, BackfillPrefersThePositionsOwnStrategy) {
  // The first position names its manager S, which wins over the scheduler for both ids; the second
  // has none and takes T as selected and U as owner. The 5 is not an object and is left out, hence
  // two rows from three.
  const Json scheduler{{"selectedStrategyId", "T"}, {"executionDecision", {{"entryOwnerStrategyId", "U"}}}};
  const Json positions = Json::array({{{"ticket", 1}, {"current_manager_strategy_id", "S"}}, {{"ticket", 2}}, 5});
  const Json out = _backfill_open_positions_runtime_strategy(positions, scheduler, Json::object(), Json::object());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["entry_selected_strategy_id"], "S");
  EXPECT_EQ(out[0]["entry_owner_strategy_id"], "S");
  EXPECT_EQ(out[0]["_entry_owner_attribution_source"], "runtime");
  EXPECT_EQ(out[1]["entry_selected_strategy_id"], "T");
  EXPECT_EQ(out[1]["entry_owner_strategy_id"], "U");
  EXPECT_FALSE(positions[0].contains("entry_owner_strategy_id"));  // input untouched

  // A blank strategy id counts as none, and without other runtime data the position gets no source
  // mark. Below, a scheduler with only an instance id does count as data: the mark reads missing
  // and the id is copied.
  const Json unchanged = _backfill_open_positions_runtime_strategy(positions, Json::object(), Json::object(),
                                                                   Json{{"selectedStrategyId", "  "}});
  EXPECT_FALSE(unchanged[1].contains("_entry_owner_attribution_source"));
  const Json missing = _backfill_open_positions_runtime_strategy(
      Json::array({{{"ticket", 3}}}), Json{{"selectedInstanceId", "i1"}}, Json::object(), Json::object());
  EXPECT_EQ(missing[0]["_entry_owner_attribution_source"], "missing");
  EXPECT_EQ(missing[0]["entry_selected_instance_id"], "i1");
}

TEST(ExecutionChain, RuntimeStrategySummaryDefaults) {
  const Json empty = _runtime_strategy_summary(Json::object());
  EXPECT_EQ(empty["configuredStrategy"], "ema_macd");
  EXPECT_EQ(empty["configuredStrategyName"], "未知策略");
  EXPECT_EQ(empty["runtimeSelectedStrategyName"], "未知策略");
  EXPECT_EQ(empty["runtimeMode"], "multi_active");
  EXPECT_EQ(empty["runtimeArbiter"], "allocation-weighted");
  EXPECT_EQ(empty["runtimeSourceLayer"], "configured");
  EXPECT_EQ(empty["runtimeLoaded"], false);

  // Ids are trimmed before they are matched or listed, so " trend " finds its name and the blank
  // active id disappears. Strategy w has no name and shows its id. No called strategy is given, so
  // the selected one's name fills that field.
  const Json m{
      {"strategies", Json::array({{{"id", " trend "}, {"name", "趋势"}}, {{"id", "w"}}})},
      {"runtimeScheduler", {{"selectedStrategyId", "trend"}, {"routeWinnerStrategyId", "w"}, {"mode", "single"}}},
      {"strategyProjection", {{"effective", {{"activeStrategyIds", {" a ", "", "b"}}, {"runtimeLoaded", false}}}}},
      {"current", {{"runtimeLoaded", true}, {"strategyId", "c"}}}};
  const Json s = _runtime_strategy_summary(m);
  EXPECT_EQ(s["runtimeSelectedStrategyId"], "trend");
  EXPECT_EQ(s["runtimeActualCalledStrategyName"], "趋势");
  EXPECT_EQ(s["runtimeRouteWinnerStrategyName"], "w");
  EXPECT_EQ(s["runtimeActiveStrategyIds"], Json::array({"a", "b"}));
  EXPECT_EQ(s["runtimeLoaded"], false);  // the effective projection's key wins when present
  EXPECT_EQ(s["runtimeMode"], "single");
  EXPECT_EQ(s["configuredStrategy"], "c");
}

TEST(RiskGovernor, LossPercentagesLimitsAndBlockers) {
  // A magnitude up to 1 is taken as a fraction and multiplied by 100, a larger one as a percentage
  // already; the sign is dropped and text gives 0.
  const std::pair<Json, double> losses[] = {{0.5, 50.0}, {12.5, 12.5}, {-3, 3.0}, {"x", 0.0}, {1, 100.0}};
  for (const auto& [in, out] : losses) EXPECT_DOUBLE_EQ(_loss_pct_display(in), out) << in;

  const Json limits = _governor_limits(Json{{"maxPositionSize", 0.3}, {"slPips", ""}},
                                       Json{{"max_position_size", 0.2}, {"max_open_positions", 3}, {"sl_pips", 40}});
  EXPECT_EQ(limits["maxPositionSize"], 0.3);  // the effective value first
  EXPECT_EQ(limits["maxOpenPositions"], 3);   // then the override
  EXPECT_EQ(limits["slPips"], 0);             // a present but empty effective value gives the default
  EXPECT_EQ(limits["minConfidencePct"], 70.0);
  EXPECT_EQ(limits["minConfidenceThreshold"], 0.7);
  EXPECT_EQ(limits["riskLevel"], "balanced");
  EXPECT_EQ(limits["humanInTheLoop"], false);

  // The same reason arrives three times, twice with spaces, and is listed once. The aggregated
  // hold is left out, and an active stop flag is listed under its own key.
  const Json bb{{"Risk_Protocol",
                 {{"governor_blockers", {"spread_too_wide", " spread_too_wide ", "AGGREGATED_HOLD_LOW_NET_SCORE"}}}}};
  const Json blockers = _risk_governor_blockers(
      bb, Json{{"account_total_loss_stop_active", true}, {"final_reject", {{"reason", " spread_too_wide "}}}});
  EXPECT_EQ(blockers, Json::array({"spread_too_wide", "account_total_loss_stop_active"}));
}

TEST(ExecutionChain, ReviewQueueListsEightAndCountsAll) {
  testing::AppDirFixture app;
  const RuntimeFolders folders = test_status::fix_status_folders(app.app_dir(), app.app_dir());
  struct Case {
    int entries;
    std::size_t listed;
  };
  // Kept across the rounds: files pile up from 0 to 3 to 12, so the cases must be in ascending
  // order. The list stops at 8 while the counts still give 12.
  int written = 0;
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{12, 8}}) {
    for (; written < c.entries; ++written)
      testing::write_file(folders.logs_dir / "review_pending" / ("r" + std::to_string(written) + ".review.json"),
                          Json{{"signal_id", "s" + std::to_string(written)}, {"confidence", 0.4}}.dump());
    const Json chain = _build_execution_chain_snapshot(Json{{"isRunning", false}}, Json{{"success", true}});
    EXPECT_EQ(chain["pendingSignals"].size(), c.listed) << c.entries;
    EXPECT_EQ(chain["signalReviewSignals"], chain["pendingSignals"]) << c.entries;
    EXPECT_EQ(chain["signalReviewPendingCount"], c.entries);
    EXPECT_EQ(chain["summary"]["pendingReviews"], c.entries);
    EXPECT_EQ(chain["summary"]["signalReviewPendingCount"], c.entries);
  }
  test_status::release_status_folders();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
