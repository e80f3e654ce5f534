/*
 * Judges a cycle's metrics against the runbook and carries the resulting action steps from one
 * cycle to the next. The completion path builds the metrics, evaluates the detectors and, with
 * autofix on, looks up steps for the incidents found. The store path puts the steps in the
 * tenant's runtime state, and the consume path later parses them and applies them to the incident
 * controls. Both paths change that state inside a callback of core's updater, so what they share
 * is the file and not memory. Duplicates and blanks are dropped when steps are stored and again
 * when they are consumed.
 */
#include "pipeline/daemon/incident_engine.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/settings_file.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/write_failure.hpp"
#include "core/trading_types.hpp"
#include "core/app_paths.hpp"
#include "core/kept_files.hpp"
#include "core/tenant_manager.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

// The runbook through the settings memo: parsed once while it is unchanged,
// shared by every reader.
std::shared_ptr<const Json> incident_read_runbook(const fs::path& path) {
  // `read` owns the parsed document. A file that fails to parse and one whose top level is, say, a
  // list fail separately below, so the error text tells which it was.
  const std::shared_ptr<const base::SettingsFile> read = base::read_settings_file(path);
  if (!read->parsed.value)
    throw std::runtime_error("incident runbook unreadable: " + path.string() + ": " + read->parsed.error);
  if (!read->object()) throw std::runtime_error("incident runbook is not a JSON object: " + path.string());
  // The aliasing constructor points at the object inside the settings file but shares ownership of
  // the whole file. The runbook stays alive as long as a caller holds the pointer, even if the
  // memo moves on to a newer version.
  return std::shared_ptr<const Json>(read, read->object());
}

// A number, or absent for anything else (texts, truth values, null).
std::optional<double> incident_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double n = v->get<double>();
  // Infinity and NaN count as absent, so neither a threshold nor a metric value can bring them
  // into a comparison.
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

