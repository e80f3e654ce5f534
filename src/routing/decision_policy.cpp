/*
 * Builds the decision policy the routing works from: a stored, possibly partial or malformed map
 * goes in, and a map with each known key present and in range comes out. Small readers apply one
 * rule per kind of value (flag, count, bounded number, text, list), section normalisers combine
 * them with defaults, and one function assembles the sections. Results are kept for a few recent
 * inputs and shared read-only, with a copying form for callers that want to change theirs. A last
 * step, run on a policy already normalised, lays the live confidence threshold and loss limit over
 * it.
 */
#include "routing/decision_policy.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::routing {

namespace {

// The accepted spellings after `_normalize_entry_style` has upper-cased the text and turned
// separators into underscores; a style missing here falls back.
constexpr const char* kPolicyEntryStyles[] = {"MARKET", "LIMIT", "PULLBACK_LIMIT", "CONFIRMATION_ONLY"};
constexpr const char* kPolicySessionNames[] = {"ASIA", "LONDON", "NEW_YORK", "OVERLAP"};
constexpr const char* kPolicyRouterFamilies[] = {"trend", "range", "uncertain"};

const Json& policy_null() {
  // Static so that `policy_field` can return a reference to it that outlives the call.
  static const Json null_value;
  return null_value;
}

// The value under `key`, or null when absent or when `obj` is not a map.
const Json& policy_field(const Json& obj, std::string_view key) {
  // The result refers into `obj`, so it must not be kept longer than `obj` lives.
  const Json* v = base::json_find(obj, key);
  return v ? *v : policy_null();
}

// A section that is not a map counts as empty.
Json policy_section(const Json& obj, std::string_view key) {
  const Json& v = policy_field(obj, key);
  return v.is_object() ? v : Json::object();
}

// Text rule: missing, null, empty, 0 or false gives the default.
std::string policy_text(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json& v = policy_field(obj, key);
  // A stored 0 or false therefore cannot be told from a missing key here; flags go through
  // `_coerce_bool` instead.
  if (!base::json_truthy(v)) return std::string(fallback);
  return base::json_text(v);
}

// Count rule: a falsy stored value gives the default; otherwise the number
// truncated toward zero, or the default when it cannot be read; then clamped
// when a range is given.
long long policy_count(const Json& obj, std::string_view key, long long fallback,
                       std::optional<std::pair<long long, long long>> range = std::nullopt) {
  const Json& v = policy_field(obj, key);
  long long out = fallback;
  if (base::json_truthy(v)) {
    if (auto n = base::json_to_number(v, true); n && std::isfinite(*n)) {
      // Limited before the cast, because converting a double outside the range of long long is
      // undefined. 2.9 becomes 2.
      out = static_cast<long long>(std::trunc(std::clamp(*n, -1e15, 1e15)));
    }
  }
  // The range applies to the fallback too. With a range of 1 to 40 and a fallback of 8, a stored
  // 55 gives 40, -3 gives 1 and 0 gives 8.
  if (range) out = std::clamp(out, range->first, range->second);
  return out;
}

// Session list rule: upper-cased text members, without empty members and
// repeats; not a list or an empty result gives the fallback (itself passed
// through the same rule, so default ids come out upper-cased too).
Json policy_upper_list(const Json& values) {
  Json out = Json::array();
  if (!values.is_array()) return out;
  std::set<std::string> seen;
  for (const Json& member : values) {
    // A null member is kept as the word NONE, not dropped. So [" london ", "LONDON", null] becomes
    // ["LONDON", "NONE"].
    std::string text = member.is_null() ? std::string("NONE") : base::to_upper(base::trim(base::json_text(member)));
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(text);
  }
  return out;
}

Json policy_session_list(const Json& value, const Json& fallback) {
  Json out = policy_upper_list(value);
  // A stored empty list cannot clear a setting that has a non-empty default: `allowed_sessions`
  // stored as [] comes back as the default sessions.
  if (out.empty()) return policy_upper_list(fallback);
  return out;
}

Json default_session_policies() {
  // One builder gives the four rows the same keys. `normalize_session_policy` looks each of them
  // up in the default row without checking, so a key it reads must be set here.
  auto row = [](bool allow_new, bool allow_add, double risk, const char* mode, Json groups, Json ids, double bias,
                double min_conf) {
    return Json{{"enabled", true},
                {"allow_new_entry", allow_new},
                {"allow_add_position", allow_add},
                {"allow_reduce_only", true},
                {"risk_scale", risk},
                {"entry_mode", mode},
                {"allowed_strategy_groups", std::move(groups)},
                {"allowed_strategy_ids", std::move(ids)},
                {"soft_score_bias", bias},
                {"min_confidence_override", min_conf}};
  };
  Json p = Json::object();
  p["ASIA"] = row(false, false, 0.3, "observe_only", {"mean_reversion"}, {"rsi_extreme", "boll_band", "key_level"},
                  -0.2, 0.78);
  p["LONDON"] = row(true, true, 1.0, "normal", {"trend", "breakout"},
                    {"ema_macd", "pullback_fade", "adx_breakout", "wyckoff"}, 0.12, 0.62);
  p["NEW_YORK"] = row(true, true, 0.9, "normal", {"trend", "momentum"}, {"ema_macd", "wyckoff", "composite"}, 0.08,
                      0.64);
  p["OVERLAP"] = row(true, true, 1.0, "aggressive", {"trend", "breakout", "momentum"},
                     {"ema_macd", "pullback_fade", "wyckoff", "composite"}, 0.15, 0.6);
  return p;
}

// The first weight belongs to the primary and the following ones to the supports in their order;
// each family's weights add up to 1.
Json default_router_families() {
  return Json{{"trend",
               {{"primary_strategy_id", "ema_macd"},
                {"support_strategy_ids", {"pullback_fade", "adx_breakout", "wyckoff"}},
                {"rank_weights", {0.4, 0.25, 0.2, 0.15}}}},
              {"range",
               {{"primary_strategy_id", "rsi_extreme"},
                {"support_strategy_ids", {"boll_band", "key_level", "grid_osc"}},
                {"rank_weights", {0.35, 0.3, 0.2, 0.15}}}},
              {"uncertain",
               {{"primary_strategy_id", "composite"},
                {"support_strategy_ids", {"wyckoff", "key_level", "ema_macd"}},
                {"rank_weights", {0.4, 0.25, 0.2, 0.15}}}}};
}

// Each key falls back on its own, so a partly stored row is filled from the default row. LONDON
// stored as {"risk_scale": 3} gets 2.0 there and its defaults elsewhere. Keys not read here are
// dropped.
Json normalize_session_policy(const Json& stored, const Json& def) {
  const Json s = stored.is_object() ? stored : Json::object();
  Json out = Json::object();
  for (const char* flag : {"enabled", "allow_new_entry", "allow_add_position", "allow_reduce_only"}) {
    out[flag] = _coerce_bool(policy_field(s, flag), def[flag].get<bool>());
  }
  out["risk_scale"] = _bounded_float(policy_field(s, "risk_scale"), def["risk_scale"].get<double>(), 0.0, 2.0);
  out["entry_mode"] = policy_text(s, "entry_mode", def["entry_mode"].get<std::string>());
  out["allowed_strategy_groups"] =
      policy_session_list(policy_field(s, "allowed_strategy_groups"), def["allowed_strategy_groups"]);
  out["allowed_strategy_ids"] = policy_session_list(policy_field(s, "allowed_strategy_ids"), def["allowed_strategy_ids"]);
  out["soft_score_bias"] = _bounded_float(policy_field(s, "soft_score_bias"), def["soft_score_bias"].get<double>(), -1.0, 1.0);
  out["min_confidence_override"] =
      _bounded_float(policy_field(s, "min_confidence_override"), def["min_confidence_override"].get<double>(), 0.0, 1.0);
  return out;
}

Json normalize_session_scheduler(const Json& stored) {
  const Json def = _default_session_scheduler_policy();
  Json out = Json::object();
  // The scheduler stays off unless the stored map turns it on.
  out["enabled"] = _coerce_bool(policy_field(stored, "enabled"), false);
  out["mode"] = policy_text(stored, "mode", "soft_weight");
  out["allowed_sessions"] = policy_session_list(policy_field(stored, "allowed_sessions"), def["allowed_sessions"]);
  // The fallback is an empty list, so blocking nothing is a possible result here, unlike for
  // `allowed_sessions`.
  out["blocked_sessions"] = policy_session_list(policy_field(stored, "blocked_sessions"), Json::array());
  const Json dwd = policy_section(stored, "default_when_disabled");
  out["default_when_disabled"] = {{"session_as_soft_factor", _coerce_bool(policy_field(dwd, "session_as_soft_factor"), true)},
                                  {"allow_new_entry", _coerce_bool(policy_field(dwd, "allow_new_entry"), true)}};
  const Json stored_policies = policy_section(stored, "policies");
  Json policies = Json::object();
  // Walks the known names, not the stored ones: a policy stored under another name is left out,
  // and a session with nothing stored gets its default row.
  for (const char* name : kPolicySessionNames) {
    policies[name] = normalize_session_policy(policy_field(stored_policies, name), def["policies"][name]);
  }
  out["policies"] = std::move(policies);
  return out;
}

// Also called with an empty map to make the default section, so the fallbacks written here are the
// defaults in both places.
Json normalize_direction_loss_guard(const Json& s) {
  return Json{{"enabled", _coerce_bool(policy_field(s, "enabled"), true)},
              {"lookback", policy_count(s, "lookback", 8, std::pair{1LL, 40LL})},
              {"min_samples", policy_count(s, "min_samples", 3, std::pair{1LL, 20LL})},
              {"aligned_loss_streak_soft", policy_count(s, "aligned_loss_streak_soft", 5, std::pair{1LL, 10LL})},
              {"aligned_loss_streak_hard", policy_count(s, "aligned_loss_streak_hard", 8, std::pair{1LL, 10LL})},
              {"counter_win_bias_delta", _bounded_float(policy_field(s, "counter_win_bias_delta"), 0.15, 0.0, 1.0)},
              {"soft_scale", _bounded_float(policy_field(s, "soft_scale"), 0.55, 0.0, 1.0)},
              {"hard_scale", _bounded_float(policy_field(s, "hard_scale"), 0.2, 0.0, 1.0)},
              {"neutralize_on_hard", _coerce_bool(policy_field(s, "neutralize_on_hard"), false)}};
}

Json normalize_risk(const Json& risk) {
  // A missing or wrongly typed section becomes an empty map, so the reads below need no checks and
  // each falls to its own default. An empty `risk` thus yields the complete default section.
  const Json per_instance = policy_section(risk, "per_instance");
  const Json health = policy_section(per_instance, "health_scoring");
  const Json loss = policy_section(per_instance, "loss_guard");
  const Json fitness = policy_section(per_instance, "regime_fitness");
  const Json cross = policy_section(risk, "cross_strategy");
  const Json corr = policy_section(cross, "correlation_tracking");
  const Json budget = policy_section(risk, "risk_budget");
  Json out = Json::object();
  out["role"] = policy_text(risk, "role", "active_governor");
  // Zero means different things by kind: a count stored as 0 takes its default
  // (`shadow_loss_streak` becomes 5), while a scale stored as 0 stays 0.
  out["per_instance"] = {
      {"health_scoring",
       {{"enabled", _coerce_bool(policy_field(health, "enabled"), true)},
        {"min_trades_for_scoring", policy_count(health, "min_trades_for_scoring", 3)},
        {"score_ttl_sec", policy_count(health, "score_ttl_sec", 30)}}},
      {"loss_guard",
       {{"enabled", _coerce_bool(policy_field(loss, "enabled"), true)},
        {"soft_loss_streak", policy_count(loss, "soft_loss_streak", 2)},
        {"hard_loss_streak", policy_count(loss, "hard_loss_streak", 4)},
        {"shadow_loss_streak", policy_count(loss, "shadow_loss_streak", 5)},
        {"soft_scale", _bounded_float(policy_field(loss, "soft_scale"), 0.55, 0.0, 1.0)},
        {"hard_scale", _bounded_float(policy_field(loss, "hard_scale"), 0.25, 0.0, 1.0)},
        {"rehab_min_trades", policy_count(loss, "rehab_min_trades", 5)},
        {"rehab_min_win_rate", _bounded_float(policy_field(loss, "rehab_min_win_rate"), 0.5, 0.0, 1.0)}}},
      {"regime_fitness",
       {{"enabled", _coerce_bool(policy_field(fitness, "enabled"), true)},
        {"min_samples_per_regime", policy_count(fitness, "min_samples_per_regime", 2)},
        {"unfamiliar_regime_scale", _bounded_float(policy_field(fitness, "unfamiliar_regime_scale"), 0.6, 0.0, 1.0)}}}};
  out["cross_strategy"] = {
      {"correlation_tracking",
       {{"enabled", _coerce_bool(policy_field(corr, "enabled"), true)},
        {"divergence_confidence_penalty",
         _bounded_float(policy_field(corr, "divergence_confidence_penalty"), 0.4, 0.0, 1.0)},
        {"divergence_volume_penalty", _bounded_float(policy_field(corr, "divergence_volume_penalty"), 0.6, 0.0, 1.0)},
        {"divergence_cooldown_sec", policy_count(corr, "divergence_cooldown_sec", 120)},
        {"alignment_volume_bonus", _bounded_float(policy_field(corr, "alignment_volume_bonus"), 0.05, 0.0, 0.5)}}}};
  out["risk_budget"] = {
      {"allocation_method", policy_text(budget, "allocation_method", "health_squared")},
      {"min_lot_per_instance", _bounded_float(policy_field(budget, "min_lot_per_instance"), 0.01, 0.0, 0.1)},
      {"max_lot_per_instance", _bounded_float(policy_field(budget, "max_lot_per_instance"), 0.2, 0.0, 10.0)}};
  return out;
}

double policy_read_min_confidence(double fallback) {
  try {
    // Reads the parameter anew on each call. `default_execution_min_confidence` keeps its first
    // answer, `_apply_panel_risk_floor` asks again each time.
    return core::get_effective_min_confidence_threshold(fallback);
  } catch (const std::exception& e) {
    // A damaged parameter must not stop the cycle: the fallback threshold holds.
    base::log_warning_once(std::string("decision policy: minimum confidence unreadable, using ") +
                           base::shortest_repr(fallback) + ": " + e.what());
    return fallback;
  }
}

}  // namespace

