#pragma once
// The latency monitor: end-to-end latency of decision cycles, stage by
// stage, held against a service level (the time allowed to recognise a
// change of direction). It alerts when the 99th percentile of the cycle
// totals passes 120 % of that level, logs every over-budget stage, tracks
// what became of approved signals and writes a daily latency and accuracy
// report.
//
// Files in the logs folder, one JSON object per line (errors ignored: the
// record is lost): `pipeline_latency_metrics.ndjson` (each stage),
// `delay_events.ndjson` (each over-budget stage), `daily_latency_report.ndjson`
// (each SLA alert); and `daily_reports/report_<YYYY-MM-DD>.json` (UTC day),
// replaced atomically.
//
// Figures live in memory only (the last 1000 cycles, 1000 samples per known
// stage, 200 signal outcomes), in the process that feeds the monitor. One
// lock guards all of them; the background thread "LatencyMonitor" (never
// keeping the process alive) checks the 99th percentile every whole minute
// and writes the daily report at the turn to hour 0 UTC.
//
// The service level comes from LATENCY_SLA_MS (default 500). Nothing in the
// engine feeds the monitor yet; a decision cycle may take `get_monitor()`.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

// The six stages with their own samples, in report order.
extern const std::vector<std::string> kLatencyStages;

// The service level of LATENCY_SLA_MS (a positive number), else 500.
double latency_sla_setting();

// One completed cycle.
struct PipelineReport {
  std::string cycle_id;
  std::string ts;
  double ts_unix = 0.0;
  std::map<std::string, double> stages_ms;  // the six known stages (absent: 0)
  double total_ms = 0.0;
  bool sla_passed = true;
  double p99_threshold_ms = 0.0;
  bool signal_generated = false;
  std::string signal_verdict;
  std::string signal_side;
  double confidence = 0.0;
  std::string regime = "UNKNOWN";
  bool spread_anomaly = false;
  bool circuit_open = false;
  bool price_gap = false;

  Json to_json() const;
};

struct CycleOutcome {
  bool signal_generated = false;
  std::string signal_verdict;
  std::string signal_side;
  double confidence = 0.0;
  std::string regime = "UNKNOWN";
  bool spread_anomaly = false;
  bool circuit_open = false;
  bool price_gap = false;
};

class LatencyMonitor {
 public:
  // `sla_ms` absent: the setting. The 99th-percentile limit is the level
  // times `p99_multiplier`, to one decimal.
  explicit LatencyMonitor(std::optional<double> sla_ms = std::nullopt, double p99_multiplier = 1.2);
  ~LatencyMonitor();
  LatencyMonitor(const LatencyMonitor&) = delete;
  LatencyMonitor& operator=(const LatencyMonitor&) = delete;

  double sla_ms() const;
  double p99_threshold_ms() const;

  // The background thread; start does nothing while it runs. stop waits up
  // to 2 seconds for it.
  void start();
  void stop();
  bool is_running() const;

  // Opens a cycle ("pc_<epoch ms>"), dropping an unfinished one.
  std::string begin_pipeline_cycle();
  // One stage; the times are epoch seconds.
  void record_stage(const std::string& stage, double start_ts, double end_ts);
  // Closes the cycle: its stages when `cycle_id` is the one in progress,
  // none otherwise (a report with total 0 that passes); the cycle in
  // progress is cleared either way.
  PipelineReport complete_pipeline_cycle(const std::string& cycle_id, const CycleOutcome& outcome = {});
  void record_signal_outcome(const std::string& cycle_id, const std::string& verdict, const std::string& outcome);

  // {cycles 0, is_running} before any cycle with a total above 0; else the
  // full status record.
  Json get_status() const;
  // The 99th-percentile check; true when it raised an alert.
  bool check_p99();
  // Writes the daily report (absent, nothing written, without cycles with a
  // total above 0) and sets the day's alerts back to 0.
  std::optional<Json> produce_daily_report();
  // One pass of the background loop at the current time.
  void background_step();
  // Appends a delay event.
  void log_delay_event(const std::string& cycle_id, const std::string& stage, double duration_ms, double budget_ms);

  // The figures and the thread, shared with the background thread so that a
  // monitor destroyed while the thread ends its last pass leaves nothing
  // dangling.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide monitor, created and started on the first call with
// `sla_ms` (the setting when absent); later calls return it unchanged.
LatencyMonitor& get_monitor(std::optional<double> sla_ms = std::nullopt);
// Logs a delay event through the process-wide monitor.
void report_delay_event(const std::string& cycle_id, const std::string& stage, double duration_ms, double budget_ms);

// The tool `latency_monitor`: --status, --daily, --sla <ms>.
int latency_monitor_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::ops
