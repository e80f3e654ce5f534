/*
 * Times decision cycles stage by stage and judges them against a service level.
 * begin_pipeline_cycle opens the single cycle slot, record_stage fills it, and
 * complete_pipeline_cycle turns it into a report in a bounded window that the status record, the
 * percentile check and the daily report read. The figures sit in a State owned jointly by the
 * monitor and its background thread; its mutex is released before files or the console are
 * written. The thread makes a pass about once a second and decides from the clock whether a check
 * or report is due. The command-line tool works on the same process-wide monitor.
 */
#include "ops/latency_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <numeric>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

// The order here is the order of the stage fields in reports and status records, and each name
// plus "_ms" is a JSON key. A stage outside this list gets no samples and no field, but its time
// still counts in the cycle total.
const std::vector<std::string> kLatencyStages = {"tick_ingestion", "feature_compute", "signal_gen",
                                                 "llm_verify",     "risk_calibrate",  "execution"};

namespace {

constexpr double kDefaultSlaMs = 500.0;
// Measured from the last alert raised, not from the last check; exactly 60 s later is still too
// early.
constexpr double kAlertCooldownS = 60.0;
// Bounds both the completed reports and the samples of each known stage; the oldest entry goes
// first.
constexpr std::size_t kWindow = 1000;
constexpr std::size_t kOutcomeWindow = 200;
constexpr double kFeatureBudgetMs = 50.0;
// Below this many cycles with a positive total the check raises no alert, since one slow cycle
// would decide the percentile alone.
constexpr std::size_t kMinP99Cycles = 10;
constexpr double kStopWaitS = 2.0;
constexpr const char* kThreadName = "LatencyMonitor";
// The verifier's approval word.
constexpr std::string_view kApproved = "GO";
constexpr std::string_view kSkipped = "SKIPPED";

// Rounding is for output. The cycle total and the percentile are compared unrounded, so a cycle of
// 500.004 ms fails a 500 ms level although its report shows 500.0.
double r2(double x) { return base::round_half_even(x, 2); }
double r1(double x) { return base::round_half_even(x, 1); }

bool known_stage(const std::string& stage) {
  return std::find(kLatencyStages.begin(), kLatencyStages.end(), stage) != kLatencyStages.end();
}

// Value at position floor(q * n) of the sorted values.
double at_quantile(const std::vector<double>& sorted, double q) {
  // The input must be sorted ascending. For 0.5 and 4 values the index is 2, the upper of the two
  // middle ones. For 0.99 the largest value is returned up to 100 values; with 101 the index is
  // floor(99.99) = 99, the second largest. The clamp keeps a q of 1 inside the vector.
  if (sorted.empty()) return 0.0;
  const auto i = static_cast<std::size_t>(std::floor(q * static_cast<double>(sorted.size())));
  return sorted[std::min(i, sorted.size() - 1)];
}

// Takes its argument by value because it sorts it; the caller's order is kept. The sort must come
// first, as at_quantile and back() both rely on it. An empty input gives five zeros instead of a
// division by zero.
Json five_figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  return Json{{"avg_ms", r2(values.empty() ? 0.0 : sum / static_cast<double>(values.size()))},
              {"p50_ms", r2(at_quantile(values, 0.5))},
              {"p95_ms", r2(at_quantile(values, 0.95))},
              {"p99_ms", r2(at_quantile(values, 0.99))},
              {"max_ms", r2(values.empty() ? 0.0 : values.back())}};
}

// Finding the folder is inside the try as well, so no standard exception from logging reaches the
// cycle being measured. Callers do not hold the state mutex here, which keeps slow disk writes
// from blocking the other threads.
void append_log(const std::string& file, const Json& record) {
  try {
    base::append_ndjson(core::get_logs_dir() / file, record);
  } catch (const std::exception& e) {
    // The record is lost; the monitor carries on.
    base::log_warning_once(std::string("[latency] cannot append ") + file + ": " + e.what());
  }
}

}  // namespace

// An unset or blank variable gives the default silently. A text that is no finite number, or a
// value such as 0 or -5, gives the default with a warning, so the result is positive in every
// case.
double latency_sla_setting() {
  if (auto text = base::get_env_nonblank("LATENCY_SLA_MS")) {
    if (auto v = base::finite_number_from_text(*text); v && *v > 0) return *v;
    base::log_warning_once("[latency] LATENCY_SLA_MS is not a positive number; 500 ms used");
  }
  return kDefaultSlaMs;
}