// ---- coercion ----

double _safe_float(const Json& value, double fallback) {
  auto n = base::json_to_number(value, true);
  // No range or rounding is applied here; callers that need them use `_bounded_float` or limit the
  // result themselves.
  return n ? *n : fallback;
}

bool _coerce_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  // A JSON number is not read as a flag: the number 0 gives the fallback, the text "0" gives
  // false.
  if (!value.is_string()) return fallback;
  const std::string t = base::to_lower(base::trim(value.get<std::string>()));
  if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return fallback;
}

double _bounded_float(const Json& value, double fallback, double low, double high) {
  auto n = base::json_to_number(value, true);
  // The fallback is returned as given, neither limited nor rounded, so it should already lie
  // within the range.
  if (!n) return fallback;
  // NaN has to be caught before the clamp, which would pass it through because its comparisons are
  // false. It gives the upper bound, as positive infinity does.
  if (std::isnan(*n) || *n == std::numeric_limits<double>::infinity()) return high;
  if (*n == -std::numeric_limits<double>::infinity()) return low;
  // With a range of 0 to 2, 3 gives 2.0 and 0.123456 gives 0.1235.
  return base::round_half_even(std::clamp(*n, low, high), 4);
}

Json _normalize_string_list(const Json& values) {
  Json out = Json::array();
  if (!values.is_array()) return out;
  std::set<std::string> seen;
  for (const Json& member : values) {
    std::string text = base::trim(base::json_text(member));
    // The first occurrence wins and order and letter case are kept. `_normalize_router_family`
    // relies on the order, as position decides who is primary and which weight applies.
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(text);
  }
  return out;
}

