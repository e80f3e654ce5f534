/*
 * Turns a trading signal and its context into a decision map: open or hold, the size, the stop and
 * target, and the reason for a refusal. evaluate() works on its own copy of the context and adds
 * to it in a fixed order (performance profile, contextual policy, confidence threshold), because
 * later steps read what earlier ones stored there. The checks then run in RISK_CHECK_ORDER until
 * one blocks, and sizing follows only when none did. Settings come through get_param, which falls
 * back to a suggestions payload held per manager and in a module-wide cache with a time limit.
 * That cache and the trader state loader are shared between managers, each behind its own mutex.
 * Failing session, volatility and performance services are replaced by fallback maps, so a
 * decision can still be reached.
 */
#include "risk/risk_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/learning_store.hpp"
#include "core/runtime_rules.hpp"
#include "core/trading_types.hpp"
#include "market/context_services.hpp"
#include "market/regime_vocabulary.hpp"
#include "risk/edge_sizer.hpp"
#include "risk/limits_in_force.hpp"
#include "risk/live_performance_factors.hpp"

namespace pelmora::risk {

namespace {

// ---- module-wide state ----

std::mutex g_rm_loader_mu;
// Guarded by g_rm_loader_mu. It may be empty; the daily loss check then has no way to re-read the
// state and judges by the one it was given.
TraderStateLoader g_rm_state_loader;

// The last runtime parameter payload, with `_loaded_at` and `_source`;
// replaced whole, never changed in place.
std::mutex g_rm_params_mu;
// Guarded by g_rm_params_mu. Null until a non-empty payload has been loaded, and again after
// reset_risk_params_cache().
std::shared_ptr<const Json> g_rm_params_cache;

// One shared empty object, so that helpers returning a reference have something that outlives the
// call when a map is missing.
const Json& rm_empty_map() {
  static const Json empty = Json::object();
  return empty;
}

// Missing keys and values that are not maps both read as the empty map, so lookups can be chained
// without null tests. The result points into `obj`: it must not be used after `obj` is gone or has
// been changed, and `obj` must not be a temporary that dies first.
const Json& rm_map(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : rm_empty_map();
}

double rm_round(double x, int digits) { return base::round_half_even(x, digits); }

// A value read as a finite number; absent for null, texts that are not
// numbers, lists and maps.
std::optional<double> rm_number(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  auto n = base::json_to_number(*v, /*booleans=*/true);
  // NaN compares false with every limit, so a check such as `magnitude >= limit` would pass on it.
  // Rejecting non-finite numbers here makes the callers' defaults apply instead.
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The fallback stands in for a value that cannot be read, not for zero: a setting of 0 comes back
// as 0.
double rm_value_num(const Json& v, double fallback) { return rm_number(&v).value_or(fallback); }

// A setting taken as a whole number; one no limit can reach reads as the
// default.
long long rm_whole(const Json& v, long long fallback) {
  const double d = rm_value_num(v, static_cast<double>(fallback));
  // The range test has to come before the cast, since converting a double that does not fit a long
  // long is undefined. The cast cuts toward zero, so 4.9 becomes 4.
  return std::fabs(d) < 1e15 ? static_cast<long long>(d) : fallback;
}

double rm_num(const Json& obj, std::string_view key, double fallback = 0.0) {
  return rm_number(base::json_find(obj, key)).value_or(fallback);
}

// Python-like `a or b`: the field when truthy, else absent.
const Json* rm_truthy(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && base::json_truthy(*v) ? v : nullptr;
}

// Returns a copy, so the result does not depend on the maps searched. Falsy values are passed over
// like missing ones: a risk_multiplier of 0 moves on to the next candidate and at last to the
// fallback.
Json rm_first_truthy(std::initializer_list<const Json*> values, const Json& fallback) {
  for (const Json* v : values)
    if (v && base::json_truthy(*v)) return *v;
  return fallback;
}

std::string rm_signed(double x) {
  char buf[64];
  // The sign is printed for positive numbers too, so 0.05 reads "+0.05". snprintf cuts a huge
  // number to the buffer instead of overrunning it.
  std::snprintf(buf, sizeof buf, "%+.2f", x);
  return buf;
}

// The payload of either signal form.
const Json& rm_payload(const Json& signal) {
  // A nested signal has a map under "payload"; a flat one is its own payload. Both can then be
  // read with the same field names. The result refers into `signal`.
  const Json* p = base::json_find(signal, "payload");
  return p && p->is_object() ? *p : (signal.is_object() ? signal : rm_empty_map());
}

// A price or confidence: the plain name, else the governed signal's name;
// null or not a number counts as 0.
const Json* rm_price_field(const Json& payload, std::string_view plain, std::string_view governed) {
  // The governed name is tried only when the plain one is not set. A plain value that is set but
  // is not a number does not fall through to it; rm_price then gives 0.
  if (const Json* v = base::json_find_set(payload, plain)) return v;
  return base::json_find_set(payload, governed);
}

double rm_price(const Json& payload, std::string_view plain, std::string_view governed) {
  return rm_number(rm_price_field(payload, plain, governed)).value_or(0.0);
}

// The payload's own confidence wins over the one in its trace. As with prices, a set but
// unreadable value ends at 0 without trying the trace.
double rm_signal_confidence(const Json& payload) {
  if (const Json* v = base::json_find_set(payload, "confidence")) return rm_number(v).value_or(0.0);
  return rm_number(base::json_find_set(rm_map(payload, "trace"), "confidence")).value_or(0.0);
}

std::string rm_norm_regime(const Json& v) { return market::normalize_regime_label(v); }

template <std::size_t N>
bool rm_in(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}
bool rm_in(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Strategy sets of the contextual policy, as the signal names them.
constexpr std::array<std::string_view, 6> kRmDefensiveExempt = {
    "grid_osc", "boll_band", "composite", "key_level", "rsi_extreme", "composite_v1"};
// These strategies are blocked outright in a range regime. Names are compared exactly, so letter
// case matters.
constexpr std::array<std::string_view, 5> kRmRangeBlockedTrend = {"wyckoff", "ema_macd", "adx_breakout",
                                                                  "pullback_fade", "custom_macdcross"};
// A milder list: in an Asia session these strategies lose a point and are held to a limit order,
// but are not blocked.
constexpr std::array<std::string_view, 3> kRmAsiaLimitedTrend = {"ema_macd", "adx_breakout", "pullback_fade"};

// Has the fields get_session_info() fills, apart from "analysis". A multiplier of 1.0 leaves the
// size alone, and CAUTIOUS is not AVOID, so this fallback does not trigger the session step of the
// contextual policy.
Json rm_session_fallback() {
  return Json{{"session_name", "UNKNOWN"},
              {"session_label", "未知时段"},
              {"recommendation", "CAUTIOUS"},
              {"current_direction", "NEUTRAL"},
              {"session_mode", "NORMAL"},
              {"session_profile", Json::object()},
              {"entry_style", "MARKET"},
              {"risk_multiplier", 1.0},
              {"reason", ""}};
}

// A multiplier of 1.0 leaves the lot limit unscaled.
Json rm_vol_fallback() { return Json{{"multiplier", 1.0}, {"vol_ratio", 1.0}, {"regime", "UNKNOWN"}}; }

// The context's session information when a non-empty map, else computed.
Json rm_context_session_info(const Json& context) {
  // The answer is returned by value, since the computed form has no owner to refer into.
  // evaluate() fills the context first, so later calls during the same decision find the map there
  // and normally do not analyse the sessions again.
  const Json& given = rm_map(context, "session_info");
  return given.empty() ? GoldRiskManager::get_session_info() : given;
}

// The default state is a pass, which is why the checks below return `{}` when they find nothing to
// object to.
struct RmCheck {
  bool block = false;
  std::string detail = "ok";
};

RmCheck rm_block(std::string detail) { return RmCheck{true, std::move(detail)}; }

// A learned-avoidance condition value as the "=" operator compares it.
std::string rm_condition_text(const Json& v) { return base::json_text(v); }

// Throws rather than treating an unreadable value as 0, which could make a rule match or fail by
// accident. rm_check_learned_avoidance catches the exception.
double rm_condition_number(const Json& v) {
  auto n = base::json_to_number(v);
  if (!n) throw std::invalid_argument("not a number: " + base::json_text(v));
  return *n;
}

}  // namespace

// Hands back the previous loader so that the caller can put it back later. Passing an empty loader
// switches the state re-read off.
TraderStateLoader set_trader_state_loader(TraderStateLoader loader) {
  std::lock_guard lk(g_rm_loader_mu);
  auto prev = std::move(g_rm_state_loader);
  g_rm_state_loader = std::move(loader);
  return prev;
}

// Clears only the module-wide copy. A manager that has already taken its payload keeps answering
// from it.
void reset_risk_params_cache() {
  std::lock_guard lk(g_rm_params_mu);
  g_rm_params_cache.reset();
}

// ---- loaders ----

const Json& GoldRiskManager::suggestions_payload() {
  // Once a manager has a payload it stays with it, so lookups within one decision agree even when
  // the shared cache expires or is replaced in between.
  if (params_payload_) return *params_payload_;
  const double now = base::now_epoch();
  {
    // The lock covers only the age test and the copy. It is released before the load below, so a
    // slow read does not hold up other managers; two of them may then load at once, and the later
    // store wins.
    std::lock_guard lk(g_rm_params_mu);
    if (g_rm_params_cache && now - base::json_num(*g_rm_params_cache, "_loaded_at") < kParamsCacheTtlSec &&
        !g_rm_params_cache->empty()) {
      params_payload_ = *g_rm_params_cache;
      return *params_payload_;
    }
  }
  Json payload = Json::object();
  try {
    payload = core::load_runtime_param_payload();
  } catch (const std::exception& e) {
    // No suggestions is the documented failure answer; lookups then end at
    // the caller's default.
    base::log_warning_once(std::string("[risk_manager] runtime parameters unreadable: ") + e.what());
    payload = Json::object();
  }
  // Failed, empty and malformed loads end alike. This manager remembers the empty map, while the
  // next one tries to load again instead of waiting for a cache entry to expire.
  if (!payload.is_object() || payload.empty()) {
    params_payload_ = Json::object();  // an empty payload is not cached module-wide
    return *params_payload_;
  }
  // The stamp has to be in place before the shared copy is made, because the age test above reads
  // it from that copy.
  payload["_loaded_at"] = now;
  payload["_source"] = payload.contains("_source_file") ? payload["_source_file"] : Json(nullptr);
  {
    std::lock_guard lk(g_rm_params_mu);
    // Copies the payload into the cache first; the move into params_payload_ below empties the
    // local one, so the two steps cannot be swapped.
    g_rm_params_cache = std::make_shared<const Json>(payload);
  }
  params_payload_ = std::move(payload);
  return *params_payload_;
}

// Looks in the effective parameters first, under each alias in turn, then among the auto-applied
// suggestions, and at last returns the default. The first source yields a number, but a suggested
// value is passed on as it stands, which is why callers put the result through rm_value_num or a
// similar reader.
Json GoldRiskManager::get_param(std::string_view name, const Json& default_value) {
  std::vector<std::string_view> aliases;
  // The order of the aliases is their priority: for max_positions, a usable max_open_positions
  // hides a max_positions set beside it.
  if (name == "max_position_size")
    aliases = {"max_position_size", "max_lots"};
  else if (name == "max_positions")
    aliases = {"max_open_positions", "max_positions"};
  else if (name == "min_confidence_threshold")
    aliases = {"min_confidence_threshold", "min_confidence"};
  else
    aliases = {name};
  const bool is_confidence = name == "min_confidence_threshold";

  for (auto alias : aliases) {
    Json v;
    try {
      v = core::get_effective_param(alias);
    } catch (const std::exception& e) {
      // A lookup that fails moves on to the next alias, as a value that does
      // not convert does.
      base::log_warning_once(std::string("[risk_manager] parameter lookup failed: ") + e.what());
      continue;
    }
    if (v.is_null()) continue;
    Json number;
    // Integers keep their type, so a limit of 4 is not turned into a floating value when it is
    // reported. Other forms go through rm_number, and an unreadable one moves on to the next
    // alias.
    if (v.is_number() && !v.is_number_float())
      number = v;
    else if (auto n = rm_number(&v))
      number = *n;
    else
      continue;
    // Accepts percentages: 80 becomes 0.8, while exactly 1.0 is left as a fraction. Suggested
    // values skip this step, so get_dynamic_confidence_threshold repeats the test.
    if (is_confidence && number.get<double>() > 1.0) number = number.get<double>() / 100.0;
    return number;
  }

  const Json& payload = suggestions_payload();
  const Json* suggestions = base::json_find(payload, "suggestions");
  if (suggestions && suggestions->is_array()) {
    for (const auto& s : *suggestions) {
      // Suggestions are matched by the requested name, not by its aliases, and only those marked
      // auto_apply count.
      if (!s.is_object() || base::json_str(s, "param") != name || !base::json_truthy(s.value("auto_apply", Json())))
        continue;
      // The first match ends the search. If its value is not set the caller's default is returned,
      // even when a later suggestion has the same name.
      const Json* value = base::json_find_set(s, "suggested_value");
      return value ? *value : default_value;
    }
  }
  return default_value;
}

Json GoldRiskManager::get_session_info() {
  try {
    Json analysis = market::analyze_all_sessions();
    // An "error" key in the analysis counts as a failure just like an exception, so partial
    // results are not mixed with defaults.
    if (!analysis.is_object() || analysis.contains("error")) return rm_session_fallback();
    Json rec = market::get_strategy_recommendation(analysis);
    if (!rec.is_object()) rec = Json::object();
    // Refers into `analysis`, which therefore must stay unchanged until the profile has been
    // copied out below.
    const Json& current = rm_map(analysis, "current_analysis");
    Json profile = rm_first_truthy({base::json_find(current, "session_profile"),
                                    base::json_find(analysis, "current_session_profile")},
                                   Json::object());
    if (!profile.is_object()) profile = Json::object();
    Json info = Json::object();
    info["session_name"] = rm_first_truthy({base::json_find(analysis, "current_session")}, "UNKNOWN");
    info["session_label"] = rm_first_truthy({base::json_find(analysis, "current_session_name")}, "未知时段");
    info["analysis"] = analysis;
    info["recommendation"] = rm_first_truthy({base::json_find(rec, "recommendation")}, "CAUTIOUS");
    info["current_direction"] = rm_first_truthy({base::json_find(rec, "current_direction")}, "NEUTRAL");
    // For the mode, entry style and multiplier the recommendation comes before the session
    // profile, and the constant is used when neither has a truthy value.
    info["session_mode"] =
        rm_first_truthy({base::json_find(rec, "session_mode"), base::json_find(profile, "mode")}, "NORMAL");
    info["session_profile"] = profile;
    info["entry_style"] =
        rm_first_truthy({base::json_find(rec, "entry_style"), base::json_find(profile, "entry_style")}, "MARKET");
    info["risk_multiplier"] =
        rm_first_truthy({base::json_find(rec, "risk_multiplier"), base::json_find(profile, "risk_multiplier")}, 1.0);
    info["reason"] = rm_first_truthy({base::json_find(rec, "reason")}, "");
    return info;
  } catch (const std::exception& e) {
    // The documented fallback: a cautious, normal session.
    base::log_warning_once(std::string("[risk_manager] session analysis failed: ") + e.what());
    return rm_session_fallback();
  }
}

Json GoldRiskManager::get_vol_multiplier() {
  try {
    Json v = market::get_vol_multiplier(false);
    // Requiring a readable multiplier here means that a half-filled answer is replaced whole, so
    // its regime is not reported next to a default multiplier.
    if (!v.is_object() || base::json_str(v, "status") == "error" || !rm_number(base::json_find(v, "multiplier")))
      return rm_vol_fallback();
    return v;
  } catch (const std::exception& e) {
    // The documented fallback: no volatility scaling.
    base::log_warning_once(std::string("[risk_manager] volatility multiplier failed: ") + e.what());
    return rm_vol_fallback();
  }
}

Json GoldRiskManager::load_performance_factors(bool force_refresh) {
  try {
    // An answer that is not a map is treated like a failure and becomes an empty one.
    Json f = load_live_performance_factors(force_refresh);
    return f.is_object() ? f : Json::object();
  } catch (const std::exception& e) {
    // The documented fallback: no factors, so every profile is neutral.
    base::log_warning_once(std::string("[risk_manager] performance factors failed: ") + e.what());
    return Json::object();
  }
}

Json GoldRiskManager::load_dozuza_runtime_rules(bool force_refresh) {
  // The loader absorbs its own failures and answers a map.
  return core::load_runtime_rules(force_refresh);
}

// ---- contextual policy ----

namespace {

// What the contextual policy judges a signal by, read once from the context,
// the session information and the signal's view.
struct RmPolicyInputs {
  // The three references point into the context and the session information, so both must outlive
  // this struct. build_contextual_policy keeps its session copy in a local declared before it for
  // that reason. The other members are copies.
  const Json& session_profile;
  const Json& interpreter;
  const Json& rules;
  std::string side_text;
  std::optional<Side> side;
  std::string signal_regime;
  std::string agent_direction;
  std::string selection_regime;
  std::string strategy;
  double losses = 0.0;
  std::string session_mode;
  std::string bucket;
  std::string recommendation;
  std::string session_name;
};

// The policy as the steps build it: the score, its reasons, advisories and
// hard blockers, and whether the entry is held to a limit order.
struct RmPolicyTally {
  // The score may go negative, but it does not block by itself: only an entry in hard_blockers
  // does. A positive score later lowers the confidence target.
  int score = 0;
  Json reasons = Json::array(), advisories = Json::array(), hard_blockers = Json::array();
  std::string entry_style;
  bool limit_only = false;
  // A one-way switch. No step sets the style back, so one cautious finding holds the entry to a
  // limit order whatever the later steps add.
  void set_limit() {
    limit_only = true;
    entry_style = "LIMIT";
  }
};

RmPolicyInputs rm_policy_inputs(const Json& context, const Json& signal_view, const Json& session_info) {
  const Json& profile = rm_map(session_info, "session_profile");
  RmPolicyInputs in{profile, rm_map(context, "interpreter"), rm_map(context, "dozuza_runtime_rules")};
  // The text is kept beside the parsed side, so that later steps can tell a missing side from a
  // word that names neither side.
  in.side_text = base::json_upper_or(signal_view, "side");
  in.side = side_from_text(in.side_text);
  if (const Json* r = rm_truthy(signal_view, "regime"))
    in.signal_regime = rm_norm_regime(*r);
  else if (const Json* r2 = rm_truthy(rm_map(signal_view, "indicators"), "regime"))
    in.signal_regime = rm_norm_regime(*r2);
  else
    in.signal_regime = "UNKNOWN";
  in.agent_direction = base::json_upper_or(context, "agent_direction", "NEUTRAL");
  // Two regimes are kept apart: the selection's drives the strategy and briefing rules, the
  // signal's own is used by the macro step. Without a selection regime both are the same.
  const Json* sel = rm_truthy(context, "selection_regime");
  in.selection_regime = sel ? rm_norm_regime(*sel) : in.signal_regime;
  // The presence of selected_strategy in the context decides; the signal's strategy_id is used
  // only when that key is absent.
  in.strategy = context.contains("selected_strategy") ? base::json_text(context["selected_strategy"])
                                                      : base::json_text_or(signal_view, "strategy_id", "");
  // UNKNOWN is in none of the strategy sets, so an unnamed strategy is not exempt in a defensive
  // regime and is not blocked as a trend strategy in a range.
  if (in.strategy.empty()) in.strategy = "UNKNOWN";
  in.losses = rm_num(rm_map(context, "state"), "consecutive_losses");
  in.session_mode = base::json_text(
      rm_first_truthy({base::json_find(session_info, "session_mode"), base::json_find(profile, "mode")}, "NORMAL"));
  in.bucket = market::normalize_session_bucket(in.session_mode);
  in.recommendation = base::json_upper_or(session_info, "recommendation", "CAUTIOUS");
  in.session_name = base::json_text(session_info.value("session_name", Json("")));
  return in;
}

// Steps 1-3: the selection's regime against the strategy.
void rm_policy_regime_strategy(const RmPolicyInputs& in, RmPolicyTally& t) {
  // The three tests are independent and may add up. For example, "wyckoff" in a RANGING regime
  // after two losses collects the strategy blocker and, below it, the loss blocker.
  if (market::is_defensive_regime(in.selection_regime) && !rm_in(in.strategy, kRmDefensiveExempt)) {
    t.set_limit();
    t.advisories.push_back("selection_defensive:" + in.strategy);
  }
  if (market::is_range_regime(in.selection_regime) && rm_in(in.strategy, kRmRangeBlockedTrend))
    t.hard_blockers.push_back("range_trend_strategy_block:" + in.strategy);
  // Applies to every strategy, and at two losses it bites earlier than the circuit breaker with
  // its default limit of four.
  if ((in.selection_regime == "RANGING" || in.selection_regime == "TRANSITION") && in.losses >= 2)
    t.hard_blockers.push_back("consecutive_losses_in_range");
}

// Step 4: the session, first matching branch only.
void rm_policy_session(const RmPolicyInputs& in, RmPolicyTally& t) {
  // Each branch costs one point and forces a limit order; none adds a hard blocker. Since one
  // branch at most is taken, an ASIA_NOISE session that is also recommended as AVOID loses one
  // point, not two.
  if (base::json_truthy(in.session_profile.value("block_new_positions", Json())) || in.recommendation == "AVOID") {
    t.set_limit();
    --t.score;
    t.advisories.push_back("session_caution:" + in.session_mode);
  } else if (in.session_mode == "ASIA_NOISE") {
    t.set_limit();
    --t.score;
    t.advisories.push_back("session_noise:asia");
  } else if (in.session_mode == "ASIA_TREND" || in.session_mode == "ASIA_DEFENSIVE") {
    t.set_limit();
    --t.score;
    t.advisories.push_back("session_defensive:" + in.session_mode);
  } else if (in.bucket == "ASIA" && rm_in(in.strategy, kRmAsiaLimitedTrend)) {
    // Reached only by modes in the Asia bucket that have no branch of their own above, and then
    // only for the listed trend strategies.
    t.set_limit();
    --t.score;
    t.advisories.push_back("session_asia_trend_limit:" + in.strategy);
  }
}

// Step 5: the briefing layer's rule for this session.
void rm_policy_briefing_session(const RmPolicyInputs& in, RmPolicyTally& t) {
  // Rules are looked up under the upper-case session name, so keys in session_rules must be upper
  // case to be found. A session without a name uses the rule for UNKNOWN, if there is one.
  std::string session_key = base::to_upper(in.session_name);
  if (session_key.empty()) session_key = "UNKNOWN";
  const Json& session_rule = rm_map(rm_map(in.rules, "session_rules"), session_key);
  if (session_rule.empty()) return;
  // Words other than favor and avoid leave the score as it is.
  const std::string action = base::to_lower(base::json_text_or(session_rule, "action", "neutral"));
  if (action == "favor") {
    ++t.score;
    t.advisories.push_back("dozuza_session_favor:" + in.session_name);
  } else if (action == "avoid") {
    --t.score;
    t.set_limit();
    t.advisories.push_back("dozuza_session_avoid:" + in.session_name);
  }
  // Read apart from the action, so even a favoured session can be blocked, and a block needs no
  // "avoid" beside it.
  if (base::json_truthy(session_rule.value("block", Json())))
    t.hard_blockers.push_back("dozuza_session_block:" + in.session_name);
}

// Step 6: the briefing layer's rule for this regime.
void rm_policy_briefing_regime(const RmPolicyInputs& in, RmPolicyTally& t) {
  const Json& regime_rule = rm_map(rm_map(in.rules, "regime_rules"), in.selection_regime);
  if (regime_rule.empty()) return;
  const std::string action = base::to_lower(base::json_text_or(regime_rule, "action", "neutral"));
  if (action == "favor") {
    ++t.score;
    t.advisories.push_back("dozuza_regime_favor:" + in.selection_regime);
  } else if (action == "avoid") {
    // Milder than the session rule: avoiding a regime costs a point but does not force a limit
    // order.
    --t.score;
    t.advisories.push_back("dozuza_regime_avoid:" + in.selection_regime);
  }
  if (base::json_truthy(regime_rule.value("block", Json())))
    t.hard_blockers.push_back("dozuza_regime_block:" + in.selection_regime);
}

// The interpreter's reading of the market structure against the signal's side.
struct RmStructureReading {
  std::string advice;
  std::string counter_risk;
  // Stays false when the structure gives no side or the signal's side is not recognised.
  bool same_side = false;
};

// Step 7: the market structure from the interpreter.
RmStructureReading rm_policy_structure(const RmPolicyInputs& in, RmPolicyTally& t) {
  // Only the words the checks below name count; a blank shock or confirmation
  // is none of them.
  const std::string shock = base::json_upper_or(in.interpreter, "shock_direction");
  const std::string structure = base::json_upper_or(in.interpreter, "market_structure", "UNCERTAIN");
  const std::string confirmation = base::json_upper_or(in.interpreter, "confirmation_state");
  const std::string pullback = base::json_upper_or(in.interpreter, "pullback_quality", "UNKNOWN");
  RmStructureReading s{base::json_upper_or(in.interpreter, "execution_advice", "ALLOW_FOLLOW"),
                       base::json_upper_or(in.interpreter, "counter_trend_risk", "LOW")};
  // The side comes from the shock direction alone. Without a bullish or bearish shock there is no
  // structure side, and the same-side tests below cannot apply.
  const std::optional<Side> structure_side =
      shock == "BULLISH" ? std::optional(Side::buy) : (shock == "BEARISH" ? std::optional(Side::sell) : std::nullopt);
  s.same_side = structure_side && in.side == structure_side;
  // Without a structure side, any side given stands apart from it.
  const bool off_structure_side = structure_side ? !s.same_side : !in.side_text.empty();
  // This test and the next can both hold. A buy after a bullish shock with LIMIT_ONLY advice and a
  // FAILED_BREAKOUT structure loses two points.
  if (s.same_side && rm_in(s.advice, {"LIMIT_ONLY", "WAIT_CONFIRMATION", "BLOCK_COUNTER_TREND"})) {
    t.set_limit();
    --t.score;
    t.advisories.push_back("structure_advice:" + s.advice);
  }
  if ((structure == "FAILED_BREAKOUT" || structure == "IMPULSE_EXHAUSTION") && s.same_side) {
    t.set_limit();
    --t.score;
    t.advisories.push_back("structure_reversal:" + structure);
  }
  if (confirmation == "CONFIRMED" && pullback == "HEALTHY" && s.same_side) {
    ++t.score;
    t.advisories.push_back("structure_confirmed");
  }
  // Can add to the confirmation point above: a confirmed, healthy pullback during SHOCK_REPRICING
  // on the same side gains two.
  if (structure == "SHOCK_REPRICING" && s.same_side) {
    ++t.score;
    t.advisories.push_back("shock_repricing");
  }
  // The one finding written to `reasons` rather than `advisories`. With HIGH risk and no shock, a
  // BUY also loses this point, because any given side counts as off the structure then.
  if (s.counter_risk == "HIGH" && off_structure_side) {
    --t.score;
    t.reasons.push_back("counter_trend_high_risk");
  }
  // Returned so that build_contextual_policy can apply its last blocker without reading the
  // interpreter again.
  return s;
}

// Step 8: the macro direction; true when it opposes the signal's side.
bool rm_policy_macro(const RmPolicyInputs& in, double confidence, RmPolicyTally& t) {
  const std::string& direction = in.agent_direction;
  // A direction other than LONG or SHORT opposes neither side, so NEUTRAL leaves the score alone.
  const bool opposed = (direction == "LONG" && in.side == Side::sell) || (direction == "SHORT" && in.side == Side::buy);
  if (opposed) {
    --t.score;
    t.advisories.push_back("agent_bias_opposed:" + direction);
    // A strong trend signal may go against the macro direction without being held to a limit
    // order; it still loses the point and, in step 9, some confidence. The confidence compared
    // here is the one passed in, before step 9 reduces it.
    if (!(market::is_trend_regime(in.signal_regime) && confidence >= 0.85)) t.set_limit();
  } else if ((direction == "LONG" || direction == "SHORT") && !in.side_text.empty()) {
    ++t.score;
    t.advisories.push_back("agent_bias_aligned:" + direction);
  }
  return opposed;
}

// Step 9: the confidence multiplier.
double rm_policy_adjusted_confidence(const RmPolicyInputs& in, const RmPolicyTally& t, bool opposed,
                                     double confidence) {
  // The factors multiply and none exceeds 1, so this step can only lower a confidence that starts
  // within 0 to 0.99. Example: a confidence of 0.8 in ASIA_TREND, which forces a limit order,
  // against the macro direction gives 0.8 * 0.95 * 0.97 * 0.93 = 0.6856.
  double mult = 1.0;
  if (in.session_mode == "ASIA_TREND" || in.session_mode == "ASIA_DEFENSIVE") mult *= 0.95;
  if (in.session_mode == "ASIA_NOISE") mult *= 0.88;
  // Needs the final value of limit_only, so this has to run after the steps that may set it.
  if (t.limit_only) mult *= 0.97;
  if (opposed) mult *= 0.93;
  return rm_round(std::clamp(confidence * mult, 0.0, 0.99), 4);
}

Json rm_policy_json(const RmPolicyInputs& in, const RmPolicyTally& t, double adjusted) {
  Json policy = Json::object();
  policy["score"] = t.score;
  policy["block"] = !t.hard_blockers.empty();
  // Names the first blocker only, such as "CONTEXT_ARB_consecutive_losses_in_range"; the full list
  // is in hard_blockers. The contextual_arbiter check uses this text as its detail.
  policy["drop_reason"] =
      t.hard_blockers.empty() ? Json(nullptr) : Json("CONTEXT_ARB_" + t.hard_blockers[0].get<std::string>());
  policy["reasons"] = t.reasons;
  policy["advisories"] = t.advisories;
  policy["limit_only"] = t.limit_only;
  policy["entry_style"] = t.entry_style;
  policy["session_mode"] = in.session_mode;
  policy["agent_direction"] = in.agent_direction;
  policy["selection_regime"] = in.selection_regime;
  policy["selected_strategy"] = in.strategy;
  policy["adjusted_confidence"] = adjusted;
  policy["hard_blockers"] = t.hard_blockers;
  return policy;
}

}  // namespace

// Runs the steps over one shared tally. Their order matters in two ways: the first blocker added
// becomes the drop reason, and the confidence can be adjusted only after the limit and macro steps
// are done.
Json GoldRiskManager::build_contextual_policy(const Json& context, const Json& signal_view, double confidence) {
  // A local copy that must outlive `in`, whose session_profile refers into it.
  const Json session_info = rm_context_session_info(context);
  const RmPolicyInputs in = rm_policy_inputs(context, signal_view, session_info);
  RmPolicyTally t;
  t.entry_style = base::to_upper(base::json_text(
      rm_first_truthy({base::json_find(session_info, "entry_style"), base::json_find(in.session_profile, "entry_style")},
                      "MARKET")));
  // A session whose own style is LIMIT starts out limited, and so pays the 0.97 confidence factor
  // even if no step objects.
  t.limit_only = t.entry_style == "LIMIT";

  rm_policy_regime_strategy(in, t);
  rm_policy_session(in, t);
  rm_policy_briefing_session(in, t);
  rm_policy_briefing_regime(in, t);
  const RmStructureReading structure = rm_policy_structure(in, t);
  const bool opposed = rm_policy_macro(in, confidence, t);
  const double adjusted = rm_policy_adjusted_confidence(in, t, opposed, confidence);
  // Step 10: a counter-trend block on the structure's own side.
  if (structure.advice == "BLOCK_COUNTER_TREND" && structure.same_side && structure.counter_risk == "HIGH")
    t.hard_blockers.push_back("structure_counter_trend_high_risk");
  return rm_policy_json(in, t, adjusted);
}

// ---- dynamic confidence threshold ----

Json GoldRiskManager::get_dynamic_confidence_threshold(const Json& context) {
  // Reads the policy from the context, so the caller must have stored it under contextual_policy
  // first; without it the score counts as 0 and the advisories are empty.
  const Json& policy = rm_map(context, "contextual_policy");
  const Json& session_info = rm_map(context, "session_info");
  const Json& rules = rm_map(context, "dozuza_runtime_rules");
  // Collects one note per adjustment. The joined text ends up in the message of a low-confidence
  // refusal, so a new adjustment should add its note too.
  std::vector<std::string> meta;

  double base_threshold = base_confidence_threshold();
  // Covers a suggested value in percent, which get_param returns unscaled: 80 becomes 0.8.
  if (base_threshold > 1.0) base_threshold /= 100.0;
  double target = base_threshold;
  meta.push_back("base=" + base::format_fixed(base_threshold, 2));

  const double score = rm_num(policy, "score");
  // Only a positive score moves the target. A score of 3 takes off 0.12; a score of 4 would take
  // off 0.16 and is held at 0.15. Negative scores do not raise the target here.
  if (score > 0) {
    const double discount = std::min(0.15, 0.04 * score);
    target -= discount;
    meta.push_back("score-" + base::format_fixed(discount, 2));
  }

  const std::string regime = rm_norm_regime(
      rm_first_truthy({base::json_find(policy, "selection_regime"), base::json_find(context, "selection_regime")},
                      "UNKNOWN"));
  // Also picks the formula for the floor at the end, so range and defensive regimes are stricter
  // twice.
  const bool conservative = market::is_range_regime(regime) || market::is_defensive_regime(regime);
  if (market::is_trend_regime(regime)) {
    target -= 0.06;
    meta.push_back("regime=" + regime + "-0.06");
  } else if (conservative) {
    target += 0.12;
    meta.push_back("regime=" + regime + "+0.12");
  }

  if (const Json* adv = base::json_find(policy, "advisories"); adv && adv->is_array()) {
    for (const auto& a : *adv) {
      // Aligned macro direction has already added a point to the score, so this discount comes on
      // top of that. The break keeps it from being counted twice.
      if (a.is_string() && a.get<std::string>().starts_with("agent_bias_aligned:")) {
        target -= 0.02;
        meta.push_back("agent_aligned-0.02");
        break;
      }
    }
  }

  const std::string mode = base::to_upper(base::json_text(rm_first_truthy(
      {base::json_find(policy, "session_mode"), base::json_find(session_info, "session_mode")}, "NORMAL")));
  const std::string label = base::json_text_or(session_info, "session_label", "");
  // The discount applies only in NORMAL mode and depends on the session's label, where "欧美重叠"
  // means the overlap of the European and American sessions. The labels are searched as given,
  // without changing case.
  if (mode == "NORMAL" && (label.find("欧美重叠") != std::string::npos || label.find("LONDON") != std::string::npos ||
                           label.find("NY") != std::string::npos)) {
    target -= 0.03;
    meta.push_back("session_overlap-0.03");
  } else if (market::normalize_session_bucket(mode) == "ASIA") {
    target += 0.03;
    meta.push_back("session_asia_defense+0.03");
  }

  const Json& ind = rm_map(context, "signal_indicators");
  const double adx = rm_num(ind, "adx");
  const std::string strength = base::json_upper_or(ind, "trend_strength");
  // Either sign of strength is enough, and both together still give a single discount.
  if (adx >= 30 || (!strength.empty() && market::is_trend_regime(strength))) {
    target -= 0.03;
    meta.push_back("trend_strength-0.03");
  }

  // Read straight from the interpreter, so the target rises whichever side the signal takes; the
  // policy's own structure step looks at the side.
  if (base::json_upper_or(rm_map(context, "interpreter"), "execution_advice") == "BLOCK_COUNTER_TREND") {
    target += 0.03;
    meta.push_back("structure_block+0.03");
  }

  std::string session_key = base::json_upper_or(session_info, "session_name");
  if (session_key.empty()) session_key = "UNKNOWN";
  const Json& session_rule = rm_map(rm_map(rules, "session_rules"), session_key);
  if (!session_rule.empty()) {
    const double delta = rm_num(session_rule, "confidence_delta");
    // A positive delta lowers the target. The note prints the delta itself, so "+0.05" in the meta
    // text means that the target fell by 0.05.
    target -= delta;
    meta.push_back("dozuza_session=" + session_key + ":" + rm_signed(delta));
  }
  const Json& regime_rule = rm_map(rm_map(rules, "regime_rules"), regime);
  if (!regime_rule.empty()) {
    // Despite its name the value moves the target; the floor follows because it is derived from
    // the target below.
    const double delta = rm_num(regime_rule, "confidence_floor_delta");
    target -= delta;
    meta.push_back("dozuza_regime=" + regime + ":" + rm_signed(delta));
  }

  // Clamped before the floor is derived, so extreme rule deltas cannot push either one out of
  // range.
  target = std::clamp(target, 0.52, 0.95);
  // With a base of 0.8, a trend regime alone gives a target of 0.74 and a floor of 0.66; a range
  // regime gives 0.92 and 0.82. The fixed minimum can lift the floor above the target: a
  // conservative target of 0.60 still has a floor of 0.68. The confidence check compares with the
  // floor.
  const double floor = conservative ? std::max(0.68, target - 0.10) : std::max(0.45, target - 0.08);
  meta.push_back("target=" + base::format_fixed(target, 2));
  meta.push_back("floor=" + base::format_fixed(floor, 2));
  return Json{{"target", rm_round(target, 4)}, {"hard_floor", rm_round(floor, 4)}, {"meta", base::join(meta, " | ")}};
}

// ---- risk parameters ----

double GoldRiskManager::lot_limit() { return rm_value_num(get_param("max_position_size", 0.2), 0.2); }

// May still be in percent when the value comes from a suggestion; get_dynamic_confidence_threshold
// converts it.
double GoldRiskManager::base_confidence_threshold() {
  return rm_value_num(get_param("min_confidence_threshold", 0.8), 0.8);
}

// Starts from the smaller of the requested size and the scaled limit, applies the session and
// performance multipliers, then lets the edge sizer adjust the result. It reads
// performance_profile and session_info from the context, so those must be filled in before the
// call.
Json GoldRiskManager::calc_risk_params(const Json& signal, const Json& context) {
  double limit = lot_limit();
  const double vol = rm_num(get_vol_multiplier(), "multiplier", 1.0);
  // Volatility scales the limit, not the request. With a limit of 0.2 and a multiplier of 0.5, a
  // request of 0.15 is cut to 0.1, while one of 0.05 stays as it is.
  if (vol != 1.0) limit = rm_round(limit * vol, 4);

  const Json session_info = rm_context_session_info(context);
  double session_mult = rm_num(session_info, "risk_multiplier", 0.0);
  // Zero stands for "not given" here, so a missing multiplier, or one of 0, leaves the size
  // unchanged rather than wiping it out. The performance multiplier follows the same rule.
  if (session_mult == 0.0) session_mult = 1.0;
  double perf_mult = rm_num(rm_map(context, "performance_profile"), "live_multiplier", 0.0);
  if (perf_mult == 0.0) perf_mult = 1.0;

  const Json& payload = rm_payload(signal);
  const double entry = rm_price(payload, "entry", "entry_price");
  const double sl = rm_price(payload, "sl", "sl_price");
  const double tp = rm_price(payload, "tp", "tp_price");
  // Used when neither the payload nor the signal's top level has a readable volume. It is still
  // subject to the limit below.
  double requested = 0.1;
  if (auto v = rm_number(base::json_find_set(payload, "volume_lots")))
    requested = *v;
  else if (auto v2 = rm_number(base::json_find_set(signal, "volume_lots")))
    requested = *v2;

  // The multipliers cut the size; a size they cut below the minimum lot is
  // refused by dispatch, never raised to it.
  const double allowed = std::min(requested, limit);
  double lots = allowed;
  // Four decimals keep a small result as it is: 0.01 * 0.5 stays 0.005. Sizes that are zero or
  // below are passed on without scaling.
  if (session_mult != 1.0 && lots > 0) lots = rm_round(lots * session_mult, 4);
  if (perf_mult != 1.0 && lots > 0) lots = rm_round(lots * perf_mult, 4);

  // Without a strategy name there is nothing to look an edge up by, and the size stays as the
  // multipliers left it.
  std::string strategy = base::trim(base::json_text_or(payload, "strategy_id", ""));
  if (strategy.empty()) strategy = base::trim(base::json_text_or(payload, "_strategy_type", ""));
  std::string regime = base::json_text_or(payload, "regime", "");
  if (regime.empty()) regime = base::json_text_or(rm_map(payload, "indicators"), "regime", "UNKNOWN");
  regime = base::to_upper(regime);
  if (!strategy.empty()) {
    try {
      // The sizer is given the size after the multipliers, but its answer is capped at `allowed`.
      // It may therefore restore what a multiplier took off, yet an edge of 0.12 with 0.05 allowed
      // gives 0.05. An exception leaves `lots` untouched, as it is assigned only after the call
      // has returned.
      const double edge = get_strategy_regime_lot(strategy, regime, lots);
      // Capped again at the requested size and the (volatility-scaled) lot
      // limit: the edge never lifts a signal past the size its per-trade
      // risk allows or the configured maximum.
      lots = rm_round(std::max(0.0, std::min(edge, allowed)), 4);
    } catch (const std::exception& e) {
      // Documented: a failing edge sizer keeps the lots computed before it.
      base::log_warning_once(std::string("[risk_manager] edge sizing failed: ") + e.what());
    }
  }

  // The point fields are plain price distances without direction, and are 0 when either price is
  // missing. An entry of 2342.5 with a stop at 2338.0 gives 4.5.
  return Json{{"lots", lots},
              {"sl_price", rm_round(sl, 3)},
              {"tp_price", rm_round(tp, 3)},
              {"sl_points", entry != 0.0 && sl != 0.0 ? rm_round(std::fabs(entry - sl), 1) : 0.0},
              {"tp_points", entry != 0.0 && tp != 0.0 ? rm_round(std::fabs(tp - entry), 1) : 0.0}};
}

// ---- evaluate ----

namespace {

// The decision's envelope: the schema, the trace id (the one given, the
// signal's, or a new one), the signal's schema and the time.
Json rm_decision_envelope(const Json& signal, const std::optional<Json>& trace_id) {
  Json decision = Json::object();
  decision["schema_version"] = kRiskSchemaVersion;
  // Tests whether an id was passed, not what it holds, so a given JSON null is kept as the trace
  // id.
  if (trace_id)
    decision["trace_id"] = *trace_id;
  else if (signal.contains("trace_id"))
    decision["trace_id"] = signal["trace_id"];
  else
    decision["trace_id"] = "rm_" + std::to_string(base::now_epoch_ms());
  decision["parent_schema_version"] = signal.contains("schema_version") ? signal["schema_version"] : Json("unknown");
  decision["timestamp"] = base::fmt_utc8(base::now());
  return decision;
}

// What a signal asks for: an entry on a side, or a hold.
struct RmEntryIntent {
  // The defaults mean "hold, no side", so an unrecognised action can be answered with `{}`.
  Action action = Action::hold;
  std::string side;
};

// A side as the action opens on that side; OPEN takes the payload's side
// word as given (BUY when blank); anything else holds.
RmEntryIntent rm_entry_intent(const Json& payload) {
  // A payload without an action reads as hold. A side word that is not an entry side does not open
  // by itself and falls through to the test for OPEN.
  const std::string action_word = base::json_upper_or(payload, "action", to_text(Action::hold));
  if (const std::optional<Side> action_side = side_from_text(action_word); action_side && is_entry_side(*action_side))
    return {Action::open, std::string(to_text(*action_side))};
  if (action_from_text(action_word) == Action::open)
    return {Action::open, base::json_upper_or(payload, "side", to_text(Side::buy))};
  return {};
}

// The list of checks is empty because a hold is answered before any check runs.
Json rm_hold_payload(const Json& signal) {
  const Json* reason = base::json_find_set(signal, "reason");
  return Json{{"action", to_text(Action::hold)},
              {"drop_reason", reason ? *reason : Json("signal_hold")},
              {"lots", 0},
              {"sl_price", 0},
              {"tp_price", 0},
              {"risk_checks", Json::array()}};
}

// The context the checks read, with the session information, the performance
// factors and the briefing layer's rules filled in where missing.
Json rm_filled_context(const Json& context_in) {
  // Works on a copy, so the caller's context is not changed.
  Json context = context_in.is_object() ? context_in : Json::object();
  if (rm_map(context, "session_info").empty()) context["session_info"] = GoldRiskManager::get_session_info();
  // Unlike the session information, an empty map given here counts as present and is kept. A
  // caller can pass one to run without performance factors or, below, without briefing rules.
  if (!context.contains("performance_factors") || !context["performance_factors"].is_object())
    context["performance_factors"] = GoldRiskManager::load_performance_factors(false);
  if (!context.contains("dozuza_runtime_rules") || !context["dozuza_runtime_rules"].is_object())
    context["dozuza_runtime_rules"] = GoldRiskManager::load_dozuza_runtime_rules(false);
  return context;
}

Json rm_pretrade_profile(const Json& signal, Json& context) {
  try {
    // Relies on rm_filled_context having put performance_factors in place; operator[] on a mutable
    // map would otherwise insert a null.
    return build_pretrade_performance_profile(signal, context, context["performance_factors"]);
  } catch (const std::exception& e) {
    // Documented: a failed profile is an empty one (no multiplier, no gate).
    base::log_warning_once(std::string("[risk_manager] pre-trade profile failed: ") + e.what());
    return Json::object();
  }
}

// The signal as the contextual policy judges it: the payload with the side,
// the regime (the indicators', the selection's, else UNKNOWN), the strategy
// and the indicators.
Json rm_policy_view(const Json& payload, const Json& signal, const Json& context, const Json& indicators,
                    const std::string& side) {
  Json view = payload;
  // Uses the side from the entry intent, so a payload that says only "BUY" as its action is still
  // judged as a buy.
  view["side"] = side;
  // Replaces a regime given directly in the payload; that one is not consulted here.
  if (const Json* r = rm_truthy(indicators, "regime"))
    view["regime"] = *r;
  else if (const Json* r2 = rm_truthy(context, "selection_regime"))
    view["regime"] = *r2;
  else
    view["regime"] = "UNKNOWN";
  // Taken from the signal's top level, where the nested form carries it, replacing a strategy_id
  // in the payload. The policy looks at it only when the context names no selected_strategy.
  view["strategy_id"] = signal.contains("strategy_id") ? signal["strategy_id"] : Json("");
  view["indicators"] = indicators;
  return view;
}

// What the checks read: the filled context, the trader state, the signal's
// indicators and the profile, policy and threshold built for it.
struct RmCheckInputs {
  // Refers to locals of evaluate(), so it may be used only during the rm_run_checks call and must
  // not be stored.
  GoldRiskManager& manager;
  const Json& state;
  const Json& context;
  const Json& indicators;
  const Json& profile;
  const Json& policy;
  const Json& threshold;
  double losses;
  // The confidence after the performance bias and the policy's adjustment, not the one the signal
  // came with.
  double confidence;
};

RmCheck rm_check_circuit_breaker(const RmCheckInputs& in) {
  const long long limit = rm_whole(in.manager.get_param("max_consecutive_losses", 4), 4);
  // Reaching the limit already blocks: with the default of 4, the fourth loss in a row trips it. A
  // limit of 0 would block with no losses at all, since 0 >= 0.
  if (!(in.losses >= static_cast<double>(limit))) return {};
  const Json* raw = base::json_find_set(in.state, "consecutive_losses");
  return rm_block("LOSS_LIMIT_consecutive_" + (raw ? base::json_text(*raw) : std::string("0")) + ">=" +
                  std::to_string(limit));
}

// A fresh read of the trader state puts the day's loss below `limit`; a
// failed read leaves the given state in charge.
bool rm_fresh_daily_loss_below(double limit) {
  TraderStateLoader loader;
  {
    // The loader is copied under the lock and called outside it. A slow loader then does not hold
    // up others, and one that calls set_trader_state_loader does not deadlock.
    std::lock_guard lk(g_rm_loader_mu);
    loader = g_rm_state_loader;
  }
  try {
    if (loader) {
      Json fresh = loader();
      // A fresh state without a readable loss falls through to false, so the block stands.
      if (fresh.is_object())
        if (auto v = rm_number(base::json_find(fresh, "daily_loss_pct"))) return std::fabs(*v) < limit;
    }
  } catch (const std::exception& e) {
    // Documented: a failed re-read leaves the given state in charge.
    base::log_warning_once(std::string("[risk_manager] trader state re-read failed: ") + e.what());
  }
  return false;
}

// A day's loss at the limit blocks, unless the state is older than the
// freshness window and a fresh read puts it below.
RmCheck rm_check_daily_loss_limit(const RmCheckInputs& in) {
  // The setting is kept in two forms, the value as given for the message and the number for the
  // comparison. Zero or an unreadable value becomes 2.0 in both, so setting it to 0 does not turn
  // the limit off.
  Json limit_value = in.manager.get_param("max_daily_loss_pct", 2.0);
  const double limit_num = rm_number(&limit_value).value_or(0.0);
  if (limit_num == 0.0) limit_value = 2.0;
  const double limit = limit_num == 0.0 ? 2.0 : limit_num;
  // The sign is dropped, so -2.5 and 2.5 are the same loss of 2.5 percent.
  const double magnitude = std::fabs(rm_num(in.state, "daily_loss_pct"));
  if (!(magnitude >= limit)) return {};
  // A missing stamp reads as 0, which lies far in the past, so an undated state counts as stale.
  const double stamp = rm_num(in.state, "_daily_loss_updated_at");
  // The state is re-read only when the limit is reached and the stamp is old. The re-read can lift
  // a block but cannot cause one.
  if (base::now_epoch() - stamp > kDailyLossFreshSec && rm_fresh_daily_loss_below(limit)) return {};
  return rm_block("DAILY_LOSS_LIMIT_" + base::format_fixed(magnitude, 2) + "%>=" + base::json_text(limit_value) + "%");
}

RmCheck rm_check_session_filter(const RmCheckInputs& in) {
  const std::string mode = base::json_upper_or(rm_map(in.context, "session_info"), "session_mode", "NORMAL");
  // Only these two modes refuse an entry outright. Other session concerns go through the
  // contextual policy, where they cost points or force a limit order.
  if (mode == "WEEKEND" || mode == "HOLIDAY") return rm_block("SESSION_HARD_BLOCK_" + mode);
  return {};
}

// The features a learned avoidance rule's conditions name.
Json rm_avoidance_features(const RmCheckInputs& in) {
  const std::string f_side = base::json_upper_or(in.indicators, "side");
  const std::string f_direction = base::json_upper_or(in.context, "agent_direction");
  const std::optional<Side> side = side_from_text(f_side);
  const bool aligned = (side == Side::buy && f_direction == "LONG") || (side == Side::sell && f_direction == "SHORT");
  // agent_aligned is stored as 1 or 0 rather than as a boolean, so a rule can compare it as a
  // number.
  return Json{{"side", f_side},
              {"regime", base::json_upper_or(in.context, "selection_regime")},
              {"session", base::json_upper_or(in.context, "session")},
              {"confidence", rm_num(in.context, "confidence")},
              {"agent_direction", f_direction},
              {"agent_aligned", aligned ? 1 : 0}};
}

// Every condition of a rule holds for the features. A rule whose conditions
// do not parse matches nothing; a condition that cannot be compared throws.
bool rm_rule_matches(const Json& rule, const Json& features) {
  // Without conditions, or with an empty list, the loop has nothing to refute and the rule matches
  // every signal.
  Json conditions = Json::array();
  if (const Json* text = base::json_find_set(rule, "conditions")) {
    // Conditions are expected as JSON text. A value that is set but is not a string counts as
    // unparsable, even if it is already a list.
    auto parsed = text->is_string() ? base::parse_json(text->get<std::string>()) : std::optional<Json>();
    if (!parsed || !parsed->is_array()) return false;
    conditions = std::move(*parsed);
  }
  for (const auto& c : conditions) {
    const Json* feature = c.is_object() ? base::json_find(features, base::json_str(c, "feature")) : nullptr;
    // An unknown feature makes the rule fail to match, and so does an operator other than the
    // three below. A misspelt rule therefore blocks nothing.
    if (!feature) return false;
    const std::string op = base::json_str(c, "op");
    const Json value = c.value("value", Json());
    bool holds = false;
    // Equality compares texts, which lets it serve for words such as the side or the regime; the
    // two ordering operators need numbers and throw without them.
    if (op == "=")
      holds = rm_condition_text(*feature) == rm_condition_text(value);
    else if (op == ">=")
      holds = rm_condition_number(*feature) >= rm_condition_number(value);
    else if (op == "<")
      holds = rm_condition_number(*feature) < rm_condition_number(value);
    if (!holds) return false;
  }
  return true;
}

RmCheck rm_check_learned_avoidance(const RmCheckInputs& in) {
  // Covers the reading of the rules as well as the matching. An exception in one rule ends the
  // loop, so the rules after it are not tried.
  try {
    const Json rules = core::get_active_avoidance_rules();
    if (rules.empty()) return {};
    const Json features = rm_avoidance_features(in);
    // The first matching rule decides and supplies the detail, so the order in which the rules
    // arrive matters when several match.
    for (const auto& rule : rules) {
      if (!rule.is_object() || !rm_rule_matches(rule, features)) continue;
      return rm_block("LEARNED_AVOIDANCE:" + base::json_text_or(rule, "lesson_type", "") + ":" +
                      base::json_text_or(rule, "action", ""));
    }
  } catch (const std::exception& e) {
    // Documented: an error while matching passes the check.
    base::log_warning_once(std::string("[risk_manager] learned avoidance skipped: ") + e.what());
  }
  return {};
}

RmCheck rm_check_contextual_arbiter(const RmCheckInputs& in) {
  if (base::json_truthy(in.policy.value("block", Json())))
    return rm_block(base::json_text_or(in.policy, "drop_reason", "CONTEXT_ARB_BLOCK"));
  return {};
}

RmCheck rm_check_performance_gate(const RmCheckInputs& in) {
  // An empty profile, as left by a failed build, has no "block" and passes.
  if (!base::json_truthy(in.profile.value("block", Json()))) return {};
  return rm_block("PERF_GATE_" + (in.profile.contains("block_reason") ? base::json_text(in.profile["block_reason"])
                                                                      : std::string("underperforming")));
}

RmCheck rm_check_spread_filter(const RmCheckInputs& in) {
  const std::optional<double> spread = rm_number(base::json_find_set(in.context, "spread"));
  // A missing spread blocks rather than passes, because without it there is no telling whether the
  // market is too wide to enter.
  if (!spread) return rm_block("SPREAD_UNAVAILABLE");
  const double kill = rm_value_num(in.manager.get_param("spread_kill", 70), 70.0);
  // Strictly greater: with the default limit of 70 a spread of 70 passes, and one of 85 is
  // refused.
  if (*spread > kill) return rm_block("WIDE_SPREAD_" + base::format_fixed(*spread, 1) + ">" + base::shortest_repr(kill));
  return {};
}

RmCheck rm_check_position_limit(const RmCheckInputs& in) {
  // The one limit of open positions the entry guard holds too.
  const long long limit = max_open_positions_in_force();
  const Json* all = base::json_find(in.state, "positions_all");
  long long count = all && all->is_array() ? static_cast<long long>(all->size()) : 0;
  // Covers a state that has no position list but says that a position is open; it counts as one.
  if (count == 0 && base::json_truthy(in.state.value("position_open", Json()))) count = 1;
  if (count >= limit) return rm_block("MAX_POSITIONS_" + std::to_string(count) + ">=" + std::to_string(limit));
  return {};
}

RmCheck rm_check_confidence_threshold(const RmCheckInputs& in) {
  // Falls back to 0.8 for both values when the threshold map lacks them.
  const double target = rm_num(in.threshold, "target", 0.8);
  const double floor = rm_num(in.threshold, "hard_floor", target);
  // The floor decides, not the target: with a target of 0.74 and a floor of 0.66, a confidence of
  // 0.70 passes. The meta text is added to the refusal to show how the threshold came about.
  if (in.confidence < floor)
    return rm_block("LOW_CONFIDENCE_" + base::format_fixed(in.confidence, 2) + "<" + base::format_fixed(floor, 2) +
                    "[" + base::json_text_or(in.threshold, "meta", "") + "]");
  return {};
}

RmCheck rm_run_check(std::string_view name, const RmCheckInputs& in) {
  if (name == "circuit_breaker") return rm_check_circuit_breaker(in);
  if (name == "daily_loss_limit") return rm_check_daily_loss_limit(in);
  if (name == "session_filter") return rm_check_session_filter(in);
  if (name == "learned_avoidance") return rm_check_learned_avoidance(in);
  if (name == "contextual_arbiter") return rm_check_contextual_arbiter(in);
  if (name == "performance_gate") return rm_check_performance_gate(in);
  if (name == "spread_filter") return rm_check_spread_filter(in);
  if (name == "position_limit") return rm_check_position_limit(in);
  if (name == "confidence_threshold") return rm_check_confidence_threshold(in);
  // A name without a branch above passes. Anything added to RISK_CHECK_ORDER needs its branch
  // here, or it would be reported as PASS without being tested.
  return {};
}

// The checks in their order up to the first that blocks: their lines, and the
// blocking check's detail (null when every check passes).
std::pair<Json, Json> rm_run_checks(const RmCheckInputs& in) {
  Json checks = Json::array();
  // Checks after the first block are not run and have no line, so a short list shows where the
  // decision ended.
  for (auto name : RISK_CHECK_ORDER) {
    const RmCheck r = rm_run_check(name, in);
    checks.push_back(Json{{"check", name}, {"result", r.block ? "BLOCK" : "PASS"}, {"detail", r.detail}});
    if (r.block) return {std::move(checks), Json(r.detail)};
  }
  return {std::move(checks), Json(nullptr)};
}

}  // namespace

Json GoldRiskManager::evaluate(const Json& signal_in, const Json& context_in, const std::optional<Json>& trace_id) {
  // A signal that is not a map is read as an empty one, which has no action and so ends as a hold.
  const Json& signal = signal_in.is_object() ? signal_in : rm_empty_map();
  Json decision = rm_decision_envelope(signal, trace_id);
  const Json& payload = rm_payload(signal);
  const RmEntryIntent intent = rm_entry_intent(payload);
  // Leaves before the context is filled, so a hold does not call the session, performance or rule
  // services.
  if (intent.action == Action::hold) {
    decision["payload"] = rm_hold_payload(signal);
    return decision;
  }

  double confidence = rm_signal_confidence(payload);
  const Json* entry_value = rm_price_field(payload, "entry", "entry_price");
  // Keeps the entry as the signal wrote it, so the decision repeats it without rounding; 0 marks a
  // missing or unreadable price.
  const Json entry = entry_value && rm_number(entry_value) ? *entry_value : Json(0);
  const Json& indicators = rm_map(payload, "indicators");

  Json context = rm_filled_context(context_in);
  const Json profile = rm_pretrade_profile(signal, context);
  // Stored in the context because calc_risk_params reads the live multiplier from there.
  context["performance_profile"] = profile;

  // Copies: the context gains keys below, which may move its members.
  const Json state = rm_map(context, "state");
  const double losses = rm_num(state, "consecutive_losses");
  double bias = rm_num(profile, "confidence_bias");
  // After two losses in a row a good record no longer raises the confidence, while a negative bias
  // still lowers it. With a bias of 0.05, a confidence of 0.82 becomes 0.87 normally and stays at
  // 0.82 on a losing streak.
  if (losses >= 2 && bias > 0) bias = 0.0;
  if (bias != 0.0) confidence = std::clamp(confidence + bias, 0.0, 0.99);

  Json view = rm_policy_view(payload, signal, context, indicators, intent.side);
  // The threshold reads the ADX and the trend strength under this key.
  context["signal_indicators"] = indicators;
  const Json policy = build_contextual_policy(context, view, confidence);
  // Has to be stored before the threshold is computed, which takes the score, regime and
  // advisories from it.
  context["contextual_policy"] = policy;
  // An adjusted value of 0 is treated as missing and leaves the confidence as it was.
  if (const double adj = rm_num(policy, "adjusted_confidence"); adj != 0.0) confidence = adj;
  context["confidence_threshold_profile"] = get_dynamic_confidence_threshold(context);
  const Json threshold = context["confidence_threshold_profile"];

  auto [checks, drop_reason] =
      rm_run_checks(RmCheckInputs{*this, state, context, indicators, profile, policy, threshold, losses, confidence});
  // A blocking check turns the entry into a hold, but the output still carries the side asked for,
  // so a reader can see what was refused.
  const Action action = drop_reason.is_null() ? intent.action : Action::hold;

  Json params = Json{{"sl_price", 0}, {"tp_price", 0}, {"lots", 0}, {"sl_points", 0}, {"tp_points", 0}};
  // Sizing runs only for an entry that passed the checks; a refused one keeps the zeros above.
  if (action == Action::open) params = calc_risk_params(signal, context);

  Json out = Json::object();
  out["action"] = to_text(action);
  out["side"] = intent.side;
  out["drop_reason"] = drop_reason;
  out["confidence"] = confidence;
  out["entry"] = entry;
  out["sl_price"] = params["sl_price"];
  out["tp_price"] = params["tp_price"];
  out["lots"] = params["lots"];
  out["sl_points"] = params["sl_points"];
  out["tp_points"] = params["tp_points"];
  out["risk_checks"] = checks;
  out["indicators"] = indicators;
  out["session_info"] = context["session_info"];
  out["performance_profile"] = profile;
  out["contextual_policy"] = policy;
  out["interpreter"] = rm_map(context, "interpreter");
  decision["payload"] = std::move(out);
  return decision;
}

// ---- exposure ----

Json GoldRiskManager::get_risk_exposure(const Json& state_in) {
  const Json& state = state_in.is_object() ? state_in : rm_empty_map();
  const double magnitude = rm_round(std::fabs(rm_num(state, "daily_loss_pct")), 3);
  // The bands are fixed and apply to the rounded figure, so 1.9996 counts as 2.0 and reads
  // WARNING. They do not follow the max_daily_loss_pct setting.
  const char* status = magnitude >= 5.0 ? "CRITICAL" : magnitude >= 2.0 ? "WARNING" : magnitude >= 1.0 ? "CAUTION"
                                                                                                        : "NORMAL";
  const Json* losses_raw = base::json_find_set(state, "consecutive_losses");
  const double losses = rm_number(losses_raw).value_or(0.0);
  // Read the same way as in the circuit breaker check, so the status reported here agrees with
  // what that check would decide for this state.
  const long long limit = rm_whole(get_param("max_consecutive_losses", 4), 4);
  const Json vol = get_vol_multiplier();
  // Computed anew, since this report has no context that could already hold it.
  const Json session = get_session_info();
  const Json& profile = rm_map(session, "session_profile");
  // The same two conditions open the policy's session step. Here they only set a status; in the
  // policy they cost a point and force a limit order.
  const bool blocked = base::json_truthy(profile.value("block_new_positions", Json())) ||
                       base::json_text(session.value("recommendation", Json(""))) == "AVOID";
  Json out = Json::object();
  out["schema_version"] = kRiskSchemaVersion;
  out["timestamp"] = base::fmt_utc8(base::now());
  out["daily_loss_pct"] = magnitude;
  out["daily_loss_status"] = status;
  out["consecutive_losses"] = losses_raw ? *losses_raw : Json(0);
  out["max_consecutive_losses"] = limit;
  out["circuit_breaker_status"] = losses >= static_cast<double>(limit) ? "TRIPPED" : "OK";
  out["spread_kill"] = get_param("spread_kill", 70);
  out["max_position_size"] = get_param("max_position_size", 0.2);
  out["vol_multiplier"] = vol.contains("multiplier") ? vol["multiplier"] : Json(1.0);
  out["vol_regime"] = vol.contains("regime") ? vol["regime"] : Json("UNKNOWN");
  out["session_recommendation"] = session.value("recommendation", Json("CAUTIOUS"));
  out["session_mode"] = session.value("session_mode", Json("NORMAL"));
  out["session_entry_style"] = session.value("entry_style", Json("MARKET"));
  out["session_risk_multiplier"] = session.value("risk_multiplier", Json(1.0));
  out["session_status"] = blocked ? "BLOCKED" : "OK";
  return out;
}

// ---- the --test run ----

Json risk_manager_sample_signal() {
  // A generator signal in the nested form: a trend-following buy of 0.05 lots
  // in a weak uptrend (ADX 24), with a 4.5-point stop and a 9-point target.
  // Its payload names the strategy, so it is edge-sized too. Judged in a
  // weak-trend selection with no macro direction, its threshold is a target
  // of 0.62 and a floor of 0.54, so the run at confidence 0.5 is held.
  return Json{{"schema_version", "2.1.0"},
              {"trace_id", "rm_selftest"},
              {"strategy_id", "ema_macd"},
              {"payload",
               {{"action", to_text(Side::buy)},
                {"confidence", 0.82},
                {"reason", "ema_cross_up_with_macd"},
                {"side", to_text(Side::buy)},
                {"entry", 2342.5},
                {"sl", 2338.0},
                {"tp", 2351.5},
                {"volume_lots", 0.05},
                {"strategy_id", "ema_macd"},
                {"regime", "WEAK_TREND"},
                {"indicators", {{"adx", 24.0}, {"regime", "WEAK_TREND"}}}}}};
}

// Built to give the losses, spread and positions no cause to block under the default limits. The
// fresh stamp also keeps the losing run from asking for a re-read of the state. No session is
// given, so the outcome still depends on the session found when it runs.
Json risk_manager_sample_context() {
  return Json{{"state",
               {{"consecutive_losses", 0},
                {"daily_loss_pct", 0.0},
                {"_daily_loss_updated_at", base::now_epoch()},
                {"positions_all", Json::array()},
                {"position_open", false}}},
              {"spread", 32},
              {"selection_regime", "WEAK_TREND"},
              {"selected_strategy", "ema_macd"},
              {"interpreter", Json::object()}};
}

int risk_manager_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Skips the first argument, the program name; the test for an empty list keeps the iterator from
  // stepping past the end.
  const bool test = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--test") != args.end();
  if (!test) {
    err << "usage: risk_manager.tool --test\n";
    return 2;
  }
  const Json signal = risk_manager_sample_signal();
  const Json context = risk_manager_sample_context();

  // Each variant changes one field of a copy, so a different result can be traced to that field: a
  // spread of 85 against the default 70, a confidence of 0.5, and a loss of 2.5 percent against
  // the default 2.0.
  Json wide = context;
  wide["spread"] = 85;
  Json weak = signal;
  weak["payload"]["confidence"] = 0.5;
  Json losing = context;
  losing["state"]["daily_loss_pct"] = -2.5;

  const std::pair<const Json*, const Json*> runs[] = {
      {&signal, &context}, {&signal, &wide}, {&weak, &context}, {&signal, &losing}};
  for (const auto& [s, c] : runs) {
    // A new manager for each run, so no payload is carried over inside it; the module-wide cache
    // is still shared between the runs.
    GoldRiskManager manager;
    out << base::dump_pretty(manager.evaluate(*s, *c), 2) << "\n";
  }
  GoldRiskManager manager;
  out << base::dump_pretty(manager.get_risk_exposure(context["state"]), 2) << "\n";
  return 0;
}

// Binds the run to the standard streams; risk_manager_tool_run takes its streams as arguments, so
// its output can be captured.
int risk_manager_tool_main(const std::vector<std::string>& args) {
  return risk_manager_tool_run(args, std::cout, std::cerr);
}

}  // namespace pelmora::risk