// Each of the six stage fields is written even when the stage was not recorded, as 0.0, so readers
// find the same keys in every record. The total may exceed the sum of these fields when the cycle
// held stages outside the list.
Json PipelineReport::to_json() const {
  Json j{{"cycle_id", cycle_id}, {"ts", ts}, {"ts_unix", ts_unix}};
  for (const std::string& s : kLatencyStages) {
    const auto it = stages_ms.find(s);
    j[s + "_ms"] = r2(it == stages_ms.end() ? 0.0 : it->second);
  }
  j["total_ms"] = r2(total_ms);
  j["sla_passed"] = sla_passed;
  j["p99_threshold_ms"] = p99_threshold_ms;
  j["signal_generated"] = signal_generated;
  j["signal_verdict"] = signal_verdict;
  j["signal_side"] = signal_side;
  j["confidence"] = confidence;
  j["regime"] = regime;
  j["spread_anomaly"] = spread_anomaly;
  j["circuit_open"] = circuit_open;
  j["price_gap"] = price_gap;
  return j;
}

// `mu` guards every field except sla_ms and p99_threshold_ms, which are set in the constructor and
// read without a lock afterwards. A new setter for either would need locking at all those reads.
// The cycle fields describe one open cycle at most; the containers hold history.
struct LatencyMonitor::State {
  double sla_ms = kDefaultSlaMs;
  double p99_threshold_ms = 600.0;

  mutable std::mutex mu;
  std::deque<PipelineReport> reports;
  bool in_progress = false;
  std::string cycle_id;
  std::map<std::string, double> cycle_stages;
  long long total_cycles = 0;
  std::map<std::string, std::deque<double>> samples;
  std::optional<double> last_alert_epoch;
  int alerts_today = 0;
  struct Outcome {
    std::string cycle_id, verdict, outcome, ts;
  };
  std::deque<Outcome> outcomes;
  int last_hour = -1;
  std::shared_ptr<base::NamedThread> thread;

  // The caller must hold `mu`. Reports with total 0, as made by closing an unknown cycle, are left
  // out so that they cannot pull the latency figures down.
  std::vector<double> positive_totals() const {
    std::vector<double> out;
    for (const PipelineReport& r : reports)
      if (r.total_ms > 0) out.push_back(r.total_ms);
    return out;
  }
  // The caller must hold `mu`. Unlike positive_totals this counts every report in the window,
  // including those with total 0, which pass. With 3 of 4 passed the result is 75.0.
  double passed_pct() const {
    if (reports.empty()) return 0.0;
    const auto passed = std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.sla_passed; });
    return r2(100.0 * static_cast<double>(passed) / static_cast<double>(reports.size()));
  }
};

namespace {

// These work on State and not on the monitor object, because the background thread may still be in
// a pass after the monitor has been destroyed.
bool run_p99_check(LatencyMonitor::State& st);
std::optional<Json> write_daily_report(LatencyMonitor::State& st);
void run_background_step(LatencyMonitor::State& st);

}  // namespace

// The argument of value_or is evaluated in any case, so the environment is read, and may be warned
// about, even when a level is passed in. A level of 500 with the multiplier 1.2 gives a limit of
// 600.0.
LatencyMonitor::LatencyMonitor(std::optional<double> sla_ms, double p99_multiplier)
    : state_(std::make_shared<State>()) {
  state_->sla_ms = sla_ms.value_or(latency_sla_setting());
  state_->p99_threshold_ms = r1(state_->sla_ms * p99_multiplier);
}

LatencyMonitor::~LatencyMonitor() { stop(); }

double LatencyMonitor::sla_ms() const { return state_->sla_ms; }
double LatencyMonitor::p99_threshold_ms() const { return state_->p99_threshold_ms; }

// A thread that was told to stop but has not ended yet does not count as running, so a start
// straight after stop launches a new one. The lambda holds its own reference to State, not `this`,
// which keeps the figures alive for as long as the loop runs.
void LatencyMonitor::start() {
  std::lock_guard lock(state_->mu);
  if (state_->thread && state_->thread->alive() && !state_->thread->stop_event().is_set()) return;
  std::shared_ptr<State> keep = state_;
  state_->thread = base::ThreadRegistry::instance().start(kThreadName, [keep](base::StopEvent& stop) {
    while (!stop.is_set()) {
      try {
        run_background_step(*keep);
      } catch (const std::exception& e) {
        // One failed pass (an unwritable report) never ends the loop.
        base::log_warning_once(std::string("[latency] background pass failed: ") + e.what());
      }
      // Waiting on the stop event instead of sleeping lets stop() end the pause early.
      if (stop.wait_for(1.0)) break;
    }
  });
}

