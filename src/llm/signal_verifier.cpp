#include "llm/signal_verifier.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/trading_types.hpp"

namespace pelmora::llm {

namespace {

double verifier_clamp(double c) { return std::clamp(c, 0.1, 1.0); }

// A number feature: absent or null gives nothing; a number passes; anything
// else is a malformed feature.
std::optional<double> verifier_number(const Json& holder, std::string_view key) {
  const Json* v = base::json_find(holder, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number() || !std::isfinite(v->get<double>()))
    throw std::invalid_argument("malformed verifier feature: " + std::string(key));
  return v->get<double>();
}

bool verifier_flag(const Json& holder, std::string_view key) {
  const Json* v = base::json_find(holder, key);
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  throw std::invalid_argument("malformed verifier feature: " + std::string(key));
}

std::string verifier_text(const Json& holder, std::string_view key, std::string_view fallback) {
  const Json* v = base::json_find(holder, key);
  if (!v || v->is_null()) return std::string(fallback);
  if (!v->is_string()) throw std::invalid_argument("malformed verifier feature: " + std::string(key));
  return v->get<std::string>();
}

long long verifier_whole(const Json& holder, std::string_view key) {
  std::optional<double> n = verifier_number(holder, key);
  if (!n) return 0;
  return static_cast<long long>(std::clamp(*n, -1e9, 1e9));
}

double verifier_setting(const Json& section, std::string_view key, double fallback) {
  const Json* v = base::json_find(section, key);
  if (!v || v->is_null()) return fallback;
  std::optional<double> n = core::param_to_number(*v);
  return n && std::isfinite(*n) ? *n : fallback;
}

struct VerifierHolder {
  std::mutex mutex;
  std::unique_ptr<LLMVerifier> verifier;
};
VerifierHolder& verifier_holder() {
  static VerifierHolder holder;
  return holder;
}

}  // namespace

Json LLMVerification::to_json() const {
  return Json{{"verdict", verdict},
              {"adjusted_confidence", adjusted_confidence},
              {"reasoning", reasoning},
              {"risk_flags", risk_flags},
              {"regime_alignment", regime_alignment},
              {"momentum_signal", momentum_signal},
              {"anomaly_detected", anomaly_detected},
              {"latency_ms", latency_ms},
              {"llm_model", llm_model},
              {"ts", ts}};
}

Json CalibrationResult::to_json() const {
  return Json{{"original_confidence", original_confidence},
              {"calibrated_confidence", calibrated_confidence},
              {"adjustment_reason", adjustment_reason},
              {"final_verdict", final_verdict},
              {"stage1_passed", stage1_passed},
              {"stage2_llm_verdict", stage2_llm_verdict},
              {"stage3_risk_calibrated", stage3_risk_calibrated},
              {"stage4_gate_passed", stage4_gate_passed},
              {"latency_total_ms", latency_total_ms}};
}

LLMVerifier::LLMVerifier(VerifierSettings settings) : settings_(settings) {}

LLMVerification LLMVerifier::verify(const VerificationContext& context) {
  ++total_;
  LLMVerification out;
  out.ts = base::fmt_iso_utc(base::now());
  // Rule path: no model answers in this build.
  std::string verdict = "CONFIRM";
  double deduction = 0.0;
  std::vector<std::string> flags;
  if (context.spread_anomaly) {
    flags.emplace_back("SPREAD_ANOMALY");
    verdict = "UNCERTAIN";
    deduction += settings_.spread_anomaly_penalty;
  }
  if (context.circuit_open) {
    flags.emplace_back("CIRCUIT_OPEN");
    if (verdict == "CONFIRM") verdict = "UNCERTAIN";
    deduction += settings_.circuit_breaker_penalty;
  }
  if (context.rsi14 && (*context.rsi14 > 75 || *context.rsi14 < 25)) {
    flags.emplace_back("EXTREME_RSI");
    deduction += 0.05;
  }
  if (context.adx14 && *context.adx14 < 18) {
    flags.emplace_back("LOW_ADX");
    deduction += 0.05;
  }
  if (context.consecutive_losses >= 3) {
    flags.emplace_back("CONSECUTIVE_LOSSES");
    deduction += 0.08;
  }
  const std::optional<Side> side = side_from_text(base::trim(context.signal_side));
  const std::optional<Side> held = side_from_text(base::trim(context.position_side));
  if (context.position_open &&
      ((held == Side::buy && side == Side::sell) || (held == Side::sell && side == Side::buy))) {
    flags.emplace_back("POSITION_CONFLICT");
    deduction += 0.1;
  }
  out.verdict = verdict;
  out.adjusted_confidence = base::round_half_even(verifier_clamp(context.signal_confidence - deduction), 3);
  out.reasoning = flags.empty() ? std::string("Rule-based: No risk flags") : "Rule-based: " + base::join(flags, ", ");
  out.risk_flags = flags;
  out.regime_alignment = "NEUTRAL";
  out.momentum_signal = "STABLE";
  out.anomaly_detected = context.spread_anomaly || context.price_gap;
  out.latency_ms = 0.5;
  out.llm_model = "RULE_BASED";
  return out;
}

CalibrationResult LLMVerifier::calibrate(double original_confidence, const LLMVerification& verification,
                                         const Json& features) const {
  const bool spread_anomaly = verifier_flag(features, "spread_anomaly");
  const bool circuit_open = verifier_flag(features, "circuit_open");
  const long long losses = verifier_whole(features, "consecutive_losses");
  double c = verification.adjusted_confidence;
  if (std::fabs(c - original_confidence) < 0.01) {
    if (spread_anomaly) c = verifier_clamp(c - 0.1);
    if (losses >= 3) c = verifier_clamp(c - 0.08);
  }
  if (circuit_open) c = verifier_clamp(c - 0.15);
  if (verification.regime_alignment == "CONFLICTING") c = verifier_clamp(c - 0.12);
  else if (verification.regime_alignment == "ALIGNED") c = verifier_clamp(c + 0.05);

  const std::string regime = base::to_upper(verifier_text(features, "regime", "UNKNOWN"));
  double confirm_min = settings_.min_confidence_threshold;
  double uncertain_min = settings_.high_confidence_threshold;
  if (regime == "VOLATILITY_SPIKE" || regime == "EXTREME" || regime == "FAKE_TREND") {
    confirm_min = 0.75;
    uncertain_min = 0.85;
  } else if (regime.find("TREND") != std::string::npos) {
    confirm_min = 0.55;
    uncertain_min = 0.70;
  } else if (regime == "RANGING") {
    confirm_min = 0.70;
    uncertain_min = 0.82;
  }
  const bool go = !spread_anomaly && ((verification.verdict == "CONFIRM" && c >= confirm_min) ||
                                      (verification.verdict == "UNCERTAIN" && c >= uncertain_min));
  CalibrationResult result;
  result.original_confidence = original_confidence;
  result.calibrated_confidence = base::round_half_even(c, 3);
  result.adjustment_reason =
      verification.reasoning.empty() ? std::string("LLM verification applied") : verification.reasoning;
  result.final_verdict = go ? "GO" : "VETO";
  result.stage2_llm_verdict = verification.verdict;
  result.stage4_gate_passed = go;
  result.latency_total_ms = verification.latency_ms;
  return result;
}

VerifierSettings load_verifier_settings() {
  VerifierSettings s;
  Json section = Json::object();
  try {
    const Json rules = core::load_override_config();
    if (const Json* v = base::json_find(rules, "llm_verifier"); v && v->is_object()) section = *v;
  } catch (const std::exception& e) {
    // The verifier keeps its built-in settings when the rules cannot be read.
    base::log_warning_once(std::string("llm_verifier settings unreadable, using defaults: ") + e.what());
  }
  s.min_confidence_threshold = verifier_setting(section, "min_confidence_threshold", s.min_confidence_threshold);
  s.high_confidence_threshold = verifier_setting(section, "high_confidence_threshold", s.high_confidence_threshold);
  s.spread_anomaly_penalty = verifier_setting(section, "spread_anomaly_penalty", s.spread_anomaly_penalty);
  s.circuit_breaker_penalty = verifier_setting(section, "circuit_breaker_penalty", s.circuit_breaker_penalty);
  return s;
}

LLMVerifier& get_llm_verifier() {
  VerifierHolder& holder = verifier_holder();
  std::lock_guard<std::mutex> g(holder.mutex);
  if (!holder.verifier) holder.verifier = std::make_unique<LLMVerifier>(load_verifier_settings());
  return *holder.verifier;
}

CalibrationResult verify_and_calibrate(const std::string& signal_side, double original_confidence,
                                       const Json& features, const Json& context_values) {
  VerificationContext context;
  context.signal_side = signal_side;
  context.signal_confidence = original_confidence;
  context.regime = verifier_text(features, "regime", "UNKNOWN");
  context.rsi14 = verifier_number(features, "rsi14");
  context.adx14 = verifier_number(features, "adx14");
  context.ema9 = verifier_number(features, "ema9");
  context.ema21 = verifier_number(features, "ema21");
  context.spread = verifier_number(features, "spread").value_or(0.0);
  context.spread_anomaly = verifier_flag(features, "spread_anomaly");
  context.circuit_open = verifier_flag(features, "circuit_open");
  context.consecutive_losses = verifier_whole(features, "consecutive_losses");
  context.price_gap = verifier_flag(features, "price_gap_detected");
  if (!context_values.is_null() && !context_values.is_object())
    throw std::invalid_argument("verifier context values are not a map");
  if (context_values.is_object()) {
    for (auto it = context_values.begin(); it != context_values.end(); ++it) {
      const std::string& key = it.key();
      if (key == "position_open") context.position_open = verifier_flag(context_values, key);
      else if (key == "position_side") context.position_side = verifier_text(context_values, key, "");
      else if (key == "session_mode") context.session_mode = verifier_text(context_values, key, "");
      else if (key == "ts") context.ts = verifier_text(context_values, key, "");
      else throw std::invalid_argument("unknown verifier context key: " + key);
    }
  }
  LLMVerifier& verifier = get_llm_verifier();
  const LLMVerification verification = verifier.verify(context);
  return verifier.calibrate(original_confidence, verification, features);
}

}  // namespace pelmora::llm
