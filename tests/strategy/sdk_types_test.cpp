/*
 * Checks the strategy record types through their JSON maps: what a record holds when only its
 * leading fields are given, which keys its map lists and in what order, and which maps are refused
 * on the way back in. Records are built from brace lists, so the values are positional and depend
 * on the order of the fields. Round trips compare the maps, not the records themselves.
 */
#include <gtest/gtest.h>

#include "strategy/sdk_types.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;

// Walking the iterator keeps the map's own order, so comparing the result with a vector checks the
// order of the keys as well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(SdkRecords, IntentDefaultsFromRequiredFieldsOnly) {
  StrategyIntent i{"ema_macd", "legacy-2.1.0", "manual", "inst_1", "HOLD", "BUY", 0.0};
  EXPECT_EQ(i.priority, 50);
  EXPECT_EQ(i.ttl_ms, 30000);
  EXPECT_EQ(i.reason, "");
  EXPECT_TRUE(i.tags.empty());
  EXPECT_TRUE(i.entry_plan.empty() && i.exit_plan.empty() && i.diagnostics.empty());
  // Equality is judged on the maps, so a field counts here only if to_json writes it.
  auto back = StrategyIntent::from_json(i.to_json());
  EXPECT_EQ(back.to_json(), i.to_json());
}

TEST(SdkRecords, SnapshotDefaultsAndFreshContainers) {
  MarketSnapshot a{"XAUUSD", "M5", 1700000000000};
  EXPECT_TRUE(a.bars.empty());
  EXPECT_EQ(a.vol_ratio, 1.0);
  EXPECT_EQ(a.session_mode, "NORMAL");
  EXPECT_FALSE(a.bid.has_value());
  // Both records get the same arguments; if default containers were shared, filling those of x
  // would show in y.
  StrategyIntent x{"s", "v", "r", "i", "OPEN", "BUY", 0.5}, y{"s", "v", "r", "i", "OPEN", "BUY", 0.5};
  x.tags.push_back("t");
  x.entry_plan["entry"] = 1.0;
  EXPECT_TRUE(y.tags.empty());
  EXPECT_TRUE(y.entry_plan.empty());
  EXPECT_TRUE(a.to_json()["bid"].is_null());
}

TEST(SdkRecords, MapFormsListEveryFieldInDeclarationOrder) {
  StrategyManifest m{"ema_macd", "EMA", "legacy-2.1.0", "signal", "signal_generators.ema_macd_signal"};
  // A field added to the manifest or moved within it needs the same change in this list.
  EXPECT_EQ(keys(m.to_json()),
            (std::vector<std::string>{"strategy_id", "name", "version", "kind", "entrypoint", "description", "author",
                                      "tags", "capabilities", "supported_symbols", "supported_timeframes",
                                      "params_schema", "default_mode", "trust_level"}));
  EXPECT_EQ(m.to_json()["default_mode"], "builtin");
  StrategyHealth h{"ema_macd"};
  Json hj = h.to_json();
  EXPECT_EQ(keys(hj), (std::vector<std::string>{"strategy_id", "loaded", "healthy", "last_error", "last_run_at_ms",
                                                "last_latency_ms", "consecutive_failures", "config_revision",
                                                "strategy_version"}));
  EXPECT_TRUE(hj["last_error"].is_null() && hj["last_run_at_ms"].is_null() && hj["last_latency_ms"].is_null());
  EXPECT_EQ(SchedulerSnapshot{}.to_json()["reason"], "no_running_instances");
  // The outer parentheses keep the commas of the brace list from splitting the macro's arguments.
  EXPECT_EQ((RuntimeInstance{"i", "s"}.to_json()["role"]), "live_support");
  EXPECT_EQ((TradeIntent{"s", "XAUUSD", "i", "OPEN", "BUY"}.to_json()["time_in_force"]), "GTC");
  EXPECT_EQ((PortfolioStateView{"acc", "XAUUSD"}.to_json()["position_side"]), "FLAT");
}

TEST(SdkRecords, ReadingBackRefusesMissingRequiredFields) {
  EXPECT_THROW(StrategyIntent::from_json(Json{{"strategy_id", "s"}}), std::invalid_argument);
  EXPECT_THROW(StrategyRiskOpinion::from_json(Json::object()), std::invalid_argument);
  auto o = StrategyRiskOpinion::from_json(Json{{"allow", false}, {"reasons", {"x"}}});
  EXPECT_FALSE(o.allow);
  EXPECT_EQ(o.severity, "INFO");
  EXPECT_EQ(o.reasons, std::vector<std::string>{"x"});
  AggregatedIntent ag{"OPEN", "BUY", 0.4, 0.6};
  // A nested record is added so that the round trip covers the contributor list too.
  ag.contributors.push_back({"i", "s", "OPEN", "BUY", 1.0, 0.6, 0.6});
  EXPECT_EQ(AggregatedIntent::from_json(ag.to_json()).to_json(), ag.to_json());
}

// Numbers a plug-in sends are checked where they enter: a confidence outside
// 0..1 and a whole number no 64-bit integer holds refuse the intent; a
// fraction is cut toward zero.
TEST(SdkRecords, OutOfRangeNumbersRefuseTheIntent) {
  // A complete, valid intent: each case sets one key on it, so a refusal can only come from that
  // key.
  const Json base{{"strategy_id", "s"}, {"strategy_version", "1"}, {"config_revision", "r"}, {"instance_id", "i"},
                  {"action", "OPEN"},   {"side", "BUY"},            {"confidence", 0.5}};
  // The limits are tight on purpose: 2^63 is one more than the largest signed 64-bit value and is
  // refused, while 2^62 fits.
  struct Case {
    const char* name;
    const char* key;
    Json value;
    bool refused;
  } cases[] = {
      {"confidence 1e30", "confidence", 1e30, true},
      {"confidence below 0", "confidence", -0.01, true},
      {"confidence 1", "confidence", 1.0, false},
      {"priority 1e300", "priority", 1e300, true},
      {"priority -1e19", "priority", -1e19, true},
      {"priority above the signed range", "priority", Json(static_cast<unsigned long long>(1) << 63), true},
      {"priority 7.9", "priority", 7.9, false},
      {"ttl 2^62", "ttl_ms", Json(static_cast<long long>(1) << 62), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = base;
    j[c.key] = c.value;
    if (c.refused) {
      EXPECT_THROW(StrategyIntent::from_json(j), std::invalid_argument);
    } else {
      EXPECT_NO_THROW(StrategyIntent::from_json(j));
    }
  }
  // The table only shows that 7.9 is accepted; here the stored value is checked, 7 and not 8.
  Json j = base;
  j["priority"] = 7.9;
  EXPECT_EQ(StrategyIntent::from_json(j).priority, 7);
}
}  // namespace PELMORA_UNITY_ID
