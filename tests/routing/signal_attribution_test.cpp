/*
 * Checks how a trading signal and its routing intent become one attribution record that names the
 * instance and strategy credited with a decision. Signal and intent go in as JSON, and the result
 * is read back through to_json(). signal_attribution_metadata takes a const signal and just yields
 * the record, while attach_signal_attribution also writes identity, market readings and
 * contributors into the signal it is given. Tests that loop over cases with the attaching form
 * therefore build a new signal for each pass.
 */
#include "routing/signal_attribution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;

// Weight and confidence are the same in each row, so they cannot decide between rows. Leaving
// `eligible` out omits the key altogether, which is a different input from an explicit false.
Json buy_row(const std::string& instance, const std::string& strategy, double signed_score,
             std::optional<bool> eligible = std::nullopt) {
  Json row = Json{{"instance_id", instance}, {"strategy_id", strategy}, {"action", "OPEN"}, {"side", "BUY"},
                  {"weight", 0.5},           {"confidence", 0.7},       {"signed_score", signed_score}};
  if (eligible) row["eligible_for_aggregation"] = *eligible;
  return row;
}

// The two sources are merged field by field: "i1" from the signal beats "i2" from the intent, yet
// the strategy, which the signal lacks, is still taken from the intent.
TEST(SignalAttribution, SelectedInstanceOfTheSignalWinsOverTheIntent) {
  AppDirFixture app;
  const Json signal = Json{{"action", "HOLD"}, {"side", "NONE"}, {"_selected_instance_id", "i1"},
                           {"signal_id", "s-1"}, {"confidence", 0.9}};
  const Json intent = Json{{"selected_instance_id", "i2"}, {"selected_strategy_id", "ema_macd"}};
  const Json record = signal_attribution_metadata(signal, intent).to_json();
  EXPECT_EQ(record["selected_instance_id"], "i1");
  EXPECT_EQ(record["selected_strategy_id"], "ema_macd");
  // The record never carries the signal's id or confidence.
  EXPECT_EQ(record["signal_id"], "");
  EXPECT_DOUBLE_EQ(record["confidence"].get<double>(), 0.0);
  // Neither input has a decision or trace id, so both fall back to the signal's signal_id.
  EXPECT_EQ(record["decision_id"], "s-1");
  EXPECT_EQ(record["trace_id"], "s-1");
  // A HOLD carries the hold diagnostics.
  ASSERT_TRUE(record.contains("hold_diagnostics"));
  EXPECT_TRUE(record["hold_diagnostics"].is_object());
}

