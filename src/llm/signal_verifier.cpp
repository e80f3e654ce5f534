/*
 * Puts a trading signal through a review and a gate: verify_and_calibrate turns loose JSON
 * features into a VerificationContext, verify gets a verdict from the model or the fixed rules,
 * and calibrate adjusts the confidence and settles on GO or VETO. The model path gives up by
 * returning nothing, which is what sends verify to rule_based. calibrate needs the verification of
 * the same signal, because the gap between the two confidences tells it whether deductions were
 * already taken. The memo and the execution feedback have a mutex each; the pause time has none
 * and belongs to the thread that calls verify.
 */
#include "llm/signal_verifier.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <iostream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/trading_context.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::llm {

namespace {

constexpr std::size_t kFeedbackWindow = 100;
constexpr std::size_t kFeedbackNotes = 1000;
constexpr double kModelTemperature = 0.1;
constexpr int kModelMaxTokens = 1000;
// Caps the text handed to the JSON parser at 1048576 bytes, measured after the fences are cut away
// and the rest is trimmed.
constexpr std::size_t kMaxVerifierReplyBytes = 1 << 20;

// Keeps a confidence within 0.1 to 1.0. calibrate applies it after each step, not once at the end,
// so order matters: 0.20 less 0.15 is lifted to 0.10, and a later 0.05 bonus gives 0.15, where a
// single final clamp would give 0.10.
double verifier_clamp(double c) { return std::clamp(c, 0.1, 1.0); }

// Seconds as a log shows them: "60", "2.5".
std::string seconds_text(double s) {
  // The magnitude test comes before the cast to long long, which is undefined for values out of
  // its range; infinity equals its own floor but fails the 1e12 limit and takes the other branch.
  return s == std::floor(s) && std::fabs(s) < 1e12 ? std::to_string(static_cast<long long>(s)) : base::shortest_repr(s);
}

std::string py_flag(bool b) { return b ? "True" : "False"; }

// A prompt number: "N/A" when absent or zero, else fixed decimals.
std::string prompt_number(const std::optional<double>& v, int decimals) {
  if (!v || *v == 0.0) return "N/A";
  return base::format_fixed(*v, decimals);
}

// Reads a field of the model's reply leniently: the fallback serves only when the key is not
// found, and a value of another kind is rendered as text instead of being refused.
std::string answered_text(const Json& reply, std::string_view key, std::string_view fallback) {
  const Json* v = base::json_find(reply, key);
  if (!v) return std::string(fallback);
  return v->is_string() ? v->get<std::string>() : base::json_text(*v);
}

// A number feature: absent or null gives nothing; a number passes; anything
// else is a malformed feature.
std::optional<double> verifier_number(const Json& holder, std::string_view key) {
  const Json* v = base::json_find(holder, key);
  if (!v || v->is_null()) return std::nullopt;
  // Non-finite numbers are refused as well, so the comparisons and the clamp in verifier_whole
  // never meet a NaN.
  if (!v->is_number() || !std::isfinite(v->get<double>()))
    throw std::invalid_argument("malformed verifier feature: " + std::string(key));
  return v->get<double>();
}

// Accepts 1 or 0 in place of a boolean, since features may carry flags as numbers; a text such as
// "true" throws.
bool verifier_flag(const Json& holder, std::string_view key) {
  const Json* v = base::json_find(holder, key);
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  throw std::invalid_argument("malformed verifier feature: " + std::string(key));
}

// The fallback covers an absent or null value only; an empty string is passed on as it stands.
std::string verifier_text(const Json& holder, std::string_view key, std::string_view fallback) {
  const Json* v = base::json_find(holder, key);
  if (!v || v->is_null()) return std::string(fallback);
  if (!v->is_string()) throw std::invalid_argument("malformed verifier feature: " + std::string(key));
  return v->get<std::string>();
}

// Cuts toward zero, so 2.9 losses count as 2 and stay below the limit of 3. The clamp to plus or
// minus 1e9 comes first because the cast needs a value that fits.
long long verifier_whole(const Json& holder, std::string_view key) {
  std::optional<double> n = verifier_number(holder, key);
  if (!n) return 0;
  return static_cast<long long>(std::clamp(*n, -1e9, 1e9));
}

// Settings are forgiving where features are strict: a value that yields no finite number gives the
// fallback instead of an exception. Ranges are not checked here, so the users of a setting handle
// zero and negative values themselves.
double verifier_setting(const Json& section, std::string_view key, double fallback) {
  const Json* v = base::json_find(section, key);
  if (!v || v->is_null()) return fallback;
  std::optional<double> n = core::param_to_number(*v);
  return n && std::isfinite(*n) ? *n : fallback;
}

// The traded symbol the prompts name, fixed when the verifier is made.
std::string verifier_symbol() {
  try {
    const std::string symbol = core::get_trading_context().symbol;
    // An empty symbol is treated like an unavailable context and falls through to the default,
    // which keeps the prompts from naming no instrument.
    if (!symbol.empty()) return symbol;
  } catch (const std::exception& e) {
    // The prompts name the default instrument when the context cannot be had.
    base::log_warning_once(std::string("[verifier] trading context unavailable: ") + e.what());
  }
  return "XAUUSD";
}

// The mutex guards the pointer, not the verifier behind it. get_llm_verifier hands out a reference
// after releasing the lock, so that reference must not be used past a call to forget_llm_verifier.
struct VerifierHolder {
  std::mutex mutex;
  std::unique_ptr<LLMVerifier> verifier;
};
// A function-local static is built on the first call, and the language makes that initialisation
// thread-safe, so the holder does not depend on the start-up order of other globals.
VerifierHolder& verifier_holder() {
  static VerifierHolder holder;
  return holder;
}

}  // namespace