// The handle is copied under the lock and the wait happens outside it. A pass needs the same
// mutex, so waiting while holding it would keep the thread from finishing and use up the whole
// time limit. The handle stays in State; calling stop again is harmless.
void LatencyMonitor::stop() {
  std::shared_ptr<base::NamedThread> t;
  {
    std::lock_guard lock(state_->mu);
    t = state_->thread;
  }
  if (!t) return;
  t->stop_event().set();
  t->wait_finished(kStopWaitS);
}

bool LatencyMonitor::is_running() const {
  std::lock_guard lock(state_->mu);
  return state_->thread && state_->thread->alive() && !state_->thread->stop_event().is_set();
}

// The id has millisecond resolution, so two cycles opened within the same millisecond get the same
// id. Stages of a cycle that was never completed are cleared here and reach no report, though
// their samples and log lines remain.
std::string LatencyMonitor::begin_pipeline_cycle() {
  const std::string id = "pc_" + std::to_string(base::now_epoch_ms());
  std::lock_guard lock(state_->mu);
  state_->in_progress = true;
  state_->cycle_id = id;
  state_->cycle_stages.clear();
  return id;
}

// Times from 10.0 to 10.12 give 120 ms. Without an open cycle the duration is still sampled and
// logged, with an empty cycle id, but it adds to no total.
void LatencyMonitor::record_stage(const std::string& stage, double start_ts, double end_ts) {
  const double duration = (end_ts - start_ts) * 1000.0;
  std::string cycle_id;
  {
    std::lock_guard lock(state_->mu);
    if (state_->in_progress) {
      cycle_id = state_->cycle_id;
      // Recording a stage twice in one cycle keeps the later duration for the total, while both go
      // into the samples.
      state_->cycle_stages[stage] = duration;
    }
    if (known_stage(stage)) {
      auto& s = state_->samples[stage];
      s.push_back(duration);
      while (s.size() > kWindow) s.pop_front();
    }
  }
  const std::string ts = base::fmt_iso_utc(base::now());
  append_log("pipeline_latency_metrics.ndjson",
             Json{{"cycle_id", cycle_id}, {"stage", stage}, {"duration_ms", r2(duration)}, {"ts", ts}});
  // Only feature_compute has a budget of its own. Any other stage is late only when it alone uses
  // up the whole service level, so a cycle can fail its level without a single delay event.
  const double budget = stage == "feature_compute" ? kFeatureBudgetMs : state_->sla_ms;
  if (duration > budget) log_delay_event(cycle_id, stage, duration, budget);
}

void LatencyMonitor::log_delay_event(const std::string& cycle_id, const std::string& stage, double duration_ms,
                                     double budget_ms) {
  append_log("delay_events.ndjson", Json{{"cycle_id", cycle_id},
                                         {"stage", stage},
                                         {"duration_ms", r2(duration_ms)},
                                         {"budget_ms", r2(budget_ms)},
                                         {"excess_ms", r2(duration_ms - budget_ms)},
                                         {"ts", base::fmt_iso_utc(base::now())}});
}

