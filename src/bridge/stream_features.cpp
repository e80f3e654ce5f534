/*
 * Keeps one running set of technical features up to date from ticks and completed bars, and times
 * each update. A tick first asks the circuit breaker whether it may go on, then moves the
 * averages, the bands and the regime label; a bar skips that question and is where ADX and its DIs
 * come from. Both feed the same indicators and price window under the engine's mutex and hand
 * their latency to the breaker, which has a mutex of its own. Latencies can also be journalled,
 * and the statistics are worked out by reading that journal back.
 */
#include "bridge/stream_features.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::bridge {

namespace {

constexpr std::size_t kFeatureLatencyHistory = 100;
constexpr double kAnomalyDecaySeconds = 60.0;
constexpr int kLatencyViolationLimit = 3;

Json feature_opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

double feature_now_ms() { return base::monotonic() * 1000.0; }

std::string feature_iso(double ts) { return base::fmt_iso_utc(base::from_epoch(ts)); }

std::filesystem::path feature_journal_path() { return core::get_logs_dir() / "feature_latency_metrics.ndjson"; }

}  // namespace

Json FeatureState::to_dict() const {
  return Json{{"ts", ts},
              {"ts_iso", ts_iso},
              {"symbol", symbol},
              {"bid", bid},
              {"ask", ask},
              {"mid", mid},
              {"spread", spread},
              {"ema9", feature_opt_json(ema9)},
              {"ema21", feature_opt_json(ema21)},
              {"ema50", feature_opt_json(ema50)},
              {"rsi14", feature_opt_json(rsi14)},
              {"atr14", feature_opt_json(atr14)},
              {"bb_upper", feature_opt_json(bb_upper)},
              {"bb_middle", feature_opt_json(bb_middle)},
              {"bb_lower", feature_opt_json(bb_lower)},
              {"stddev20", feature_opt_json(stddev20)},
              {"adx14", feature_opt_json(adx14)},
              {"di_plus", feature_opt_json(di_plus)},
              {"di_minus", feature_opt_json(di_minus)},
              {"regime", regime},
              {"regime_confidence", regime_confidence},
              {"spread_anomaly", spread_anomaly},
              {"price_gap_detected", price_gap_detected},
              {"circuit_open", circuit_open},
              {"compute_latency_ms", compute_latency_ms}};
}

// ---- circuit breaker ----

FeatureCircuitBreaker::FeatureCircuitBreaker(double latency_threshold_ms, double anomaly_recovery_sec,
                                             int consecutive_anomaly_limit)
    : latency_threshold_ms_(latency_threshold_ms),
      anomaly_recovery_sec_(anomaly_recovery_sec),
      consecutive_anomaly_limit_(consecutive_anomaly_limit) {}

// Samples of every name share one history and one violation count. A fast sample takes off one
// violation instead of clearing them, so slow ones need not be adjacent: slow, slow, fast, slow,
// slow counts 1, 2, 1, 2, 3 and opens the breaker. Closing is left to check_recovery.
void FeatureCircuitBreaker::record_latency(std::string_view /*feature_name*/, double latency_ms) {
  std::lock_guard lk(mu_);
  history_.push_back(latency_ms);
  while (history_.size() > kFeatureLatencyHistory) history_.pop_front();
  if (latency_ms > latency_threshold_ms_) {
    ++latency_violations_;
    last_violation_ts_ = base::now_epoch();
    if (latency_violations_ >= kLatencyViolationLimit) is_open_ = true;
  } else {
    latency_violations_ = std::max(0, latency_violations_ - 1);
  }
}

void FeatureCircuitBreaker::record_anomaly(std::string_view /*reason*/) {
  std::lock_guard lk(mu_);
  ++anomalies_;
  last_anomaly_ts_ = base::now_epoch();
  if (anomalies_ >= consecutive_anomaly_limit_) is_open_ = true;
}

// While open, neither count is lowered here: in the engine the count of slow updates falls through
// the samples of process_bar, since process_tick returns before it records one.
void FeatureCircuitBreaker::check_recovery() {
  std::lock_guard lk(mu_);
  const double now = base::now_epoch();
  if (is_open_) {
    if (now - std::max(last_anomaly_ts_, last_violation_ts_) > anomaly_recovery_sec_ && latency_violations_ == 0 &&
        anomalies_ == 0)
      is_open_ = false;
  } else if (now - last_anomaly_ts_ > kAnomalyDecaySeconds) {
    // last_anomaly_ts_ stays as it is, so once 60 s have passed each further call takes one off: a
    // count of 4 is gone after four calls.
    anomalies_ = std::max(0, anomalies_ - 1);
  }
}