// risk_flags goes out as the JSON it holds: a list of flag names from the rule path, or whatever
// value the model sent.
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

// stage1_passed and stage3_risk_calibrated show their initial true, as calibrate does not set
// them; a malformed feature leaves by exception and gives no result at all.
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

LLMVerifier::LLMVerifier(VerifierSettings settings, std::string symbol)
    : settings_(settings), symbol_(std::move(symbol)) {}

// Tells the model, in Chinese, that it is a verification expert for the symbol and must return
// JSON only, without explanation.
std::string LLMVerifier::system_prompt() const {
  return "你是一个专业的" + symbol_ + "交易信号验证专家。只返回JSON，不做解释。";
}

// Packs the signal, market readings, spread, breaker, position and losing streak into one Chinese
// line and ends it with the reply form. A confidence of 0.8 appears as "80%". price_gap,
// session_mode and ts are not told to the model.
std::string LLMVerifier::user_prompt(const VerificationContext& c) const {
  // Built once, as it does not depend on the signal. Its keys are the ones ask_model reads from
  // the reply, so a key renamed here must be renamed there too.
  static const std::string reply_form =
      Json{{"verdict", "CONFIRM|REJECT|UNCERTAIN"},
           {"reasoning", ""},
           {"risk_flags", Json::array()},
           {"regime_alignment", "ALIGNED|CONFLICTING|NEUTRAL"},
           {"momentum_signal", "BUILDING|FADING|STABLE"},
           {"anomaly_detected", false}}
          .dump();
  return "你是专业" + symbol_ + "交易信号验证专家。信号: " + c.signal_side +
         ", 置信度:" + base::format_fixed(c.signal_confidence * 100.0, 0) + "%, 市场:" + c.regime +
         "/RSI=" + prompt_number(c.rsi14, 1) + "/ADX=" + prompt_number(c.adx14, 1) +
         "/EMA9=" + prompt_number(c.ema9, 3) + "/EMA21=" + prompt_number(c.ema21, 3) +
         " 价差:" + base::shortest_repr(c.spread) + "点, 异常:" + py_flag(c.spread_anomaly) +
         ", 熔断:" + py_flag(c.circuit_open) + " 持仓:" + py_flag(c.position_open) + "(" + c.position_side +
         "), 连亏:" + std::to_string(c.consecutive_losses) + "。返回JSON: " + reply_form;
}

// Answers whether the pause still runs and clears it once it is over. The end is exclusive: a
// pause of 60 s set at 100 holds at 159.9 and is gone at 160, when the model is asked again.
bool LLMVerifier::model_paused(double now) {
  if (!paused_until_) return false;
  if (now < *paused_until_) return true;
  paused_until_.reset();
  return false;
}