std::string _normalize_entry_style(const Json& value, std::string_view fallback) {
  std::string text = base::json_text(value);
  if (text.empty()) return std::string(fallback);
  text = base::to_upper(base::trim(text));
  for (char& c : text) {
    // Each separator becomes one underscore: "pullback-limit" matches PULLBACK_LIMIT, while two
    // spaces between the words give two underscores and so the fallback.
    if (c == '-' || c == ' ' || c == '\t') c = '_';
  }
  for (const char* style : kPolicyEntryStyles) {
    if (text == style) return text;
  }
  return std::string(fallback);
}

Json _normalize_entry_style_list(const Json& values, const Json& fallback) {
  const Json& source = values.is_array() ? values : fallback;
  Json out = Json::array();
  if (source.is_array()) {
    std::set<std::string> seen;
    for (const Json& member : source) {
      // A member that is no known style counts as MARKET, so ["limit", "LIMIT", "other"] becomes
      // ["LIMIT", "MARKET"].
      std::string style = _normalize_entry_style(member, "MARKET");
      if (seen.insert(style).second) out.push_back(style);
    }
  }
  // Reached when the source list has no members. The fallback is then returned as it stands,
  // without passing through the style rule.
  if (out.empty()) return fallback.is_array() ? fallback : Json::array();
  return out;
}

