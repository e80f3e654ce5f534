/*
 * Builds, cleans and checks the JSON runtime templates of strategies. A default template starts
 * from fixed numbers and has the taxonomy written over it; a custom draft then lays its own
 * parameters over that default. Many settings are held twice, at the top level and inside
 * `execution_baseline`, `runtime_context` or `coordination_contract`, so the builders write both
 * copies and the validator refuses copies that disagree. Normalising sanitises first and then
 * derives missing fields, while validation refuses reserved keys outright, so a submitted payload
 * has to be sanitised or normalised before it is validated.
 */
#include "dashboard/strategies/strategy_templates.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::dashboard {

namespace {

// One row of the taxonomy table. The text members only point at their characters, so a row must be
// filled from string literals or other storage that outlives the table.
struct TaxonomyProfile {
  std::string_view id;
  const char* style;
  std::vector<const char*> markets;
  std::vector<const char*> sessions;
  std::vector<const char*> groups;
  std::vector<const char*> tags;
};

// The table is built once, on the first call, and handed out by reference. Ids must be lower case
// here because the lookup lower-cases its input. A built-in strategy without a row would silently
// get the default profile, so a new entry in VALID_STRATEGIES needs one here too.
const std::vector<TaxonomyProfile>& tpl_profiles() {
  static const std::vector<TaxonomyProfile> profiles = {
      {"ema_macd", "trend", {"TRENDING"}, {"LONDON", "NEW_YORK"}, {"trend"}, {"TREND", "EMA_MACD"}},
      {"wyckoff", "breakout", {"TRENDING", "TRANSITION"}, {"LONDON", "NEW_YORK"}, {"breakout", "trend"},
       {"BREAKOUT", "VOLUME_STRUCTURE"}},
      {"composite", "momentum", {"TRENDING", "TRANSITION"}, {"LONDON", "NEW_YORK"}, {"composite", "momentum"},
       {"COMPOSITE", "MULTI_SIGNAL"}},
      {"rsi_extreme", "mean_reversion", {"RANGING"}, {"ASIA", "LONDON"}, {"mean_reversion"},
       {"MEAN_REVERSION", "RSI"}},
      {"boll_band", "mean_reversion", {"RANGING"}, {"ASIA", "LONDON"}, {"mean_reversion"},
       {"MEAN_REVERSION", "BOLLINGER"}},
      {"adx_breakout", "breakout", {"TRENDING"}, {"LONDON", "NEW_YORK"}, {"breakout", "trend"}, {"BREAKOUT", "ADX"}},
      {"pullback_fade", "trend", {"TRENDING"}, {"LONDON", "NEW_YORK"}, {"trend", "pullback"}, {"TREND", "PULLBACK"}},
      {"grid_osc", "mean_reversion", {"RANGING", "LOW_VOLATILITY"}, {"ASIA"}, {"grid", "mean_reversion"},
       {"GRID", "OSCILLATION"}},
      {"key_level", "mean_reversion", {"RANGING", "TRANSITION"}, {"LONDON", "NEW_YORK"},
       {"reversal", "mean_reversion"}, {"LEVEL", "REVERSAL"}},
  };
  return profiles;
}

// Used for ids without a row of their own. Its lists must not be empty, because the validator
// refuses a template whose markets, sessions, groups or tags are empty.
const TaxonomyProfile& tpl_default_profile() {
  static const TaxonomyProfile profile{"", "trend", {"TRENDING"}, {"LONDON", "NEW_YORK"}, {"trend"}, {"TREND"}};
  return profile;
}

Json tpl_list(const std::vector<const char*>& items) {
  Json out = Json::array();
  for (const char* item : items) out.push_back(item);
  return out;
}

// Returns a value, not a reference into `obj`. Callers that look up a key in the result must keep
// it in a named variable for as long as they use the pointer they found.
Json tpl_object_at(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

// Exact, case-sensitive comparison: "version" is reserved, "Version" is not.
bool tpl_is_reserved(std::string_view key) {
  return std::find(std::begin(TEMPLATE_RESERVED_KEYS), std::end(TEMPLATE_RESERVED_KEYS), key) !=
         std::end(TEMPLATE_RESERVED_KEYS);
}

std::string tpl_timeframe(core::Timeframe tf) { return std::string(core::to_text(tf)); }

// A value that converts to a finite number (numbers, numeric text, flags).
std::optional<double> tpl_finite(const Json& value) {
  if (value.is_null()) return std::nullopt;
  auto n = base::json_to_number(value, true);
  // Text or numbers that turn into NaN or infinity are dropped here, so the bounding and rounding
  // done by callers only see ordinary values.
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// Clamps first and rounds second. The limits passed in this code have at most four decimals, so
// rounding cannot push a result back outside them: 0.07 with limits 0.001 and 0.05 gives 0.05.
double tpl_bound(double x, double low, double high, int decimals = 4) {
  return base::round_half_even(std::clamp(x, low, high), decimals);
}

// ---- validation pieces ----

// A list's items as trimmed texts without empty ones.
Json tpl_clean_items(const Json& list) {
  // Order and duplicates are kept, so two lists compare equal later only when they hold the same
  // items in the same order.
  Json out = Json::array();
  for (const Json& item : list) {
    std::string text = base::trim(base::json_text(item));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Markets are compared by normalised label, so two spellings that normalise to the same label
// count as equal. Cleaning comes first so that blank items never reach the normaliser.
Json tpl_canonical_markets(const Json& list) {
  Json out = Json::array();
  for (const Json& item : tpl_clean_items(list)) out.push_back(market::normalize_regime_label(item));
  return out;
}

// Flags count as numbers, true as 1 and false as 0, but numeric text does not. This is stricter
// than tpl_finite, which also reads text.
bool tpl_is_number(const Json& v) { return v.is_number() || v.is_boolean(); }
// Call it only after tpl_is_number has accepted the value; other JSON types have no double to
// give.
double tpl_number(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

// Limits of one numeric field. `bounds_text` is the printed form of `low` and `high` and has to be
// changed together with them; `section` names the block that may hold the second copy.
struct NumericRule {
  const char* key;
  double low;
  double high;
  const char* bounds_text;
  const char* section;
};

std::optional<std::string> tpl_check_number(const char* key, const Json& value, const NumericRule& rule) {
  if (!tpl_is_number(value)) return std::string(key) + " 必须是数值";
  const double x = tpl_number(value);
  // Both ends are allowed, so a `risk_per_trade` of 0.05 passes and 0.051 is refused. The test is
  // written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(x >= rule.low && x <= rule.high)) return std::string(key) + " 超出允许范围 " + rule.bounds_text;
  return std::nullopt;
}

// Checks each copy of a field on its own and then the two against each other. A field that is
// missing in both places passes, since the rules limit values but do not demand them.
std::optional<std::string> tpl_check_numbers(const Json& t) {
  static const NumericRule rules[] = {
      {"risk_per_trade", 0.001, 0.05, "[0.001, 0.05]", "execution_baseline"},
      {"atr_sl_mult", 0.8, 4.0, "[0.8, 4.0]", "execution_baseline"},
      {"tp_rr", 0.5, 5.0, "[0.5, 5.0]", "execution_baseline"},
      {"max_positions", 1.0, 10.0, "[1.0, 10.0]", "execution_baseline"},
      {"max_active_strategies", 1.0, 10.0, "[1.0, 10.0]", "coordination_contract"},
      {"conflict_hold_threshold", 0.0, 1.0, "[0.0, 1.0]", "coordination_contract"},
  };
  for (const auto& rule : rules) {
    const Json* top = base::json_find(t, rule.key);
    const Json block = tpl_object_at(t, rule.section);
    const Json* nested = base::json_find(block, rule.key);
    // The fallback to `block` only gives the reference something to bind to; both uses below are
    // guarded by `nested`.
    const Json& nested_copy = nested ? *nested : block;
    if (top)
      if (auto why = tpl_check_number(rule.key, *top, rule)) return why;
    if (nested)
      if (auto why = tpl_check_number(rule.key, nested_copy, rule)) return why;
    // Both copies have passed the number check by now, so converting them is fine. Comparing as
    // doubles makes 1 and 1.0 agree, while a top-level `tp_rr` of 2 beside a nested 3 is refused.
    if (top && nested && tpl_number(*top) != tpl_number(nested_copy))
      return std::string(rule.key) + " 与 " + rule.section + "." + rule.key + " 不一致";
  }
  return std::nullopt;
}

// Works like tpl_check_numbers, but accepts real booleans only: 0 and 1 are refused here.
std::optional<std::string> tpl_check_flags(const Json& t) {
  static const std::pair<const char*, const char*> flags[] = {
      {"reduce_only", "execution_baseline"},
      {"allow_same_group_stack", "coordination_contract"},
      {"allow_counter_style_mix", "coordination_contract"},
  };
  for (const auto& [key, section] : flags) {
    const Json* top = base::json_find(t, key);
    const Json block = tpl_object_at(t, section);
    const Json* nested = base::json_find(block, key);
    if (top && !top->is_boolean()) return std::string(key) + " 必须是布尔值";
    if (nested && !nested->is_boolean()) return std::string(section) + "." + key + " 必须是布尔值";
    if (top && nested && *top != *nested) return std::string(key) + " 与 " + section + "." + key + " 不一致";
  }
  return std::nullopt;
}

// Style and role: the top-level value, else the contract's, from a closed set.
std::optional<std::string> tpl_check_word(const Json& t, const char* key, const std::vector<std::string>& allowed,
                                          const char* refusal) {
  const Json contract = tpl_object_at(t, "coordination_contract");
  const Json* top = base::json_find(t, key);
  const Json* nested = base::json_find(contract, key);
  const Json* chosen = top ? top : nested;
  const std::string value = chosen ? base::json_text(*chosen) : "";
  // Empty text counts as not set and passes; a style or role is never demanded by this check.
  if (value.empty()) return std::nullopt;
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return std::string(refusal);
  // Reached only when the chosen value is allowed. The nested copy needs no check against the set,
  // because it must equal the top-level one.
  if (top && nested && *top != *nested) return std::string(key) + " 与 coordination_contract." + key + " 不一致";
  return std::nullopt;
}

// The list fields: the top-level list, else the nested one.
std::optional<std::string> tpl_check_list(const Json& t, const char* key, const char* section, bool regime_labels,
                                          const char* empty_refusal) {
  const Json* top = base::json_find(t, key);
  const Json block = tpl_object_at(t, section);
  const Json* nested = base::json_find(block, key);
  const Json* chosen = top ? top : nested;
  // Unlike numbers, flags and words, the lists are mandatory: missing in both places is refused
  // with the same text as an empty list.
  if (!chosen) return std::string(empty_refusal);
  if (!chosen->is_array()) return std::string("must_be_list");
  auto canonical = [&](const Json& list) { return regime_labels ? tpl_canonical_markets(list) : tpl_clean_items(list); };
  // Tested after cleaning, so a list of nothing but blank items counts as empty.
  if (canonical(*chosen).empty()) return std::string(empty_refusal);
  if (top) {
    // The two kinds of list differ when the nested copy is missing. A top-level
    // `applicable_markets` needs a matching list in its block, so ["TRENDING"] on its own is
    // refused, whereas the other lists are compared only when a nested value exists.
    const bool differs = regime_labels ? (!nested || !nested->is_array() || canonical(*top) != canonical(*nested))
                                       : (nested && (!nested->is_array() || canonical(*top) != canonical(*nested)));
    if (differs) return std::string(key) + " 与 " + section + "." + key + " 不一致";
  }
  return std::nullopt;
}

// Shared by the validator and the custom draft builder. The refusal texts in the validator spell
// out the same words, so a new style or role must be added in both places.
const char* const kTplStyles[] = {"trend", "breakout", "mean_reversion", "momentum"};
const char* const kTplRoles[] = {"primary", "support", "confirm", "auto_infer"};

}  // namespace

// Compares the id as given, without trimming or lower-casing, whereas the taxonomy lookup does
// both. Callers have to clean the id themselves.
bool is_builtin_strategy(std::string_view strategy_id) {
  return std::any_of(std::begin(VALID_STRATEGIES), std::end(VALID_STRATEGIES),
                     [&](const BuiltinStrategy& b) { return b.id == strategy_id; });
}

std::vector<std::string> template_timeframes_allowed() {
  // The validator's timeframe refusal names these four in its text, so a change here needs a
  // change there.
  return core::timeframe_words({core::Timeframe::m1, core::Timeframe::m5, core::Timeframe::m15, core::Timeframe::h1});
}

std::string builtin_strategy_name(std::string_view strategy_id) {
  for (const auto& b : VALID_STRATEGIES)
    if (b.id == strategy_id) return std::string(b.name);
  return "";
}

Json _strategy_taxonomy_profile(std::string_view strategy_id) {
  const std::string id = base::to_lower(base::trim(strategy_id));
  const TaxonomyProfile* profile = &tpl_default_profile();
  for (const auto& p : tpl_profiles())
    if (p.id == id) profile = &p;
  // The role is the same for every id and therefore has no column in the table.
  return Json{{"strategy_style", profile->style},
              {"execution_role", "primary"},
              {"applicable_markets", tpl_list(profile->markets)},
              {"applicable_sessions", tpl_list(profile->sessions)},
              {"conflict_groups", tpl_list(profile->groups)},
              {"coordination_tags", tpl_list(profile->tags)}};
}

Json _apply_strategy_taxonomy_to_template(std::string_view strategy_id, const Json& template_payload) {
  Json out = template_payload.is_object() ? template_payload : Json::object();
  const Json profile = _strategy_taxonomy_profile(strategy_id);
  for (const auto& [key, value] : profile.items()) out[key] = value;
  // The block is copied, changed and written back, which keeps its other keys. A block that is
  // missing or not a map is replaced by a new one holding just the taxonomy fields.
  Json context = tpl_object_at(out, "runtime_context");
  context["applicable_markets"] = profile["applicable_markets"];
  context["applicable_sessions"] = profile["applicable_sessions"];
  out["runtime_context"] = std::move(context);
  Json contract = tpl_object_at(out, "coordination_contract");
  // These four fields live in the contract block, while markets and sessions live in the runtime
  // context. The validator looks for the second copies in exactly these places.
  for (const char* key : {"strategy_style", "execution_role", "conflict_groups", "coordination_tags"})
    contract[key] = profile[key];
  out["coordination_contract"] = std::move(contract);
  return out;
}

Json _default_strategy_template(std::string_view strategy_id) {
  const std::string m5 = tpl_timeframe(core::Timeframe::m5);
  Json t = Json::object();
  t["contract_version"] = "1";
  t["template_kind"] = "strategy_runtime_contract";
  t["timeframe"] = m5;
  // Each derived value equals its base times the multiplier of 1.0 beside it, so the defaults
  // agree with the derivation table in _normalize_strategy_template_payload. Change a base in both
  // places, and in the custom draft builder, which repeats the numbers.
  t["risk_per_trade"] = 0.01;
  t["risk_multiplier"] = 1.0;
  t["atr_sl_mult"] = 1.8;
  t["sl_multiplier"] = 1.0;
  t["tp_rr"] = 2.0;
  t["tp_multiplier"] = 1.0;
  t["max_positions"] = 1;
  t["reduce_only"] = false;
  // The empty style, role and lists are placeholders that the taxonomy step at the end overwrites,
  // here and in the blocks. Without that step the empty lists would fail validation.
  t["strategy_style"] = "";
  t["execution_role"] = "";
  t["applicable_markets"] = Json::array();
  t["applicable_sessions"] = Json::array();
  t["conflict_groups"] = Json::array();
  t["coordination_tags"] = Json::array();
  t["max_active_strategies"] = 2;
  t["conflict_hold_threshold"] = 0.35;
  t["allow_same_group_stack"] = false;
  t["allow_counter_style_mix"] = false;
  // Repeats the top-level values. The two sets must stay equal, or the default template would fail
  // its own consistency checks.
  t["execution_baseline"] = Json{{"timeframe", m5},        {"risk_per_trade", 0.01}, {"atr_sl_mult", 1.8},
                                 {"tp_rr", 2.0},           {"max_positions", 1},     {"reduce_only", false}};
  t["runtime_context"] = Json{{"applicable_markets", Json::array()}, {"applicable_sessions", Json::array()}};
  t["coordination_contract"] = Json{{"strategy_style", ""},
                                    {"execution_role", ""},
                                    {"conflict_groups", Json::array()},
                                    {"coordination_tags", Json::array()},
                                    {"max_active_strategies", 2},
                                    {"conflict_hold_threshold", 0.35},
                                    {"allow_same_group_stack", false},
                                    {"allow_counter_style_mix", false}};
  return _apply_strategy_taxonomy_to_template(strategy_id, t);
}

Json _sanitize_strategy_template_payload(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  // Filters the top level only; keys inside nested blocks are kept as they are, and the
  // validator's test for reserved keys looks at the top level too.
  for (const auto& [key, item] : value.items())
    if (!tpl_is_reserved(key)) out[key] = item;
  return out;
}

Json _normalize_strategy_template_payload(const Json& value) {
  Json out = _sanitize_strategy_template_payload(value);
  static const struct {
    const char* derived;
    const char* multiplier;
    double base;
  } derivations[] = {{"risk_per_trade", "risk_multiplier", 0.01},
                     {"atr_sl_mult", "sl_multiplier", 1.8},
                     {"tp_rr", "tp_multiplier", 2.0}};
  for (const auto& d : derivations) {
    // A field that is present wins over its multiplier, even when its value is null.
    if (out.contains(d.derived)) continue;
    const Json* multiplier = base::json_find(out, d.multiplier);
    if (!multiplier) continue;
    // A `sl_multiplier` of 1.5 gives an `atr_sl_mult` of 2.7. Nothing is clamped here: a
    // `risk_multiplier` of 10 gives 0.1, which the validator then refuses as above 0.05. Just the
    // top-level copy is written, so a different value in `execution_baseline` also leads to a
    // refusal.
    if (auto m = tpl_finite(*multiplier)) out[d.derived] = base::round_half_even(d.base * *m, 4);
  }
  return out;
}

// Runs the checks in a fixed order and stops at the first failure, so the order decides which
// message the user sees. An empty or non-map template gets through the optional fields and is
// refused at `applicable_markets`, the first mandatory list.
std::optional<std::string> _validate_strategy_template_payload(const Json& template_payload) {
  const Json t = template_payload.is_object() ? template_payload : Json::object();
  for (const auto& [key, value] : t.items())
    if (tpl_is_reserved(key)) return "模板包含保留键: " + key;
  // Must come before the field checks: these read a block that is not a map as an empty one, which
  // would hide the mistake.
  for (const char* section : {"runtime_context", "execution_baseline", "coordination_contract"}) {
    const Json* block = base::json_find(t, section);
    if (block && !block->is_object()) return std::string(section) + " 必须是对象";
  }

  const Json* tf_top = base::json_find(t, "timeframe");
  const Json baseline = tpl_object_at(t, "execution_baseline");
  const Json* tf_nested = base::json_find(baseline, "timeframe");
  // The top-level timeframe takes precedence, and a missing one is accepted. The match is exact,
  // so other spellings of an allowed word are refused.
  if (const Json* tf = tf_top ? tf_top : tf_nested) {
    const std::vector<std::string> allowed = template_timeframes_allowed();
    if (!tf->is_string() || std::find(allowed.begin(), allowed.end(), tf->get<std::string>()) == allowed.end())
      return std::string("timeframe 仅支持 M1/M5/M15/H1");
    if (tf_top && tf_nested && *tf_top != *tf_nested)
      return std::string("timeframe 与 execution_baseline.timeframe 不一致");
  }
  if (auto why = tpl_check_numbers(t)) return why;
  if (auto why = tpl_check_flags(t)) return why;
  if (auto why = tpl_check_word(t, "strategy_style", {std::begin(kTplStyles), std::end(kTplStyles)},
                                "strategy_style 仅支持 trend/breakout/mean_reversion/momentum"))
    return why;
  if (auto why = tpl_check_word(t, "execution_role", {std::begin(kTplRoles), std::end(kTplRoles)},
                                "execution_role 仅支持 primary/support/confirm/auto_infer"))
    return why;
  if (auto why = tpl_check_list(t, "applicable_markets", "runtime_context", true,
                                "applicable_markets 至少包含一个市场标签"))
    return why;
  if (auto why = tpl_check_list(t, "applicable_sessions", "runtime_context", false,
                                "applicable_sessions 至少包含一个时段标签"))
    return why;
  if (auto why = tpl_check_list(t, "conflict_groups", "coordination_contract", false,
                                "conflict_groups 至少包含一个冲突组"))
    return why;
  if (auto why = tpl_check_list(t, "coordination_tags", "coordination_contract", false,
                                "coordination_tags 至少包含一个协同标签"))
    return why;
  return std::nullopt;
}

// ---- runtime template of a custom strategy ----

std::string _infer_base_engine_from_doc(std::string_view document) {
  // Words are found as plain substrings of the lower-cased text, and the first matching group
  // wins. A document that mentions both "elliott" and "wyckoff" therefore yields ema_macd, so
  // reordering the tests changes results.
  const std::string doc = base::to_lower(document);
  auto any_of = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return doc.find(w) != std::string::npos; });
  };
  if (any_of({"wave", "波浪", "elliott"})) return "ema_macd";
  if (any_of({"缠论", "中枢", "chanlun"})) return "composite";
  if (any_of({"wyckoff", "spring", "sos", "sow"})) return "wyckoff";
  if (any_of({"组合", "多策略", "composite"})) return "composite";
  return "ema_macd";
}

std::string _normalized_custom_base_engine(const Json& candidate, std::string_view document) {
  // Trimmed but not lower-cased: "wyckoff " is accepted, while "Wyckoff" is not an exact id and
  // falls through to the document.
  const std::string id = candidate.is_null() ? "" : base::trim(base::json_text(candidate));
  if (is_builtin_strategy(id)) return id;
  const std::string inferred = _infer_base_engine_from_doc(document);
  // The ids inferred today are all built in; the fallback matters only if the inference and the
  // catalogue drift apart.
  return is_builtin_strategy(inferred) ? inferred : "ema_macd";
}

Json _build_strategy_template_from_custom_draft(std::string_view strategy_id, const Json& optimized,
                                                std::string_view base_engine) {
  // Starting from the complete default means a draft has to supply only what it changes. The
  // taxonomy follows `strategy_id`; `base_engine` is used further down, only to choose a style.
  Json t = _default_strategy_template(strategy_id);
  const Json params = tpl_object_at(optimized, "params");
  const Json risk = tpl_object_at(optimized, "risk_constraints");
  const Json article = tpl_object_at(optimized, "article_bundle");
  // Writes both copies that the validator compares. Use it for each field held in
  // `execution_baseline`; writing one copy alone would make the template inconsistent.
  auto set_both = [&t](const char* key, const Json& value) {
    t[key] = value;
    t["execution_baseline"][key] = value;
  };
  auto number_at = [](const Json& obj, const char* key) -> std::optional<double> {
    const Json* v = base::json_find(obj, key);
    return v ? tpl_finite(*v) : std::nullopt;
  };

  if (const Json* tf = base::json_find(params, "timeframe"); tf && !tf->is_null()) {
    std::string text = base::trim(base::json_text(*tf));
    // The text is taken over unchecked apart from trimming. An unsupported timeframe is caught
    // only when the template is validated.
    set_both("timeframe", text.empty() ? tpl_timeframe(core::Timeframe::m5) : text);
  } else {
    set_both("timeframe", t["timeframe"]);
  }
  // Remembers that the draft gave a position size, which then takes precedence over a risk derived
  // from the multiplier.
  bool explicit_risk = false;
  if (auto size = number_at(risk, "max_position_size")) {
    set_both("risk_per_trade", tpl_bound(*size, 0.001, 0.05));
    explicit_risk = true;
  }
  if (auto open = number_at(risk, "max_open_positions")) {
    // Zero and negative counts are ignored and leave the default of 1 instead of being raised to
    // it by the clamp; 25 becomes 10.
    if (auto whole = base::whole_part(*open); whole && *whole > 0) set_both("max_positions", std::clamp(*whole, 1LL, 10LL));
  }
  auto confidence = number_at(risk, "min_confidence");
  if (!confidence) confidence = number_at(params, "min_confidence");
  if (confidence) {
    // Values above 1 are read as percentages: 65 becomes 0.65, while 1 stays 1.0. Something like
    // 250 becomes 2.5 and is then clamped to 1.
    double c = *confidence > 1.0 ? *confidence / 100.0 : *confidence;
    t["min_confidence"] = tpl_bound(c, 0.0, 1.0);
  }
  if (auto m = number_at(params, "risk_multiplier")) {
    // The multiplier is stored bounded even when an explicit size decides the risk. Without one, a
    // multiplier of 3 gives a risk of 0.03.
    const double bounded = tpl_bound(*m, 0.1, 5.0);
    t["risk_multiplier"] = bounded;
    if (!explicit_risk) set_both("risk_per_trade", tpl_bound(0.01 * bounded, 0.001, 0.05));
  }
  if (auto m = number_at(params, "sl_multiplier")) {
    const double bounded = tpl_bound(*m, 0.5, 5.0);
    t["sl_multiplier"] = bounded;
    set_both("atr_sl_mult", base::round_half_even(1.8 * bounded, 4));
  }
  if (auto m = number_at(params, "tp_multiplier")) {
    const double bounded = tpl_bound(*m, 0.2, 5.0);
    t["tp_multiplier"] = bounded;
    set_both("tp_rr", base::round_half_even(2.0 * bounded, 4));
  }
  std::string style = base::to_lower(base::trim(base::json_text(base::json_at(article, "strategy_style"))));
  // A style the validator would not accept is replaced by one that follows from the engine.
  if (std::find(std::begin(kTplStyles), std::end(kTplStyles), style) == std::end(kTplStyles))
    style = base_engine == "wyckoff" ? "breakout" : base_engine == "composite" ? "momentum" : "trend";
  t["strategy_style"] = style;
  // The second copy of the style is in the contract block, not in `execution_baseline`, so
  // set_both cannot be used here.
  t["coordination_contract"]["strategy_style"] = style;
  const std::string mode = base::to_lower(base::trim(base::json_text(base::json_at(risk, "execution_mode"))));
  // Other modes leave the default of false in place.
  if (mode == "watch_only" || mode == "observe_only") set_both("reduce_only", true);
  return t;
}

}  // namespace pelmora::dashboard