bool FeatureCircuitBreaker::is_open() const {
  std::lock_guard lk(mu_);
  return is_open_;
}

Json FeatureCircuitBreaker::get_status() const {
  std::lock_guard lk(mu_);
  double avg = 0.0;
  if (!history_.empty()) {
    for (double v : history_) avg += v;
    avg /= static_cast<double>(history_.size());
  }
  // The p99 of the kept samples, taken when asked for (it is only ever read here).
  double p99 = 0.0;
  if (history_.size() >= 10) {
    std::vector<double> sorted(history_.begin(), history_.end());
    // At most 100 samples are kept, so the index comes out as the last one: 50 samples give
    // floor(49.5) = 49, the largest of them. The work is done on a copy because history_ must keep
    // its order of arrival for pop_front.
    std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(std::floor(sorted.size() * 0.99)));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(i), sorted.end());
    p99 = sorted[i];
  }
  return Json{{"is_open", is_open_},
              {"consecutive_latency_violations", latency_violations_},
              {"consecutive_anomalies", anomalies_},
              {"p99_latency_ms", base::round_half_even(p99, 2)},
              {"last_anomaly_ts", last_anomaly_ts_},
              {"last_latency_violation_ts", last_violation_ts_},
              {"avg_latency_ms", base::round_half_even(avg, 2)},
              {"sample_count", static_cast<long long>(history_.size())}};
}

// ---- regime rules ----

void apply_fast_regime_rule(FeatureState& s) {
  // RSI only has to be present; its value plays no part. Until a bar has supplied an ADX, ticks
  // end here. An ADX of 27 with equal EMAs, or one of 22, fits neither middle branch and ends as
  // UNCERTAIN with 0.3.
  if (!s.rsi14 || !s.adx14) {
    s.regime = "UNCERTAIN";
    s.regime_confidence = 0.0;
  } else if (*s.adx14 >= 25 && s.ema9 && s.ema21 && *s.ema9 != *s.ema21) {
    s.regime = "TRENDING";
    s.regime_confidence = 0.8;
  } else if (*s.adx14 < 20) {
    s.regime = "RANGING";
    s.regime_confidence = 0.7;
  } else {
    s.regime = "UNCERTAIN";
    s.regime_confidence = 0.3;
  }
}

// A missing ADX counts as 0 here and so gives RANGING with 0.75, where the tick rule would say
// UNCERTAIN. The DIs only shift the confidence of a trend: 0.7 when they are equal, which includes
// both being absent.
void apply_bar_regime_rule(FeatureState& s) {
  const double adx = s.adx14.value_or(0.0);
  const double plus = s.di_plus.value_or(0.0);
  const double minus = s.di_minus.value_or(0.0);
  if (adx >= 25) {
    s.regime = "TRENDING";
    s.regime_confidence = plus != minus ? 0.85 : 0.7;
  } else if (adx < 20) {
    s.regime = "RANGING";
    s.regime_confidence = 0.75;
  } else {
    s.regime = "UNCERTAIN";
    s.regime_confidence = 0.5;
  }
}

// ---- engine ----

StreamFeatureEngine::StreamFeatureEngine(std::ostream& warnings) : warnings_(warnings) {}
StreamFeatureEngine::StreamFeatureEngine() : warnings_(std::cout) {}

// The caller must hold mu_ and have pushed the newest price. With fewer than 20 prices the bands
// stay as they were. The window mixes tick mids and bar closes, and the deviation comes from the
// caller: a mean of 2400 and a deviation of 1.5 give 2403 and 2397.
void StreamFeatureEngine::set_bands_locked(double stddev) {
  if (window_.size() < kBollingerWindow) return;
  double mean = 0.0;
  for (double v : window_) mean += v;
  mean /= static_cast<double>(window_.size());
  state_.bb_middle = base::round_half_even(mean, 5);
  state_.bb_upper = base::round_half_even(mean + kBollingerWidth * stddev, 5);
  state_.bb_lower = base::round_half_even(mean - kBollingerWidth * stddev, 5);
}