void LLMVerifier::pause_model(double now, const std::string& reason) {
  // A pause length of zero or less switches pausing off together with its warning, so each
  // verification then tries the model.
  if (settings_.model_pause_sec <= 0) return;
  // Must be on the same monotonic clock as the start time verify passes to model_paused, or the
  // comparison means nothing.
  paused_until_ = now + settings_.model_pause_sec;
  // Logged once per pause: the verifications inside it stay quiet.
  base::log_warning("[verifier] risk-manager model unreachable (" + base::utf8_truncate(reason, 200) +
                    "); the rule path answers for the next " + seconds_text(settings_.model_pause_sec) + " s");
}

// Asks the model once and returns its review, or nothing when the rules must decide. Only an
// unreachable model or a late answer starts a pause; other failures cost this one verification and
// the next one asks again.
std::optional<LLMVerification> LLMVerifier::ask_model(const VerificationContext& context, double start) {
  // Counted from the start verify took, so building the prompts uses up the same budget. A
  // negative timeout is read as zero.
  const double deadline = start + std::max(0.0, settings_.timeout_ms) / 1000.0;
  AgentCallOptions options;
  options.temperature = kModelTemperature;
  options.max_tokens = kModelMaxTokens;
  // The timeout in whole seconds: 2500 ms becomes 2, and 400 ms becomes 0 and is raised to 1. The
  // upper bound of a day keeps the cast to int in range. The exact limit travels in
  // options.deadline.
  options.timeout_s = std::max(1, static_cast<int>(std::clamp(settings_.timeout_ms / 1000.0, 0.0, 86400.0)));
  options.deadline = deadline;
  const LLMCallResult reply = call_agent_llm(ROLE_RISK_MANAGER, system_prompt(), user_prompt(context), options);
  // Taken before the reply is parsed, so the reported latency covers the call and not the parsing.
  const double answered = base::monotonic();
  if (reply.degraded) {
    if (reply.unreachable) pause_model(answered, reply.degraded_reason);
    return std::nullopt;
  }
  std::optional<Json> parsed = verifier_reply_object(reply.content);
  // The clock is read again so that parsing counts against the deadline. The test stands before
  // the check of `parsed`, so a late reply starts the pause whether or not it was readable.
  if (base::monotonic() > deadline) {
    // An answer after the deadline is not waited for: the rule path decides.
    pause_model(base::monotonic(), "answer after the deadline");
    return std::nullopt;
  }
  // A reply in time but without a JSON object goes to the rules with no pause, because the model
  // itself did answer.
  if (!parsed) return std::nullopt;
  LLMVerification out;
  // Kept as the model wrote it. calibrate compares the exact words, so a verdict other than
  // "CONFIRM" or "UNCERTAIN", even in lower case, ends in VETO.
  out.verdict = answered_text(*parsed, "verdict", "UNCERTAIN");
  // The model is not asked for a number. Passing the signal's own confidence leaves no gap in
  // calibrate, which therefore takes the spread and loss deductions itself.
  out.adjusted_confidence = context.signal_confidence;
  out.reasoning = answered_text(*parsed, "reasoning", "");
  if (const Json* flags = base::json_find(*parsed, "risk_flags")) out.risk_flags = *flags;
  out.regime_alignment = answered_text(*parsed, "regime_alignment", "NEUTRAL");
  out.momentum_signal = answered_text(*parsed, "momentum_signal", "STABLE");
  if (const Json* a = base::json_find(*parsed, "anomaly_detected")) out.anomaly_detected = base::json_truthy(*a);
  out.latency_ms = base::round_half_even((answered - start) * 1000.0, 1);
  out.llm_model = reply.model;
  return out;
}

// Counts the request, tries the model unless it is paused, and otherwise lets rule_based answer.
// The caller can tell the two apart by llm_model, which the rules set to "RULE_BASED".
LLMVerification LLMVerifier::verify(const VerificationContext& context) {
  ++total_;
  const double start = base::monotonic();
  // Taken before the model call, so the stamp marks when the review began and not when the answer
  // came.
  const std::string ts = base::fmt_iso_utc(base::now());
  std::optional<LLMVerification> answer;
  if (!model_paused(start)) answer = ask_model(context, start);
  LLMVerification out;
  if (answer) {
    ++model_answers_;
    out = std::move(*answer);
  } else {
    out = rule_based(context);
  }
  // Replaces the stamp rule_based set for itself, so both paths carry the time the review began.
  out.ts = ts;
  remember(context, out);
  return out;
}

