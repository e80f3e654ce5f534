/*
 * Pins how loosely typed signal JSON becomes a DispatchRequest and how report JSON becomes a
 * DispatchOutcome. A signal is parsed and read once, then the fingerprint, fill price and other
 * fields are derived from that request, so a change in key precedence or null handling shows up
 * here. Attribution is laid over a request afterwards, replacing just the values it brings. The
 * tests work on literals and touch no files.
 */
#include "pipeline/dispatch/dispatch_records.hpp"

#include <gtest/gtest.h>

#include "pipeline/dispatch/execution_side_effects.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

// The request reads each field the way the dispatch steps always read it
// from the signal: words in any case, present-but-null keys, numbers as
// texts, the first present of several keys.
TEST(DispatchRequestReader, ReadsEachFieldAsTheStepsDo) {
  // Each row pairs one raw signal with all values read from it. Neighbouring columns differ on
  // purpose: volume searches several keys while volume_lots reads one, and entry_side is empty for
  // words such as LONG that side_word still reports.
  struct Case {
    const char* name;
    const char* signal;
    std::optional<Action> action;
    std::optional<Side> entry_side;
    const char* side_word;
    const char* fingerprint;
    double volume;       // what the ledger books
    double volume_lots;  // the field itself
    double fill_fallback;  // the fill price of a report without one
    const char* plan_instance;
    const char* same_side_strategy;
    const char* materialized_action;
    const char* entry_style;
  } cases[] = {
      {"not a map", "[1, 2]", std::nullopt, std::nullopt, "NONE", "OPEN__0.0_unknown", 0.0, 0.0, 0.0, "", "unknown",
       "", "MARKET"},
      {"words in any case", R"({"action": " open", "side": "buy ", "strategy_id": "ema_macd",
         "entry_price": 2345.456, "volume_lots": 0.02, "materialized_action": " open_limit ", "entry_style": "limit"})",
       Action::open, Side::buy, "BUY", "OPEN_BUY_2345.46_ema_macd", 0.02, 0.02, 2345.456, "", "ema_macd",
       "OPEN_LIMIT", "LIMIT"},
      {"NONE is no entry side", R"({"action": "OPEN", "side": "NONE", "price": 10})", Action::open, std::nullopt,
       "NONE", "OPEN_NONE_10.0_unknown", 0.0, 0.0, 10.0, "", "unknown", "", "MARKET"},
      {"null entry price: the fingerprint takes the price, the fill keeps the entry", R"({"action": "OPEN",
         "side": "SELL", "entry_price": null, "price": "2001.5", "volume": "0.03", "_selected_strategy": "ema_macd",
         "strategy_id": "other"})",
       Action::open, Side::sell, "SELL", "OPEN_SELL_2001.5_ema_macd", 0.03, 0.0, 0.0, "", "other", "", "MARKET"},
      {"first present volume wins even when null", R"({"action": "HOLD", "volume_lots": null, "volume": 0.5,
         "lots": 0.7, "_instance_id": "  i-9 ", "instance_id": "i-1", "attributed_strategy_id": "ema_macd",
         "entry_owner_strategy_id": "composite"})",
       Action::hold, std::nullopt, "NONE", "OPEN__0.0_unknown", 0.0, 0.0, 0.0, "i-9", "composite", "", "MARKET"},
      {"unknown words", R"({"action": "BUYNOW", "side": "long", "instance_id": " i-2 ", "lots": 0.01})", std::nullopt,
       std::nullopt, "LONG", "OPEN_LONG_0.0_unknown", 0.01, 0.0, 0.0, "i-2", "unknown", "", "MARKET"},
  };
  // The dereference relies on every literal being valid JSON; "[1, 2]" parses but is not a map, so
  // that row shows the defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DispatchRequest r = DispatchRequest::read(*base::parse_json(c.signal));
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.entry_side(), c.entry_side);
    EXPECT_EQ(r.side_word(), c.side_word);
    // The fingerprint starts with OPEN even for a HOLD, and a missing side leaves an empty slot
    // where side_word says NONE. The price is rounded to cents, so 2345.456 gives
    // OPEN_BUY_2345.46_ema_macd.
    EXPECT_EQ(dispatch_fingerprint(r), c.fingerprint);
    // The first key present decides, even if null: volume_lots null with volume 0.5 and lots 0.7
    // books 0.0.
    EXPECT_DOUBLE_EQ(r.volume, c.volume);
    EXPECT_DOUBLE_EQ(r.volume_lots, c.volume_lots);
    // With an empty report the price comes from the signal. A null entry_price still counts as
    // present, so the SELL row gives 0.0 although its price is 2001.5.
    EXPECT_DOUBLE_EQ(execution_report_fill_price(Json::object(), r), c.fill_fallback);
    EXPECT_EQ(r.plan_instance_id, c.plan_instance);
    // This lookup has its own key order: the SELL row yields "other" from strategy_id, while its
    // fingerprint takes ema_macd from _selected_strategy.
    EXPECT_EQ(r.same_side_strategy, c.same_side_strategy);
    EXPECT_EQ(r.materialized_action, c.materialized_action);
    EXPECT_EQ(r.entry_style, c.entry_style);
  }
}