// Takes the open cycle out under one lock, builds the report unlocked from the copy, then stores
// it under a second lock. The slot is emptied even when the id does not match, so a late call with
// an old id also discards the stages of a newer open cycle.
PipelineReport LatencyMonitor::complete_pipeline_cycle(const std::string& cycle_id, const CycleOutcome& outcome) {
  std::map<std::string, double> stages;
  {
    std::lock_guard lock(state_->mu);
    if (state_->in_progress && state_->cycle_id == cycle_id) stages = state_->cycle_stages;
    state_->in_progress = false;
    state_->cycle_id.clear();
    state_->cycle_stages.clear();
  }
  PipelineReport r;
  r.cycle_id = cycle_id;
  const base::SysTime now = base::now();
  r.ts = base::fmt_iso_utc(now);
  r.ts_unix = base::to_epoch(now);
  // With known stages of 100 and 200 ms and an unlisted one of 250 ms the total is 550 ms, which
  // fails a level of 500, while stages_ms holds only the first two.
  for (const auto& [name, ms] : stages) {
    r.total_ms += ms;
    if (known_stage(name)) r.stages_ms[name] = ms;
  }
  r.sla_passed = r.total_ms <= state_->sla_ms;
  r.p99_threshold_ms = state_->p99_threshold_ms;
  r.signal_generated = outcome.signal_generated;
  r.signal_verdict = outcome.signal_verdict;
  r.signal_side = outcome.signal_side;
  r.confidence = outcome.confidence;
  r.regime = outcome.regime;
  r.spread_anomaly = outcome.spread_anomaly;
  r.circuit_open = outcome.circuit_open;
  r.price_gap = outcome.price_gap;
  std::lock_guard lock(state_->mu);
  state_->reports.push_back(r);
  while (state_->reports.size() > kWindow) state_->reports.pop_front();
  // Keeps counting after the window is full, so it can exceed the number of stored reports.
  ++state_->total_cycles;
  return r;
}

// The cycle id is not looked up; an outcome may arrive long after its cycle has left the window.
void LatencyMonitor::record_signal_outcome(const std::string& cycle_id, const std::string& verdict,
                                           const std::string& outcome) {
  std::lock_guard lock(state_->mu);
  state_->outcomes.push_back({cycle_id, verdict, outcome, base::fmt_iso_utc(base::now())});
  while (state_->outcomes.size() > kOutcomeWindow) state_->outcomes.pop_front();
}

Json LatencyMonitor::get_status() const {
  // Must be read before the lock below: is_running takes the same mutex, which is not recursive,
  // and calling it while holding the lock would deadlock.
  const bool running = is_running();
  std::lock_guard lock(state_->mu);
  const std::vector<double> totals = state_->positive_totals();
  if (totals.empty()) return Json{{"cycles", 0}, {"is_running", running}};
  Json stages = Json::object();
  // Stages without samples are absent from the record, not shown as zeros.
  for (const std::string& name : kLatencyStages) {
    const auto it = state_->samples.find(name);
    if (it == state_->samples.end() || it->second.empty()) continue;
    std::vector<double> v(it->second.begin(), it->second.end());
    std::sort(v.begin(), v.end());
    const double avg = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    stages[name] = Json{{"avg_ms", r2(avg)},
                        {"p99_ms", r2(v.size() >= kMinP99Cycles ? at_quantile(v, 0.99) : v.back())},
                        {"samples", v.size()}};
  }
  return Json{{"is_running", running},
              {"total_cycles", state_->total_cycles},
              {"sla_ms", state_->sla_ms},
              {"p99_threshold_ms", state_->p99_threshold_ms},
              {"latency", five_figures(totals)},
              {"sla_passed_pct", state_->passed_pct()},
              {"alerts_today", state_->alerts_today},
              {"stage_metrics", stages}};
}

bool LatencyMonitor::check_p99() { return run_p99_check(*state_); }
std::optional<Json> LatencyMonitor::produce_daily_report() { return write_daily_report(*state_); }
void LatencyMonitor::background_step() { run_background_step(*state_); }