void LLMVerifier::remember(const VerificationContext& context, const LLMVerification& verification) {
  const std::string key = context.signal_side + ":" + context.regime + ":" +
                          base::format_fixed(context.signal_confidence, 2);
  std::lock_guard<std::mutex> g(memo_mutex_);
  memo_[key] = verification;
}

void LLMVerifier::record_execution(const std::string& signal_id, const std::string& direction, double confidence,
                                   const std::string& llm_verdict, const std::string& execution_result,
                                   std::optional<double> actual_pnl, double latency_ms) {
  // Held to the end, because the executions and the notes derived from them must change together
  // for get_stats.
  std::lock_guard<std::mutex> g(feedback_mutex_);
  const double now = base::now_epoch();
  executions_.push_back(Json{{"signal_id", signal_id},
                             {"direction", direction},
                             {"signal_confidence", confidence},
                             {"llm_verdict", llm_verdict},
                             {"execution_result", execution_result},
                             {"actual_pnl", base::json_or_null(actual_pnl)},
                             {"latency_ms", latency_ms},
                             {"ts", now}});
  while (executions_.size() > kFeedbackWindow) executions_.pop_front();
  if (executions_.size() < 10) return;
  double confirmed = 0, filled = 0;
  for (const Json& r : executions_) {
    if (base::json_str(r, "llm_verdict") != "CONFIRM") continue;
    confirmed += 1;
    if (base::json_str(r, "execution_result") == to_text(ReportStatus::filled)) filled += 1;
  }
  // Without a confirmed execution there is no ratio to judge, and the division below would be 0/0.
  if (confirmed == 0) return;
  const double accuracy = filled / confirmed;
  // Both limits are strict and the ratio is compared unrounded. With 8 confirmed, 5 filled give
  // 0.625 and INCREASE_SCRUTINY, 6 give 0.75 and no note, 7 give 0.875 and RELAX_SCRUTINY.
  const char* type = accuracy < 0.7 ? "INCREASE_SCRUTINY" : accuracy > 0.85 ? "RELAX_SCRUTINY" : nullptr;
  if (!type) return;
  // A note is added on each call while the ratio stays outside the band, so a run of similar notes
  // is normal.
  notes_.push_back(Json{{"type", type},
                        {"accuracy", base::round_half_even(accuracy, 3)},
                        {"sample_size", static_cast<long long>(confirmed)},
                        {"ts", now}});
  while (notes_.size() > kFeedbackNotes) notes_.pop_front();
}

// Takes the two locks one after the other and never both at once, so there is no lock order to
// keep; the feedback and the memo size may stem from slightly different moments.
Json LLMVerifier::get_stats() const {
  Json feedback;
  {
    std::lock_guard<std::mutex> g(feedback_mutex_);
    if (executions_.empty()) {
      // With no executions the averages would divide by zero, so readers must expect a feedback
      // object that holds "samples" alone.
      feedback = Json{{"samples", 0}};
    } else {
      long long confirms = 0, rejects = 0, filled = 0, confirmed_filled = 0;
      double latency = 0;
      const std::string filled_word(to_text(ReportStatus::filled));
      for (const Json& r : executions_) {
        const std::string verdict = base::json_str(r, "llm_verdict");
        const bool was_filled = base::json_str(r, "execution_result") == filled_word;
        confirms += verdict == "CONFIRM";
        rejects += verdict == "REJECT";
        filled += was_filled;
        // Counted apart from `filled`, which includes fills under other verdicts; confirm_accuracy
        // needs only the confirmed ones.
        confirmed_filled += verdict == "CONFIRM" && was_filled;
        latency += base::json_num(r, "latency_ms");
      }
      feedback = Json{{"samples", executions_.size()},
                      {"confirm_count", confirms},
                      {"reject_count", rejects},
                      {"filled_count", filled},
                      {"confirm_accuracy",
                       confirms ? base::round_half_even(double(confirmed_filled) / double(confirms), 3) : 0.0},
                      {"avg_latency_ms", base::round_half_even(latency / double(executions_.size()), 1)},
                      {"pending_updates", notes_.size()},
                      {"last_update_ts", notes_.empty() ? Json(0) : notes_.back()["ts"]}};
    }
  }
  std::size_t memo_size = 0;
  {
    std::lock_guard<std::mutex> g(memo_mutex_);
    memo_size = memo_.size();
  }
  // Used below with a floor of 1, so a verifier that has not worked yet reports a success rate of
  // 0; 3 model answers in 4 verifications report 0.75.
  const double total = static_cast<double>(total_.load());
  return Json{{"total_verifications", total_.load()},
              {"cache_size", memo_size},
              {"llm_success_rate", base::round_half_even(double(model_answers_.load()) / std::max(1.0, total), 3)},
              {"feedback", feedback}};
}

