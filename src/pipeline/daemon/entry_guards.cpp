/*
 * Decides whether a signal that opens an entry may go on, by running a fixed sequence of guards
 * and returning the first refusal, or nothing when all pass. The facts the guards share (side,
 * macro authority, binding directions, listed positions) are gathered once in a GuardRun. A
 * refusal first moves the execution state to REJECTED and then goes to one of the two rejection
 * builders, which mark the signal. The falling-knife step can also rewrite the entry style of a
 * signal it lets through, so the context may change even when nothing is returned.
 */
#include "pipeline/daemon/entry_guards.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "core/effective_params.hpp"
#include "core/runtime_open_guard.hpp"
#include "pipeline/daemon/directional_rejection.hpp"
#include "pipeline/daemon/signal_words.hpp"
#include "risk/limits_in_force.hpp"
#include "risk/live_volume.hpp"
#include "routing/macro_authority.hpp"
#include "routing/market_context_cache.hpp"
#include "routing/structural_guard.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Returns a reference into the holder, or to one shared empty object when the key is missing or
// holds another type. Callers can therefore chain lookups without null checks, but the holder must
// outlive the result.
const Json& guards_map(const Json& holder, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = base::json_find(holder, key);
  return v && v->is_object() ? *v : empty;
}

// NaN and infinity count as absent, like null and text that is no number, so the caller's value_or
// default applies to them too.
std::optional<double> guards_number(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  std::optional<double> n = base::json_to_number(*v, true);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// A stored switch: true, a non-zero number or a text meaning yes.
bool guards_switch_on(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  // Text is matched against four words after trimming and lowering: " YES " is on, while the text
  // "2" is off although the number 2 is on.
  if (v->is_string()) {
    const std::string t = base::to_lower(base::trim(v->get<std::string>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
  }
  return false;
}

// An effective parameter as a number, or `fallback` when it is not one.
double guards_param(std::string_view name, double fallback) {
  try {
    // A value that is no finite number falls through to the fallback at the end, the same result
    // as an unreadable settings file.
    if (std::optional<double> v = core::param_to_number(core::get_effective_param(name, fallback));
        v && std::isfinite(*v))
      return *v;
  } catch (const std::exception& e) {
    // A settings file that cannot be read: the guard keeps its default.
    base::log_warning_once(std::string("entry guard parameter unreadable: ") + std::string(name) + ": " + e.what());
  }
  return fallback;
}

// Holds the replaceable market-context resolver; the mutex covers both its replacement and its
// copying.
struct GuardsContextSeam {
  std::mutex mutex;
  FallingKnifeMarketContext resolver;
};
// The function-local static is built on first use, with initialisation that the language makes
// thread-safe.
GuardsContextSeam& guards_context_seam() {
  static GuardsContextSeam seam;
  return seam;
}

// The cycle's unified market context: the process-wide cache the route
// shares, unless a test installed its own resolver.
Json guards_market_context(const PipelineRunContext& ctx) {
  FallingKnifeMarketContext resolver;
  {
    GuardsContextSeam& seam = guards_context_seam();
    // The resolver is copied under the lock and called after it is released, so a slow resolver
    // does not block the setter and one that calls the setter does not deadlock.
    std::lock_guard<std::mutex> g(seam.mutex);
    resolver = seam.resolver;
  }
  if (resolver) return resolver(ctx.agent_context, ctx.engine_request, ctx.market.doc);
  return routing::_resolve_market_context_cached(ctx.agent_context, ctx.engine_request, ctx.market.doc);
}

// Rounds to one decimal for the reason texts; it adds no plus sign of its own.
std::string guards_signed(double x) { return base::format_fixed(x, 1); }

// Two limits in ATRs, compared with the absolute size of the m3 and weighted momentum.
struct KnifeBase {
  double high;
  double medium;
};
// Ranging markets get the lowest limits and extreme ones the highest, so the same move counts as
// more dangerous in a range. Regimes not named here, UNKNOWN included, take the last pair.
KnifeBase guards_knife_base(const std::string& regime) {
  if (regime == "WEAK_TREND" || regime == "STRONG_TREND" || regime == "STEALTH_TREND") return {2.0, 1.25};
  if (regime == "RANGING" || regime == "TRANSITION") return {1.05, 0.65};
  if (regime == "EXTREME" || regime == "VOLATILITY_SPIKE") return {2.3, 1.5};
  return {1.45, 0.95};
}

// The falling-knife thresholds of a regime, scaled by the configured ones and
// lowered by a fifth when the last bars' volume has dried up.
KnifeBase guards_knife_thresholds(const std::string& regime, const Json& bars) {
  const core::FallingKnifeThresholds config = core::get_falling_knife_thresholds();
  // The scale is the mean of two ratios to reference values, held within 0.65 to 1.6. With high_m3
  // at 0.5 and high_weighted at 0.35 it is (2 + 1) / 2 = 1.5, so a RANGING high limit of 1.05
  // becomes 1.575. Doubling both settings would give 2, which is cut to 1.6.
  const double high_scale = std::clamp((config.high_m3 / 0.25 + config.high_weighted / 0.35) / 2.0, 0.65, 1.6);
  const double medium_scale = std::clamp((config.medium_m3 / 0.12 + config.medium_weighted / 0.18) / 2.0, 0.65, 1.6);
  const KnifeBase base_thresholds = guards_knife_base(regime);
  KnifeBase out{base_thresholds.high * high_scale, base_thresholds.medium * medium_scale};
  std::vector<double> volumes;
  // Looks at the last ten bars at most; bars without a usable tick_volume are skipped, so the list
  // may be shorter than the window.
  const std::size_t from = bars.size() > 10 ? bars.size() - 10 : 0;
  for (std::size_t i = from; i < bars.size(); ++i)
    if (auto v = guards_number(base::json_find(bars[i], "tick_volume"))) volumes.push_back(*v);
  // Compares the mean of the last three volumes with the mean of the first five in the window.
  // With fewer than eight volumes the two groups overlap, and with fewer than five the step is
  // skipped.
  if (volumes.size() >= 5) {
    const std::size_t n = volumes.size();
    const double recent = (volumes[n - 1] + volumes[n - 2] + volumes[n - 3]) / 3.0;
    double first5 = 0;
    for (std::size_t i = 0; i < 5; ++i) first5 += volumes[i];
    // A zero sum is replaced by a baseline of 1, so three zero volumes at the end still count as
    // dried up.
    const double baseline = first5 == 0 ? 1.0 : first5 / 5.0;
    // Example: a baseline of 100 and a recent mean of 60 is below 70, so limits of 2.0 and 1.25
    // drop to 1.6 and 1.0.
    if (recent < baseline * 0.7) {
      out.high *= 0.8;
      out.medium *= 0.8;
    }
  }
  return out;
}

// The last three bars' high-to-low range in ATRs; absent with fewer bars or
// no positive high.
std::optional<double> guards_recent_range_atr(const Json& bars, double atr) {
  if (bars.size() < 3) return std::nullopt;
  // Starting from the infinities lets the first bar set both ends.
  double peak = -INFINITY, trough = INFINITY;
  for (std::size_t i = bars.size() - 3; i < bars.size(); ++i) {
    const Json& bar = bars[i];
    // The close stands in for a missing high or low, and a missing close reads as 0.
    const double close = guards_number(base::json_find(bar, "close")).value_or(0.0);
    peak = std::max(peak, guards_number(base::json_find(bar, "high")).value_or(close));
    trough = std::min(trough, guards_number(base::json_find(bar, "low")).value_or(close));
  }
  if (!(peak > 0)) return std::nullopt;
  // The caller must have checked that atr is positive. Example: a peak of 2010, a trough of 1995
  // and an atr of 5 give 3.0.
  return (peak - trough) / atr;
}

// The execution state moves to REJECTED before the outcome is built; `extra`
// keys join the attribution in the event's metadata.
void guards_mark_rejected(PipelineRunContext& ctx, const std::string& reason, const Json& extra = Json::object()) {
  // Without an explicit state path the event goes to the project's default execution state file.
  const fs::path path = ctx.state_path ? *ctx.state_path : ctx.project_root / "data" / "execution_state.json";
  Json metadata = ctx.signal_attribution.to_json();
  // Extra keys are written after the attribution, so on a shared name the extra value wins.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) metadata[key] = value;
  bridge::transition_state(path, ctx.signal_id, OrderStatus::rejected, reason, metadata);
}

// The state transition comes first: if it throws, the rejection builder does not run and the
// signal gets no reject_reason. The snapshot ends up on the signal and in the report, while extra
// reaches the state event's metadata.
PipelineOutcome guards_open_block(PipelineRunContext& ctx, const std::string& reason, Json snapshot,
                                  const Json& extra = Json::object()) {
  guards_mark_rejected(ctx, reason, extra);
  return _build_open_guard_rejection_outcome(ctx, reason, snapshot);
}

// The same order as guards_open_block, for refusals that name a direction instead of carrying a
// snapshot.
PipelineOutcome guards_binding_block(PipelineRunContext& ctx, const std::string& direction, const std::string& reason) {
  guards_mark_rejected(ctx, reason);
  return _build_binding_rejection_outcome(ctx, direction, reason);
}

// Returns the first value that still has text after trimming, so the order of the list is the
// order of precedence; empty when none has any.
std::string guards_first_text(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (!v || v->is_null()) continue;
    std::string text = base::trim(base::json_text(*v));
    if (!text.empty()) return text;
  }
  return "";
}

// The strategy id the live open guard is asked with (not canonicalised).
std::string guards_signal_strategy(const Json& signal) {
  // The top-level id wins, then the one in the nested signal, then the one in the payload.
  std::string sid = base::trim(base::json_text_or(signal, "strategy_id"));
  if (sid.empty()) sid = base::trim(base::json_text_or(guards_map(signal, "signal"), "strategy_id"));
  if (sid.empty()) sid = base::trim(base::json_text_or(guards_map(signal, "payload"), "strategy_id"));
  return sid;
}

}  // namespace

// Installing an empty resolver brings back the shared cache, because guards_market_context tests
// the copy before calling it.
void set_falling_knife_market_context(FallingKnifeMarketContext resolver) {
  GuardsContextSeam& seam = guards_context_seam();
  std::lock_guard<std::mutex> g(seam.mutex);
  seam.resolver = std::move(resolver);
}

// Measures how hard the market is moving against the entry side and grades it LOW, MEDIUM or HIGH.
// It changes nothing in the context; guard_falling_knife acts on the returned record. Early
// returns hand back what is filled in so far, with the risk still LOW.
Json _detect_falling_knife_risk(const PipelineRunContext& ctx, const std::string& signal_side) {
  // All keys are set up front because guard_falling_knife indexes them on a const record, where a
  // missing key is not created.
  Json record = Json{{"risk_level", "LOW"},
                     {"momentum_direction", "NEUTRAL"},
                     {"momentum_strength_pct", 0.0},
                     {"bar_timeframe", ""},
                     {"should_force_pullback", false},
                     {"should_reject_open", false},
                     {"reason", ""}};
  // Text that names no entry side gives the untouched LOW record.
  const auto entry_side = side_from_text(base::trim(signal_side));
  if (!entry_side || !is_entry_side(*entry_side)) return record;
  const std::string side(to_text(*entry_side));
  try {
    const Json market = guards_market_context(ctx);
    const Json& momentum = guards_map(market, "momentum");
    const double atr = guards_number(base::json_find(momentum, "atr")).value_or(0.0);
    // Without a positive ATR nothing can be measured in ATRs, and the range below would divide by
    // zero.
    if (!(atr > 0)) return record;
    const double m3 = guards_number(base::json_find(momentum, "m3_atr")).value_or(0.0);
    const double weighted = guards_number(base::json_find(momentum, "weighted_atr")).value_or(0.0);

    // The momentum data's own timeframe comes first, then those of the market, the request and the
    // signal; M5 is assumed when none is given.
    std::string timeframe = guards_first_text({base::json_find(momentum, "timeframe"),
                                               base::json_find(ctx.market.doc, "timeframe"),
                                               base::json_find(ctx.engine_request, "timeframe"),
                                               base::json_find(ctx.signal, "timeframe")});
    record["bar_timeframe"] = base::to_upper(timeframe.empty() ? std::string(to_text(Timeframe::m5)) : timeframe);
    const std::string direction = base::json_upper_or(momentum, "momentum_direction", "NEUTRAL");
    record["momentum_direction"] = direction;
    if (direction != "BULLISH" && direction != "BEARISH") return record;
    // The sign of the weighted momentum decides, not the direction word: a SELL against +1.3 goes
    // on, while a BUY against +1.3 stops here at LOW.
    const bool contrarian = (entry_side == Side::sell && weighted > 0) || (entry_side == Side::buy && weighted < 0);
    if (!contrarian) return record;

    const std::string regime = base::json_upper_or(market, "regime", "UNKNOWN");
    const std::string session_mode = base::json_upper_or(market, "session_mode", "NORMAL");
    const std::string counter_risk = base::json_upper_or(market, "counter_trend_risk", "LOW");

    const Json* bars_ptr = base::json_find(ctx.market.doc, "bars");
    // Anything but an array becomes an empty list, which leaves the thresholds without the volume
    // cut and the recent range absent.
    const Json bars = bars_ptr && bars_ptr->is_array() ? *bars_ptr : Json::array();
    const KnifeBase thresholds = guards_knife_thresholds(regime, bars);
    const double high = thresholds.high, medium = thresholds.medium;

    std::string risk = "LOW";
    std::string reason;
    // Three bars that span more than 2.5 ATR while m3 stays under 0.5 suggest a sharp move that
    // has turned back. This gives MEDIUM as a starting point, which the threshold tests below may
    // raise or give a new reason.
    if (auto range = guards_recent_range_atr(bars, atr); range && *range > 2.5 && std::fabs(m3) < 0.5) {
      risk = "MEDIUM";
      reason = "FALLING_KNIFE_V_RECOVERY:" + side + "_vs_" + direction + "_range=" + guards_signed(*range) +
               "ATR_m3=" + guards_signed(m3) + "ATR";
    }
    // Either measure alone is enough, and reaching the limit exactly counts.
    if (std::fabs(m3) >= high || std::fabs(weighted) >= high) {
      risk = "HIGH";
      record["should_force_pullback"] = true;
      reason = "FALLING_KNIFE:" + side + "_vs_" + direction + "_m3=" + guards_signed(m3) + "ATR_w=" +
               guards_signed(weighted) + "ATR";
    } else if (std::fabs(m3) >= medium || std::fabs(weighted) >= medium) {
      risk = "MEDIUM";
      reason = "FALLING_KNIFE_MEDIUM:" + side + "_vs_" + direction + "_m3=" + guards_signed(m3) + "ATR";
    }
    record["risk_level"] = risk;
    record["reason"] = reason;
    // Weighted momentum as a percentage of the high limit, capped at 200: 1.0 against a limit of
    // 2.0 gives 50.0.
    record["momentum_strength_pct"] =
        base::round_half_even(std::min(200.0, std::fabs(weighted) / std::max(high, 0.01) * 100.0), 1);

    static const char* kHardRegimes[] = {"EXTREME", "RANGING", "FAKE_TREND", "TRANSITION", "VOLATILITY_SPIKE"};
    const bool hard_regime = std::any_of(std::begin(kHardRegimes), std::end(kHardRegimes),
                                         [&](const char* r) { return regime == r; });
    // A HIGH risk refuses the open only in a hard regime, a noisy or defensive Asian session, or
    // under high counter-trend risk; elsewhere it just forces a pullback entry. Example with
    // unscaled limits and normal volume: a BUY with m3 -0.3 and weighted -1.2 is HIGH in RANGING
    // (limit 1.05) and is refused, but does not reach even the medium limit of 1.25 in WEAK_TREND.
    if (risk == "HIGH" &&
        (hard_regime || session_mode == "ASIA_NOISE" || session_mode == "ASIA_DEFENSIVE" || counter_risk == "HIGH")) {
      record["should_reject_open"] = true;
      record["reason"] = reason + ":HARD_REJECT:" + regime + ":" + session_mode + ":" + counter_risk;
    } else if (risk == "MEDIUM" && (regime == "RANGING" || regime == "TRANSITION") && counter_risk == "HIGH") {
      // The risk stays MEDIUM and the entry is not refused, but the guard will pick a pullback
      // limit instead of a plain one.
      record["should_force_pullback"] = true;
    }
  } catch (const std::exception& e) {
    // The detector never fails: what it measured so far stands.
    base::log_warning_once(std::string("falling-knife detector stopped early: ") + e.what());
  }
  return record;
}

namespace {

// What the entry guards share for one opening signal.
struct GuardRun {
  // The members are filled by position in _evaluate_guard_outcome, and four neighbours are
  // strings: reordering them would swap values without a compile error. The context is borrowed,
  // and guards write to it through this reference.
  PipelineRunContext& ctx;
  std::string side;       // BUY or SELL
  std::string authority;  // the macro authority context
  std::string nominal;    // the binding direction as the macro names it
  std::string binding;    // the direction that binds execution
  Json listed = Json::array();  // the open guard's positions
};

using Guard = std::optional<PipelineOutcome>;

// The direction that binds execution: the macro's, else a hard-bound
// direction of the aggregated intent's own macro view.
std::string guards_binding_direction(const PipelineRunContext& ctx, const Json& macro) {
  std::string binding = routing::_resolve_execution_binding_direction(macro);
  // Any direction other than NEUTRAL from the cycle's own macro settles it; the intent is
  // consulted only after that.
  if (binding != "NEUTRAL") return binding;
  const Json& intent_context = guards_map(ctx.aggregated.doc, "agent_context");
  // When the intent's agent_context has no macro entry, the agent_context itself is read as the
  // macro view.
  const Json& intent_macro =
      base::json_find(intent_context, "macro") ? guards_map(intent_context, "macro") : intent_context;
  // The intent's view binds only with HARD_BIND authority and a definite LONG or SHORT; otherwise
  // the result stays NEUTRAL.
  if (routing::_resolve_macro_authority_context(intent_macro) == "HARD_BIND") {
    const std::string d = routing::_resolve_execution_binding_direction(intent_macro);
    if (d == "LONG" || d == "SHORT") binding = d;
  }
  return binding;
}

// 1-2. Incident controls and the kill switch.
Guard guard_incident_controls(GuardRun& g) {
  PipelineRunContext& ctx = g.ctx;
  const Json& controls = ctx.runtime_state.controls();
  // Tested before the kill switch, so when both are on the refusal carries the incident reason.
  // Without a stored reason it reads INCIDENT_DISABLE_NEW_OPEN:auto_action.
  if (guards_switch_on(base::json_find(controls, "disable_new_open"))) {
    std::string why = base::json_text_or(controls, "disable_new_open_reason");
    if (why.empty()) why = "auto_action";
    const std::string reason = "INCIDENT_DISABLE_NEW_OPEN:" + why;
    return guards_open_block(ctx, reason,
                             Json{{"allow_open", false}, {"reason", reason}, {"incident_controls", controls}});
  }
  if (ctx.runtime_state.kill_switch_on()) {
    return guards_open_block(ctx, "KILL_SWITCH_HARD_BLOCK",
                             Json{{"allow_open", false}, {"reason", "KILL_SWITCH_HARD_BLOCK"}, {"kill_switch", true}});
  }
  return std::nullopt;
}

// 3. Macro binding.
Guard guard_macro_binding(GuardRun& g) {
  // The conflict is judged on the binding direction, which may come from the intent, while the
  // refusal reports the nominal one from the macro.
  if (routing::_binding_side_conflicts(Json(g.binding), Json(g.side)))
    return guards_binding_block(g.ctx, g.nominal, "MACRO_DIRECTION_BINDING_BLOCK");
  return std::nullopt;
}

// 4. Structural hard conflict.
Guard guard_structural_conflict(GuardRun& g) {
  PipelineRunContext& ctx = g.ctx;
  const Json* structural = base::json_find(guards_map(ctx.agent_context, "interpreter"), "hard_conflict_guard");
  // Under HARD_BIND the structural view has no say, since the macro binding guard has already
  // judged the side.
  if (!structural || !structural->is_object() || !guards_switch_on(base::json_find(*structural, "enabled")) ||
      g.authority == "HARD_BIND")
    return std::nullopt;
  const Json structural_side = Json(base::json_upper_or(*structural, "structural_side", to_text(Side::none)));
  if (!routing::_structural_side_conflicts(structural_side, Json(g.side))) return std::nullopt;
  // Both copies are stored before the refusal is built, so the execution decision derived there
  // works from documents that already hold them.
  ctx.signal["structural_conflict_guard"] = *structural;
  if (!ctx.aggregated.doc.is_object()) ctx.aggregated.doc = Json::object();
  ctx.aggregated.doc["structural_conflict_guard"] = *structural;
  return guards_binding_block(ctx, g.nominal, "STRUCTURAL_DIRECTION_CONFLICT_BLOCK");
}

// 5. The falling knife: a hard one refuses the open; a medium or high risk
// turns the entry into a limit (a pullback limit when high or forced).
Guard guard_falling_knife(GuardRun& g) {
  PipelineRunContext& ctx = g.ctx;
  const Json knife = _detect_falling_knife_risk(ctx, g.side);
  const Json knife_view = Json{{"risk_level", knife["risk_level"]},
                               {"momentum_direction", knife["momentum_direction"]},
                               {"momentum_strength_pct", knife["momentum_strength_pct"]},
                               {"bar_timeframe", knife["bar_timeframe"]},
                               {"reason", knife["reason"]}};
  // Recorded for LOW risk as well, and before any refusal, so the attribution is set by the time
  // guards_mark_rejected writes it out.
  ctx.signal_attribution.set("falling_knife", knife_view);
  if (knife.value("should_reject_open", false)) {
    std::string reason = knife.value("reason", std::string());
    if (reason.empty()) reason = "FALLING_KNIFE_HARD_REJECT";
    return guards_open_block(ctx, reason, Json{{"allow_open", false}, {"reason", reason}, {"falling_knife", knife_view}});
  }
  const std::string knife_risk = knife.value("risk_level", std::string("LOW"));
  // LOW risk leaves the signal as it was; from here on the entry is allowed but its style is
  // overwritten.
  if (knife_risk != "MEDIUM" && knife_risk != "HIGH") return std::nullopt;
  ctx.signal["entry_style_forced_by"] = "FALLING_KNIFE_" + knife_risk;
  // Indexing creates a null when the signal has no risk_flags, which then becomes an array. A
  // value of another type is left alone.
  Json* flags = &ctx.signal["risk_flags"];
  if (flags->is_null()) *flags = Json::array();
  if (flags->is_array()) {
    const std::string flag = knife_risk == "HIGH" ? "FALLING_KNIFE_HARD" : "FALLING_KNIFE_SOFT";
    // The search keeps a flag that is already listed from being added twice.
    if (std::find(flags->begin(), flags->end(), Json(flag)) == flags->end()) flags->push_back(flag);
  }
  // The second test matters for a MEDIUM risk that the detector marked for a pullback.
  if (knife_risk == "HIGH" || knife.value("should_force_pullback", false)) {
    ctx.signal["entry_timing_hint"] = "WAIT_PULLBACK";
    ctx.signal["entry_style"] = "PULLBACK_LIMIT";
  } else {
    ctx.signal["entry_style"] = "LIMIT";
  }
  return std::nullopt;
}

// A missing or unusable metric reads as 0, which for the daily loss and the position count means
// nothing to object to.
double guards_account(const PipelineRunContext& ctx, std::string_view key) {
  return guards_number(base::json_find(guards_map(ctx.engine_request, "account_metrics"), key)).value_or(0.0);
}

// 6. Daily realised loss.
Guard guard_daily_loss(GuardRun& g) {
  const double daily_limit = guards_param("max_daily_loss_pct", 2.0);
  const double daily_loss = guards_account(g.ctx, "daily_realized_loss_pct");
  // A limit of zero or less turns the guard off, and a loss equal to the limit already blocks:
  // 2.00 against 2.0 gives DAILY_LOSS_CIRCUIT_BREAKER:2.00%>=2.0%.
  if (!(daily_limit > 0 && daily_loss >= daily_limit)) return std::nullopt;
  const std::string reason = "DAILY_LOSS_CIRCUIT_BREAKER:" + base::format_fixed(daily_loss, 2) +
                             "%>=" + base::format_fixed(daily_limit, 1) + "%";
  return guards_open_block(g.ctx, reason,
                           Json{{"allow_open", false},
                                {"reason", reason},
                                {"daily_realized_loss_pct", daily_loss},
                                {"max_daily_loss_pct", daily_limit}});
}

// 7. Account total loss.
Guard guard_account_total_loss(GuardRun& g) {
  const double stop = guards_param("account_total_loss_stop_pct", 30.0);
  const double balance = guards_account(g.ctx, "balance");
  // The positive balance is also what keeps the division below defined.
  if (!(stop > 0 && balance > 0)) return std::nullopt;
  // Rounded before the comparison, so the decision agrees with the figure in the reason: a balance
  // of 10000 and equity of 7000.4 is 29.996%, which becomes 30.00 and trips a stop of 30.
  const double drawdown = base::round_half_even((balance - guards_account(g.ctx, "equity")) / balance * 100.0, 2);
  if (drawdown < stop) return std::nullopt;
  const std::string reason = "ACCOUNT_TOTAL_LOSS_STOP:" + base::format_fixed(drawdown, 2) +
                             "%>=" + base::format_fixed(stop, 1) + "%";
  return guards_open_block(
      g.ctx, reason,
      Json{{"allow_open", false}, {"reason", reason}, {"drawdown_pct", drawdown}, {"total_loss_stop_pct", stop}});
}

// 8. Open positions.
Guard guard_open_positions(GuardRun& g) {
  // The clamp keeps the cast within the integer's range; the cast drops fractions, so 2.9 counts
  // as 2.
  auto whole = [](double x) { return static_cast<long long>(std::clamp(x, -1e15, 1e15)); };
  // The one limit the risk manager holds too, and every page shows.
  const long long max_open = risk::max_open_positions_in_force();
  const long long current = whole(guards_account(g.ctx, "current_open_positions"));
  // A limit of zero or less disables this guard; otherwise reaching the limit blocks, so with a
  // limit of 3 the fourth position is refused.
  if (!(max_open > 0 && current >= max_open)) return std::nullopt;
  const std::string reason = "MAX_OPEN_POSITIONS:" + std::to_string(current) + ">=" + std::to_string(max_open);
  return guards_open_block(g.ctx, reason,
                           Json{{"allow_open", false},
                                {"reason", reason},
                                {"current_open_positions", current},
                                {"max_open_positions", max_open}});
}

// 9. Single entry: under a directed entry policy, no second position of the
// entry owner's strategy nor on the same side.
Guard guard_single_entry(GuardRun& g) {
  PipelineRunContext& ctx = g.ctx;
  const Json& route = guards_map(ctx.scheduler.doc, "route");
  const Json& decision = guards_map(ctx.aggregated.doc, "execution_decision");
  // The scheduler's policy wins, and the aggregated intent's is read only when that one is empty.
  std::string policy = base::to_lower(ctx.scheduler.route.entry_policy);
  if (policy.empty()) policy = base::to_lower(base::trim(base::json_text_or(ctx.aggregated.doc, "entry_policy")));
  const bool single_entry = base::json_upper_or(decision, "decision") == "EXECUTE" &&
                            (policy == "regime_directed" || policy == "selected_strategy_only");
  // With no listed positions there is nothing to duplicate.
  if (!single_entry || g.listed.empty()) return std::nullopt;
  // The owner is sought in the execution decision, the route, the attribution's entry owner, its
  // attributed strategy and last the signal. The first one with text wins.
  std::string owner_text = guards_first_text(
      {base::json_find(decision, "entry_owner_strategy_id"), base::json_find(route, "entry_owner_strategy_id")});
  for (const std::string* id :
       {&ctx.signal_attribution.entry_owner_strategy_id, &ctx.signal_attribution.attributed_strategy_id})
    if (owner_text.empty()) owner_text = base::trim(*id);
  if (owner_text.empty()) owner_text = guards_first_text({base::json_find(ctx.signal, "strategy_id")});
  // Both the owner and the listed ids are made canonical, so two spellings with the same canonical
  // id match.
  const std::string owner = strategy::canonical_strategy_id(owner_text);
  long long same_strategy = 0, same_side = 0;
  for (const auto& position : g.listed) {
    const Json* sid = base::json_find(position, "strategy_id");
    if (strategy::canonical_strategy_id(sid ? base::json_text(*sid) : std::string()) == owner) ++same_strategy;
    if (base::json_upper_or(position, "side") == g.side) ++same_side;
  }
  // The strategy match is reported first, so a position that shares both strategy and side gives
  // the duplicate-strategy reason.
  if (same_strategy > 0) {
    const std::string reason = "SINGLE_ENTRY_DUPLICATE_STRATEGY_BLOCK:" + owner;
    return guards_open_block(ctx, reason,
                             Json{{"allow_open", false},
                                  {"reason", reason},
                                  {"entry_owner_strategy_id", owner},
                                  {"existing_same_strategy_positions", same_strategy}});
  }
  if (same_side > 0) {
    const std::string reason = "SINGLE_ENTRY_SAME_SIDE_BLOCK:" + g.side;
    return guards_open_block(ctx, reason,
                             Json{{"allow_open", false},
                                  {"reason", reason},
                                  {"entry_owner_strategy_id", owner},
                                  {"same_side", g.side},
                                  {"existing_same_side_positions", same_side}});
  }
  return std::nullopt;
}

// 10. The live open guard.
Guard guard_live_open(GuardRun& g) {
  PipelineRunContext& ctx = g.ctx;
  // A correction in seconds from the aggregated intent's correlation data; the clamp below keeps
  // its conversion to an integer in range, and fractions are dropped.
  const double adjustment = guards_number(base::json_find(guards_map(ctx.aggregated.doc, "correlation"),
                                                          "cooldown_adjustment_sec"))
                                .value_or(0.0);
  const std::string regime = base::json_text_or(ctx.agent_context, "regime");
  const risk::LiveOpenGuardVerdict live =
      risk::resolve_live_open_guard(ctx.project_root, g.side, static_cast<long long>(std::clamp(adjustment, -1e9, 1e9)),
                                    guards_signal_strategy(ctx.signal), regime);
  if (live.allow_open) return std::nullopt;
  const std::string reason = live.reason.empty() ? std::string("RUNTIME_OPEN_GUARD_BLOCK") : live.reason;
  // A cooldown's refusal keeps the length in force and its end, so every
  // page that shows the refusal shows how long it lasts and what is left.
  Json extra = Json::object();
  // The end is an absolute epoch time: 45 seconds left at epoch second 1000 gives 1045.
  if (live.cooldown_sec > 0)
    extra = Json{{"cooldown_sec", live.cooldown_sec},
                 {"cooldown_remaining_sec", live.cooldown_remaining_sec},
                 {"cooldown_until", base::now_epoch_s() + live.cooldown_remaining_sec}};
  return guards_open_block(ctx, reason, live.to_json(), extra);
}

}  // namespace

// Nothing means either that the signal opens no entry or that all guards passed; in the second
// case the falling-knife step may have changed the signal's entry style.
std::optional<PipelineOutcome> _evaluate_guard_outcome(PipelineRunContext& ctx) {
  if (!ctx.signal.is_object()) return std::nullopt;
  const SignalWords words = SignalWords::of(ctx.signal);
  // The side is dereferenced below on the strength of this check.
  if (!words.opens_entry()) return std::nullopt;

  // The binding direction, once.
  const Json& macro = guards_map(ctx.agent_context, "macro");
  GuardRun g{ctx, std::string(to_text(*words.side)), routing::_resolve_macro_authority_context(macro),
             routing::_resolve_binding_direction(macro), guards_binding_direction(ctx, macro)};

  // These three need neither the listed positions nor the market context, so a refusal here skips
  // both reads.
  for (Guard (*guard)(GuardRun&) : {guard_incident_controls, guard_macro_binding, guard_structural_conflict})
    if (Guard outcome = guard(g)) return outcome;

  // The open guard's positions, read once before the falling-knife step.
  const std::shared_ptr<const Json> guard_read = core::load_runtime_open_guard_shared(ctx.project_root);
  const Json& guard_state = *guard_read;
  const Json* listed = base::json_find(guard_state, "positions_all");
  // Copied into the run for the single-entry guard; a missing or malformed list leaves it empty,
  // and that guard then passes.
  if (listed && listed->is_array()) g.listed = *listed;

  // The order decides which reason is reported when several guards would refuse. The falling knife
  // goes first, so a refusal by a later guard already carries its finding in the attribution.
  for (Guard (*guard)(GuardRun&) : {guard_falling_knife, guard_daily_loss, guard_account_total_loss,
                                    guard_open_positions, guard_single_entry, guard_live_open})
    if (Guard outcome = guard(g)) return outcome;
  return std::nullopt;
}

}  // namespace pelmora::pipeline