namespace {

// Returns true only when it raised an alert itself; false covers too few cycles, a percentile
// within the limit and the cooldown alike. The totals are copied out so that sorting happens
// without the lock.
bool run_p99_check(LatencyMonitor::State& st) {
  auto* state_ = &st;
  std::vector<double> totals;
  {
    std::lock_guard lock(state_->mu);
    totals = state_->positive_totals();
  }
  if (totals.size() < kMinP99Cycles) return false;
  std::sort(totals.begin(), totals.end());
  const double p99 = at_quantile(totals, 0.99);
  if (p99 <= state_->p99_threshold_ms) return false;
  const double now = base::now_epoch();
  int count = 0;
  {
    std::lock_guard lock(state_->mu);
    // The test and the update share one lock, so of two threads that see the same breach only one
    // alerts.
    if (state_->last_alert_epoch && now - *state_->last_alert_epoch <= kAlertCooldownS) return false;
    state_->last_alert_epoch = now;
    count = ++state_->alerts_today;
  }
  char line[256];
  std::snprintf(line, sizeof line, "[ALERT SLA] P99 latency %.1fms exceeds threshold %.1fms (SLA: %.0fms)", r1(p99),
                state_->p99_threshold_ms, state_->sla_ms);
  std::cout << line << std::endl;
  append_log("daily_latency_report.ndjson", Json{{"type", "SLA_VIOLATION"},
                                                 {"p99_latency_ms", r1(p99)},
                                                 {"threshold_ms", state_->p99_threshold_ms},
                                                 {"sla_ms", state_->sla_ms},
                                                 {"ts", base::fmt_iso_utc(base::now())},
                                                 {"alert_count_today", count}});
  return true;
}

// Copies everything under one lock so that the sections of the report describe the same moment,
// then computes without blocking the threads that record.
std::optional<Json> write_daily_report(LatencyMonitor::State& st) {
  auto* state_ = &st;
  std::deque<PipelineReport> reports;
  std::deque<LatencyMonitor::State::Outcome> outcomes;
  std::map<std::string, std::deque<double>> samples;
  int alerts = 0;
  double passed = 0.0;
  {
    std::lock_guard lock(state_->mu);
    reports = state_->reports;
    outcomes = state_->outcomes;
    samples = state_->samples;
    alerts = state_->alerts_today;
    passed = state_->passed_pct();
  }
  std::vector<double> totals;
  for (const auto& r : reports)
    if (r.total_ms > 0) totals.push_back(r.total_ms);
  if (totals.empty()) return std::nullopt;

  Json stages = Json::object();
  for (const std::string& name : kLatencyStages) {
    const auto it = samples.find(name);
    if (it != samples.end() && !it->second.empty())
      stages[name] = five_figures(std::vector<double>(it->second.begin(), it->second.end()));
  }
  long long total_signals = 0, filled = 0, false_positives = 0;
  // Only approved signals are judged. Of 4 approved with 2 filled, 1 rejected and 1 in another
  // state, accuracy is 50.0 and the false-positive rate 25.0; the fourth counts in the total
  // alone.
  for (const auto& o : outcomes) {
    if (o.verdict != kApproved) continue;
    ++total_signals;
    if (o.outcome == core::to_text(core::ReportStatus::filled)) ++filled;
    if (o.outcome == core::to_text(core::ReportStatus::rejected) || o.outcome == kSkipped) ++false_positives;
  }
  // At least 1, so that a day without approved signals gives rates of 0 instead of dividing by
  // zero.
  const double denominator = static_cast<double>(std::max<long long>(1, total_signals));
  Json regimes = Json::object();
  for (const auto& r : reports) {
    if (!r.signal_generated) continue;
    Json& entry = regimes[r.regime];
    // Indexing by a regime not met before inserts a null, which is replaced by zero counters
    // before they are read.
    if (entry.is_null()) entry = Json{{"total", 0}, {"sla_passed", 0}};
    entry["total"] = entry["total"].get<long long>() + 1;
    if (r.sla_passed) entry["sla_passed"] = entry["sla_passed"].get<long long>() + 1;
  }
  const base::SysTime now = base::now();
  const std::string date = base::fmt_utc(now, "%Y-%m-%d");
  const Json latency = five_figures(totals);
  const Json accuracy{{"total_signals", total_signals},
                      {"filled", filled},
                      {"accuracy_pct", r2(static_cast<double>(filled) / denominator * 100.0)},
                      {"false_positives", false_positives},
                      {"fp_rate_pct", r2(static_cast<double>(false_positives) / denominator * 100.0)}};
  const Json report{{"date", date},
                    {"total_cycles", reports.size()},
                    {"sla_passed_rate_pct", passed},
                    {"latency", latency},
                    {"stages", stages},
                    {"accuracy", accuracy},
                    {"regime_breakdown", regimes},
                    {"alerts_today", alerts},
                    {"ts", base::fmt_iso_utc(now)}};
  const fs::path path = core::get_logs_dir() / "daily_reports" / ("report_" + date + ".json");
  fs::create_directories(path.parent_path());
  // A failed write only costs the file: the summary line is still printed, the alert count reset
  // and the report returned. A failure to create the folder throws instead, which the background
  // loop catches and a direct caller receives.
  if (!base::atomic_write_json(path, report))
    base::log_warning_once("[latency] cannot write " + path.string() + "; the loop goes on");
  char line[256];
  std::snprintf(line, sizeof line, "[DAILY_REPORT] Latency: avg=%.1fms p99=%.1fms | Accuracy: %.1f%% | FP: %.2f%%",
                latency["avg_ms"].get<double>(), latency["p99_ms"].get<double>(),
                accuracy["accuracy_pct"].get<double>(), accuracy["fp_rate_pct"].get<double>());
  std::cout << line << std::endl;
  {
    std::lock_guard lock(state_->mu);
    state_->alerts_today = 0;
  }
  return report;
}

// Does the clock-dependent work of one pass. It keeps no timers, so the outcome depends on the
// current UTC time and the hour seen by the previous pass.
void run_background_step(LatencyMonitor::State& st) {
  auto* state_ = &st;
  const base::SysTime now = base::now();
  const int hour = std::stoi(base::fmt_utc(now, "%H"));
  bool daily = false;
  {
    std::lock_guard lock(state_->mu);
    // True once per turn to hour 0: after 23 the next pass sees 0 and reports, the one after finds
    // last_hour already 0. The value -1 marks the first pass, so a process started at 00:30 writes
    // no report on starting. The hour is stored before the report is written, so a failed report
    // is not tried again on the next pass.
    daily = hour == 0 && state_->last_hour != 0 && state_->last_hour != -1;
    state_->last_hour = hour;
  }
  if (daily) write_daily_report(st);
  // Two passes may fall into the same second; the alert cooldown then keeps the second check
  // quiet.
  if (base::now_epoch_s() % 60 == 0) run_p99_check(st);
}

}  // namespace

