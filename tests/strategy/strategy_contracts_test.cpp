/*
 * Checks the table of known strategies and the rules drawn from it: how a name is reduced to an
 * id, which runtime contract that id gets, and how well it fits a route family, a regime and a
 * session. The later tests build on the earlier ones, since list_compatible_strategies picks from
 * the table by the same regime, confidence, session and route conditions that are first tested one
 * strategy at a time. Ids, thresholds and reason codes are written out here, so a change to the
 * table has to be made in these tests as well.
 */
#include "strategy/strategy_contracts.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/text.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using Ids = std::vector<std::string>;

TEST(StrategyContracts, TableOrder) {
  Ids ids;
  for (const auto& e : CANONICAL_STRATEGY_REGISTRY()) ids.push_back(e.id);
  // The order is part of the result: list_compatible_strategies returns its ids in this same
  // order.
  EXPECT_EQ(ids, (Ids{"ema_macd", "adx_breakout", "wyckoff", "composite", "pullback_fade", "rsi_extreme", "boll_band",
                      "grid_osc", "key_level"}));
}

TEST(StrategyContracts, CanonicalIds) {
  // Blanks around the name and its case do not matter. A version suffix is not cut off in general:
  // ema_macd_v2 leads to ema_macd, but ema_macd_v3 is not known and stays whole. A name outside
  // the table is returned trimmed and in lower case, and a blank or null one becomes "unknown".
  const std::vector<std::pair<Json, std::string>> cases = {
      {"  COMPOSITE_V1 ", "composite"},
      {"ema_macd_v2", "ema_macd"},
      {"EMAMacdSignalGenerator", "ema_macd"},
      {"emamacdsignalgenerator", "ema_macd"},
      {"ADXBreakoutSignal", "adx_breakout"},
      {"wyckoff_v1", "wyckoff"},
      {"wyckoff_v2", "wyckoff"},
      {"key_level_v1", "key_level"},
      {"ema_macd_v3", "ema_macd_v3"},
      {"grid_osc", "grid_osc"},
      {"", "unknown"},
      {"   ", "unknown"},
      {nullptr, "unknown"},
      {" My_Strategy ", "my_strategy"},
      {"_v2", "_v2"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonical_strategy_id(input), expected) << input.dump();
}

// The contract read in place is the one a lookup copies out, for every
// table entry under each of its names and for a name outside the table
// (whose defaults carry no id); the same name reads the same record.
TEST(StrategyContracts, ContractReadInPlaceIsTheLookedUpOne) {
  // These names are meant to miss the table; the loop below adds those drawn from its entries.
  std::vector<std::string> names = {" Mystery ", "", "_v2", "ema_macd_v3"};
  for (const auto& e : CANONICAL_STRATEGY_REGISTRY()) {
    names.push_back(e.id);
    // For ema_macd this gives " EMA_MACD_v1 ", which tries blanks, case and suffix together. It
    // need not lead to a table entry, since the checks below hold for both outcomes.
    names.push_back(" " + base::to_upper(e.id) + "_v1 ");
    for (const auto& alias : e.aliases) names.push_back(alias);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Json looked_up = get_strategy_runtime_contract(name).to_json();
    const StrategyRuntimeContract& in_place = runtime_contract_of(name);
    // For a name outside the table the lookup fills in the requested id, while the record read in
    // place leaves it empty. Blanking the id in the copy lets the rest be compared byte for byte;
    // the key already exists, so it keeps its position.
    if (in_place.strategy_id.empty()) looked_up["strategy_id"] = "";
    else EXPECT_EQ(in_place.strategy_id, canonical_strategy_id(name));
    EXPECT_EQ(base::dump_line(in_place.to_json()), base::dump_line(looked_up));
    // The same address on a second call shows that the reference is to a lasting record and not to
    // one made for each call.
    EXPECT_EQ(&runtime_contract_of(name), &in_place);
  }
}

TEST(StrategyContracts, RuntimeContracts) {
  // The overall minimum confidence of each table entry; a single regime can ask for more, as
  // WEAK_TREND does for adx_breakout below.
  const std::map<std::string, double> single = {
      {"ema_macd", 0.55}, {"wyckoff", 0.55}, {"pullback_fade", 0.55}, {"adx_breakout", 0.6}, {"composite", 0.4},
      {"rsi_extreme", 0.45}, {"boll_band", 0.45}, {"key_level", 0.45}, {"grid_osc", 0.55}};
  for (const auto& [id, minimum] : single) {
    SCOPED_TRACE(id);
    const auto c = get_strategy_runtime_contract(id);
    EXPECT_EQ(c.strategy_id, id);
    EXPECT_DOUBLE_EQ(c.min_regime_confidence, minimum);
    // The session tags repeat the applicable sessions, so the two lists must change together.
    EXPECT_EQ(c.session_tags, c.applicable_sessions);
  }
  const auto adx = get_strategy_runtime_contract("ADXBreakoutSignal").to_json();
  EXPECT_EQ(base::dump_line(adx),
            R"({"strategy_id": "adx_breakout", "strategy_style": "trend", "applicable_regimes": ["STRONG_TREND", )"
            R"("WEAK_TREND"], "applicable_sessions": ["LONDON", "NEW_YORK", "OVERLAP"], "min_regime_confidence": )"
            R"(0.6, "min_regime_confidence_per_regime": {"STRONG_TREND": 0.6, "WEAK_TREND": 0.72}, )"
            R"("countertrend_allowed": false, "market_family_tags": ["TREND"], "market_phase_tags": )"
            R"(["BREAKOUT_READY", "TREND_CONTINUATION"], "entry_family_tags": ["trend"], "signal_archetype": )"
            R"("breakout", "structure_tags": ["ADX_EXPANSION", "BREAKOUT_READY"], "session_tags": ["LONDON", )"
            R"("NEW_YORK", "OVERLAP"], "volatility_tags": ["NORMAL", "HIGH"], "direction_mode": "FOLLOW_TREND", )"
            R"("min_market_confidence": 0.58})");
  const auto composite = get_strategy_runtime_contract("composite_v1");
  // With no minimum per regime, only the overall 0.4 is left to judge a regime's confidence for
  // composite.
  EXPECT_TRUE(composite.min_regime_confidence_per_regime.empty());
  EXPECT_DOUBLE_EQ(composite.min_market_confidence, 0.45);

  // An unknown name gets the default contract under its cleaned id, not an error.
  const auto unknown = get_strategy_runtime_contract(" Mystery ");
  EXPECT_EQ(base::dump_line(unknown.to_json()),
            R"({"strategy_id": "mystery", "strategy_style": "hybrid", "applicable_regimes": ["UNKNOWN"], )"
            R"("applicable_sessions": ["ALL"], "min_regime_confidence": 0.0, "min_regime_confidence_per_regime": {}, )"
            R"("countertrend_allowed": false, "market_family_tags": [], "market_phase_tags": [], )"
            R"("entry_family_tags": [], "signal_archetype": "", "structure_tags": [], "session_tags": ["ALL"], )"
            R"("volatility_tags": [], "direction_mode": "HYBRID", "min_market_confidence": 0.0})");

  // Callers get copies.
  auto copy = get_strategy_runtime_contract("ema_macd");
  copy.applicable_regimes.push_back("RANGING");
  // Had the push_back reached the table's own record, there would be four regimes here.
  EXPECT_EQ(get_strategy_runtime_contract("ema_macd").applicable_regimes.size(), 3u);
}

TEST(StrategyContracts, RouteFamilyAlignmentAndPriority) {
  // The first four numbers are alignments from 0 to 1 for the route families, the p_ columns are
  // priorities. p_none is expected for a blank family, for "blocked" and for "range_loosening"
  // alike.
  struct Row {
    std::string id;
    double range, trend, uncertain, loosening;
    int p_range, p_trend, p_uncertain, p_none;
  };
  // grid_osc differs from the other range strategies only in its 0.85 for "uncertain". An unknown
  // id gets the same row as composite, because its style falls back to "hybrid".
  const std::vector<Row> rows = {
      {"ema_macd", 0.0, 1.0, 0.8, 0.6, 2, 4, 2, 3},     {"adx_breakout", 0.0, 1.0, 0.8, 0.6, 2, 4, 2, 3},
      {"wyckoff", 0.0, 1.0, 0.8, 0.6, 2, 4, 2, 3},      {"pullback_fade", 0.0, 1.0, 0.8, 0.6, 2, 4, 2, 3},
      {"composite", 0.45, 0.45, 1.0, 0.7, 3, 3, 3, 1},  {"rsi_extreme", 1.0, 0.0, 1.0, 0.8, 4, 1, 3, 2},
      {"boll_band", 1.0, 0.0, 1.0, 0.8, 4, 1, 3, 2},    {"key_level", 1.0, 0.0, 1.0, 0.8, 4, 1, 3, 2},
      {"grid_osc", 1.0, 0.0, 0.85, 0.8, 4, 1, 3, 2},    {"unknown_thing", 0.45, 0.45, 1.0, 0.7, 3, 3, 3, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_DOUBLE_EQ(strategy_route_family_alignment(r.id, " RANGE "), r.range);
    EXPECT_DOUBLE_EQ(strategy_route_family_alignment(r.id, "trend"), r.trend);
    EXPECT_DOUBLE_EQ(strategy_route_family_alignment(r.id, "uncertain"), r.uncertain);
    EXPECT_DOUBLE_EQ(strategy_route_family_alignment(r.id, "range_loosening"), r.loosening);
    EXPECT_DOUBLE_EQ(strategy_route_family_alignment(r.id, "blocked"), 0.0);
    // A blank or unrecognised family gives a neutral 0.5, which is not the same as the 0.0 of a
    // blocked route.
    EXPECT_DOUBLE_EQ(strategy_route_family_alignment(r.id, ""), 0.5);
    EXPECT_DOUBLE_EQ(strategy_route_family_alignment(r.id, "sideways"), 0.5);
    EXPECT_EQ(strategy_type_priority_for_route(r.id, "range"), r.p_range);
    EXPECT_EQ(strategy_type_priority_for_route(r.id, "Trend"), r.p_trend);
    EXPECT_EQ(strategy_type_priority_for_route(r.id, "uncertain"), r.p_uncertain);
    EXPECT_EQ(strategy_type_priority_for_route(r.id, ""), r.p_none);
    EXPECT_EQ(strategy_type_priority_for_route(r.id, "blocked"), r.p_none);
    EXPECT_EQ(strategy_type_priority_for_route(r.id, "range_loosening"), r.p_none);
  }
  EXPECT_EQ(strategy_style("nothing"), "hybrid");
}

TEST(StrategyContracts, RouteFamilyCompatibility) {
  struct Case {
    std::string id, family;
    bool ok;
    std::string reason;
  };
  // Read with the alignments of the test above: composite on "trend" has 0.45 and is refused,
  // while an unrecognised family with 0.5 passes. A blocked route has a reason of its own, and a
  // mismatch names the family in its cleaned form, so " TREND " is reported as "trend".
  const std::vector<Case> cases = {
      {"ema_macd", "", true, ""},
      {"ema_macd", "blocked", false, "route_blocked"},
      {"ema_macd", "range", false, "route_family_mismatch:range"},
      {"ema_macd", "trend", true, ""},
      {"ema_macd", "uncertain", true, ""},  // 0.8 is enough
      {"composite", "trend", false, "route_family_mismatch:trend"},
      {"grid_osc", "uncertain", true, ""},
      {"rsi_extreme", " TREND ", false, "route_family_mismatch:trend"},
      {"rsi_extreme", "range_loosening", true, ""},
      {"rsi_extreme", "whatever", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.family);
    const auto r = is_strategy_route_family_compatible(c.id, c.family);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(StrategyContracts, RegimeCompatibilityReasonCodes) {
  // A refusal gives one code, followed by a colon and the value that caused it: the confidence
  // with two decimals (0.5 prints as 0.50), the session or regime in upper case, or the reason
  // from the route check.
  struct Case {
    std::string id, regime;
    double confidence;
    std::string session, route, reason;  // empty reason: ok
  };
  // The minimum itself passes: ema_macd takes WEAK_TREND at 0.6 and refuses it at 0.59. A regime's
  // own minimum goes before the overall one, so adx_breakout refuses WEAK_TREND at 0.71, above its
  // overall 0.6 but below the 0.72 for that regime. TRANSITION passes at 0.1 for rsi_extreme and
  // composite although their overall minimums are higher. A blank session or "ALL" rules nothing
  // out, and a blank regime suits an unknown strategy, whose contract lists only UNKNOWN.
  const std::vector<Case> cases = {
      {"ema_macd", "WEAK_TREND", 0.59, "LONDON", "", "runtime_regime_confidence_low:0.59"},
      {"ema_macd", "WEAK_TREND", 0.6, "LONDON", "", ""},
      {"ema_macd", " weak_trend ", 0.6, "", "", ""},
      {"ema_macd", "STRONG_TREND", 0.9, "ASIA", "", "runtime_session_mismatch:ASIA"},
      {"ema_macd", "STRONG_TREND", 0.9, "ASIA_NOISE", "", "runtime_session_mismatch:ASIA_NOISE"},
      {"ema_macd", "STRONG_TREND", 0.9, "ALL", "", ""},
      {"ema_macd", "STRONG_TREND", 0.9, "london_ny_overlap", "", ""},
      {"ema_macd", "STRONG_TREND", 0.9, "WEEKEND_CLOSED", "", "runtime_session_mismatch:WEEKEND_CLOSED"},
      {"ema_macd", "RANGING", 0.9, "", "", "runtime_regime_mismatch:RANGING"},
      {"ema_macd", "trending", 0.9, "", "", "runtime_regime_mismatch:TRENDING"},  // no alias mapping here
      {"ema_macd", "STRONG_TREND", 0.9, "", "blocked", "runtime_route_mismatch:route_blocked"},
      {"ema_macd", "STRONG_TREND", 0.9, "", "range", "runtime_route_mismatch:route_family_mismatch:range"},
      {"ema_macd", "STRONG_TREND", 0.9, "", "range_loosening", ""},
      {"ema_macd", "EXTREME", 0.9, "", "", "runtime_regime_mismatch:EXTREME"},
      {"rsi_extreme", "TRANSITION", 0.1, "", "", ""},
      {"rsi_extreme", "RANGING", 0.44, "", "", "runtime_regime_confidence_low:0.44"},
      {"rsi_extreme", "RANGING", 0.5, "LONDON", "", ""},
      {"rsi_extreme", "RANGING", 0.5, "ASIA_NOISE", "", ""},
      {"composite", "RANGING", 0.35, "", "", "runtime_regime_confidence_low:0.35"},
      {"composite", "TRANSITION", 0.1, "", "", ""},
      {"grid_osc", "RANGING", 0.5, "", "", "runtime_regime_confidence_low:0.50"},
      {"key_level", "WEAK_TREND", 0.5, "ASIA", "", ""},
      {"mystery", "", 0.0, "", "", ""},
      {"mystery", "UNKNOWN", 0.0, "LONDON", "", ""},
      {"mystery", "RANGING", 0.9, "", "", "runtime_regime_mismatch:RANGING"},
      {"adx_breakout", "WEAK_TREND", 0.71, "NEW_YORK", "", "runtime_regime_confidence_low:0.71"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.regime + "/" + std::to_string(c.confidence) + "/" + c.session + "/" + c.route);
    const auto r = is_strategy_regime_compatible(c.id, c.regime, c.confidence, c.session, c.route);
    // ok and reason have to agree: an accepted strategy carries no reason text.
    EXPECT_EQ(r.ok, c.reason.empty());
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Stands in for the store of results: it answers from by_id and notes every regime it is asked
// about, in order, so a test can see what the caller passed on.
class FakeStats : public StrategyRegimeStatsSource {
 public:
  std::map<std::string, StrategyRegimeStats> by_id;
  std::vector<std::string> regimes_asked;
  StrategyRegimeStats get_strategy_regime_stats(std::string_view id, std::string_view regime, int) override {
    regimes_asked.emplace_back(regime);
    // find leaves the map unchanged for an id that was not set up, and such an id gets a default
    // record. The view is turned into a string because this map looks up by its own key type.
    auto it = by_id.find(std::string(id));
    return it == by_id.end() ? StrategyRegimeStats{} : it->second;
  }
};

TEST(StrategyContracts, CompatibleLists) {
  // grid_osc asks for at least 0.55, so it is missing at 0.5 and appears at 0.6, in its place in
  // the table and not at the end.
  EXPECT_EQ(list_compatible_strategies("RANGING", 0.5), (Ids{"composite", "rsi_extreme", "boll_band", "key_level"}));
  EXPECT_EQ(list_compatible_strategies("RANGING", 0.6),
            (Ids{"composite", "rsi_extreme", "boll_band", "grid_osc", "key_level"}));
  // No table entry lists a blank regime, so nothing fits, unlike the unknown strategy in the test
  // above.
  EXPECT_TRUE(list_compatible_strategies("").empty());
  // A confidence of 0.8 also clears the 0.72 that adx_breakout asks for in WEAK_TREND, and the
  // "trend" route leaves out composite and the range strategies.
  EXPECT_EQ(list_compatible_strategies("WEAK_TREND", 0.8, "LONDON", "trend"),
            (Ids{"ema_macd", "adx_breakout", "wyckoff", "pullback_fade"}));

  // A store that has recorded nothing drops nothing.
  EmptyStrategyRegimeStats empty;
  EXPECT_EQ(list_compatible_strategies("RANGING", 0.5, "", "", &empty),
            (Ids{"composite", "rsi_extreme", "boll_band", "key_level"}));

  FakeStats stats;
  stats.by_id["rsi_extreme"] = {10, 0.3, 10, true};   // reliable and poor: dropped
  stats.by_id["boll_band"] = {4, 0.25, 4, false};     // too few trades: kept
  stats.by_id["key_level"] = {10, 0.4, 10, true};     // at the minimum: kept
  // The last argument is the minimum: 0.3 is below it and 0.4 is not. boll_band has the lowest
  // figure of the three at 0.25, so it is its false flag that keeps it in the list.
  EXPECT_EQ(list_compatible_strategies(" ranging ", 0.5, "", "", &stats, 0.4),
            (Ids{"composite", "boll_band", "key_level"}));
  // Compatibility is judged on the cleaned regime, but the store receives the text with its
  // blanks, so a source that looks up by regime has to expect that form.
  EXPECT_EQ(stats.regimes_asked.front(), " ranging ");  // the regime as passed in

  FakeStats all_poor;
  // All four candidates are reliable and poor, which would leave nothing; in that case the list
  // comes back unfiltered.
  for (const char* id : {"composite", "rsi_extreme", "boll_band", "key_level"}) all_poor.by_id[id] = {9, 0.1, 9, true};
  EXPECT_EQ(list_compatible_strategies("RANGING", 0.5, "", "", &all_poor),
            (Ids{"composite", "rsi_extreme", "boll_band", "key_level"}));
}

TEST(StrategyContracts, ConstantTables) {
  EXPECT_EQ(SESSION_NOISE_BLOCK(), (Ids{"ASIA_NOISE", "ASIA_DEFENSIVE"}));
  // The parentheses keep the comma inside the pair's template arguments from being read as a macro
  // separator.
  EXPECT_EQ(TIMEFRAME_PRIORITY().front(), (std::pair<std::string, int>{"D1", 5}));
  EXPECT_EQ(LLM_TO_REGIME().size(), 10u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
