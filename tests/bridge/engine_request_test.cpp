/*
 * Checks how a JSON market snapshot is turned into a request record of fixed shape, and how a
 * later plan change is kept in step between the two. The tests build small snapshots, convert them
 * and read fields back; the first compares the whole result, so it pins both the key set and the
 * defaults. Parts of the wrong type must throw std::invalid_argument from the conversion, while a
 * file that can't be loaded gives std::runtime_error. Equity may also come from the terminal,
 * which one test replaces with a fake.
 */
#include <gtest/gtest.h>

#include "bridge/engine_request.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

TEST(EngineRequest, DefaultsFromAnEmptySnapshot) {
  Json r = to_engine_request(Json::object());
  EXPECT_EQ(r, Json::parse(R"({"symbol": "XAUUSD", "timeframe": "M5",
    "market_metrics": {"market_data_delay_ms": null, "missing_bars": 0, "tick_bar_deviation_bps": 0.0,
                       "spread_points": 0.0, "spread_p90_30m": 1.0},
    "account_metrics": {"current_open_positions": 0, "daily_realized_loss_pct": 0.0, "consecutive_losses": 0,
                        "equity": 0.0},
    "agent_runtime": {"agent_timeout_ms": 0.0},
    "agent_outputs": {"risk_agent": {"risk_level": "MEDIUM"}, "strategy_agent": {"side_conflict_with_regime": false}},
    "ai_trade_plan": {}})"));
}

TEST(EngineRequest, SymbolAndTimeframeRules) {
  // An empty top-level symbol still counts as given: it yields the default XAUUSD and hides the
  // market's EURUSD.
  EXPECT_EQ(to_engine_request(Json{{"symbol", ""}, {"market", {{"symbol", "EURUSD"}}}})["symbol"], "XAUUSD");
  EXPECT_EQ(to_engine_request(Json{{"market", {{"symbol", "eurusd"}}}})["symbol"], "EURUSD");
  EXPECT_EQ(to_engine_request(Json{{"ai_trade_plan", {{"timeframe", "m15"}}}})["timeframe"], "M15");
  // Unlike the empty symbol above, a blank timeframe gives way to the market's "h1", upper-cased
  // to H1.
  EXPECT_EQ(to_engine_request(Json{{"timeframe", " "}, {"market", {{"timeframe", "h1"}}}})["timeframe"], "H1");
}

TEST(EngineRequest, MarketMetrics) {
  Json r = to_engine_request(Json{{"market", {{"market_data_delay_ms", 0}, {"missing_bars", 2},
                                              {"tick_bar_deviation_bps", 1.5}, {"spread_points", "12"}}}});
  EXPECT_EQ(r["market_metrics"]["market_data_delay_ms"], 0.0);
  // Json compares 0 and 0.0 as equal, so the line above can't tell an integer from a float; this
  // one does.
  EXPECT_TRUE(r["market_metrics"]["market_data_delay_ms"].is_number_float());
  EXPECT_EQ(r["market_metrics"]["missing_bars"], 2);
  EXPECT_EQ(r["market_metrics"]["spread_points"], 12.0);
  // The 30-minute figure keeps its default of 1.0 and isn't derived from the spread of 12.
  EXPECT_EQ(r["market_metrics"]["spread_p90_30m"], 1.0);
  EXPECT_TRUE(to_engine_request(Json{{"market", {{"market_data_delay_ms", nullptr}}}})["market_metrics"]
                  ["market_data_delay_ms"].is_null());
}

TEST(EngineRequest, MalformedPartsAreErrors) {
  EXPECT_THROW(to_engine_request(Json{{"market", "x"}}), std::invalid_argument);
  // Even an empty array is refused where an object belongs.
  EXPECT_THROW(to_engine_request(Json{{"agent", Json::array()}}), std::invalid_argument);
  EXPECT_THROW(to_engine_request(Json{{"ai_trade_plan", 3}}), std::invalid_argument);
  EXPECT_THROW(to_engine_request(Json{{"market", {{"spread_points", "wide"}}}}), std::invalid_argument);
}

TEST(EngineRequest, AccountAsLoginAsksTheTerminal) {
  Json snap{{"account", 5001}, {"agent", {{"agent_timeout_ms", 15}, {"risk_level", "HIGH"},
                                           {"side_conflict_with_regime", 1}}}};
  Json r = to_engine_request(snap);
  EXPECT_EQ(r["account_metrics"]["current_open_positions"], 0);
  // No fake terminal is installed yet, so equity falls to 0.0; the same snapshot gives 2500.0 once
  // the guard below supplies an account.
  EXPECT_EQ(r["account_metrics"]["equity"], 0.0);
  EXPECT_EQ(r["agent_runtime"]["agent_timeout_ms"], 15.0);
  EXPECT_EQ(r["agent_outputs"]["risk_agent"]["risk_level"], "HIGH");
  EXPECT_EQ(r["agent_outputs"]["strategy_agent"]["side_conflict_with_regime"], true);
  platform::FakeTerminalGuard g;
  g->account = platform::AccountInfo{};
  g->account->equity = 2500.0;
  EXPECT_EQ(to_engine_request(snap)["account_metrics"]["equity"], 2500.0);
  Json map_account{{"account", {{"current_open_positions", 2}, {"equity", nullptr}}}};
  EXPECT_EQ(to_engine_request(map_account)["account_metrics"]["equity"], 0.0);  // no fallback for a map
  EXPECT_EQ(to_engine_request(map_account)["account_metrics"]["current_open_positions"], 2);
}

TEST(EngineRequest, PlanChangesReachBothRecords) {
  Json snap{{"ai_trade_plan", {{"action", "OPEN"}}}};
  Json req = to_engine_request(snap);
  EXPECT_EQ(req["ai_trade_plan"], snap["ai_trade_plan"]);
  // The request holds its own copy of the plan, so a change written to only one record would leave
  // them disagreeing.
  update_trade_plan(snap, req, Json{{"sl_price", 2300.5}});
  EXPECT_EQ(snap["ai_trade_plan"]["sl_price"], 2300.5);
  EXPECT_EQ(req["ai_trade_plan"]["sl_price"], 2300.5);
}

TEST(EngineRequest, LoadingASnapshotFile) {
  testing::TempDir tmp;
  testing::write_file(tmp / "snap.json", R"({"symbol": "XAUUSD"})");
  EXPECT_EQ(load_mt5_snapshot(tmp / "snap.json")["symbol"], "XAUUSD");
  EXPECT_THROW(load_mt5_snapshot(tmp / "missing.json"), std::runtime_error);
  testing::write_file(tmp / "bad.json", "{");
  EXPECT_THROW(load_mt5_snapshot(tmp / "bad.json"), std::runtime_error);
  // Nesting beyond the reader's limit is refused, not followed.
  testing::write_file(tmp / "deep.json", std::string(100, '[') + std::string(100, ']'));
  // The 100 nested arrays are balanced, valid JSON, so only the depth can cause this error.
  EXPECT_THROW(load_mt5_snapshot(tmp / "deep.json"), std::runtime_error);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
