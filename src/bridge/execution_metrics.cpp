/*
 * Computes monitoring figures from the log folder and a tenant's runtime state, and judges
 * rollback triggers against a set of metrics. The journals are read afresh on each call, line by
 * line, and reduced to counters, rates and latency figures; no result is cached.
 * build_tenant_metrics joins the ledger, execution and runtime figures into one record. The
 * rollback check stands apart: it takes whatever flat map of metrics the caller passes and looks
 * each trigger's metric up by name.
 */
#include "bridge/execution_metrics.hpp"

#include "core/trading_types.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "core/tenant_manager.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {

// Every JSON object line of a journal; unparsable lines are skipped and a read
// error keeps what was read so far. No lock: writers append meanwhile.
std::vector<Json> read_journal(const fs::path& path) {
  // A missing file gives an empty list, so the statistics come out as zeros instead of failing. A
  // last line caught half written does not parse and is left out of this reading; a later reading
  // finds it complete.
  std::vector<Json> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = base::trim(raw);
    if (line.empty()) continue;
    auto j = base::parse_json(line);
    if (j && j->is_object()) out.push_back(std::move(*j));
  }
  return out;
}

// Never throws: unreadable text, null, lists and maps all count as 0, so one odd value cannot stop
// a whole aggregation.
double metric_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return base::number_from_text(v.get<std::string>()).value_or(0.0);
  return 0.0;
}

double key_number(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? 0.0 : metric_number(*it);
}

// The divisor is at least 1, so an empty window gives 0 and not a division by zero. For example 1
// of 3 gives 33.33.
double rate(long long part, long long total) {
  return base::round_half_even(static_cast<double>(part) / static_cast<double>(std::max(total, 1LL)) * 100.0, 2);
}

}  // namespace

// Taken by value because it is sorted here; the caller's list keeps its order. The result is an
// actual sample, not an interpolation: with 10 values and p = 95 the index is floor(9 * 95 / 100)
// = 8, the ninth smallest.
double exec_percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto idx = static_cast<std::size_t>(std::floor(static_cast<double>(values.size() - 1) * p / 100.0));
  idx = std::min(idx, values.size() - 1);
  return base::round_half_even(values[idx], 1);
}

Json aggregate_exec_stats(const fs::path& log_dir) {
  // The file name carries the UTC day, so the figures start again from zero at UTC midnight.
  fs::path file = log_dir / ("mt5_exec_stats." + base::utc_day(base::now()) + ".ndjson");
  long long total = 0, filled = 0, rejected = 0, timeout = 0, exhausted = 0, init_failed = 0;
  double retries = 0;
  std::vector<double> latencies;
  for (const auto& rec : read_journal(file)) {
    // Counted before the status is looked at, so a record with some other status still enlarges
    // the divisor of the rates, and the five counters need not add up to the total.
    ++total;
    // Each record under its status exactly as written.
    const std::string word = base::json_str(rec, "status");
    const auto status = written_exactly(report_status_from_text(word), word);
    if (status == ReportStatus::filled) ++filled;
    else if (status == ReportStatus::rejected) ++rejected;
    else if (status == ReportStatus::timeout) ++timeout;
    else if (status == ReportStatus::retry_exhausted) ++exhausted;
    else if (status == ReportStatus::init_failed) ++init_failed;
    retries += key_number(rec, "retries");
    auto lat = rec.find("latencies_ms");
    if (lat != rec.end() && lat->is_array())
      for (const auto& v : *lat) latencies.push_back(metric_number(v));
  }
  double avg = 0.0;
  if (!latencies.empty()) {
    double sum = 0.0;
    for (double v : latencies) sum += v;
    avg = sum / static_cast<double>(latencies.size());
  }
  Json out = Json::object();
  out["exec_total"] = total;
  out["exec_FILLED"] = filled;
  out["exec_REJECTED"] = rejected;
  out["exec_TIMEOUT"] = timeout;
  out["exec_RETRY_EXHAUSTED"] = exhausted;
  out["exec_INIT_FAILED"] = init_failed;
  out["exec_success_rate_pct"] = rate(filled, total);
  // Orders that ran out of retries count as rejected here: 2 rejected and 1 exhausted out of 12
  // records give 25.0.
  out["exec_reject_rate_pct"] = rate(rejected + exhausted, total);
  out["exec_timeout_rate_pct"] = rate(timeout, total);
  // The sum is kept as a double because a record may hold a fraction or a numeric text. A whole
  // sum is written as an integer, so 3.0 becomes 3 while 2.5 stays as it is.
  if (retries == std::floor(retries))
    out["exec_total_retries"] = base::whole_part(retries).value_or(0);
  else
    out["exec_total_retries"] = retries;
  out["exec_avg_latency_ms"] = base::round_half_even(avg, 1);
  out["exec_p95_latency_ms"] = exec_percentile(latencies, 95);
  out["exec_p50_latency_ms"] = exec_percentile(latencies, 50);
  return out;
}