FeatureState StreamFeatureEngine::process_tick(double bid, double ask, std::optional<double> ts) {
  std::lock_guard lk(mu_);
  const double start = feature_now_ms();
  const double when = ts.value_or(base::now_epoch());
  const double mid = (bid + ask) / 2.0;
  // A bid of 2400.10 and an ask of 2400.35 give 25.0.
  const double spread = base::round_half_even((ask - bid) * 100.0, 2);

  // Has to run before is_open is asked: otherwise the tick on which the breaker may close would
  // still be turned away.
  breaker_.check_recovery();
  if (breaker_.is_open()) {
    // The caller gets the features of the last update that went through, with their old ts and
    // prices, so circuit_open has to be looked at before they are used as current.
    state_.circuit_open = true;
    state_.compute_latency_ms = feature_now_ms() - start;
    return state_;
  }

  state_.ts = when;
  state_.ts_iso = feature_iso(when);
  state_.bid = bid;
  state_.ask = ask;
  state_.mid = mid;
  state_.spread = spread;
  state_.circuit_open = false;

  const double ema_start = feature_now_ms();
  state_.ema9 = ema9_.update(mid);
  state_.ema21 = ema21_.update(mid);
  state_.ema50 = ema50_.update(mid);
  breaker_.record_latency("ema", feature_now_ms() - ema_start);

  if (auto r = rsi_.update(mid)) state_.rsi14 = r;
  state_.stddev20 = stddev_.update(mid);

  window_.push_back(mid);
  while (window_.size() > kBollingerWindow) window_.pop_front();
  set_bands_locked(*state_.stddev20);

  // A spread-based estimate that stands in for the bar ATR until the next bar.
  if (state_.ema50 && *state_.ema50 > 0) state_.atr14 = base::round_half_even(14.0 * (ask - bid), 5);

  // Ticks keep the last bar's ADX and DIs.
  apply_fast_regime_rule(state_);

  const double latency = feature_now_ms() - start;
  state_.compute_latency_ms = base::round_half_even(latency, 2);
  // This sample may open the breaker, yet the state returned now still has circuit_open false; the
  // next tick shows it. A tick of 30 ms counts as a violation without a warning, one of 60 ms
  // brings both.
  breaker_.record_latency("tick", latency);
  if (latency > kFeatureComputeBudgetMs) {
    warnings_ << "[WARN] Feature compute exceeded budget: " << base::format_fixed(latency, 1) << "ms > "
              << base::shortest_repr(kFeatureComputeBudgetMs) << "ms" << std::endl;
  }
  return state_;
}

// Runs even while the breaker is open and leaves circuit_open as the last tick set it. The close
// goes through the same EMAs, RSI and window as tick mids, so feeding both kinds puts both into
// one series.
FeatureState StreamFeatureEngine::process_bar(double high, double low, double close, double /*open_price*/,
                                              std::optional<double> ts) {
  std::lock_guard lk(mu_);
  const double start = feature_now_ms();
  window_.push_back(close);
  while (window_.size() > kBollingerWindow) window_.pop_front();

  const double when = ts.value_or(base::now_epoch());
  state_.ts = when;
  state_.ts_iso = feature_iso(when);
  state_.mid = state_.bid = state_.ask = close;
  state_.spread = 0.0;

  state_.ema9 = ema9_.update(close);
  state_.ema21 = ema21_.update(close);
  state_.ema50 = ema50_.update(close);
  if (auto r = rsi_.update(close)) state_.rsi14 = r;
  // Replaces the tick estimate once the indicator has a value; the next tick may overwrite it
  // again.
  if (auto a = atr_.update_bar(high, low, close)) state_.atr14 = a;
  indicators::DirectionalIndex d = adx_.update(high, low, close);
  // Taken over without a check, unlike RSI and ATR, and needed before apply_bar_regime_rule, which
  // reads them.
  state_.di_plus = d.plus_di;
  state_.di_minus = d.minus_di;
  state_.adx14 = d.adx;

  // Bars do not feed the standard deviation: the bands use the tick figure.
  set_bands_locked(stddev_.value());
  apply_bar_regime_rule(state_);

  const double latency = feature_now_ms() - start;
  state_.compute_latency_ms = base::round_half_even(latency, 2);
  breaker_.record_latency("bar", latency);
  return state_;
}