std::string _normalize_regime_label(const Json& value) { return market::normalize_regime_label(value); }

// ---- policy ----

double default_execution_min_confidence() {
  // Read once, at the first call, and fixed for the life of the process. The kept results of
  // `normalized_decision_policy_shared` depend on this value not moving.
  static const double value = policy_read_min_confidence(0.7);
  return value;
}

const Json& default_session_scheduler_policy_view() {
  // Built once on first use; callers share it by reference without copying.
  static const Json policy =
      Json{{"enabled", false},
           {"mode", "soft_weight"},
           {"allowed_sessions", {"LONDON", "NEW_YORK", "OVERLAP"}},
           {"blocked_sessions", Json::array()},
           {"default_when_disabled", {{"session_as_soft_factor", true}, {"allow_new_entry", true}}},
           {"policies", default_session_policies()}};
  return policy;
}

// A copy of the shared default, which the caller may change.
Json _default_session_scheduler_policy() { return default_session_scheduler_policy_view(); }

Json _default_execution_advice_matrix() {
  // `_normalize_execution_advice_matrix` walks the keys of this map, so an advice added here is
  // carried through normalisation and one absent from it is dropped.
  return Json{{"ALLOW_FOLLOW",
               {{"allowed_entry_styles", {"MARKET", "LIMIT"}}, {"confirmation_required", false}, {"probe_size_scale", 0.6}}},
              {"LIMIT_ONLY",
               {{"allowed_entry_styles", {"LIMIT", "PULLBACK_LIMIT"}},
                {"confirmation_required", false},
                {"probe_size_scale", 0.45}}},
              {"WAIT_CONFIRMATION",
               {{"allowed_entry_styles", {"LIMIT", "PULLBACK_LIMIT", "CONFIRMATION_ONLY"}},
                {"confirmation_required", true},
                {"probe_size_scale", 0.35}}},
              {"BLOCK_COUNTER_TREND",
               {{"allowed_entry_styles", {"MARKET", "LIMIT"}},
                {"confirmation_required", false},
                {"probe_size_scale", 0.25}}}};
}

