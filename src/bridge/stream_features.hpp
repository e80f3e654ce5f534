#pragma once
// The streaming feature engine: a live set of technical features for gold
// (EMAs 9, 21, 50, RSI 14, ATR 14, a standard deviation, Bollinger bands,
// ADX 14 with its DIs, and a regime label), updated one tick (bid, ask) or
// one completed bar at a time through the streaming indicators. Every update
// is timed (on the process clock's monotonic time) against a 50 ms budget
// (over budget prints a warning), and a circuit breaker stops tick
// processing while updates are repeatedly slower than 20 ms.
//
// Ticks keep the last bar's ADX and DIs, so the fast regime rule on ticks
// can decide between trending and ranging.
//
// Latency journal `<logs>/feature_latency_metrics.ndjson` of the storage
// root (tool `stream_features --latency-stats` summarises it).

#include <deque>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "indicators/incremental.hpp"

namespace pelmora::bridge {

inline constexpr double kFeatureComputeBudgetMs = 50.0;
inline constexpr double kFeatureLatencyThresholdMs = 20.0;
inline constexpr std::size_t kBollingerWindow = 20;
inline constexpr double kBollingerWidth = 2.0;

struct FeatureState {
  double ts = 0.0;  // epoch seconds
  std::string ts_iso;
  std::string symbol = "XAUUSD";
  double bid = 0.0;
  double ask = 0.0;
  double mid = 0.0;
  double spread = 0.0;  // ticks: hundredths of a price unit; bars: 0
  std::optional<double> ema9, ema21, ema50;
  std::optional<double> rsi14;
  std::optional<double> atr14;
  std::optional<double> bb_upper, bb_middle, bb_lower;
  std::optional<double> stddev20;
  std::optional<double> adx14, di_plus, di_minus;
  std::string regime = "UNKNOWN";
  double regime_confidence = 0.0;
  bool spread_anomaly = false;
  bool price_gap_detected = false;
  bool circuit_open = false;
  double compute_latency_ms = 0.0;

  // Exactly these keys in this order; absent values are null.
  Json to_dict() const;
};

class FeatureCircuitBreaker {
 public:
  explicit FeatureCircuitBreaker(double latency_threshold_ms = kFeatureLatencyThresholdMs,
                                 double anomaly_recovery_sec = 30.0, int consecutive_anomaly_limit = 5);

  // Adds a sample (the last 100 are kept; the p99 of the status is taken
  // from them, 0.0 with fewer than 10). Above the threshold: violations
  // + 1 and the breaker opens at 3; otherwise violations − 1 (not below 0).
  // The name is not used.
  void record_latency(std::string_view feature_name, double latency_ms);
  // anomalies + 1; opens at the limit. The reason is not used.
  void record_anomaly(std::string_view reason);
  // Open: closes once more than the recovery time passed since the later of
  // the last anomaly and the last violation and both counts are 0. Closed:
  // the anomaly count decays by one when more than 60 s passed since the
  // last anomaly.
  void check_recovery();
  bool is_open() const;
  // {is_open, consecutive_latency_violations, consecutive_anomalies,
  // p99_latency_ms, last_anomaly_ts, last_latency_violation_ts,
  // avg_latency_ms, sample_count}.
  Json get_status() const;

 private:
  mutable std::mutex mu_;
  double latency_threshold_ms_;
  double anomaly_recovery_sec_;
  int consecutive_anomaly_limit_;
  bool is_open_ = false;
  int latency_violations_ = 0;
  int anomalies_ = 0;
  double last_anomaly_ts_ = 0.0;
  double last_violation_ts_ = 0.0;
  std::deque<double> history_;
};

class StreamFeatureEngine {
 public:
  // Budget warnings go to `warnings`.
  explicit StreamFeatureEngine(std::ostream& warnings);
  StreamFeatureEngine();

  // `ts` defaults to now. With the breaker open only `circuit_open` and the
  // latency change.
  FeatureState process_tick(double bid, double ask, std::optional<double> ts = std::nullopt);
  // `open_price` is accepted and not used. Bars neither check the breaker
  // nor print budget warnings.
  FeatureState process_bar(double high, double low, double close, double open_price = 0.0,
                           std::optional<double> ts = std::nullopt);
  FeatureState get_features() const;
  Json get_circuit_status() const { return breaker_.get_status(); }
  FeatureCircuitBreaker& breaker() { return breaker_; }
  // Resets every indicator, the window and the state; the breaker keeps its state.
  void reset();

 private:
  void set_bands_locked(double stddev);

  mutable std::mutex mu_;
  std::ostream& warnings_;
  indicators::IncrementalEMA ema9_{9}, ema21_{21}, ema50_{50};
  indicators::IncrementalRSI rsi_{14};
  indicators::IncrementalATR atr_{14};
  indicators::IncrementalStdDev stddev_{20};
  indicators::IncrementalADX adx_{14};
  std::deque<double> window_;
  FeatureState state_;
  FeatureCircuitBreaker breaker_;
};

// The regime rules: on ticks (fast) and on bars.
void apply_fast_regime_rule(FeatureState& state);
void apply_bar_regime_rule(FeatureState& state);

// The process-wide engine, created on first use.
StreamFeatureEngine& get_feature_engine();
FeatureState get_current_features();
Json get_feature_circuit_status();

// Appends one journal line for the state; write failures are ignored.
void log_feature_latency(const FeatureState& state);
// Statistics of the journal over the last `hours`: {samples, violations,
// violation_rate_pct, avg_ms, p50_ms, p95_ms, p99_ms, max_ms,
// within_budget_pct}, or {error: "no metrics file"} / {error: "no data in
// window"} / {error: <failure>}.
Json compute_latency_stats(double hours = 24.0);

// Tool `stream_features` ("Stream feature engine"): `--latency-stats`,
// `--hours N` (24). args[0] is the tool's path.
int stream_features_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int stream_features_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::bridge