Json aggregate_ledger_stats(const fs::path& log_dir) {
  const double now = base::now_epoch();
  // Window starts in epoch seconds: 900 is 15 minutes, 3600 an hour, 86400 a day. They are rolling
  // windows back from now, not calendar days.
  const double w15 = now - 900.0, w1h = now - 3600.0, w1d = now - 86400.0;
  long long total[3] = {0, 0, 0}, approved[3] = {0, 0, 0}, rejected[3] = {0, 0, 0}, clamped[3] = {0, 0, 0};
  long long errors = 0;
  for (const auto& entry : read_journal(log_dir / "decision_ledger.ndjson")) {
    // An entry without a readable time cannot be placed in a window and is skipped. A time without
    // a zone is read as local time.
    std::string stamp = base::json_str(entry, "timestamp");
    if (stamp.empty()) stamp = base::json_str(entry, "ts");
    auto t = base::parse_iso(stamp, /*naive_is_local=*/true);
    if (!t) continue;
    double at = base::to_epoch(*t);
    if (at < w1d) continue;
    // The windows are nested, so an entry 20 minutes old counts in the day and the hour but not in
    // the 15 minutes.
    bool in[3] = {true, at >= w1h, at >= w15};  // day, hour, 15 min
    std::string word;
    auto payload = entry.find("payload");
    if (payload != entry.end() && payload->is_object()) {
      auto sig = payload->find("signal");
      if (sig != payload->end() && sig->is_object()) word = base::json_str(*sig, "governor_status");
    }
    // An entry without a signal leaves the word empty; it still counts in the totals of its
    // windows.
    const auto governor = written_exactly(governor_status_from_text(word), word);
    for (int w = 0; w < 3; ++w) {
      if (!in[w]) continue;
      ++total[w];
      if (governor == GovernorStatus::approved) ++approved[w];
      else if (governor == GovernorStatus::rejected) ++rejected[w];
      else if (governor == GovernorStatus::clamped) ++clamped[w];
    }
    // Errors are told by category, apart from the governor's verdict, and kept for the day window
    // only.
    std::string cat = base::json_str(entry, "category");
    if (cat == "error" || cat == "kill_switch" || cat == "schema_validation_failed") ++errors;
  }
  Json out = Json::object();
  out["decision_total_1d"] = total[0];
  out["decision_total_1h"] = total[1];
  out["decision_total_15m"] = total[2];
  out["decision_approved_1d"] = approved[0];
  out["decision_approved_1h"] = approved[1];
  out["decision_approved_15m"] = approved[2];
  out["decision_rejected_1d"] = rejected[0];
  out["decision_rejected_1h"] = rejected[1];
  out["decision_rejected_15m"] = rejected[2];
  out["decision_clamped_1d"] = clamped[0];
  out["decision_clamped_1h"] = clamped[1];
  out["decision_clamped_15m"] = clamped[2];
  // The error rates are the share of rejected decisions, not of the error categories counted
  // above: 3 rejected out of 20 give 15.0.
  out["decision_error_rate_pct_15m"] = rate(rejected[2], total[2]);
  out["decision_error_rate_pct_1h"] = rate(rejected[1], total[1]);
  out["decision_errors_1d"] = errors;
  out["decision_approval_rate_pct_1d"] = rate(approved[0], total[0]);
  return out;
}

Json aggregate_runtime_state(const fs::path& project_root, std::string_view tenant_id) {
  Json state = core::load_runtime_state(project_root, tenant_id);
  if (!state.is_object()) state = Json::object();
  // Removed before the state is copied into the result, so it does not travel with the metrics.
  state.erase("_metadata");
  Json out = Json::object();
  // The contains test must come first: operator[] on a mutable map would insert a null
  // kill_switch, which would then show up in the copied state.
  out["kill_switch"] = state.contains("kill_switch") && base::json_truthy(state["kill_switch"]);
  out["runtime_state"] = state;
  out["intraday_drawdown_pct"] = key_number(state, "intraday_drawdown_pct");
  out["consecutive_losses"] = base::whole_part(key_number(state, "consecutive_losses")).value_or(0);
  out["daily_loss_pct"] = key_number(state, "daily_loss_pct");
  out["ack_timeout_count_5m"] = base::whole_part(key_number(state, "ack_timeout_count_5m")).value_or(0);
  return out;
}

