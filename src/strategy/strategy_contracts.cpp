/*
 * Answers, from one fixed table, which strategy a name means and whether that strategy may run in
 * a given regime, session and route family. A name is first normalised and matched to a table
 * entry; the lookups then read that entry's prepared facts, or shared defaults when no entry
 * matches. Route fit is a score that the compatibility check compares with a threshold, and the
 * regime check calls the route check before its own tests. The listing function runs the regime
 * check over the whole table and may narrow the result by past win rates. The table and its
 * derived facts are built on first use, stay constant afterwards and are matched by index.
 */
#include "strategy/strategy_contracts.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::strategy {

namespace {

using Strings = std::vector<std::string>;
using RegimeMins = std::vector<std::pair<std::string, double>>;

// Arguments are positional, and many neighbours share a type, so a swapped pair of lists still
// compiles. `min_map` and `min_single` are alternatives: contract_of_entry reads the single value
// when the map is empty.
StrategyContractEntry entry(std::string id, std::string style, Strings aliases, Strings regimes, Strings sessions,
                            RegimeMins min_map, std::optional<double> min_single, bool countertrend,
                            std::string direction_mode, double min_market, Strings market_family,
                            Strings market_phase, Strings entry_family, std::string archetype, Strings structure,
                            Strings volatility) {
  StrategyContractEntry e;
  e.id = std::move(id);
  e.style = std::move(style);
  e.aliases = std::move(aliases);
  e.applicable_regimes = std::move(regimes);
  e.applicable_sessions = std::move(sessions);
  // Copied from the member because `sessions` was moved from on the line before; the two lists
  // therefore start out equal for each table entry.
  e.session_tags = e.applicable_sessions;
  e.min_regime_confidence_map = std::move(min_map);
  e.min_regime_confidence_single = min_single;
  e.countertrend_allowed = countertrend;
  e.direction_mode = std::move(direction_mode);
  e.min_market_confidence = min_market;
  e.market_family_tags = std::move(market_family);
  e.market_phase_tags = std::move(market_phase);
  e.entry_family_tags = std::move(entry_family);
  e.signal_archetype = std::move(archetype);
  e.structure_tags = std::move(structure);
  e.volatility_tags = std::move(volatility);
  return e;
}

// The table copies these constants when it is first built, so its first call must come after they
// are initialised, not from the static initialiser of another source file.
const Strings kTrendSessions{"LONDON", "NEW_YORK", "OVERLAP"};
const Strings kRangeRegimes{"RANGING", "WEAK_TREND", "TRANSITION"};
// Has a key for each regime in kRangeRegimes. A regime listed without a key here, and without a
// DEFAULT key, would be checked against a minimum of 0.0.
const RegimeMins kRangeMins{{"RANGING", 0.45}, {"WEAK_TREND", 0.5}, {"TRANSITION", 0.5}};

// Table ids are compared with this form as they stand, so they must be written in lower case
// without outer blanks. " EMA_MACD " becomes "ema_macd" and matches.
std::string norm_name(std::string_view s) { return base::to_lower(base::trim(s)); }

// The comparison is exact, so callers bring both sides to the same case first.
bool contains(const Strings& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool any_of_words(const Strings& list, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (contains(list, w)) return true;
  }
  return false;
}

Strings upper_all(const Strings& list) {
  Strings out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(base::to_upper(s));
  return out;
}

Json strings_json(const Strings& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

// Order matters: canonical_name takes the first match, list_compatible_strategies answers in this
// order, and registry_facts relies on the same positions. The first key of a minimum map also
// counts, because contract_of_entry may take its value as the contract's single minimum.
const std::vector<StrategyContractEntry>& CANONICAL_STRATEGY_REGISTRY() {
  static const std::vector<StrategyContractEntry> table = {
      entry("ema_macd", "trend", {"EMAMacdSignalGenerator"}, {"STRONG_TREND", "WEAK_TREND", "STEALTH_TREND"},
            kTrendSessions, {{"STRONG_TREND", 0.55}, {"WEAK_TREND", 0.6}, {"STEALTH_TREND", 0.55}}, std::nullopt,
            false, "FOLLOW_TREND", 0.55, {"TREND"}, {"TREND_CONTINUATION", "TREND_PULLBACK"}, {"trend"},
            "momentum_continuation", {"EMA_STACK", "MACD_CONFIRM"}, {"NORMAL", "HIGH"}),
      entry("adx_breakout", "trend", {"ADXBreakoutSignal"}, {"STRONG_TREND", "WEAK_TREND"}, kTrendSessions,
            {{"STRONG_TREND", 0.6}, {"WEAK_TREND", 0.72}}, std::nullopt, false, "FOLLOW_TREND", 0.58, {"TREND"},
            {"BREAKOUT_READY", "TREND_CONTINUATION"}, {"trend"}, "breakout", {"ADX_EXPANSION", "BREAKOUT_READY"},
            {"NORMAL", "HIGH"}),
      entry("wyckoff", "trend", {"wyckoff_v1"}, {"STRONG_TREND", "WEAK_TREND"}, kTrendSessions,
            {{"STRONG_TREND", 0.55}, {"WEAK_TREND", 0.6}}, std::nullopt, false, "FOLLOW_TREND", 0.55, {"TREND"},
            {"TREND_CONTINUATION", "BREAKOUT_READY"}, {"trend"}, "structure_breakout",
            {"STRUCTURE_BREAK", "ACCUMULATION_BREAK"}, {"NORMAL", "HIGH"}),
      entry("composite", "hybrid", {"composite_v1"}, {"WEAK_TREND", "RANGING", "TRANSITION"}, {"ALL"}, {}, 0.4, true,
            "HYBRID", 0.45, {"TRANSITION"}, {"TRANSITION"}, {"hold"}, "hybrid_blend", {"MULTI_FACTOR"},
            {"LOW", "NORMAL", "HIGH"}),
      entry("pullback_fade", "trend", {"PullbackFadeSignal"}, {"STRONG_TREND", "WEAK_TREND", "STEALTH_TREND"},
            kTrendSessions, {{"STRONG_TREND", 0.55}, {"WEAK_TREND", 0.6}, {"STEALTH_TREND", 0.55}}, std::nullopt,
            false, "FOLLOW_TREND", 0.58, {"TREND"}, {"TREND_PULLBACK"}, {"trend"}, "trend_pullback",
            {"PULLBACK", "RETRACE_FADE"}, {"NORMAL", "HIGH"}),
      entry("rsi_extreme", "mean_reversion", {"RSIExtremeSignal"}, kRangeRegimes, {"ASIA", "ALL"}, kRangeMins,
            std::nullopt, true, "MEAN_REVERT", 0.45, {"RANGE"}, {"OSCILLATION", "RANGE_EXTREME"}, {"range"},
            "extreme_reversion", {"RSI_EXTREME", "MEAN_REVERSION"}, {"LOW", "NORMAL"}),
      entry("boll_band", "mean_reversion", {"BollBandSignal"}, kRangeRegimes, {"ASIA", "ALL"}, kRangeMins,
            std::nullopt, true, "MEAN_REVERT", 0.45, {"RANGE"}, {"OSCILLATION", "RANGE_EXTREME"}, {"range"},
            "band_reversion", {"BAND_EDGE", "VOL_COMPRESSION"}, {"LOW", "NORMAL"}),
      entry("grid_osc", "mean_reversion", {"GridOscSignal"}, {"RANGING"}, {"ASIA", "ALL"}, {}, 0.55, true,
            "MEAN_REVERT", 0.55, {"RANGE"}, {"OSCILLATION"}, {"range"}, "grid_oscillation",
            {"NARROW_RANGE", "GRID_CHANNEL"}, {"LOW"}),
      entry("key_level", "mean_reversion", {"KeyLevelSignal"}, kRangeRegimes, {"ALL"}, kRangeMins, std::nullopt,
            true, "MEAN_REVERT", 0.45, {"RANGE"}, {"OSCILLATION", "RANGE_EXTREME"}, {"range"}, "level_rejection",
            {"KEY_LEVEL", "REJECTION"}, {"LOW", "NORMAL"}),
  };
  return table;
}

// Compared with the upper-cased session word itself, not with its bucket, and only for contracts
// of style "trend".
const std::vector<std::string>& SESSION_NOISE_BLOCK() {
  static const Strings v{"ASIA_NOISE", "ASIA_DEFENSIVE"};
  return v;
}

// strategy_type_priority_for_route holds its own 3, 2, 1 for route families it does not name, so a
// change here does not reach it.
const std::vector<std::pair<std::string, int>>& STRATEGY_TYPE_PRIORITY() {
  static const std::vector<std::pair<std::string, int>> v{{"trend", 3}, {"mean_reversion", 2}, {"hybrid", 1}};
  return v;
}

// Keys come from to_text so that they match the spelling used for Timeframe elsewhere; a longer
// timeframe has a larger number.
const std::vector<std::pair<std::string, int>>& TIMEFRAME_PRIORITY() {
  static const std::vector<std::pair<std::string, int>> v{{std::string(to_text(Timeframe::d1)), 5},
                                                          {std::string(to_text(Timeframe::h4)), 4},
                                                          {std::string(to_text(Timeframe::h1)), 3},
                                                          {std::string(to_text(Timeframe::m15)), 2},
                                                          {std::string(to_text(Timeframe::m5)), 1}};
  return v;
}

// Several words share one regime, so the mapping cannot be reversed: TRENDING and WEAK_TREND both
// give WEAK_TREND, BREAKOUT and STRONG_TREND both give STRONG_TREND. FAKE_TREND and
// VOLATILITY_SPIKE are results that no table entry lists as applicable.
const std::vector<std::pair<std::string, std::string>>& LLM_TO_REGIME() {
  static const std::vector<std::pair<std::string, std::string>> v{
      {"TRENDING", "WEAK_TREND"},       {"STRONG_TREND", "STRONG_TREND"},       {"WEAK_TREND", "WEAK_TREND"},
      {"FAKE_TREND", "FAKE_TREND"},     {"STEALTH_TREND", "STEALTH_TREND"},     {"RANGING", "RANGING"},
      {"SHOCK_REPRICING", "VOLATILITY_SPIKE"}, {"UNCERTAIN", "TRANSITION"}, {"BREAKOUT", "STRONG_TREND"},
      {"CONSOLIDATION", "RANGING"},
  };
  return v;
}

Json StrategyRuntimeContract::to_json() const {
  Json j = Json::object();
  j["strategy_id"] = strategy_id;
  j["strategy_style"] = strategy_style;
  j["applicable_regimes"] = strings_json(applicable_regimes);
  j["applicable_sessions"] = strings_json(applicable_sessions);
  j["min_regime_confidence"] = min_regime_confidence;
  // Starts as an object so that a contract without per-regime minimums writes an empty map rather
  // than null.
  Json per = Json::object();
  for (const auto& [k, v] : min_regime_confidence_per_regime) per[k] = v;
  j["min_regime_confidence_per_regime"] = per;
  j["countertrend_allowed"] = countertrend_allowed;
  j["market_family_tags"] = strings_json(market_family_tags);
  j["market_phase_tags"] = strings_json(market_phase_tags);
  j["entry_family_tags"] = strings_json(entry_family_tags);
  j["signal_archetype"] = signal_archetype;
  j["structure_tags"] = strings_json(structure_tags);
  j["session_tags"] = strings_json(session_tags);
  j["volatility_tags"] = strings_json(volatility_tags);
  j["direction_mode"] = direction_mode;
  j["min_market_confidence"] = min_market_confidence;
  return j;
}

namespace {

// What the lookups read of each table entry, worked out once: the runtime
// contract, the lookup forms of its aliases, its regimes and market family
// tags upper-cased and its sessions as buckets. The table never changes, so
// neither does any of this.
struct ContractFacts {
  StrategyRuntimeContract contract;
  Strings alias_names;
  Strings upper_regimes;
  Strings upper_family_tags;
  Strings session_buckets;
};

ContractFacts facts_of(StrategyRuntimeContract c, Strings aliases) {
  ContractFacts f;
  for (const auto& alias : aliases) f.alias_names.push_back(norm_name(alias));
  f.upper_regimes = upper_all(c.applicable_regimes);
  f.upper_family_tags = upper_all(c.market_family_tags);
  // Upper-casing before bucketing mirrors what is_strategy_regime_compatible does with the
  // caller's session, so both sides are compared in the same form.
  for (const auto& s : c.applicable_sessions)
    f.session_buckets.push_back(market::normalize_session_bucket(base::to_upper(s)));
  // Must stay last: the lines above still read the lists of `c`.
  f.contract = std::move(c);
  return f;
}

// Flattens an entry's two ways of giving a minimum into one number plus the map. For adx_breakout
// the map has no DEFAULT, so the number is its first value, 0.6, and the map is kept; for
// composite the map is empty, so the number is 0.4.
StrategyRuntimeContract contract_of_entry(const StrategyContractEntry& e) {
  StrategyRuntimeContract c;
  c.strategy_id = e.id;
  c.strategy_style = e.style;
  c.applicable_regimes = e.applicable_regimes;
  c.applicable_sessions = e.applicable_sessions;
  double single = 0.0;
  if (!e.min_regime_confidence_map.empty()) {
    const auto& m = e.min_regime_confidence_map;
    auto def = std::find_if(m.begin(), m.end(), [](const auto& kv) { return kv.first == "DEFAULT"; });
    // A DEFAULT of 0.0 counts as not set and gives way to the first map value.
    single = (def != m.end() && def->second != 0.0) ? def->second : m.front().second;
    c.min_regime_confidence_per_regime = m;
  } else if (e.min_regime_confidence_single) {
    single = *e.min_regime_confidence_single;
  }
  c.min_regime_confidence = single;
  c.countertrend_allowed = e.countertrend_allowed;
  c.market_family_tags = e.market_family_tags;
  c.market_phase_tags = e.market_phase_tags;
  c.entry_family_tags = e.entry_family_tags;
  c.signal_archetype = e.signal_archetype;
  c.structure_tags = e.structure_tags;
  c.session_tags = e.session_tags.empty() ? e.applicable_sessions : e.session_tags;
  c.volatility_tags = e.volatility_tags;
  c.direction_mode = e.direction_mode;
  // Zero means not set here too, and the regime minimum worked out above takes its place.
  c.min_market_confidence = e.min_market_confidence != 0.0 ? e.min_market_confidence : single;
  return c;
}

// One per table entry, in table order.
const std::vector<ContractFacts>& registry_facts() {
  // Built once and not changed afterwards, so pointers and references to its elements stay valid
  // for later callers.
  static const std::vector<ContractFacts> facts = [] {
    std::vector<ContractFacts> out;
    for (const auto& e : CANONICAL_STRATEGY_REGISTRY()) out.push_back(facts_of(contract_of_entry(e), e.aliases));
    return out;
  }();
  return facts;
}

// A name outside the table: the contract's defaults (its id left empty).
const ContractFacts& unlisted_facts() {
  static const ContractFacts facts = facts_of(StrategyRuntimeContract{}, {});
  return facts;
}

// The lookup form of a name, and the table entry it names, if any.
struct CanonicalName {
  std::string name;
  // Null when the name is not in the table; `name` then holds the normalised text, or "unknown"
  // for a blank name.
  const ContractFacts* facts = nullptr;
};

// Tries ids and aliases over the whole table first, then ids again with a version suffix removed.
// "RSIExtremeSignal" is lower-cased and found as an alias of rsi_extreme; "ema_macd_v2" is found
// as ema_macd in the second pass. The second pass ignores aliases, so "rsiextremesignal_v1" stays
// outside the table.
CanonicalName canonical_name(std::string_view strategy_id) {
  CanonicalName out{norm_name(strategy_id)};
  if (out.name.empty()) {
    out.name = "unknown";
    return out;
  }
  const auto& registry = CANONICAL_STRATEGY_REGISTRY();
  const auto& facts = registry_facts();
  for (std::size_t i = 0; i < registry.size(); ++i) {
    if (out.name == registry[i].id || contains(facts[i].alias_names, out.name)) {
      out.name = registry[i].id;
      out.facts = &facts[i];
      return out;
    }
  }
  for (std::string_view suffix : {"_v1", "_v2"}) {
    // The strict size test keeps a bare "_v1" from being cut down to an empty name.
    if (out.name.size() > suffix.size() && out.name.ends_with(suffix)) {
      // A view into `out.name`, so it must not be read once that string is assigned below. It also
      // hides the `base` namespace within this block.
      const std::string_view base = std::string_view(out.name).substr(0, out.name.size() - suffix.size());
      for (std::size_t i = 0; i < registry.size(); ++i) {
        if (registry[i].id == base) {
          out.name = registry[i].id;
          out.facts = &facts[i];
          return out;
        }
      }
    }
  }
  return out;
}

// The facts of a strategy's contract (a name outside the table: the defaults).
const ContractFacts& contract_facts(std::string_view strategy_id) {
  const ContractFacts* facts = canonical_name(strategy_id).facts;
  return facts ? *facts : unlisted_facts();
}

}  // namespace

std::string canonical_strategy_id(std::string_view strategy_id) { return canonical_name(strategy_id).name; }

std::string canonical_strategy_id(const Json& strategy_id) {
  // Null is handled as a blank name and gives "unknown", instead of passing through its text form
  // like other non-string values.
  if (strategy_id.is_null()) return canonical_strategy_id(std::string_view());
  if (strategy_id.is_string()) return canonical_strategy_id(strategy_id.get<std::string>());
  return canonical_strategy_id(base::py_str(strategy_id));
}

// Returns a copy. A name outside the table gets the default contract with its own normalised name
// as id, whereas runtime_contract_of returns shared defaults whose id is empty.
StrategyRuntimeContract get_strategy_runtime_contract(std::string_view strategy_id) {
  CanonicalName name = canonical_name(strategy_id);
  if (name.facts) return name.facts->contract;
  StrategyRuntimeContract c;
  c.strategy_id = std::move(name.name);
  return c;
}

// The reference points into static storage, so callers may keep it.
const StrategyRuntimeContract& runtime_contract_of(std::string_view strategy_id) {
  return contract_facts(strategy_id).contract;
}

std::string strategy_style(std::string_view strategy_id) {
  std::string style = contract_facts(strategy_id).contract.strategy_style;
  // The same fallback is written out in strategy_route_family_alignment; the two must stay equal,
  // or priority and alignment would treat an empty style differently.
  return style.empty() ? "hybrid" : style;
}

// Scores fit from 0.0 to 1.0, with 0.5 for a blank or unknown route family.
// is_strategy_route_family_compatible compares these numbers with 1.0 for range and trend and with
// 0.8 for uncertain, so changing a score can change which strategies are allowed.
double strategy_route_family_alignment(std::string_view strategy_id, std::string_view route_family) {
  const std::string family = norm_name(route_family);
  if (family.empty()) return 0.5;
  const ContractFacts& facts = contract_facts(strategy_id);
  const StrategyRuntimeContract& c = facts.contract;
  const std::string style = c.strategy_style.empty() ? "hybrid" : c.strategy_style;
  const Strings& regimes = facts.upper_regimes;
  const Strings& tags = facts.upper_family_tags;
  const bool range_tag = any_of_words(tags, {"RANGE", "RANGING", "LOW_VOLATILITY"});
  const bool trend_tag = any_of_words(tags, {"TREND", "TRENDING"});
  if (family == "range") {
    // Style is tested before tags, so a trend strategy scores 0.0 here even with a range tag,
    // while a hybrid with a range tag reaches 1.0 before its 0.45.
    if (style == "trend") return 0.0;
    if (style == "mean_reversion" || range_tag) return 1.0;
    if (style == "hybrid") return 0.45;
    return 0.0;
  }
  if (family == "trend") {
    if (style == "mean_reversion") return 0.0;
    if (style == "trend" || trend_tag) return 1.0;
    if (style == "hybrid") return 0.45;
    return 0.0;
  }
  if (family == "uncertain") {
    // rsi_extreme scores 1.0 because it lists the TRANSITION regime. grid_osc lists only RANGING
    // and falls through to 0.85, and ema_macd to 0.8, which just meets the compatibility
    // threshold.
    if (style == "hybrid" || contains(tags, "TRANSITION") || contains(regimes, "TRANSITION")) return 1.0;
    if (style == "mean_reversion" && range_tag) return 0.85;
    if (style == "trend" && trend_tag) return 0.8;
    return 0.0;
  }
  if (family == "blocked") return 0.0;
  if (family == "range_loosening") {
    if (style == "trend") return 0.6;
    if (style == "mean_reversion") return 0.8;
    if (style == "hybrid") return 0.7;
    return 0.5;
  }
  return 0.5;
}

// Ranks by style within a route: for "range", rsi_extreme gets 4, composite 3 and ema_macd 2. A
// route family not named here, blank included, uses the last row.
int strategy_type_priority_for_route(std::string_view strategy_id, std::string_view route_family) {
  const std::string family = norm_name(route_family);
  const std::string style = strategy_style(strategy_id);
  auto pick = [&](int trend, int mean_reversion, int hybrid, int other) {
    if (style == "trend") return trend;
    if (style == "mean_reversion") return mean_reversion;
    if (style == "hybrid") return hybrid;
    return other;
  };
  if (family == "range") return pick(2, 4, 3, 2);
  if (family == "trend") return pick(4, 1, 3, 2);
  if (family == "uncertain") return pick(2, 3, 3, 2);
  return pick(3, 2, 1, 1);
}

// Blank and unrecognised route families pass, "range_loosening" among them although it has
// alignment scores. "blocked" is refused before the strategy is looked up.
CompatibilityResult is_strategy_route_family_compatible(std::string_view strategy_id, std::string_view route_family) {
  const std::string family = norm_name(route_family);
  if (family.empty()) return {};
  if (family == "blocked") return {false, "route_blocked"};
  if (family == "range" || family == "trend") {
    // Demands a full score, so composite with its 0.45 is refused on both range and trend routes.
    if (strategy_route_family_alignment(strategy_id, family) < 1.0) return {false, "route_family_mismatch:" + family};
    return {};
  }
  if (family == "uncertain") {
    if (strategy_route_family_alignment(strategy_id, family) < 0.8) return {false, "route_family_mismatch:uncertain"};
    return {};
  }
  return {};
}

// Runs its tests in a fixed order and reports the first failure, so reordering them changes the
// reason callers see. For ema_macd in WEAK_TREND at 0.58, with a blank route, the regime is listed
// but the map asks for 0.6, giving "runtime_regime_confidence_low:0.58".
CompatibilityResult is_strategy_regime_compatible(std::string_view strategy_id, std::string_view regime,
                                                  double regime_confidence, std::string_view session_mode,
                                                  std::string_view route_family) {
  std::string label = base::to_upper(base::trim(regime));
  // No table entry lists UNKNOWN, so a blank regime ends as a regime mismatch for the listed
  // strategies unless the route test refuses first.
  if (label.empty()) label = "UNKNOWN";
  const std::string session = base::to_upper(base::trim(session_mode));
  const ContractFacts& facts = contract_facts(strategy_id);
  const StrategyRuntimeContract& c = facts.contract;

  if (auto route = is_strategy_route_family_compatible(strategy_id, route_family); !route.ok) {
    return {false, "runtime_route_mismatch:" + route.reason};
  }

  const Strings& regimes = facts.upper_regimes;
  if (!contains(regimes, label)) return {false, "runtime_regime_mismatch:" + label};
  const bool lists_transition = contains(regimes, "TRANSITION");

  // A contract that lists TRANSITION accepts it at any confidence, so rsi_extreme passes this step
  // at 0.3 although its map gives 0.5.
  if (!(label == "TRANSITION" && lists_transition)) {
    double minimum = c.min_regime_confidence;
    const auto& per = c.min_regime_confidence_per_regime;
    if (!per.empty()) {
      auto find = [&](std::string_view key) {
        return std::find_if(per.begin(), per.end(), [&](const auto& kv) { return kv.first == key; });
      };
      auto it = find(label);
      if (it == per.end()) it = find("DEFAULT");
      // Once a map exists the single minimum is ignored; a regime missing from it, with no
      // DEFAULT, has no floor. Map keys are not upper-cased, so they must be written in upper case
      // to match the label.
      minimum = it != per.end() ? it->second : 0.0;
    }
    if (regime_confidence < minimum) {
      return {false, "runtime_regime_confidence_low:" + base::format_fixed(regime_confidence, 2)};
    }
  }

  const std::string bucket = session.empty() ? "" : market::normalize_session_bucket(session);
  const Strings& allowed = facts.session_buckets;
  // The test is skipped when the caller's session is blank, ALL or has no bucket, and when the
  // contract lists no sessions or includes ALL. The reason carries the session word rather than
  // its bucket.
  if (!session.empty() && session != "ALL" && !bucket.empty() && !allowed.empty() && !contains(allowed, "ALL") &&
      !contains(allowed, bucket)) {
    return {false, "runtime_session_mismatch:" + session};
  }

  // Refused even when a contract lists the label, so adding one of these to a table entry's
  // regimes does not open it.
  if (label == "EXTREME" || label == "FAKE_TREND" || label == "VOLATILITY_SPIKE") {
    return {false, "runtime_garbage_regime:" + label};
  }

  const bool trend_style = c.strategy_style == "trend";
  if (trend_style) {
    // Matters for trend contracts whose sessions admit ASIA, since the session test has already
    // refused the others. STRONG_TREND passes at 0.85 and is refused at 0.84.
    if (bucket == "ASIA" && !(label == "STRONG_TREND" && regime_confidence >= 0.85)) {
      return {false, "runtime_trend_blocked_in_asia:" + session + ":" + label};
    }
    if (contains(SESSION_NOISE_BLOCK(), session)) return {false, "runtime_session_noise:" + session};
    // A floor on top of the contract's own minimum: a trend contract listing RANGING at 0.5 would
    // still be refused at 0.69.
    if ((label == "RANGING" || label == "TRANSITION") && regime_confidence < 0.7 &&
        !(label == "TRANSITION" && lists_transition)) {
      return {false, "runtime_trend_not_preferred:" + label};
    }
  }
  return {};
}

// Results keep table order. `brain` is optional and may drop candidates but cannot add any; it
// receives the regime as the caller wrote it, without trimming or upper-casing.
std::vector<std::string> list_compatible_strategies(std::string_view regime, double regime_confidence,
                                                    std::string_view session_mode, std::string_view route_family,
                                                    StrategyRegimeStatsSource* brain, double min_win_rate) {
  std::vector<std::string> compatible;
  for (const auto& e : CANONICAL_STRATEGY_REGISTRY()) {
    if (is_strategy_regime_compatible(e.id, regime, regime_confidence, session_mode, route_family).ok) {
      compatible.push_back(e.id);
    }
  }
  if (!brain) return compatible;
  std::vector<std::string> kept;
  for (const auto& id : compatible) {
    const StrategyRegimeStats stats = brain->get_strategy_regime_stats(id, regime, 20);
    // Dropping needs reliable statistics, a known win rate and a value strictly below the limit; a
    // strategy with too little evidence or exactly at the limit stays.
    if (stats.reliable && stats.win_rate && *stats.win_rate < min_win_rate) continue;
    kept.push_back(id);
  }
  // If the statistics reject each candidate, the unfiltered list is returned, so an empty answer
  // means that no strategy passed the compatibility test.
  return kept.empty() ? compatible : kept;
}

}  // namespace pelmora::strategy