// Scale factors that are absent, unreadable or 0 read 1; ids the signal has
// as null are present and blank; the attribution overrides only the keys it
// carries; the outcome reads a status in any case and drops an unknown one.
TEST(DispatchRequestReader, FactorsIdsAttributionAndOutcome) {
  const DispatchRequest r = DispatchRequest::read(*base::parse_json(
      R"({"_session_risk_scale": "0", "entry_size_scale": "x", "interpreter_position_multiplier": 0.5,
          "attributed_strategy_id": null, "strategy_id": "ema_macd", "requested_volume_lots": "0.04",
          "contributors": "not a list", "selection_regime": " TREND "})"));
  EXPECT_DOUBLE_EQ(r.session_risk_scale, 1.0);
  EXPECT_DOUBLE_EQ(r.entry_size_scale, 1.0);
  EXPECT_DOUBLE_EQ(r.interpreter_position_multiplier, 0.5);
  // The null id reads as an empty text and does not fall back to strategy_id, whereas the absent
  // selected id has no value at all.
  EXPECT_EQ(r.attributed_strategy_id, std::optional<std::string>(""));
  EXPECT_FALSE(r.selected_strategy_id.has_value());
  // The requested volume is kept twice: the original JSON text "0.04" and its numeric reading.
  EXPECT_EQ(r.requested_volume, Json("0.04"));
  EXPECT_EQ(r.requested_volume_lots, std::optional<double>(0.04));
  EXPECT_TRUE(r.contributors.is_array());
  EXPECT_EQ(r.selection_regime, "TREND");

  // Working on a copy leaves r as it was read, so each later difference comes from the
  // attribution.
  DispatchRequest a = r;
  a.take_attribution(routing::SignalAttribution::from_json(
      Json{{"selected_strategy_id", "composite"}, {"contributors", Json::array({"x"})}, {"selection_regime", "RANGE "}}));
  EXPECT_EQ(a.selected_strategy_id, std::optional<std::string>("composite"));
  // The attribution brings no attributed id, so the blank one from the signal must survive the
  // merge.
  EXPECT_EQ(a.attributed_strategy_id, std::optional<std::string>(""));
  EXPECT_EQ(a.contributors, Json::array({"x"}));
  EXPECT_EQ(a.selection_regime, "RANGE");

  struct OutcomeCase {
    Json report;
    std::optional<ReportStatus> status;
    const char* reason;
    const char* signal_id;
  } outcomes[] = {
      {Json{{"status", "filled"}, {"reason", "DONE"}, {"signal_id", "s-1"}}, ReportStatus::filled, "DONE", "s-1"},
      {Json{{"status", "LOST"}, {"reason", 7}}, std::nullopt, "7", ""},
      {Json::array(), std::nullopt, "", ""},
  };
  for (const auto& c : outcomes) {
    SCOPED_TRACE(c.report.dump());
    const DispatchOutcome o = DispatchOutcome::of_report(c.report);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.signal_id, c.signal_id);
    // The report is kept exactly as given, even when it is an array or its status is unknown.
    EXPECT_EQ(o.report, c.report);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