fs::path release_gates_path() { return core::code_root() / "ops" / "release_gates.json"; }

Json evaluate_rollback_gates(const Json& metrics) { return evaluate_rollback_gates(metrics, release_gates_path()); }

Json evaluate_rollback_gates(const Json& metrics, const fs::path& gates_file) {
  Json fired = Json::array();
  std::error_code ec;
  if (!fs::exists(gates_file, ec)) return fired;
  auto gates = base::read_json(gates_file);
  if (!gates) throw std::runtime_error("unreadable release gates: " + gates_file.string());
  // A gate file that does not have the documented shape is as unusable as
  // one that does not parse: answering "nothing fired" would hide a broken
  // safety net from the caller.
  if (!gates->is_object()) throw std::runtime_error("release gates are not a JSON object: " + gates_file.string());
  auto triggers = gates->find("rollback_triggers");
  if (triggers == gates->end()) return fired;
  if (!triggers->is_array())
    throw std::runtime_error("release gates: rollback_triggers is not a list: " + gates_file.string());
  // The whole list is checked before the first comparison, so a malformed trigger near the end
  // cannot leave the caller with a partial answer. Only the presence of the four fields is
  // checked, not their types.
  for (std::size_t i = 0; i < triggers->size(); ++i) {
    const Json& trig = (*triggers)[i];
    if (!trig.is_object())
      throw std::runtime_error("release gates: rollback trigger " + std::to_string(i) +
                               " is not an object: " + gates_file.string());
    for (const char* field : {"id", "metric", "operator", "threshold"})
      if (!trig.contains(field))
        throw std::runtime_error("release gates: rollback trigger " + std::to_string(i) + " lacks " + field + ": " +
                                 gates_file.string());
  }
  // Taken once, so triggers that fire together carry the same time.
  const std::string at = base::fmt_iso_utc(base::now());
  for (const auto& trig : *triggers) {
    std::string metric = trig["metric"].is_string() ? trig["metric"].get<std::string>() : base::py_str(trig["metric"]);
    // An operator that is not text, or not one of the five compared below, matches nothing.
    std::string op = trig["operator"].is_string() ? trig["operator"].get<std::string>() : "";
    double threshold = metric_number(trig["threshold"]);
    // A metric missing from the map is judged as 0: with the operator "<" and a threshold of 90
    // its trigger fires, with ">" it does not.
    double value = key_number(metrics, metric.c_str());
    bool hit = (op == ">" && value > threshold) || (op == ">=" && value >= threshold) ||
               (op == "<" && value < threshold) || (op == "<=" && value <= threshold) ||
               (op == "==" && value == threshold);
    if (!hit) continue;
    Json g = Json::object();
    g["id"] = trig["id"];
    g["metric"] = metric;
    g["operator"] = op;
    // The number actually compared is reported, so a threshold written as the text "5" comes out
    // as 5.
    g["threshold"] = threshold;
    g["current_value"] = value;
    g["triggered_at"] = at;
    fired.push_back(std::move(g));
  }
  return fired;
}

Json build_tenant_metrics(const fs::path& project_root, std::string_view tenant_id) {
  // The ledger and execution figures come from the root's log folder whatever the tenant; only the
  // runtime part depends on the tenant id.
  fs::path logs = project_root / "logs";
  Json ledger = aggregate_ledger_stats(logs);
  Json out = Json::object();
  // An empty id is only reported as "default"; the runtime state below is still loaded with the
  // empty id.
  out["tenant_id"] = tenant_id.empty() ? std::string("default") : std::string(tenant_id);
  out["generated_at"] = base::fmt_iso_utc(base::now());
  out["window_15m"] = {{"total_signals", ledger["decision_total_15m"]},
                       {"error_rate_pct", ledger["decision_error_rate_pct_15m"]}};
  out["window_1h"] = {{"total_signals", ledger["decision_total_1h"]},
                      {"approval_rate_pct", ledger["decision_approval_rate_pct_1d"]}};
  out["window_1d"] = {{"total_signals", ledger["decision_total_1d"]}};
  out["execution"] = aggregate_exec_stats(logs);
  out["runtime"] = aggregate_runtime_state(project_root, tenant_id);
  return out;
}

}  // namespace pelmora::bridge