// In the second case i-a has the larger score, 0.21 against 0.1, but is marked ineligible, so i-c
// owns the entry.
TEST(SignalAttribution, SameSideOwnerIsTheStrongestEligibleRow) {
  AppDirFixture app;
  struct Case {
    const char* name;
    Json contributors;
    const char* owner_instance;
  } cases[] = {
      // Two eligible buy rows: the larger |signed_score| owns the entry, whatever the route says.
      {"any_actionable", Json::array({buy_row("i-a", "ema_macd", 0.21), buy_row("i-b", "rsi_extreme", 0.35)}), "i-b"},
      // A row without the eligibility key counts as eligible.
      {"no eligibility key", Json::array({buy_row("i-a", "ema_macd", 0.21, false), buy_row("i-c", "boll_band", 0.1)}),
       "i-c"},
      // Single-entry mode: only the owner's row is an OPEN; the rule confirms it.
      {"single entry", Json::array({buy_row("i-route", "ema_macd", 0.3)}), "i-route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json signal = Json{{"action", "OPEN"}, {"side", "BUY"}, {"strategy_id", "ema_macd"}, {"signal_id", "s-2"}};
    // The route names i-route in each case. In the first two cases no contributor row has that
    // instance, so an owner taken from the route would show up as a mismatch.
    const Json intent = Json{{"selected_instance_id", "i-route"},
                             {"selected_strategy_id", "ema_macd"},
                             {"route", {{"entry_owner_instance_id", "i-route"}, {"entry_owner_strategy_id", "ema_macd"}}},
                             {"contributors", c.contributors}};
    const Json record = attach_signal_attribution(signal, intent).to_json();
    EXPECT_EQ(record["entry_owner_instance_id"], c.owner_instance);
    EXPECT_EQ(record["attributed_instance_id"], c.owner_instance);
    EXPECT_EQ(record["instance_id"], c.owner_instance);
    // The owner also has to reach the caller's signal, which came in without an instance_id.
    EXPECT_EQ(signal["instance_id"], c.owner_instance);
    EXPECT_FALSE(record.contains("hold_diagnostics"));
  }
}

// Readings are converted on the way in: the text "21.5" under adx becomes the number adx_value, a
// vol_ratio of 0 reads as 1.0, and spread_points is written as spread.
TEST(SignalAttribution, AttachWritesIdentityAndMarketReadings) {
  AppDirFixture app;
  Json signal = Json{{"action", "OPEN"}, {"side", "SELL"}, {"instance_id", "i-9"}, {"strategy_id", "wyckoff"},
                     {"signal_id", "s-3"}, {"adx", "21.5"}, {"atr_value", 3.2}, {"vol_ratio", 0},
                     {"spread_points", 31}, {"regime", "TRENDING_UP"}, {"route_family", "TREND"}};
  // With an empty intent, what the record holds comes from the signal or from defaults.
  const Json record = attach_signal_attribution(signal, Json::object()).to_json();
  EXPECT_EQ(signal["instance_id"], "i-9");
  EXPECT_EQ(signal["attributed_strategy_id"], record["attributed_strategy_id"]);
  EXPECT_TRUE(signal["session"].is_object());
  EXPECT_TRUE(signal["interpreter"].is_object());
  EXPECT_DOUBLE_EQ(signal["adx_value"].get<double>(), 21.5);
  EXPECT_DOUBLE_EQ(signal["atr_value"].get<double>(), 3.2);
  EXPECT_DOUBLE_EQ(signal["vol_ratio"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(signal["spread"].get<double>(), 31.0);
  EXPECT_EQ(record["route_family"], "trend");
  // Neither input gives an entry style, position tier or regime source, so these three are the
  // defaults. The regime source stays UNKNOWN even though the signal has a regime.
  EXPECT_EQ(record["entry_style"], "MARKET");
  EXPECT_EQ(record["position_tier"], "NORMAL");
  EXPECT_EQ(record["regime_source"], "UNKNOWN");
  EXPECT_TRUE(record.contains("regime_4d"));
  EXPECT_TRUE(record["risk_decision"].is_object());
}

// The signal's session and interpreter end as maps in their place: a map
// stays as it was, any other value (or none) becomes an empty map.
TEST(SignalAttribution, AttachKeepsTheSignalsMapsAndMakesTheOthersEmpty) {
  AppDirFixture app;
  const Json reading = Json{{"mode", "LONDON"}, {"bucket", 2}, {"flags", Json::array({"a"})}};
  struct Case {
    const char* name;
    std::optional<Json> given;
    Json expected;
  };
  const Case cases[] = {
      {"map", reading, reading},
      {"text", Json("x"), Json::object()},
      {"null", Json(nullptr), Json::object()},
      {"list", Json::array({1}), Json::object()},
      {"missing", std::nullopt, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two keys go in first, so session and interpreter stand third and fourth when they are given.
    Json signal = Json{{"action", "HOLD"}, {"signal_id", "s-1"}};
    if (c.given) {
      signal["session"] = *c.given;
      signal["interpreter"] = *c.given;
    }
    attach_signal_attribution(signal, Json::object());
    for (const char* key : {"session", "interpreter"}) {
      // Comparing dumps also catches a changed member order or number kind inside the map.
      EXPECT_EQ(signal[key].dump(), c.expected.dump()) << key;
    }
    if (c.given) {
      // JSON keys keep their insertion order here, so replacing a value must not move its key: two
      // steps from the start is session, the next is interpreter. A missing key has no earlier
      // place to keep, hence the condition.
      auto it = signal.begin();
      EXPECT_EQ((++++it).key(), "session");
      EXPECT_EQ((++it).key(), "interpreter");
    }
  }
}

// The signal says ema_macd, but the contributor row of the selected instance i-1 says wyckoff, and
// the row wins. The callable passed as third argument supplies the hold diagnostics, which land in
// the record as returned.
TEST(SignalAttribution, ContributorRowAlignsTheSelectedStrategy) {
  AppDirFixture app;
  const Json signal = Json{{"action", "HOLD"}, {"_selected_instance_id", "i-1"}, {"_selected_strategy", "ema_macd"}};
  const Json intent = Json{{"contributors", Json::array({Json{{"instance_id", "i-1"}, {"strategy_id", "wyckoff"}}})}};
  const Json record = signal_attribution_metadata(signal, intent, [](const Json&) { return Json{{"n", 1}}; }).to_json();
  EXPECT_EQ(record["selected_strategy_id"], "wyckoff");
  EXPECT_EQ(record["hold_diagnostics"], (Json{{"n", 1}}));
}

TEST(SignalAttribution, ContributorsAreWrittenAsTheirRowsInTheirPlace) {
  AppDirFixture app;
  // The row is made untidy on purpose: reason is appended last, weight is text and indicators is
  // an extra key. The expected row has reason between side and weight, weight as a number and no
  // indicators, and the plain string entry is skipped.
  Json row = buy_row("i-a", "ema_macd", 0.25);
  row["reason"] = "cross";
  row["indicators"] = Json{{"rsi", 61.0}};  // not part of a contributor row
  row["weight"] = "0.5";
  const Json intent = Json{{"contributors", Json::array({row, "not a row"})}};
  for (const char* action : {"OPEN", "HOLD"}) {
    SCOPED_TRACE(action);
    Json signal = Json{{"action", action}, {"side", "BUY"}, {"instance_id", "i-a"}, {"signal_id", "s-4"}};
    const Json record = attach_signal_attribution(signal, intent).to_json();
    const Json expected = Json::array({Json{{"instance_id", "i-a"},
                                            {"strategy_id", "ema_macd"},
                                            {"action", "OPEN"},
                                            {"side", "BUY"},
                                            {"reason", "cross"},
                                            {"weight", 0.5},
                                            {"confidence", 0.7},
                                            {"signed_score", 0.25}}});
    // The dumps compare field order as well as values, in both the record and the signal.
    EXPECT_EQ(record["contributors"].dump(), expected.dump());
    EXPECT_EQ(signal["contributors"].dump(), expected.dump());
    // The key stands after the macro fields, where the metadata puts it.
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    const auto at = std::find(keys.begin(), keys.end(), "contributors");
    // These two stop the test before `at - 1` could step outside the key list.
    ASSERT_NE(at, keys.end());
    ASSERT_NE(at, keys.begin());
    EXPECT_EQ(*(at - 1), "allowed_side");
  }
}

// A signal that is not a map and a volume that is not a number are refused with an exception,
// whereas a null intent is accepted and the signal's own instance becomes the entry owner.
TEST(SignalAttribution, BrokenInputsThrow) {
  AppDirFixture app;
  EXPECT_THROW(signal_attribution_metadata(Json::array(), Json::object()), std::invalid_argument);
  EXPECT_THROW(signal_attribution_metadata(Json{{"volume_lots", "lots"}}, Json::object()), std::invalid_argument);
  // A reduced intent gives an attribution from the signal alone.
  const Json record = signal_attribution_metadata(Json{{"instance_id", "i-1"}, {"strategy_id", "ema_macd"}}, nullptr).to_json();
  EXPECT_EQ(record["entry_owner_instance_id"], "i-1");
  EXPECT_EQ(record["strategy_id"], "ema_macd");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