Json _default_decision_policy() {
  // Several literals here are repeated as fallbacks in `normalize_decision_policy_anew`, so a
  // changed default has to be changed in both. The session strategy ids stand in lower case here,
  // whereas normalising an empty map gives them in upper case, so the two results do not compare
  // equal.
  Json policy = Json::object();
  policy["policy_version"] = "1";
  policy["profile"] = "agent_guided_multi_strategy";
  policy["macro"] = {{"role", "directional_gate"},
                     {"degraded_policy", "soften_to_neutral"},
                     {"aligned_scale", 1.1},
                     {"countertrend_scale", 0.35},
                     {"neutral_scale", 1.0},
                     {"direction_loss_guard", normalize_direction_loss_guard(Json::object())}};
  policy["interpreter"] = {{"role", "execution_bias_only"},
                           {"buy_scale", 1.0},
                           {"sell_scale", 1.0},
                           {"limit_countertrend_scale", 0.5},
                           {"block_countertrend_scale", 0.0}};
  policy["risk"] = normalize_risk(Json::object());
  policy["execution"] = {{"aggregation", "weighted_net_confidence"},
                         {"min_confidence", default_execution_min_confidence()},
                         {"entry_policy", "regime_directed"},
                         {"advice_matrix", _default_execution_advice_matrix()}};
  policy["session_scheduler"] = _default_session_scheduler_policy();
  policy["router"] = default_router_families();
  return policy;
}

