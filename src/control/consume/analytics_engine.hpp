#pragma once
// Analytics over cleaned trade events: a 30-minute rolling window fed event
// by event with its anomaly insights, a batch report over a period of the
// cleaned month files, trade-style buckets by holding time and a
// regime-change insight comparing recent with older events.
//
// An event's time is the first 19 characters of `ts` as
// YYYY-MM-DDTHH:MM:SS in UTC; anything else is unreadable. Missing values
// count as pnl 0, confidence 0.5, latency 500 ms, regime and side UNKNOWN; a
// pnl, confidence or latency that is not a number fails the computation
// (std::runtime_error). Reports are JSON objects in their documented key
// order; batch reports are saved to `data/consumed/analytics`.

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "control/consume/consumer_files.hpp"

namespace pelmora::control::consume {

// The time of an event as the analytics read it.
std::optional<SysTime> analytics_event_time(const Json& event);

// RollingStats: window_min, event_count, wins, losses, total_pnl, max_pnl,
// min_pnl, avg_confidence, avg_latency_ms, regime_counts, side_counts,
// updated_at.
class RealTimeAnalyzer {
 public:
  explicit RealTimeAnalyzer(int window_min = 30) : window_min_(window_min) {}
  Json add_event(const Json& event);
  Json get_stats();
  int window_min() const { return window_min_; }

 private:
  void drop_before(SysTime newest);
  Json compute() const;
  int window_min_;
  std::deque<std::pair<SysTime, Json>> window_;
};

// The report of the events inside [start, end] (start defaults to 24 h
// before end, end to now); no events give the start values.
Json analyze_period(const std::vector<Json>& events, std::optional<SysTime> start = std::nullopt,
                    std::optional<SysTime> end = std::nullopt);
Json empty_batch_report();

// Bucket name -> {count, pct} for the buckets that received events.
Json detect_pattern(const std::vector<Json>& events);
// A regime_change insight, or null.
Json detect_regime_change(const std::vector<Json>& recent, const std::vector<Json>& older);
// Latency-spike and low-win-rate insights from rolling statistics.
std::vector<Json> detect_anomaly(const Json& stats);

class AnalyticsEngine {
 public:
  std::pair<Json, std::vector<Json>> process_event(const Json& event);
  Json run_batch_analysis(std::optional<SysTime> start = std::nullopt, std::optional<SysTime> end = std::nullopt,
                          const std::string& tenant_id = "default");
  // Every tenant's cleaned events whose time lies in [start, end], reading
  // each month folder of the period once.
  std::vector<Json> load_cleaned_events(SysTime start, SysTime end) const;
  // data/consumed/analytics/<name>_report_<YYYYmmdd_HHMMSS>.json
  fs::path save_report(const Json& report, const std::string& name = "daily") const;
  RealTimeAnalyzer& realtime() { return realtime_; }

 private:
  RealTimeAnalyzer realtime_;
};

// The process's engine, made on first use.
AnalyticsEngine& get_engine();
Json run_daily_report(const std::string& tenant_id = "default");
// The engine's rolling-window statistics as of now.
Json compute_realtime_stats();

// `analytics_engine` tool: --report daily|weekly, --tenant.
int analytics_engine_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control::consume
