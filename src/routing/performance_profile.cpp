/*
 * Adjusts or blocks an opening signal according to a profile built from live performance factors.
 * _held_pretrade_performance_factors puts the factors into the agent context,
 * _build_signal_performance_profile derives a profile from them, and
 * _apply_signal_performance_profile writes its effect into the signal. The factors are passed in
 * by the caller, so they have to be loaded before a profile is built or applied. The replaceable
 * loader is the one piece of state the functions here share, and a mutex guards it.
 */
#include "routing/performance_profile.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "risk/live_performance_factors.hpp"
#include "routing/decision_policy.hpp"
#include "routing/market_context_cache.hpp"

namespace pelmora::routing {

namespace {

// The mutex covers both replacing the loader and copying it out; the loader itself runs without
// the lock.
struct PerformanceLoaderSlot {
  std::mutex mutex;
  PerformanceFactorsLoader loader;  // empty: the risk area's live loader
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
PerformanceLoaderSlot& performance_loader_slot() {
  static PerformanceLoaderSlot slot;
  return slot;
}

// The fallback is static, so the result is valid even when a temporary that is no map is passed,
// as perf_map does for a missing key. A temporary map must not be passed, as the reference would
// dangle.
const Json& perf_obj(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

const Json& perf_map(const Json& obj, const char* key) {
  if (!obj.is_object()) return perf_obj(obj);
  auto it = obj.find(key);
  return it != obj.end() ? perf_obj(*it) : perf_obj(Json());
}

// One group that is a map is enough, even an empty one. The empty map stored after a failed load
// has none, which is why the next call loads again.
bool perf_has_bucket_group(const Json& factors) {
  if (!factors.is_object()) return false;
  for (const char* group : {"strategy", "regime", "session", "entry"}) {
    auto it = factors.find(group);
    if (it != factors.end() && it->is_object()) return true;
  }
  return false;
}

// The profile's number, `fallback` when it is missing, not a number or 0.
double perf_number_or(const Json& profile, const char* key, double fallback) {
  // Zero stands for not set, so a `live_multiplier` of 0 becomes 1.0 and leaves the size alone.
  const Json* v = base::json_find(profile, key);
  const double n = v ? _safe_float(*v, 0.0) : 0.0;
  return n == 0.0 ? fallback : n;
}

// Creates the trace when needed and replaces one that is not a map. Fetch it anew after adding
// keys to the signal, since an insertion may move the members and leave an older reference
// dangling.
Json& perf_trace(Json& signal) {
  Json& trace = signal["trace"];
  if (!trace.is_object()) trace = Json::object();
  return trace;
}

// Appends, so tags keep the order in which the steps ran; evidence that is not an array is
// replaced.
void perf_evidence(Json& signal, std::string tag) {
  Json& trace = perf_trace(signal);
  Json& evidence = trace["evidence"];
  if (!evidence.is_array()) evidence = Json::array();
  evidence.push_back(std::move(tag));
}

// The sign is made explicit: 0.05 with 3 decimals gives +0.050.
std::string perf_signed(double value, int decimals) {
  std::string text = base::format_fixed(value, decimals);
  if (!text.empty() && text[0] != '-') text.insert(text.begin(), '+');
  return text;
}

}  // namespace

// Takes effect at the next load; a context that already holds usable factors keeps them.
void set_performance_factors_loader(PerformanceFactorsLoader loader) {
  PerformanceLoaderSlot& slot = performance_loader_slot();
  std::lock_guard<std::mutex> g(slot.mutex);
  slot.loader = std::move(loader);
}

const Json& _held_pretrade_performance_factors(Json& agent_context) {
  // A context that is not a map is replaced by an empty one, since the factors have to be stored
  // in it.
  if (!agent_context.is_object()) agent_context = Json::object();
  if (const Json* held = base::json_find(agent_context, "performance_factors"); held && perf_has_bucket_group(*held))
    return *held;
  Json factors = Json::object();
  try {
    PerformanceFactorsLoader loader;
    {
      PerformanceLoaderSlot& slot = performance_loader_slot();
      std::lock_guard<std::mutex> g(slot.mutex);
      // Copied under the lock and called after its release, so a slow load does not hold up
      // set_performance_factors_loader, and a loader that calls it does not deadlock.
      loader = slot.loader;
    }
    Json loaded = loader ? loader() : risk::load_live_performance_factors(false);
    if (loaded.is_object()) factors = std::move(loaded);
  } catch (const std::exception& e) {
    // The cycle trades on without factors; the next call loads again.
    base::log_warning_once(std::string("performance factors could not be loaded: ") + e.what());
    factors = Json::object();
  }
  Json& stored = agent_context["performance_factors"];
  stored = std::move(factors);
  return stored;
}

// Returns a copy, which stays valid when the agent context changes later.
Json _load_pretrade_performance_factors(Json& agent_context) { return _held_pretrade_performance_factors(agent_context); }

// Gathers what a trade is matched on into one context map and leaves the matching to the risk
// area. An empty result tells _apply_signal_performance_profile to change nothing.
Json _build_signal_performance_profile(const Json& signal, const Json& agent_context, const Json& route,
                                       const Json& performance_factors) {
  try {
    if (!signal.is_object()) return Json::object();
    if (action_field(signal, "action") != Action::open) return Json::object();
    // Factors that were not had (a failed load leaves an empty map) give no
    // profile: the signal stays as it was.
    if (!performance_factors.is_object() || performance_factors.empty()) return Json::object();

    const Json& ctx = perf_obj(agent_context);
    const Json market_context = _resolve_market_context_cached(ctx, Json::object(), Json::object());
    // The regime comes from the route, then from the market context, then is UNKNOWN; blank text
    // counts as missing at both steps.
    std::string regime = base::trim(base::json_text_or(perf_obj(route), "regime"));
    if (regime.empty()) regime = base::trim(base::json_text_or(market_context, "regime"));
    if (regime.empty()) regime = "UNKNOWN";
    std::string selected = base::trim(base::json_text_or(signal, "_sig_strategy_id"));
    if (selected.empty()) selected = base::trim(base::json_text_or(signal, "strategy_id"));
    const Json context = Json{{"market_context", market_context},
                              {"selection_regime", regime},
                              {"session_info", perf_map(ctx, "_session_info")},
                              {"interpreter", perf_map(ctx, "interpreter")},
                              {"selected_strategy", selected}};
    Json profile = risk::build_pretrade_performance_profile(signal, context, performance_factors);
    return profile.is_object() ? profile : Json::object();
  } catch (const std::exception& e) {
    // No profile: the signal is left as it was.
    base::log_warning_once(std::string("performance profile could not be built: ") + e.what());
    return Json::object();
  }
}

// The profile is built before the first write, so it describes the signal as it arrived. A block
// ends the work early; otherwise size, confidence and the trace record follow in turn.
void _apply_signal_performance_profile(Json& signal, const Json& agent_context, const Json& route,
                                       const Json& performance_factors) {
  if (!signal.is_object()) return;
  if (action_field(signal, "action") != Action::open) return;
  const Json profile = _build_signal_performance_profile(signal, agent_context, route, performance_factors);
  if (profile.empty()) return;

  signal["performance_profile"] = profile;

  std::vector<std::string> categories;
  if (const Json* matches = base::json_find(profile, "matches"); matches && matches->is_object())
    for (auto it = matches->begin(); it != matches->end(); ++it) categories.push_back(it.key());
  // Sorted so that the tag does not depend on the order of the keys, as in
  // performance_profile:regime|strategy.
  std::sort(categories.begin(), categories.end());
  if (!categories.empty()) perf_evidence(signal, "performance_profile:" + base::join(categories, "|"));
  const Json matched = Json(categories);

  const double multiplier = perf_number_or(profile, "live_multiplier", 1.0);
  const double bias = perf_number_or(profile, "confidence_bias", 0.0);

  if (base::json_truthy(profile.value("block", Json(false)))) {
    std::string reason = base::trim(base::json_text_or(profile, "block_reason"));
    if (reason.empty()) reason = "PERFORMANCE_UNDERPERFORMING";
    // A block leaves `entry_size_scale` and the trace confidence untouched, and its trace record
    // holds the multiplier and bias unrounded.
    signal["action"] = to_text(Action::hold);
    signal["side"] = to_text(Side::none);
    signal["reject_reason"] = reason;
    perf_evidence(signal, "performance_gate:block:" + reason);
    perf_trace(signal)["performance"] = Json{{"block", true},
                                             {"live_multiplier", multiplier},
                                             {"confidence_bias", bias},
                                             {"matched_categories", matched},
                                             {"reason", reason}};
    return;
  }

  if (multiplier != 1.0) {
    const Json* scale_v = base::json_find(signal, "entry_size_scale");
    double scale = scale_v ? _safe_float(*scale_v, 0.0) : 0.0;
    if (scale == 0.0) scale = 1.0;
    // Held within 0.1 and 1.15: scale 1.0 with multiplier 1.3 gives 1.15, and 0.5 with 0.1 gives
    // 0.1. A multiplier of exactly 1 skips this step, so an existing scale outside the range is
    // then left as it is.
    const double scaled = base::round_half_even(std::max(0.1, std::min(1.15, scale * multiplier)), 4);
    signal["entry_size_scale"] = scaled;
    perf_evidence(signal, "performance_gate:size=" + base::format_fixed(scaled, 4));
  }
  if (bias != 0.0) {
    Json& trace = perf_trace(signal);
    const Json* conf_v = base::json_find(trace, "confidence");
    const double confidence = conf_v ? _safe_float(*conf_v, 0.0) : 0.0;
    // Capped at 0.99 and floored at 0: 0.97 with bias 0.05 gives 0.99. The shift reaches an
    // opportunity built afterwards, where 0.48 raised by 0.03 grades as VALID and no longer as
    // WEAK.
    trace["confidence"] = base::round_half_even(std::max(0.0, std::min(0.99, confidence + bias)), 4);
    perf_evidence(signal, "performance_gate:bias=" + perf_signed(bias, 3));
  }

  // Null and blank advisories are dropped so that the joined reason has no empty parts; with none
  // left the reason is empty.
  std::vector<std::string> advisories;
  if (const Json* list = base::json_find(profile, "advisories"); list && list->is_array())
    for (const Json& a : *list) {
      const std::string text = a.is_null() ? std::string() : base::json_text(a);
      if (!base::trim(text).empty()) advisories.push_back(text);
    }
  // Replaces an earlier performance record. It shows the profile's multiplier and bias, not the
  // clamped size and confidence that came of them.
  perf_trace(signal)["performance"] = Json{{"block", false},
                                           {"live_multiplier", base::round_half_even(multiplier, 4)},
                                           {"confidence_bias", base::round_half_even(bias, 4)},
                                           {"matched_categories", matched},
                                           {"reason", base::join(advisories, ";")}};
}

}  // namespace pelmora::routing