Json _normalize_execution_advice_matrix(const Json& raw) {
  const Json def = _default_execution_advice_matrix();
  Json out = Json::object();
  for (const auto& [advice, def_row] : def.items()) {
    const Json row = policy_section(raw, advice);
    out[advice] = {
        {"allowed_entry_styles",
         _normalize_entry_style_list(policy_field(row, "allowed_entry_styles"), def_row["allowed_entry_styles"])},
        {"confirmation_required",
         _coerce_bool(policy_field(row, "confirmation_required"), def_row["confirmation_required"].get<bool>())},
        {"probe_size_scale",
         _bounded_float(policy_field(row, "probe_size_scale"), def_row["probe_size_scale"].get<double>(), 0.1, 1.0)}};
  }
  return out;
}

// Builds one ordered candidate list, primary first, and gives each position a weight. The weights
// are scaled to add up to about 1, then the list is split again into primary and supports.
Json _normalize_router_family(const Json& raw, std::string_view primary_strategy_id, const Json& support_strategy_ids,
                              const Json& rank_weights) {
  const Json family = raw.is_object() ? raw : Json::object();
  const Json& stored_primary = policy_field(family, "primary_strategy_id");
  std::string primary = base::json_blank(&stored_primary) ? std::string(primary_strategy_id)
                                                          : base::trim(base::json_text(stored_primary));
  const Json* stored_supports = base::json_find(family, "support_strategy_ids");
  // Default supports come in only when the key is absent. A stored empty list means the family has
  // no supports.
  Json supports = stored_supports ? _normalize_string_list(*stored_supports) : _normalize_string_list(support_strategy_ids);

  Json joined = Json::array({primary});
  for (const Json& s : supports) joined.push_back(s);
  // Removes a support that repeats the primary. With "wyckoff" stored as the trend primary and
  // nothing else, the list is wyckoff, pullback_fade, adx_breakout.
  Json candidates = _normalize_string_list(joined);
  // No usable id was found, so the default primary and supports are tried together, even if the
  // stored map listed its own supports. The result can still be empty when the defaults are blank.
  if (candidates.empty()) {
    Json fallback = Json::array({std::string(primary_strategy_id)});
    for (const Json& s : (support_strategy_ids.is_array() ? support_strategy_ids : Json::array())) fallback.push_back(s);
    candidates = _normalize_string_list(fallback);
  }

  std::vector<double> defaults;
  if (rank_weights.is_array()) {
    // With 0.0 as the first argument, std::max turns NaN into 0.0 as well as negative weights.
    for (const Json& w : rank_weights) defaults.push_back(std::max(0.0, _safe_float(w, 0.0)));
  }
  const Json* stored_weights_field = base::json_find(family, "rank_weights");
  const Json stored_weights =
      stored_weights_field && stored_weights_field->is_array() ? *stored_weights_field : Json(defaults);

  const std::size_t n = candidates.size();
  std::vector<double> weights(n, 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double def_w = i < defaults.size() ? defaults[i] : 0.0;
    // Weights go by position after repeats are removed, not by strategy id. A position with no
    // stored weight, or an unreadable one, takes the default of that position.
    weights[i] = i < stored_weights.size() ? _bounded_float(stored_weights[i], def_w, 0.0, 1.0) : def_w;
    total += weights[i];
  }
  if (total > 0.0) {
    // A trend family storing just [0.8] starts from 0.8, 0.25, 0.2, 0.15, total 1.4, and ends at
    // 0.5714, 0.1786, 0.1429, 0.1071. Rounding can leave the sum slightly off 1: three equal
    // weights give 0.3333 each.
    for (double& w : weights) w = base::round_half_even(w / total, 4);
  } else {
    // The weights add up to zero, for instance because zeros were stored, so the defaults of the
    // candidates in use are scaled instead. Two trend candidates stored with [0, 0] get 0.4 and
    // 0.25 over 0.65, that is 0.6154 and 0.3846.
    std::vector<double> head(defaults.begin(), defaults.begin() + static_cast<long>(std::min(n, defaults.size())));
    double head_total = 0.0;
    for (double w : head) head_total += w;
    if (head_total > 0.0) {
      weights.assign(head.size(), 0.0);
      for (std::size_t i = 0; i < head.size(); ++i) weights[i] = base::round_half_even(head[i] / head_total, 4);
    } else {
      // The defaults are of no use either, so the candidates share equally. The test on `n` avoids
      // a division by zero.
      weights.assign(n, n ? base::round_half_even(1.0 / static_cast<double>(n), 4) : 0.0);
    }
  }

  Json support_out = Json::array();
  for (std::size_t i = 1; i < n; ++i) support_out.push_back(candidates[i]);
  // With no candidates the primary is an empty text and both lists are empty.
  return Json{{"primary_strategy_id", n ? candidates[0] : Json("")},
              {"support_strategy_ids", std::move(support_out)},
              {"rank_weights", weights}};
}

