// The scheduler's records as the dashboard's views show them.
#include "dashboard/status/scheduler_records.hpp"

#include <gtest/gtest.h>

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

TEST(SchedulerRecords, TextUtilitiesAndNames) {
  // Items are trimmed, blanks and null are dropped, and the number 3 becomes the text "3". Input
  // that is not an array, as in the next two checks, gives an empty array, so a bare string is not
  // wrapped into a list.
  EXPECT_EQ(_clean_str_list(Json::array({" a ", "", nullptr, 3})), Json::array({"a", "3"}));
  EXPECT_EQ(_clean_str_list(Json("a")), Json::array());
  EXPECT_EQ(_clean_str_list(Json{{"a", 1}}), Json::array());
  EXPECT_EQ(_first_non_empty_str({Json("  "), Json(nullptr), Json(" x ")}), "x");
  // False and 0 are passed over like blanks, so 5 is the first value that counts.
  EXPECT_EQ(_first_non_empty_str({Json(false), Json(0), Json(5)}), "5");
  EXPECT_EQ(_first_non_empty_str({}), "");
  // The id is trimmed before the lookup. An id that is unknown, or whose catalog name is empty, is
  // shown as itself; only a blank id gets the fallback label, which the optional third argument
  // replaces.
  const Json catalog{{"ema_macd", "均线动量"}, {"blank", ""}};
  EXPECT_EQ(_strategy_name_from_catalog(catalog, " ema_macd "), "均线动量");
  EXPECT_EQ(_strategy_name_from_catalog(catalog, "unknown_id"), "unknown_id");
  EXPECT_EQ(_strategy_name_from_catalog(catalog, "blank"), "blank");
  EXPECT_EQ(_strategy_name_from_catalog(catalog, ""), "未知策略");
  EXPECT_EQ(_strategy_name_from_catalog(catalog, " ", ""), "");
}

TEST(SchedulerRecords, SelectionsAndWinners) {
  const Json failed{{"passed", false}, {"winner_score", 0.123456}};
  // The two ids are fallbacks for the winner, and a selection that did not pass ignores them. The
  // score is kept even so, rounded to four decimals: 0.123456 becomes 0.1235.
  Json view = _normalize_route_selection(failed, "ema_macd", "ema_macd#1");
  EXPECT_EQ(view["reason"], "NO_SELECTION");
  EXPECT_EQ(view["winnerStrategyId"], "");
  EXPECT_EQ(view["winnerScore"], 0.1235);
  EXPECT_EQ(view["rankedCandidates"], Json::array());
  Json passed = failed;
  passed["passed"] = true;
  // Only "passed" has changed. The record still names no winner, so the fallback ids fill both
  // winner fields.
  view = _normalize_route_selection(passed, "ema_macd", "ema_macd#1");
  EXPECT_EQ(view["winnerStrategyId"], "ema_macd");
  EXPECT_EQ(view["winnerInstanceId"], "ema_macd#1");
  EXPECT_EQ(_normalize_route_selection(Json("junk"))["passed"], false);

  // With no selection at the top level, both resolvers reach the one inside the route and trim its
  // id.
  const Json via_route{{"route", {{"selection", {{"passed", true}, {"winner_strategy_id", " breakout "}}}}}};
  EXPECT_EQ(_resolve_scheduler_route_winner_fields(via_route).first, "breakout");
  EXPECT_EQ(_resolve_scheduler_selected_fields(via_route).first, "breakout");
  Json nulled = via_route;
  nulled["selection"] = nullptr;  // present but malformed: the route's is not used
  EXPECT_EQ(_resolve_scheduler_route_winner_fields(nulled).first, "");
  EXPECT_EQ(_resolve_scheduler_selected_fields(nulled).first, "");
  // Strategy and instance are resolved separately and may come from different places. "exec" from
  // the execution decision beats "own"; that decision has no instance, so "win#2" from the
  // selection beats "own#1", even though the selection did not pass.
  const Json layered{{"selected_strategy_id", "own"},
                     {"selected_instance_id", "own#1"},
                     {"execution_decision", {{"executed_strategy_id", "exec"}}},
                     {"selection", {{"passed", false}, {"winner_instance_id", "win#2"}}}};
  EXPECT_EQ(_resolve_scheduler_selected_fields(layered), (std::pair<std::string, std::string>{"exec", "win#2"}));
}

TEST(SchedulerRecords, ExecutionDecisionsAndMarkets) {
  // The rows cover how the decision is derived: an open with a real side executes, the side "NONE"
  // holds, an explicit decision is upper-cased and kept, and an empty record holds. In the last
  // row the owner comes from the route alone.
  struct Case {
    Json decision;
    Json route;
    const char* want_decision;
    const char* want_owner;
    const char* want_status;
  } cases[] = {
      {Json{{"action", "open"}, {"side", "buy"}}, nullptr, "EXECUTE", "", "missing"},
      {Json{{"action", "open"}, {"side", "NONE"}}, nullptr, "HOLD", "", "missing"},
      {Json{{"decision", "skip"}}, nullptr, "SKIP", "", "missing"},
      {Json::object(), Json{{"entry_owner_strategy_id", "trend"}}, "HOLD", "trend", "resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision.dump() + c.route.dump());
    const Json view = _normalize_execution_decision(c.decision, c.route);
    EXPECT_EQ(view["decision"], c.want_decision);
    // None of the rows names an executed strategy, so the entry owner stands in for it and one
    // expected value serves both fields. The two statuses likewise agree: "missing" with no owner,
    // "resolved" with one.
    EXPECT_EQ(view["entryOwnerStrategyId"], c.want_owner);
    EXPECT_EQ(view["executedStrategyId"], c.want_owner);
    EXPECT_EQ(view["entryOwnerAttributionStatus"], c.want_status);
    EXPECT_EQ(view["executionAttributionStatus"], c.want_status);
  }
  const Json open = _normalize_execution_decision(Json{{"action", "open"}, {"side", "buy"}});
  EXPECT_EQ(open["action"], "OPEN");
  EXPECT_EQ(open["side"], "BUY");
  // The absent symbol and timeframe take the defaults checked below. Confidence given as text is
  // parsed and rounded, "0.87654" to 0.8765, and a "raw" that is not an object becomes an empty
  // one.
  const Json market = _normalize_canonical_market_snapshot(
      Json{{"normalized", {{"market_family", "trend"}, {"confidence", "0.87654"}}}, {"raw", 5}});
  EXPECT_EQ(market["symbol"], "XAUUSD");
  EXPECT_EQ(market["timeframe"], "M5");
  EXPECT_EQ(market["confidence"], 0.8765);
  EXPECT_EQ(market["raw"], Json::object());
  // An empty decision takes its entry family from the market snapshot nested in the route.
  const Json from_route = _normalize_execution_decision(
      Json::object(), Json{{"canonical_market_snapshot", {{"normalized", {{"entry_family", "pullback"}}}}}});
  EXPECT_EQ(from_route["entryFamily"], "pullback");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