// Reads a step's value as a switch, in any letter case. Whatever is not one of the four words is
// off: "ON" gives true, while "off" and "2" give false.
bool incident_flag(const std::string& value) {
  if (value.empty()) return true;  // a flag step without a value
  const std::string v = base::to_lower(value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Items a list of steps leaves out: null, false and 0.
bool incident_dropped_step(const Json& item) {
  // Texts pass, even "" and "0"; blank texts are left for the trimming that callers do.
  return item.is_null() || (item.is_boolean() && !item.get<bool>()) || (item.is_number() && item.get<double>() == 0);
}

// Gives a reference into `holder`, or to a shared empty list when the key is missing or is not a
// list, so callers can loop without a check. `holder` must outlive the loop.
const Json& incident_list(const Json& holder, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = base::json_find(holder, key);
  return v && v->is_array() ? *v : empty;
}

}  // namespace

// Equality is exact, with no tolerance. A detector whose operator is missing or misspelt ends at
// the last return and so does not fire.
bool _compare(double value, std::string_view op, double threshold) {
  if (op == ">") return value > threshold;
  if (op == ">=") return value >= threshold;
  if (op == "<") return value < threshold;
  if (op == "<=") return value <= threshold;
  if (op == "==") return value == threshold;
  return false;
}

// With metric `ack_timeout_count_5m` at 4, a detector of operator ">=" and threshold 3 gives an
// incident of value 4 and threshold 3. At 2 it gives none.
std::vector<Incident> evaluate_incidents(const fs::path& runbook_path, const Json& metrics) {
  // Keep this pointer for the whole function: `runbook` and the detectors looped over are
  // references into what it owns.
  const std::shared_ptr<const Json> runbook_read = incident_read_runbook(runbook_path);
  const Json& runbook = *runbook_read;
  std::vector<Incident> incidents;
  for (const auto& detector : incident_list(runbook, "detectors")) {
    if (!detector.is_object()) continue;
    const std::string metric = base::json_text_or(detector, "metric");
    const std::string op = base::json_text_or(detector, "operator");
    const Json* raw_threshold = base::json_find(detector, "threshold");
    // A missing or null threshold means 0, but one of the wrong type, such as the text "5", stays
    // absent and the detector is skipped.
    const std::optional<double> threshold =
        raw_threshold == nullptr || raw_threshold->is_null() ? std::optional<double>(0.0) : incident_number(raw_threshold);
    const Json* raw_value = base::json_find(metrics, metric);
    // A metric missing from the map counts as 0, so a "<" detector with a positive threshold fires
    // on it. A metric present as null or text is absent instead and cannot fire.
    const std::optional<double> value = raw_value == nullptr ? std::optional<double>(0.0) : incident_number(raw_value);
    // Detectors compare numbers: one on a text never fires.
    if (!threshold || !value || !_compare(*value, op, *threshold)) continue;
    Incident& incident = incidents.emplace_back();
    // The id is copied with its JSON type; it becomes text when the steps are looked up.
    if (const Json* id = base::json_find(detector, "id")) incident.detector_id = *id;
    if (const Json* severity = base::json_find(detector, "severity")) incident.severity = *severity;
    incident.metric = metric;
    incident.value = *value;
    incident.threshold = *threshold;
  }
  return incidents;
}

std::vector<std::string> resolve_auto_actions(const fs::path& runbook_path, const std::string& detector_id) {
  const std::shared_ptr<const Json> runbook_read = incident_read_runbook(runbook_path);
  const Json& runbook = *runbook_read;
  std::vector<std::string> out;
  for (const auto& entry : incident_list(runbook, "auto_actions")) {
    const Json* on = base::json_find(entry, "on");
    // `on` must be text and match exactly, including letter case. An entry that names its detector
    // by a number is passed over.
    if (!on || !on->is_string() || on->get<std::string>() != detector_id) continue;
    for (const auto& step : incident_list(entry, "steps")) {
      if (step.is_string()) {
        out.push_back(step.get<std::string>());
      } else if (!incident_dropped_step(step)) {
        out.push_back(base::json_text(step));
      }
    }
    // The first matching entry decides, even if its list of steps is empty; later entries for the
    // same detector are not merged in.
    break;
  }
  return out;
}

// Gives the detectors a fixed set of keys. The four measurements are finite numbers whatever the
// request holds, so a missing measurement is judged as 0.
Json _build_runtime_metrics(const Json& engine_request, const Json& signal) {
  static const Json empty = Json::object();
  const Json* mm = base::json_find(engine_request, "market_metrics");
  const Json* fb = base::json_find(engine_request, "runtime_feedback");
  // A block that is missing or is not an object is read as an empty one, which turns its
  // measurements into 0.
  const Json& market = mm && mm->is_object() ? *mm : empty;
  const Json& feedback = fb && fb->is_object() ? *fb : empty;
  auto number = [](const Json& holder, std::string_view key) -> Json {
    const Json* v = base::json_find(holder, key);
    if (!v || v->is_null()) return 0;
    std::optional<double> n = base::json_to_number(*v, false);
    return n && std::isfinite(*n) ? Json(*n) : Json(0);
  };
  std::string status = base::json_text_or(signal, "governor_status");
  // A signal without a governor status counts as approved.
  if (status.empty()) status = to_text(GovernorStatus::approved);
  return Json{{"market_data_delay_ms", number(market, "market_data_delay_ms")},
              {"ack_timeout_count_5m", number(feedback, "ack_timeout_count_5m")},
              {"slippage_points_p95_15m", number(feedback, "slippage_points_p95_15m")},
              {"daily_token_usage_pct", number(feedback, "daily_token_usage_pct")},
              {"governor_status", status}};
}

fs::path _incident_runbook_path(const PipelineRunContext& ctx) {
  const fs::path rel = fs::path("runbooks") / "incident_playbooks.json";
  // An absent code root and an empty one are treated alike.
  if (!ctx.code_root || ctx.code_root->empty()) return ctx.project_root / rel;
  const fs::path own = *ctx.code_root / rel;
  std::error_code ec;
  // The error code overload keeps a failing file check from throwing; such a check counts as not
  // found.
  if (!fs::exists(own, ec) && !core::is_installed_build()) {
    // A development run's code root is the source tree, whose shipped files
    // lie in `resources`.
    fs::path shipped = *ctx.code_root / "resources" / rel;
    if (fs::exists(shipped, ec)) return shipped;
  }
  // Returned even when no file is there, so the later read fails with this path in its message.
  return own;
}

PipelineOutcome _build_completion_outcome(PipelineRunContext& ctx, core::ExecutionReport report) {
  const fs::path runbook = _incident_runbook_path(ctx);
  const Json metrics = _build_runtime_metrics(ctx.engine_request, ctx.signal);
  PipelineOutcome outcome;
  outcome.incidents = evaluate_incidents(runbook, metrics);
  // With autofix off the incidents are still reported, but no steps are collected.
  if (ctx.enable_incident_autofix) {
    for (const auto& incident : outcome.incidents)
      for (std::string& step : resolve_auto_actions(runbook, incident.detector_text()))
        outcome.auto_actions.push_back(std::move(step));
  }
  outcome.execution_report = std::move(report);
  outcome.ledger_events = {"signal_envelope"};
  outcome.append_runtime_log = true;
  outcome.sync_mailbox = true;
  return outcome;
}

// Turns [" A ", "A", 0, null, "b"] into ["A", "b"]. Texts are compared with their letter case, so
// "page_oncall" and "PAGE_ONCALL" both stay although they parse to the same action.
Json _dedupe_string_list(const Json& values) {
  Json out = Json::array();
  if (!values.is_array()) return out;
  for (const auto& item : values) {
    if (incident_dropped_step(item)) continue;
    const std::string text = base::trim(base::json_text(item));
    if (text.empty()) continue;
    bool seen = false;
    for (const auto& kept : out) seen = seen || kept.get_ref<const std::string&>() == text;
    if (!seen) out.push_back(text);
  }
  return out;
}

// Splits at the first colon, so "raise_spread_filter: 1.5" gives RAISE_SPREAD_FILTER and "1.5",
// and further colons stay in the value. The value keeps its letter case.
std::pair<std::string, std::string> _parse_auto_action_step(const std::string& step) {
  const std::string text = base::trim(step);
  if (text.empty()) return {"", ""};
  const auto colon = text.find(':');
  if (colon == std::string::npos) return {base::to_upper(text), ""};
  return {base::to_upper(base::trim(text.substr(0, colon))), base::trim(text.substr(colon + 1))};
}

AutoActionApplied _apply_auto_action_step(Json& controls, const std::string& step, const std::string& executed_at) {
  if (!controls.is_object()) controls = Json::object();
  const auto [action, value] = _parse_auto_action_step(step);
  // Starts as not applied. An unknown action matches no branch and leaves the controls' fields as
  // they were, which the consumer reports as unsupported.
  AutoActionApplied result;
  if (action == "DISABLE_NEW_OPEN") {
    // The step can also lift the block: "DISABLE_NEW_OPEN:off" stores false, with the step itself
    // as the reason.
    controls["disable_new_open"] = incident_flag(value);
    controls["disable_new_open_reason"] = "auto_action:" + step;
    controls["disable_new_open_updated_at"] = executed_at;
    result.applied = true;
  } else if (action == "SET_RUNTIME_MODE") {
    // A mode step without a mode is refused before any field or time stamp changes.
    if (value.empty()) return result;
    controls["runtime_mode"] = value;
    controls["runtime_mode_updated_at"] = executed_at;
    result.applied = true;
  } else if (action == "PAGE_ONCALL") {
    // Touches no control. With an "off" value the step still counts as applied but raises no
    // alert.
    result.applied = true;
    if (incident_flag(value)) result.alert = std::string(kPageOncallAlert);
  } else if (action == "EXECUTOR_RECONCILE") {
    controls["executor_reconcile_requested"] = incident_flag(value);
    controls["executor_reconcile_updated_at"] = executed_at;
    result.applied = true;
  } else if (action == "RETRY_WITH_BACKOFF") {
    controls["retry_with_backoff_requested"] = incident_flag(value);
    controls["retry_with_backoff_updated_at"] = executed_at;
    result.applied = true;
  } else if (action == "RAISE_SPREAD_FILTER" || action == "REDUCE_MAX_RISK_PER_TRADE") {
    // Both actions need a finite number; without one the step is refused with the controls
    // unchanged.
    const std::optional<double> number = base::finite_number_from_text(value);
    if (!number) return result;
    const bool spread = action == "RAISE_SPREAD_FILTER";
    controls[spread ? "spread_filter_multiplier" : "max_risk_per_trade_scale"] = *number;
    controls[spread ? "spread_filter_updated_at" : "max_risk_per_trade_updated_at"] = executed_at;
    result.applied = true;
  }
  return result;
}

// Here the path is the key of the change gate and part of the error texts; loading and updating
// take the root and tenant instead.
fs::path _runtime_state_path(const fs::path& project_root, const std::string& tenant_id) {
  return core::runtime_state_path(project_root, tenant_id);
}

ConsumedAutoActions _consume_pending_auto_actions(const fs::path& project_root, const std::string& tenant_id) {
  ConsumedAutoActions consumed;
  consumed.runtime_state = TenantRuntimeState::from_json(core::load_runtime_state(project_root, tenant_id));
  // A first look outside the update, so a cycle with nothing pending returns without starting one.
  if (_dedupe_string_list(consumed.runtime_state.pending_steps_as_written()).empty()) return consumed;

  // Taken once, so all steps of this run carry the same time.
  const std::string executed_at = base::fmt_iso_utc(base::now());
  std::optional<TenantRuntimeState> saved_state;
  core::RuntimeStateUpdate update = core::update_runtime_state(project_root, tenant_id, [&](Json& state, bool) {
    // Read again under the lock: another daemon may have consumed them.
    TenantRuntimeState record = TenantRuntimeState::from_json(std::move(state));
    const Json pending = _dedupe_string_list(record.pending_steps_as_written());
    if (pending.empty()) {
      // Hands the fresh record out to the caller; returning false asks for no write.
      saved_state = std::move(record);
      return false;
    }
    // Steps work on one copy in list order, so when two set the same control the later one wins.
    Json controls = record.controls();
    for (const auto& item : pending) {
      const std::string step = item.get<std::string>();
      AutoActionApplied applied = _apply_auto_action_step(controls, step, executed_at);
      // An unsupported step is noted and the remaining ones still run.
      if (!applied.applied) {
        consumed.unsupported.push_back(step);
        continue;
      }
      consumed.applied.push_back(step);
      if (applied.alert) consumed.alerts.push_back(*applied.alert);
    }
    AutoActionExecution execution{executed_at, consumed.applied, consumed.alerts, consumed.unsupported};
    record.record_consumption(std::move(controls), std::move(execution));
    // Copied before the next line moves the record into `state`, which was itself emptied by the
    // move above and must be refilled for the write.
    saved_state = record;
    state = std::move(record).to_json();
    return true;
  });
  consumed.runtime_state =
      saved_state ? std::move(*saved_state) : TenantRuntimeState::from_json(std::move(update.state));
  // Tested before `saved`, so that finding nothing to apply is not taken for a failed write.
  if (consumed.applied.empty() && consumed.unsupported.empty()) return consumed;  // nothing was left to apply
  if (!update.saved) {
    const fs::path path = _runtime_state_path(project_root, tenant_id);
    throw base::WriteFailure(path, "tenant runtime state not saved: " + path.string());
  }
  return consumed;
}

void _store_pending_auto_actions(const fs::path& project_root, const std::string& tenant_id,
                                 const std::vector<std::string>& step_texts, const TenantSchedulerKeys* scheduler_keys) {
  std::vector<std::string> kept_steps;
  for (const std::string& step : step_texts) {
    std::string text = base::trim(step);
    // Keeps the first place of a repeated step, because order matters when the steps are applied.
    if (!text.empty() && std::find(kept_steps.begin(), kept_steps.end(), text) == kept_steps.end())
      kept_steps.push_back(std::move(text));
  }
  const Json steps(kept_steps);
  const std::string emitted_at = base::fmt_iso_utc(base::now());
  // The cycle's keys go to the file when they changed (their times and the
  // cycle's ids aside), else once a minute; pending steps are controls and
  // always a change. An empty list is a view of the cycle, not synced;
  // pending steps make the write synced.
  const fs::path path = _runtime_state_path(project_root, tenant_id);
  base::ChangeGate& gate = core::view_gate();
  if (scheduler_keys) {
    const TenantSchedulerKeys& keys = *scheduler_keys;
    // A named value because the gate is given its address; it has to live through the call.
    const Json snapshot_path(keys.snapshot_path);
    if (!gate.due_joined(path, {&keys.market_state, &keys.selection_diagnostics, &snapshot_path, &steps},
                         core::cycle_change_rule()))
      return;
  } else if (!gate.due(path, steps, core::cycle_change_rule())) {
    return;
  }
  core::RuntimeStateUpdate update = core::update_runtime_state(
      project_root, tenant_id,
      [&](Json& state, bool) {
        TenantRuntimeState record = TenantRuntimeState::from_json(std::move(state));
        if (scheduler_keys) record.record_scheduler_keys(*scheduler_keys);
        // The callback reads the record afresh and replaces just the scheduler and emission parts,
        // so both land in one write.
        record.record_emission(kept_steps, emitted_at);
        state = std::move(record).to_json();
        return true;
      },
      base::Durability::view);
  if (!update.saved)
    throw base::WriteFailure(path, "tenant runtime state not saved: " + path.string());
  // Reached after a successful save; a failed one has already left by the throw and is not noted
  // as written.
  gate.written(path);
}

}  // namespace pelmora::pipeline