namespace {

// Reads nothing but `raw` and values fixed for the process, which is what allows its results to be
// kept by input. Keys it does not name are dropped, so a new policy setting has to be added here
// to reach the stages.
Json normalize_decision_policy_anew(const Json& raw) {
  const Json stored = raw.is_object() ? raw : Json::object();
  const Json macro = policy_section(stored, "macro");
  const Json interp = policy_section(stored, "interpreter");
  const Json execution = policy_section(stored, "execution");
  const Json router = policy_section(stored, "router");

  Json policy = Json::object();
  policy["policy_version"] = policy_text(stored, "policy_version", "1");
  policy["profile"] = policy_text(stored, "profile", "agent_guided_multi_strategy");
  policy["macro"] = {{"role", policy_text(macro, "role", "directional_gate")},
                     {"degraded_policy", policy_text(macro, "degraded_policy", "soften_to_neutral")},
                     {"aligned_scale", _bounded_float(policy_field(macro, "aligned_scale"), 1.1, 0.0, 2.0)},
                     {"countertrend_scale", _bounded_float(policy_field(macro, "countertrend_scale"), 0.35, 0.0, 2.0)},
                     {"neutral_scale", _bounded_float(policy_field(macro, "neutral_scale"), 1.0, 0.0, 2.0)},
                     {"direction_loss_guard", normalize_direction_loss_guard(policy_section(macro, "direction_loss_guard"))}};
  policy["interpreter"] = {
      {"role", policy_text(interp, "role", "execution_bias_only")},
      {"buy_scale", _bounded_float(policy_field(interp, "buy_scale"), 1.0, 0.0, 2.0)},
      {"sell_scale", _bounded_float(policy_field(interp, "sell_scale"), 1.0, 0.0, 2.0)},
      {"limit_countertrend_scale", _bounded_float(policy_field(interp, "limit_countertrend_scale"), 0.5, 0.0, 2.0)},
      {"block_countertrend_scale", _bounded_float(policy_field(interp, "block_countertrend_scale"), 0.0, 0.0, 2.0)}};
  policy["risk"] = normalize_risk(policy_section(stored, "risk"));
  // A stored `min_confidence` is limited to 0 to 1, and the process-wide default stands in when it
  // is missing or unreadable. `_apply_panel_risk_floor` later replaces either one.
  policy["execution"] = {
      {"aggregation", policy_text(execution, "aggregation", "weighted_net_confidence")},
      {"min_confidence",
       _bounded_float(policy_field(execution, "min_confidence"), default_execution_min_confidence(), 0.0, 1.0)},
      {"entry_policy", policy_text(execution, "entry_policy", "regime_directed")},
      {"advice_matrix", _normalize_execution_advice_matrix(policy_section(execution, "advice_matrix"))}};
  policy["session_scheduler"] = normalize_session_scheduler(policy_section(stored, "session_scheduler"));

  const Json defaults = default_router_families();
  Json router_out = Json::object();
  // The families come from this list, and each one must also have a row in
  // `default_router_families`, which is looked up without a check.
  for (const char* name : kPolicyRouterFamilies) {
    const Json& def = defaults[name];
    router_out[name] = _normalize_router_family(policy_field(router, name), def["primary_strategy_id"].get<std::string>(),
                                                def["support_strategy_ids"], def["rank_weights"]);
  }
  policy["router"] = std::move(router_out);
  return policy;
}

}  // namespace

