/*
 * Builds the decision policy as a JSON object and turns a stored one into a complete, bounded
 * form. Normalising never edits the input: each section is read out and a new object is assembled
 * field by field, with missing or unusable values falling back to the same defaults the default
 * policy carries, so keys not named here are dropped. The risk section and direction loss guard
 * get their defaults by running their readers on an empty object, while the session and router
 * sections start from separate default tables. The minimum confidence is taken from the effective
 * parameters instead of the stored policy, and is written last.
 */
#include "dashboard/strategies/market_policy.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "dashboard/strategies/strategy_templates.hpp"
#include "routing/decision_policy.hpp"

namespace pelmora::dashboard {

namespace {

// Only these session names survive normalising. Each needs an entry under "policies" in the
// default scheduler, because the const lookup there does not create a missing key.
const char* const kMpSessions[] = {"ASIA", "LONDON", "NEW_YORK", "OVERLAP"};
// The router families that are kept when normalising. A name added here also needs a family in
// mp_default_router, which is indexed by it without a check.
const char* const kMpFamilies[] = {"trend", "range", "uncertain"};

const Json& mp_field(const Json& obj, std::string_view key) { return base::json_at(obj, key); }
// Returns a copy, so a nested call such as the one for "cross_strategy" and "correlation_tracking"
// does not hold a reference into a temporary that is already gone.
Json mp_section(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

// Ratio or scale: clamped to its bounds, 4 decimals; unreadable: the default.
double mp_ratio(const Json& obj, std::string_view key, double fallback, double low = 0.0, double high = 2.0) {
  return routing::_bounded_float(mp_field(obj, key), fallback, low, high);
}

bool mp_flag(const Json& obj, std::string_view key, bool fallback) {
  return routing::_coerce_bool(mp_field(obj, key), fallback);
}

// Whole number: 0, empty or absent take the default; read as a number,
// clamped when bounds are given, then cut to a whole number.
long long mp_whole(const Json& obj, std::string_view key, long long fallback,
                   std::optional<std::pair<long long, long long>> bounds = std::nullopt) {
  const Json& raw = mp_field(obj, key);
  // The default is put in before the conversion, so it passes through the same clamping as a
  // stored value.
  const Json value = base::json_truthy(raw) ? raw : Json(fallback);
  auto n = base::json_to_number(value, true);
  if (!n || !std::isfinite(*n)) return fallback;
  // The wide clamp keeps the later cast inside the range of long long, where a larger double would
  // be undefined. Without bounds it is the only limit: a stored 0.5 is cut to 0, although a stored
  // 0 takes the default.
  double x = std::clamp(*n, -1e15, 1e15);
  // Clamping precedes the cut, and since the bounds are whole the result stays within them. For
  // lookback with bounds 1 to 40, 55.9 becomes 40, 0.5 becomes 1 and 12.7 becomes 12.
  if (bounds) x = std::clamp(x, static_cast<double>(bounds->first), static_cast<double>(bounds->second));
  return static_cast<long long>(std::trunc(x));
}

// A value that counts as false gives the fallback, and other types are turned into text. The text
// is not compared with a list of accepted words, so an unknown mode or role passes through
// unchanged.
std::string mp_text(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json& v = mp_field(obj, key);
  return base::json_truthy(v) ? base::json_text(v) : std::string(fallback);
}

// List rule: trimmed, upper-cased, no empty items, no repeats; a non-list or
// an empty result gives the default list.
Json mp_list(const Json& obj, std::string_view key, const Json& fallback) {
  const Json& v = mp_field(obj, key);
  if (!v.is_array()) return fallback;
  Json out = Json::array();
  std::set<std::string> seen;
  for (const Json& item : v) {
    std::string text = base::to_upper(base::trim(base::json_text(item)));
    // The set takes its own copy of the text, so moving the string into the result afterwards does
    // not disturb the repeat check. The first occurrence fixes the position: [" london", "LONDON",
    // "", "overlap"] gives ["LONDON", "OVERLAP"].
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(std::move(text));
  }
  // An empty list cannot be used to clear a setting that has a non-empty default: allowed_sessions
  // stored as [] comes back as the three default sessions.
  return out.empty() ? fallback : out;
}

// One argument sets both opening and adding to a position, so a default session that refuses new
// entries also refuses additions, while reducing stays allowed. A stored policy can still set the
// three flags separately.
Json mp_session_policy(bool allow_new, double risk, const char* mode, Json groups, Json ids, double bias,
                       double min_conf) {
  return Json{{"enabled", true},
              {"allow_new_entry", allow_new},
              {"allow_add_position", allow_new},
              {"allow_reduce_only", true},
              {"risk_scale", risk},
              {"entry_mode", mode},
              {"allowed_strategy_groups", std::move(groups)},
              {"allowed_strategy_ids", std::move(ids)},
              {"soft_score_bias", bias},
              {"min_confidence_override", min_conf}};
}

// Weights go by position: the first belongs to the primary strategy and the others to the supports
// in their order. Each family therefore has four weights for one primary and three supports, and
// they sum to 1. Changing the number of supports means changing the weights with it.
Json mp_default_router() {
  auto family = [](const char* primary, Json supports, Json weights) {
    return Json{{"primary_strategy_id", primary},
                {"support_strategy_ids", std::move(supports)},
                {"rank_weights", std::move(weights)}};
  };
  return Json{{"trend", family("ema_macd", {"pullback_fade", "adx_breakout", "wyckoff"}, {0.4, 0.25, 0.2, 0.15})},
              {"range", family("rsi_extreme", {"boll_band", "key_level", "grid_osc"}, {0.35, 0.3, 0.2, 0.15})},
              {"uncertain", family("composite", {"wyckoff", "key_level", "ema_macd"}, {0.4, 0.25, 0.2, 0.15})}};
}

// Stored families equal to one of these are replaced by the default family.
bool mp_legacy_signature(const std::string& family, const std::string& primary, const Json& supports) {
  static const std::vector<std::tuple<std::string, std::string, Json>> signatures = {
      {"trend", "ema_macd", Json{"composite", "wyckoff"}},
      {"range", "wyckoff", Json{"composite", "ema_macd"}},
      {"uncertain", "composite", Json{"ema_macd", "wyckoff"}},
  };
  for (const auto& [f, p, s] : signatures)
    if (f == family && p == primary && s == supports) return true;
  return false;
}

// Accepts a built-in id or anything starting with "custom_"; whether a custom strategy with that
// id exists is not looked up here.
bool mp_known_strategy(const Json& id) {
  const std::string text = base::json_text(id);
  return is_builtin_strategy(text) || text.rfind("custom_", 0) == 0;
}

// Fills gaps in a stored family from its default, scales the weights, then decides whether the
// result may be kept at all. The family is accepted or replaced as a whole: one unknown support id
// also discards the stored primary and weights.
Json mp_router_family(const std::string& name, const Json& stored, const Json& def) {
  std::string primary = base::trim(base::json_text(mp_field(stored, "primary_strategy_id")));
  if (primary.empty()) primary = def["primary_strategy_id"].get<std::string>();
  Json supports = Json::array();
  const Json& stored_supports = mp_field(stored, "support_strategy_ids");
  // An array is taken as the stored choice even when it is empty, which leaves a family with a
  // primary and no supports. The default supports are used only when the field is not an array.
  // Unlike mp_list, this keeps letter case and repeats.
  if (stored_supports.is_array()) {
    for (const Json& item : stored_supports) {
      std::string text = base::trim(base::json_text(item));
      if (!text.empty()) supports.push_back(std::move(text));
    }
  } else {
    supports = def["support_strategy_ids"];
  }
  const Json& def_weights = def["rank_weights"];
  const Json& stored_weights = mp_field(stored, "rank_weights");
  std::vector<double> weights;
  if (stored_weights.is_array()) {
    // One weight for the primary plus one for each support that survived the trimming. Surplus
    // stored weights are ignored, and missing ones take the default at the same position, or 0
    // past the end of the defaults.
    const std::size_t n = 1 + supports.size();
    for (std::size_t i = 0; i < n; ++i) {
      const double fallback = i < def_weights.size() ? def_weights[i].get<double>() : 0.0;
      const Json& raw = i < stored_weights.size() ? stored_weights[i] : Json(fallback);
      weights.push_back(routing::_bounded_float(raw, fallback, 0.0, 1.0));
    }
  } else {
    for (const Json& w : def_weights) weights.push_back(w.get<double>());
  }
  double total = 0.0;
  for (double w : weights) total += w;
  // Scales the weights to shares of their total. With three supports and stored weights [0.6], the
  // list is filled to 0.6, 0.25, 0.2, 0.15 with total 1.2, giving 0.5, 0.2083, 0.1667, 0.125.
  // Rounding can leave the sum slightly off 1. If all weights are 0 they stay 0, which avoids a
  // division by zero.
  if (total > 0.0)
    for (double& w : weights) w = base::round_half_even(w / total, 4);

  // Checked after the gaps are filled, so a family with an empty primary is judged by the default
  // primary it just received.
  bool replace = mp_legacy_signature(name, primary, supports) || !mp_known_strategy(primary);
  for (const Json& s : supports) replace = replace || !mp_known_strategy(s);
  if (replace) return def;
  return Json{{"primary_strategy_id", primary}, {"support_strategy_ids", supports}, {"rank_weights", weights}};
}

// Called with an empty object this yields the default guard, so the literals here serve both the
// default policy and the normalised one. The same holds for mp_risk.
Json mp_direction_loss_guard(const Json& s) {
  return Json{{"enabled", mp_flag(s, "enabled", true)},
              {"lookback", mp_whole(s, "lookback", 8, std::pair{1LL, 40LL})},
              {"min_samples", mp_whole(s, "min_samples", 3, std::pair{1LL, 20LL})},
              {"aligned_loss_streak_soft", mp_whole(s, "aligned_loss_streak_soft", 2, std::pair{1LL, 10LL})},
              {"aligned_loss_streak_hard", mp_whole(s, "aligned_loss_streak_hard", 3, std::pair{1LL, 10LL})},
              {"counter_win_bias_delta", mp_ratio(s, "counter_win_bias_delta", 0.15, 0.0, 1.0)},
              {"soft_scale", mp_ratio(s, "soft_scale", 0.55, 0.0, 1.0)},
              {"hard_scale", mp_ratio(s, "hard_scale", 0.2, 0.0, 1.0)},
              {"neutralize_on_hard", mp_flag(s, "neutralize_on_hard", true)}};
}

Json mp_risk(const Json& risk) {
  const Json per_instance = mp_section(risk, "per_instance");
  const Json health = mp_section(per_instance, "health_scoring");
  const Json loss = mp_section(per_instance, "loss_guard");
  const Json fitness = mp_section(per_instance, "regime_fitness");
  const Json corr = mp_section(mp_section(risk, "cross_strategy"), "correlation_tracking");
  const Json budget = mp_section(risk, "risk_budget");
  Json out = Json::object();
  out["role"] = mp_text(risk, "role", "active_governor");
  out["per_instance"] = {
      {"health_scoring",
       {{"enabled", mp_flag(health, "enabled", true)},
        {"min_trades_for_scoring", mp_whole(health, "min_trades_for_scoring", 3)},
        {"score_ttl_sec", mp_whole(health, "score_ttl_sec", 30)}}},
      {"loss_guard",
       {{"enabled", mp_flag(loss, "enabled", true)},
        {"soft_loss_streak", mp_whole(loss, "soft_loss_streak", 2)},
        {"hard_loss_streak", mp_whole(loss, "hard_loss_streak", 4)},
        {"shadow_loss_streak", mp_whole(loss, "shadow_loss_streak", 5)},
        {"soft_scale", mp_ratio(loss, "soft_scale", 0.55, 0.0, 1.0)},
        {"hard_scale", mp_ratio(loss, "hard_scale", 0.25, 0.0, 1.0)},
        {"rehab_min_trades", mp_whole(loss, "rehab_min_trades", 5)},
        {"rehab_min_win_rate", mp_ratio(loss, "rehab_min_win_rate", 0.5, 0.0, 1.0)}}},
      {"regime_fitness",
       {{"enabled", mp_flag(fitness, "enabled", true)},
        {"min_samples_per_regime", mp_whole(fitness, "min_samples_per_regime", 2)},
        {"unfamiliar_regime_scale", mp_ratio(fitness, "unfamiliar_regime_scale", 0.6, 0.0, 1.0)}}}};
  // These ratios have tighter limits than the usual 0 to 2. A stored alignment_volume_bonus of 0.9
  // becomes 0.5, while the penalties may go up to 1.
  out["cross_strategy"] = {
      {"correlation_tracking",
       {{"enabled", mp_flag(corr, "enabled", true)},
        {"divergence_confidence_penalty", mp_ratio(corr, "divergence_confidence_penalty", 0.4, 0.0, 1.0)},
        {"divergence_volume_penalty", mp_ratio(corr, "divergence_volume_penalty", 0.6, 0.0, 1.0)},
        {"divergence_cooldown_sec", mp_whole(corr, "divergence_cooldown_sec", 120)},
        {"alignment_volume_bonus", mp_ratio(corr, "alignment_volume_bonus", 0.05, 0.0, 0.5)}}}};
  out["risk_budget"] = {{"allocation_method", mp_text(budget, "allocation_method", "health_squared")},
                        {"min_lot_per_instance", mp_ratio(budget, "min_lot_per_instance", 0.01, 0.0, 0.1)},
                        {"max_lot_per_instance", mp_ratio(budget, "max_lot_per_instance", 0.2, 0.0, 10.0)}};
  return out;
}

// The session lists and per-session rows take their fallbacks from the default scheduler. The
// fallbacks for enabled, mode and default_when_disabled are written out here again, so a change to
// one of those must be made in both functions.
Json mp_session_scheduler(const Json& stored) {
  const Json def = _default_session_scheduler_policy();
  Json out = Json::object();
  out["enabled"] = mp_flag(stored, "enabled", false);
  out["mode"] = mp_text(stored, "mode", "soft_weight");
  out["allowed_sessions"] = mp_list(stored, "allowed_sessions", def["allowed_sessions"]);
  out["blocked_sessions"] = mp_list(stored, "blocked_sessions", def["blocked_sessions"]);
  const Json dwd = mp_section(stored, "default_when_disabled");
  out["default_when_disabled"] = {{"session_as_soft_factor", mp_flag(dwd, "session_as_soft_factor", true)},
                                  {"allow_new_entry", mp_flag(dwd, "allow_new_entry", true)}};
  const Json policies = mp_section(stored, "policies");
  Json out_policies = Json::object();
  // Walks the fixed names instead of the stored keys, so all four sessions are present afterwards
  // and a policy stored under another name is left out.
  for (const char* name : kMpSessions) {
    const Json p = mp_section(policies, name);
    const Json& d = def["policies"][name];
    Json row = Json::object();
    for (const char* flag : {"enabled", "allow_new_entry", "allow_add_position", "allow_reduce_only"})
      row[flag] = mp_flag(p, flag, d[flag].get<bool>());
    row["risk_scale"] = mp_ratio(p, "risk_scale", d["risk_scale"].get<double>(), 0.0, 2.0);
    row["entry_mode"] = mp_text(p, "entry_mode", d["entry_mode"].get<std::string>());
    row["allowed_strategy_groups"] = mp_list(p, "allowed_strategy_groups", d["allowed_strategy_groups"]);
    row["allowed_strategy_ids"] = mp_list(p, "allowed_strategy_ids", d["allowed_strategy_ids"]);
    // The bias may be negative, as in the ASIA default of -0.2, so its lower bound is -1 and not
    // the usual 0.
    row["soft_score_bias"] = mp_ratio(p, "soft_score_bias", d["soft_score_bias"].get<double>(), -1.0, 1.0);
    row["min_confidence_override"] =
        mp_ratio(p, "min_confidence_override", d["min_confidence_override"].get<double>(), 0.0, 1.0);
    out_policies[name] = std::move(row);
  }
  out["policies"] = std::move(out_policies);
  return out;
}

}  // namespace

// Handles failure twice over: 0.7 is handed to the lookup as its default, and is returned again if
// the lookup throws a std::exception.
double effective_min_confidence() {
  try {
    return core::get_effective_min_confidence_threshold(0.7);
  } catch (const std::exception& e) {
    // An unreadable parameter file must not break the policy: 0.7 holds.
    base::log_warning_once(std::string("[strategy policy] minimum confidence unreadable: ") + e.what());
    return 0.7;
  }
}

Json _default_session_scheduler_policy() {
  Json policies = Json::object();
  policies["ASIA"] = mp_session_policy(false, 0.3, "observe_only", {"mean_reversion"},
                                      {"rsi_extreme", "boll_band", "key_level"}, -0.2, 0.78);
  policies["LONDON"] = mp_session_policy(true, 1.0, "normal", {"trend", "breakout"},
                                        {"ema_macd", "pullback_fade", "adx_breakout", "wyckoff"}, 0.12, 0.62);
  policies["NEW_YORK"] = mp_session_policy(true, 0.9, "normal", {"trend", "momentum"},
                                          {"ema_macd", "wyckoff", "composite"}, 0.08, 0.64);
  policies["OVERLAP"] = mp_session_policy(true, 1.0, "aggressive", {"trend", "breakout", "momentum"},
                                         {"ema_macd", "pullback_fade", "wyckoff", "composite"}, 0.15, 0.6);
  return Json{{"enabled", false},
              {"mode", "soft_weight"},
              {"allowed_sessions", {"LONDON", "NEW_YORK", "OVERLAP"}},
              {"blocked_sessions", Json::array()},
              {"default_when_disabled", {{"session_as_soft_factor", true}, {"allow_new_entry", true}}},
              {"policies", std::move(policies)}};
}

// The fallbacks for the macro, interpreter and execution texts and scales are repeated in
// _normalize_decision_policy. Change both together, or a fresh policy and a normalised partial one
// will differ.
Json _default_decision_policy() {
  Json p = Json::object();
  p["policy_version"] = "1";
  p["profile"] = "agent_guided_multi_strategy";
  p["macro"] = {{"role", "directional_gate"},
                {"degraded_policy", "soften_to_neutral"},
                {"aligned_scale", 1.1},
                {"countertrend_scale", 0.35},
                {"neutral_scale", 1.0},
                {"direction_loss_guard", mp_direction_loss_guard(Json::object())}};
  p["interpreter"] = {{"role", "execution_bias_only"},
                      {"buy_scale", 1.0},
                      {"sell_scale", 1.0},
                      {"limit_countertrend_scale", 0.5},
                      {"block_countertrend_scale", 0.0}};
  p["risk"] = mp_risk(Json::object());
  p["execution"] = {{"aggregation", "weighted_net_confidence"},
                    {"min_confidence", effective_min_confidence()},
                    {"entry_policy", "regime_directed"}};
  p["session_scheduler"] = _default_session_scheduler_policy();
  p["router"] = mp_default_router();
  return p;
}

// Accepts any JSON value; anything that is not an object is treated as an empty policy. The result
// is a new object, so the caller's value stays as it was.
Json _normalize_decision_policy(const Json& value) {
  const Json given = value.is_object() ? value : Json::object();
  const Json def = _default_decision_policy();
  Json p = Json::object();
  p["policy_version"] = mp_text(given, "policy_version", "1");
  p["profile"] = mp_text(given, "profile", "agent_guided_multi_strategy");

  const Json macro = mp_section(given, "macro");
  p["macro"] = {{"role", mp_text(macro, "role", "directional_gate")},
                {"degraded_policy", mp_text(macro, "degraded_policy", "soften_to_neutral")},
                {"aligned_scale", mp_ratio(macro, "aligned_scale", 1.1)},
                {"countertrend_scale", mp_ratio(macro, "countertrend_scale", 0.35)},
                {"neutral_scale", mp_ratio(macro, "neutral_scale", 1.0)},
                {"direction_loss_guard", mp_direction_loss_guard(mp_section(macro, "direction_loss_guard"))}};
  const Json interp = mp_section(given, "interpreter");
  p["interpreter"] = {{"role", mp_text(interp, "role", "execution_bias_only")},
                      {"buy_scale", mp_ratio(interp, "buy_scale", 1.0)},
                      {"sell_scale", mp_ratio(interp, "sell_scale", 1.0)},
                      {"limit_countertrend_scale", mp_ratio(interp, "limit_countertrend_scale", 0.5)},
                      {"block_countertrend_scale", mp_ratio(interp, "block_countertrend_scale", 0.0)}};
  p["risk"] = mp_risk(mp_section(given, "risk"));
  const Json exec = mp_section(given, "execution");
  p["execution"] = {{"aggregation", mp_text(exec, "aggregation", "weighted_net_confidence")},
                    {"min_confidence", def["execution"]["min_confidence"]},
                    {"entry_policy", mp_text(exec, "entry_policy", "regime_directed")}};
  p["session_scheduler"] = mp_session_scheduler(mp_section(given, "session_scheduler"));
  const Json router = mp_section(given, "router");
  Json out_router = Json::object();
  for (const char* family : kMpFamilies)
    out_router[family] = mp_router_family(family, mp_section(router, family), def["router"][family]);
  p["router"] = std::move(out_router);
  // The sync returns a reference to the local p, which is copied into the return value before p
  // goes away. Returning a reference from this function instead would leave it dangling.
  return _sync_decision_policy_min_confidence(p);
}

// Changes the given policy in place and returns that same object. A policy that is not an object
// is replaced by an empty one, and so is an execution section that is missing or of another type;
// the other fields of a valid execution section are kept.
Json& _sync_decision_policy_min_confidence(Json& policy) {
  if (!policy.is_object()) policy = Json::object();
  if (!policy["execution"].is_object()) policy["execution"] = Json::object();
  policy["execution"]["min_confidence"] = effective_min_confidence();
  return policy;
}

}  // namespace pelmora::dashboard