FeatureState StreamFeatureEngine::get_features() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Bands come back only after 20 new prices. The fresh state says circuit_open false even if the
// breaker is open, until the next tick looks.
void StreamFeatureEngine::reset() {
  std::lock_guard lk(mu_);
  ema9_.reset();
  ema21_.reset();
  ema50_.reset();
  rsi_.reset();
  atr_.reset();
  stddev_.reset();
  adx_.reset();
  window_.clear();
  state_ = FeatureState{};
}

// ---- process-wide engine and journal ----

StreamFeatureEngine& get_feature_engine() {
  static StreamFeatureEngine engine;
  return engine;
}

FeatureState get_current_features() { return get_feature_engine().get_features(); }

Json get_feature_circuit_status() { return get_feature_engine().get_circuit_status(); }

void log_feature_latency(const FeatureState& s) {
  try {
    Json line{{"ts", s.ts_iso},
              {"compute_latency_ms", s.compute_latency_ms},
              {"regime", s.regime},
              {"rsi14", feature_opt_json(s.rsi14)},
              {"adx14", feature_opt_json(s.adx14)},
              {"ema9", feature_opt_json(s.ema9)},
              {"ema21", feature_opt_json(s.ema21)},
              {"spread_anomaly", s.spread_anomaly},
              {"circuit_open", s.circuit_open},
              {"within_budget", s.compute_latency_ms <= kFeatureComputeBudgetMs}};
    auto path = feature_journal_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    base::append_text(path, base::dump_line(line) + "\n");
  } catch (const std::exception&) {
    // Silent by design: a journal line that cannot be written is skipped.
  }
}

Json compute_latency_stats(double hours) {
  try {
    const auto path = feature_journal_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Json{{"error", "no metrics file"}};
    std::ifstream in(path, std::ios::binary);
    if (!in) return Json{{"error", "cannot read " + path.string()}};
    const double cutoff = base::now_epoch() - hours * 3600.0;
    std::vector<double> samples;
    long long violations = 0;
    std::string raw;
    while (std::getline(in, raw)) {
      std::string line = base::trim(raw);
      if (line.empty()) continue;
      auto row = base::parse_json(line);
      if (!row || !row->is_object()) continue;
      // A row's own epoch time wins over its ISO text. A row with neither readable keeps 0 and
      // drops out at the cutoff, which for 24 hours is now minus 86400.
      double t = 0.0;
      auto unix_ts = row->find("ts_unix");
      if (unix_ts != row->end() && unix_ts->is_number() && unix_ts->get<double>() != 0.0) {
        t = unix_ts->get<double>();
      } else if (auto iso = row->find("ts"); iso != row->end() && iso->is_string()) {
        if (auto parsed = base::parse_iso(iso->get<std::string>())) t = base::to_epoch(*parsed);
      }
      if (t < cutoff) continue;
      auto lat = row->find("compute_latency_ms");
      // A row without a numeric latency still counts, as a sample of 0 ms.
      double v = lat != row->end() && lat->is_number() ? lat->get<double>() : 0.0;
      samples.push_back(v);
      if (v > kFeatureComputeBudgetMs) ++violations;
    }
    if (samples.empty()) return Json{{"error", "no data in window"}};
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // Needs the samples sorted. With 50 of them 0.95 gives floor(47.5) = 47 and 0.99 gives 49; the
    // min keeps a q near 1 inside the vector.
    auto at = [&](double q) { return samples[std::min(n - 1, static_cast<std::size_t>(std::floor(q * n)))]; };
    double sum = 0.0;
    for (double v : samples) sum += v;
    const double count = static_cast<double>(n);
    // count is a double, so the shares are not cut to whole numbers: 3 violations in 200 samples
    // give 1.5 and 98.5. p50 is the upper of the two middle samples when n is even.
    return Json{{"samples", static_cast<long long>(n)},
                {"violations", violations},
                {"violation_rate_pct", base::round_half_even(violations / count * 100.0, 2)},
                {"avg_ms", base::round_half_even(sum / count, 2)},
                {"p50_ms", base::round_half_even(samples[n / 2], 2)},
                {"p95_ms", base::round_half_even(at(0.95), 2)},
                {"p99_ms", base::round_half_even(at(0.99), 2)},
                {"max_ms", base::round_half_even(samples.back(), 2)},
                {"within_budget_pct", base::round_half_even((count - violations) / count * 100.0, 2)}};
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

}  // namespace pelmora::bridge