std::shared_ptr<const Json> normalized_decision_policy_shared(const Json& raw) {
  // A cycle normalises the same stored policy several times, and the next
  // cycle the same again: the last few results are kept by their input (the
  // result depends on nothing else).
  constexpr std::size_t kKept = 4;
  // Guards `kept`, which all threads share. The policies themselves are const, so callers read
  // them without the lock.
  static std::mutex mu;
  static std::deque<std::pair<Json, std::shared_ptr<const Json>>> kept;
  {
    std::lock_guard lock(mu);
    for (const auto& [input, result] : kept)
      if (base::json_written_alike(input, raw)) return result;
  }
  // Made outside the lock, so a slow normalisation does not hold up other threads. Two threads
  // that miss on the same input at once each add an entry, which costs a slot but gives the same
  // policy.
  auto policy = std::make_shared<const Json>(normalize_decision_policy_anew(raw));
  std::lock_guard lock(mu);
  kept.emplace_back(raw, policy);
  // The oldest entry goes first, and a hit does not renew its place. A caller still holding a
  // dropped policy keeps it alive through its pointer.
  if (kept.size() > kKept) kept.pop_front();
  return policy;
}

// Returns a full copy, so the caller may change it without touching the shared result.
Json _normalize_decision_policy(const Json& raw) { return *normalized_decision_policy_shared(raw); }

// Changes `policy` in place and returns the same object, so a caller must pass its own copy and
// not a shared policy.
Json& _apply_panel_risk_floor(Json& policy) {
  if (!policy.is_object()) policy = _normalize_decision_policy(policy);
  if (!policy["execution"].is_object()) policy["execution"] = Json::object();
  // Set before the loss limit is read, so the live threshold applies even when one of the returns
  // below leaves early. It replaces the policy's own value whether that was higher or lower.
  policy["execution"]["min_confidence"] = policy_read_min_confidence(default_execution_min_confidence());

  Json limit;
  try {
    limit = core::get_effective_param("max_consecutive_losses");
  } catch (const std::exception& e) {
    // An unreadable panel value leaves the streaks as normalised.
    base::log_warning_once(std::string("decision policy: max_consecutive_losses unreadable: ") + e.what());
  }
  if (limit.is_null()) return policy;
  auto n = base::json_to_number(limit, true);
  // A missing, unreadable or non-finite limit leaves the three streaks as they were.
  if (!n || !std::isfinite(*n)) return policy;
  const long long cap = static_cast<long long>(std::trunc(std::clamp(*n, -1e15, 1e15)));

  Json& risk = policy["risk"];
  // Each level is made a map before the next is looked up, since indexing a text or a number by
  // key would throw. The references reach into `policy`, so the writes below land there.
  if (!risk.is_object()) risk = Json::object();
  Json& per_instance = risk["per_instance"];
  if (!per_instance.is_object()) per_instance = Json::object();
  Json& loss_guard = per_instance["loss_guard"];
  if (!loss_guard.is_object()) loss_guard = Json::object();
  const long long current = policy_count(loss_guard, "hard_loss_streak", 4);
  // The panel can lower the hard streak but not raise it: a limit of 6 against a policy value of 4
  // stays at 4.
  const long long hard = std::min(cap, current);
  loss_guard["hard_loss_streak"] = hard;
  // The soft and shadow streaks are set around the hard one, replacing what the policy had even
  // when the limit changed nothing. A limit of 3 against 4 gives hard 3, soft 2, shadow 4; a limit
  // of 1 gives hard 1, soft 1, shadow 2.
  loss_guard["soft_loss_streak"] = std::max(1LL, hard - 1);
  loss_guard["shadow_loss_streak"] = hard + 1;
  return policy;
}

}  // namespace pelmora::routing