// Adds up the deductions of the conditions met and takes them off once. A signal at 0.80 with a
// spread anomaly (0.15 by default) and an RSI of 80 (0.05) ends at 0.60 as "UNCERTAIN". Only a
// spread anomaly or an open breaker changes the verdict; the other flags lower the confidence
// alone.
LLMVerification LLMVerifier::rule_based(const VerificationContext& context) const {
  LLMVerification out;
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
  // Readings of exactly 75 or 25 are not extreme, and an absent reading costs nothing.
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
  // Sides are compared as parsed values, so surrounding blanks do not matter, and text that names
  // no side cannot cause a conflict.
  const std::optional<Side> side = side_from_text(base::trim(context.signal_side));
  const std::optional<Side> held = side_from_text(base::trim(context.position_side));
  // Only an opposite open position counts; adding to one on the same side is not penalised.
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
  // A price gap marks the anomaly but adds no flag and no deduction.
  out.anomaly_detected = context.spread_anomaly || context.price_gap;
  // A fixed figure and not a measurement.
  out.latency_ms = 0.5;
  out.llm_model = "RULE_BASED";
  out.ts = base::fmt_iso_utc(base::now());
  return out;
}


// Starts from the reviewed confidence, applies the deductions not yet taken, picks the thresholds
// for the regime and decides. It changes no member, and it throws when a feature it reads has the
// wrong kind.
CalibrationResult LLMVerifier::calibrate(double original_confidence, const LLMVerification& verification,
                                         const Json& features) const {
  const bool spread_anomaly = verifier_flag(features, "spread_anomaly");
  const bool circuit_open = verifier_flag(features, "circuit_open");
  const long long losses = verifier_whole(features, "consecutive_losses");
  double c = verification.adjusted_confidence;
  // A gap under 0.01 means the review took nothing off, as with a model answer. With a spread
  // anomaly, a model answer at 0.80 drops to 0.70 here, while a rule answer already lowered from
  // 0.80 to 0.65 is not charged again.
  if (std::fabs(c - original_confidence) < 0.01) {
    if (spread_anomaly) c = verifier_clamp(c - 0.1);
    if (losses >= 3) c = verifier_clamp(c - 0.08);
  }
  // Stands outside the gap test and so applies to model and rule answers alike.
  if (circuit_open) c = verifier_clamp(c - 0.15);
  // Moves model answers only, because the rule path reports NEUTRAL.
  if (verification.regime_alignment == "CONFLICTING") c = verifier_clamp(c - 0.12);
  else if (verification.regime_alignment == "ALIGNED") c = verifier_clamp(c + 0.05);

  const std::string regime = base::to_upper(verifier_text(features, "regime", "UNKNOWN"));
  // The configured thresholds hold for regimes that none of the branches below names, such as
  // "UNKNOWN". An uncertain verdict has to clear the higher one.
  double confirm_min = settings_.min_confidence_threshold;
  double uncertain_min = settings_.high_confidence_threshold;
  // Must be tested before the search for "TREND": "FAKE_TREND" contains that word and would
  // otherwise get the lower limits of 0.55 and 0.70.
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
  // A spread anomaly vetoes whatever the confidence. The unrounded value is compared, so 0.6496
  // fails a limit of 0.65 although the result reports it as 0.65.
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
    // A section that is missing or not an object stays empty, and every setting below then keeps
    // its built-in value.
    if (const Json* v = base::json_find(rules, "llm_verifier"); v && v->is_object()) section = *v;
  } catch (const std::exception& e) {
    // The verifier keeps its built-in settings when the rules cannot be read.
    base::log_warning_once(std::string("llm_verifier settings unreadable, using defaults: ") + e.what());
  }
  s.min_confidence_threshold = verifier_setting(section, "min_confidence_threshold", s.min_confidence_threshold);
  s.high_confidence_threshold = verifier_setting(section, "high_confidence_threshold", s.high_confidence_threshold);
  s.spread_anomaly_penalty = verifier_setting(section, "spread_anomaly_penalty", s.spread_anomaly_penalty);
  s.circuit_breaker_penalty = verifier_setting(section, "circuit_breaker_penalty", s.circuit_breaker_penalty);
  s.timeout_ms = verifier_setting(section, "timeout_ms", s.timeout_ms);
  s.model_pause_sec = verifier_setting(section, "model_pause_sec", s.model_pause_sec);
  return s;
}

