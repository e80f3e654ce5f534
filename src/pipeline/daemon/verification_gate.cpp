/*
 * Puts a signal that would open a position before an installed verifier and acts on the answer.
 * `_apply_llm_verification` gathers features and position context from the cycle, calls the
 * verifier and records the answer in the promotion info. A passed signal stays, with the
 * calibrated confidence in its trace; otherwise an idle signal takes its place. A failed call or a
 * verdict other than GO also returns a rejected outcome, while low confidence returns none. The
 * verifier is shared by the whole process behind a mutex and has to be installed first, or each
 * opening signal ends as a verification error.
 */
#include "pipeline/daemon/verification_gate.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "pipeline/daemon/cycle_gates.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/daemon/signal_words.hpp"
#include "pipeline/stage_numbers.hpp"
#include "routing/decision_policy.hpp"
#include "routing/snapshot_bars.hpp"

namespace pelmora::pipeline {

namespace {

struct VerificationSeam {
  std::mutex mutex;
  SignalVerifier verifier;
};
// Built on first use, so a verifier can be installed even during static initialisation.
VerificationSeam& verification_seam() {
  static VerificationSeam seam;
  return seam;
}

// Gives a reference into `holder`, or to a shared empty map when the key is missing or not a map,
// so lookups can be chained without checks. `holder` must outlive the result.
const Json& verification_map(const Json& holder, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = base::json_find(holder, key);
  return v && v->is_object() ? *v : empty;
}

// Null rather than 0 lets the verifier tell a missing reading from a real zero.
Json verification_number_or_null(const Json* v) {
  std::optional<double> n = finite_number(v);
  return n ? Json(*n) : Json(nullptr);
}

// A position's side as the runtime open guard reads it.
std::string verification_position_side(const Json& position) {
  // `type` is consulted only when `side` is missing or null; a `side` that is present but
  // unreadable does not fall back to it.
  const Json* v = base::json_find(position, "side");
  if (!v || v->is_null()) v = base::json_find(position, "type");
  if (!v || v->is_null()) return "";
  // A word, or the terminal's position type: 0 buys, 1 sells.
  const std::optional<Side> word = side_from_text(base::trim(base::json_text(*v)));
  if (word && is_entry_side(*word)) return std::string(to_text(*word));
  // Tried after the word. Codes other than 0 and 1 give an empty side.
  if (const std::optional<double> code = base::json_to_number(*v, false)) {
    if (*code == 0) return std::string(to_text(Side::buy));
    if (*code == 1) return std::string(to_text(Side::sell));
  }
  return std::string();
}

// Accepts the same forms as `TenantRuntimeState::kill_switch_on`; a change to the accepted words
// belongs in both.
bool verification_switch(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const std::string t = base::to_lower(base::trim(v->get<std::string>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
  }
  return false;
}

// A missing key or a value that is not a list becomes a new list first, as `push_back` needs an
// array or null.
void verification_append(Json& trace, const char* key, const std::string& text) {
  Json& list = trace[key];
  if (!list.is_array()) list = Json::array();
  list.push_back(text);
}

// A signal without an id gets the prefix plus the epoch second, so a low-confidence one ends up as
// `low_conf_<seconds>__low_confidence` once the caller adds its suffix.
std::string verification_base_id(const Json& signal, const char* fallback_prefix) {
  std::string id = base::trim(base::json_text_or(signal, "signal_id"));
  if (id.empty()) id = std::string(fallback_prefix) + std::to_string(base::now_epoch_s());
  return id;
}

}  // namespace

// Replaces the previous verifier. Passing an empty one uninstalls it, after which
// `verification_call` throws.
void set_signal_verifier(SignalVerifier verifier) {
  VerificationSeam& seam = verification_seam();
  std::lock_guard<std::mutex> g(seam.mutex);
  seam.verifier = std::move(verifier);
}

Json _build_verification_features(PipelineRunContext& ctx) {
  const Json& market = verification_map(ctx.engine_request, "market_metrics");
  const Json& account = verification_map(ctx.engine_request, "account_metrics");
  const Json& indicators = verification_map(verification_map(ctx.signal, "trace"), "indicators");

  Json features = Json::object();
  const std::string& regime = ctx.scheduler.route.regime;
  features["regime"] = regime.empty() ? std::string("UNKNOWN") : base::to_upper(regime);
  // The four keys are created up front, so the verifier finds them even when the trace has no
  // indicators.
  features["rsi14"] = nullptr;
  features["adx14"] = nullptr;
  features["ema9"] = nullptr;
  features["ema21"] = nullptr;
  if (!indicators.empty()) {
    features["rsi14"] = verification_number_or_null(base::json_find(indicators, "rsi14"));
    const Json* adx = base::json_find_set(indicators, "adx");
    features["adx14"] = verification_number_or_null(adx ? adx : base::json_find(indicators, "adx14"));
    features["ema9"] = verification_number_or_null(base::json_find(indicators, "ema9"));
    features["ema21"] = verification_number_or_null(base::json_find(indicators, "ema21"));
  }
  const double spread = finite_number(base::json_find(market, "spread_points")).value_or(0.0);
  double p90 = finite_number(base::json_find(market, "spread_p90_30m")).value_or(0.0);
  // A missing or zero p90 becomes 30, which gives 75 below, so the floor of 80 decides.
  if (p90 == 0) p90 = 30.0;
  features["spread"] = spread;
  // The floor of 80 applies up to a p90 of 32. A spread of 90 is an anomaly at a p90 of 20 (limit
  // 80) but not at 40 (limit 100).
  features["spread_anomaly"] = spread > std::max(p90 * 2.5, 80.0);
  features["circuit_open"] = ctx.runtime_state.kill_switch_on();
  const double losses = finite_number(base::json_find(account, "consecutive_losses")).value_or(0.0);
  // Clamped before the cast, because converting a double outside the integer's range is undefined
  // behaviour. Fractions are cut off: 2.7 becomes 2.
  features["consecutive_losses"] = static_cast<long long>(std::clamp(losses, -1e9, 1e9));
  try {
    routing::_hydrate_llm_verification_indicators(ctx.market.doc, _gate_symbol(ctx), features);
  } catch (const std::exception& e) {
    // Readings the bars cannot give stay null; the verifier works without them.
    base::log_warning_once(std::string("verification indicators not filled from bars: ") + e.what());
  }
  return features;
}

Json _build_verification_context(const PipelineRunContext& ctx) {
  const Json& market = verification_map(ctx.engine_request, "market_metrics");
  const Json& account = verification_map(ctx.engine_request, "account_metrics");
  const Json* open_v = base::json_find_set(account, "position_open");
  const Json* side_v = base::json_find_set(account, "position_side");
  bool position_open = open_v && verification_switch(open_v);
  std::string position_side = side_v ? base::to_upper(base::trim(base::json_text(*side_v))) : "";
  // The account metrics count only when both values are there. Otherwise a non-empty position list
  // overrides both, with the side taken from its first entry; with no list, whatever was read
  // above stands.
  if (!(open_v && side_v)) {
    const Json* listed = base::json_find(ctx.market.doc, "positions_all");
    if (listed && listed->is_array() && !listed->empty()) {
      position_open = true;
      position_side = verification_position_side((*listed)[0]);
    }
  }
  std::string session = base::json_text_or(market, "session");
  if (session.empty()) session = base::json_text_or(account, "session_name");
  return Json{{"position_open", position_open},
              {"position_side", position_side},
              {"session_mode", session},
              {"ts", base::fmt_iso_utc(base::now())}};
}

namespace {

// The installed verifier's answer for the signal; throws when none is
// installed or the answer has no calibrated confidence.
Json verification_call(PipelineRunContext& ctx, const std::string& side, double incoming) {
  // Copied under the lock and called outside it, so a slow verifier does not block
  // `set_signal_verifier`, and one that installs another verifier does not deadlock.
  SignalVerifier verifier;
  {
    VerificationSeam& seam = verification_seam();
    std::lock_guard<std::mutex> g(seam.mutex);
    verifier = seam.verifier;
  }
  if (!verifier) throw std::runtime_error("no signal verifier installed");
  const Json features = _build_verification_features(ctx);
  Json result = verifier(side, incoming, features, _build_verification_context(ctx));
  // The caller dereferences this number without checking, so an answer without it must not get
  // past here.
  if (!result.is_object() || !finite_number(base::json_find(result, "calibrated_confidence")))
    throw std::runtime_error("signal verifier gave no calibrated confidence");
  return result;
}

// A verification that failed: the signal becomes an idle one, rejected.
PipelineOutcome verification_error_outcome(PipelineRunContext& ctx) {
  ctx.promotion_info.llm_verification = VerificationRecord::verification_error();
  // Built before `ctx.signal` is replaced, since it reads the old signal's id. The idle signal and
  // the report share it.
  const std::string id = verification_base_id(ctx.signal, "llm_verify_err_") + "__verify_error";
  ctx.signal = _build_idle_signal(id, _gate_symbol(ctx), "LLM_VERIFICATION_ERROR", {"verification_call_failed"},
                                  {"LLM_VERIFY_ERROR"});
  PipelineOutcome outcome;
  outcome.execution_report = _make_execution_report(id, ReportStatus::rejected, "LLM_VERIFICATION_ERROR");
  outcome.ledger_events = {"llm_verification_error"};
  outcome.append_runtime_log = true;
  return outcome;
}

}  // namespace

// Nullopt means the cycle goes on with `ctx.signal`, which may by then be an idle one; an outcome
// means the signal was rejected. Signals that open nothing pass through untouched.
std::optional<PipelineOutcome> _apply_llm_verification(PipelineRunContext& ctx) {
  if (!ctx.signal.is_object()) return std::nullopt;
  const SignalWords words = SignalWords::of(ctx.signal);
  if (!words.opens_entry()) return std::nullopt;
  const std::string side(to_text(*words.side));

  // A copy: the edits reach the signal only when it passes, at the end.
  Json trace = verification_map(ctx.signal, "trace");
  const double incoming = finite_number(base::json_find(trace, "confidence")).value_or(0.0);

  Json result;
  try {
    result = verification_call(ctx, side, incoming);
  } catch (const std::exception& e) {
    // A failed verification rejects the signal; the cycle goes on with the next one.
    base::log_warning_once(std::string("signal verification failed: ") + e.what());
    return verification_error_outcome(ctx);
  }

  const double calibrated = *finite_number(base::json_find(result, "calibrated_confidence"));
  // A missing verdict counts as VETO, so the verifier has to say GO explicitly, in any letter
  // case.
  const std::string verdict = base::to_upper(base::json_text_or(result, "final_verdict", "VETO"));
  const std::string stage2 = base::json_text_or(result, "stage2_llm_verdict");
  const std::string reason = base::json_text_or(result, "adjustment_reason");
  auto field = [&](std::string_view key) {
    const Json* v = base::json_find(result, key);
    return v ? *v : Json(nullptr);
  };
  // Filled before the decision, so refused signals leave their figures too. A missing verdict is
  // recorded as null here, although it is treated as VETO below.
  VerificationRecord& record = ctx.promotion_info.llm_verification.emplace();
  record.original_confidence = incoming;
  record.calibrated_confidence = calibrated;
  record.final_verdict = field("final_verdict");
  record.stage2_llm_verdict = field("stage2_llm_verdict");
  record.stage4_gate_passed = field("stage4_gate_passed");
  record.adjustment_reason = field("adjustment_reason");
  record.latency_total_ms = field("latency_total_ms");

  const double minimum = routing::default_execution_min_confidence();
  // Tested before the verdict, so a GO with too little confidence is still dropped, and a veto
  // with too little is reported as low confidence. A value equal to the minimum passes. The test
  // uses the unrounded number: with a minimum of 0.6, 0.598 fails and reads `0.60<0.6`.
  if (calibrated < minimum) {
    const std::string id = verification_base_id(ctx.signal, "low_conf_") + "__low_confidence";
    ctx.signal = _build_idle_signal(
        id, _gate_symbol(ctx),
        "CONFIDENCE_TOO_LOW:" + base::format_fixed(calibrated, 2) + "<" + base::shortest_repr(minimum),
        {"calibrated_confidence:" + base::format_fixed(calibrated, 2), "reason:" + base::utf8_truncate(reason, 120)},
        {"LOW_CONFIDENCE"});
    // No report or ledger event is returned here, unlike for a veto; the reason travels in the
    // idle signal.
    return std::nullopt;
  }
  if (verdict != "GO") {
    const std::string id = verification_base_id(ctx.signal, "llm_veto_") + "__llm_veto";
    ctx.signal = _build_idle_signal(id, _gate_symbol(ctx), "LLM_VERIFICATION_VETO",
                                    {"original_confidence:" + base::shortest_repr(incoming), "stage2_verdict:" + stage2,
                                     "reason:" + base::utf8_truncate(reason, 120)},
                                    {"LLM_VETO", "STAGE2:" + stage2});
    PipelineOutcome outcome;
    outcome.execution_report = _make_execution_report(id, ReportStatus::rejected, "LLM_VERIFICATION_VETO");
    outcome.ledger_events = {"llm_verification_veto"};
    outcome.append_runtime_log = true;
    return outcome;
  }
  trace["confidence"] = calibrated;
  // Keeps the replaced confidence readable, for example `llm_calibrated:0.700->0.820`.
  verification_append(trace, "evidence",
                      "llm_calibrated:" + base::format_fixed(incoming, 3) + "->" + base::format_fixed(calibrated, 3));
  verification_append(trace, "risk_flags", "LLM_STAGE2:" + stage2);
  // Written back whole, so a trace that was missing or not a map is now a proper one.
  ctx.signal["trace"] = std::move(trace);
  return std::nullopt;
}

}  // namespace pelmora::pipeline