// The mutex makes creation and start happen once even when threads race for the first call. The
// object is never deleted, so references to it stay valid until the process ends.
LatencyMonitor& get_monitor(std::optional<double> sla_ms) {
  static std::mutex mu;
  static LatencyMonitor* monitor = nullptr;  // lives as long as the process
  std::lock_guard lock(mu);
  if (!monitor) {
    monitor = new LatencyMonitor(sla_ms);
    monitor->start();
  }
  return *monitor;
}

void report_delay_event(const std::string& cycle_id, const std::string& stage, double duration_ms, double budget_ms) {
  get_monitor().log_delay_event(cycle_id, stage, duration_ms, budget_ms);
}

// Parsing starts at index 1, as args[0] is the program name. A bad argument returns 2 before the
// monitor is created, so no thread is started for it. When both are given, --status wins over
// --daily.
int latency_monitor_tool_main(const std::vector<std::string>& args) {
  bool status = false, daily = false;
  std::optional<double> sla;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--status") {
      status = true;
    } else if (a == "--daily") {
      daily = true;
    } else if (a == "--sla" || a.rfind("--sla=", 0) == 0) {
      std::string text;
      if (a == "--sla") {
        if (i + 1 >= args.size()) {
          std::cerr << "latency_monitor: --sla needs a number of milliseconds" << std::endl;
          return 2;
        }
        text = args[++i];
      } else {
        text = a.substr(6);
      }
      const auto v = base::finite_number_from_text(text);
      if (!v || *v <= 0) {
        std::cerr << "latency_monitor: --sla needs a positive number of milliseconds" << std::endl;
        return 2;
      }
      sla = *v;
    } else {
      std::cerr << "latency_monitor: unknown argument " << a << "\nusage: latency_monitor [--status] [--daily] [--sla MS]"
                << std::endl;
      return 2;
    }
  }
  // The level takes effect only if this is the first use of the process-wide monitor, so it has to
  // be parsed before this call.
  LatencyMonitor& monitor = get_monitor(sla);
  if (status) {
    std::cout << base::dump_pretty(monitor.get_status()) << std::endl;
  } else if (daily) {
    monitor.produce_daily_report();
  } else {
    char line[160];
    const double level = monitor.sla_ms();
    // Whole levels print without a fraction, 500 and not 500.0. The size limit keeps the
    // conversion to long long within its range.
    const std::string level_text = level == std::floor(level) && std::fabs(level) < 1e15
                                       ? std::to_string(static_cast<long long>(level))
                                       : base::shortest_repr(level);
    // Repeats the constructor's default multiplier; if that default changes, this factor has to
    // follow.
    std::snprintf(line, sizeof line, "LatencyMonitor running. SLA: %sms, P99 threshold: %.0fms", level_text.c_str(),
                  level * 1.2);
    std::cout << line << std::endl;
  }
  monitor.stop();
  return 0;
}

}  // namespace pelmora::ops