LLMVerifier& get_llm_verifier() {
  VerifierHolder& holder = verifier_holder();
  std::lock_guard<std::mutex> g(holder.mutex);
  // Built under the lock, so two first callers get the same verifier. The mutex is not recursive:
  // the settings and symbol loaders must not call get_llm_verifier.
  if (!holder.verifier) holder.verifier = std::make_unique<LLMVerifier>(load_verifier_settings(), verifier_symbol());
  return *holder.verifier;
}

// Drops the counters, the memo, the feedback and a running pause along with the settings.
void forget_llm_verifier() {
  VerifierHolder& holder = verifier_holder();
  std::lock_guard<std::mutex> g(holder.mutex);
  holder.verifier.reset();
}

std::optional<Json> verifier_reply_object(const std::string& text) {
  std::string body = text;
  // The tagged fence is looked for first, even if a plain one stands earlier. Otherwise the word
  // "json" would stay at the head of the body and break the parse.
  if (auto marker = text.find("```json"); marker != std::string::npos) {
    // Skips the 7 characters of the marker. With no closing fence the body runs to the end of the
    // text, so a reply missing only its last fence can still be read.
    const std::size_t from = marker + 7;
    const std::size_t close = text.find("```", from);
    body = text.substr(from, close == std::string::npos ? std::string::npos : close - from);
  } else if (auto first = text.find("```"); first != std::string::npos) {
    const std::size_t from = first + 3;
    const std::size_t close = text.find("```", from);
    body = text.substr(from, close == std::string::npos ? std::string::npos : close - from);
  }
  base::JsonLimits limits;
  limits.max_bytes = kMaxVerifierReplyBytes;
  base::BoundedJson parsed = base::parse_bounded_json(base::trim(body), limits);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return std::move(*parsed.value);
}

int signal_verifier_tool_main(const std::vector<std::string>& args) {
  // Starts after the tool's path; the test for empty arguments keeps the iterator from moving past
  // the end.
  const bool stats = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--stats") != args.end();
  if (stats) {
    // A verifier of its own and not the process-wide one, so the counters are zero and the
    // feedback has no samples.
    LLMVerifier fresh{load_verifier_settings(), verifier_symbol()};
    std::cout << base::dump_pretty(fresh.get_stats(), 2) << std::endl;
  } else {
    std::cout << "LLMVerifier ready. Use get_llm_verifier() in your code." << std::endl;
  }
  return 0;
}

// Reads all features and context values before the verifier is touched, so malformed input throws
// without a model call and without being counted.
CalibrationResult verify_and_calibrate(const std::string& signal_side, double original_confidence,
                                       const Json& features, const Json& context_values) {
  VerificationContext context;
  context.signal_side = signal_side;
  context.signal_confidence = original_confidence;
  // Kept in the caller's spelling for the prompt and the memo key; calibrate reads the feature
  // again and upper-cases it for its own comparison.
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
  // Null stands for no context values; any other kind that is not a map is refused.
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
  // calibrate reads the flags from the features again, through the same helpers that have accepted
  // them above.
  return verifier.calibrate(original_confidence, verification, features);
}

}  // namespace pelmora::llm
