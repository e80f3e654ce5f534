#include "pipeline/daemon/outcome_emission.hpp"

#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "base/change_gate.hpp"
#include "core/decision_ledger.hpp"
#include "core/kept_files.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

bool emission_value_is_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// The kind of a serialisation failure, as the warning names it.
std::string emission_failure_kind(const nlohmann::json::exception& e) {
  switch (e.id / 100) {
    case 1: return "parse_error";
    case 2: return "invalid_iterator";
    case 3: return "type_error";
    case 4: return "out_of_range";
    default: return "other_error";
  }
}

const Json& emission_map_or_empty(const Json* v) {
  static const Json empty = Json::object();
  return v != nullptr && v->is_object() ? *v : empty;
}

}  // namespace

Json _runtime_payload(const std::string& runtime_intent, const std::string& source,
                      const std::string& execution_mode) {
  return Json{{"intent", runtime_intent}, {"source", source}, {"execution_mode", execution_mode}};
}

Json _build_idle_signal(const std::string& signal_id, const std::string& symbol, const std::string& reject_reason,
                        const std::vector<std::string>& evidence, const std::vector<std::string>& risk_flags) {
  Json signal = Json::object();
  signal["signal_id"] = signal_id;
  signal["timestamp"] = base::fmt_iso_utc(base::now());
  signal["symbol"] = symbol;
  signal["action"] = to_text(Action::hold);
  signal["side"] = to_text(Side::none);
  signal["mode"] = "UNCERTAIN";
  signal["governor_status"] = to_text(GovernorStatus::rejected);
  signal["reject_reason"] = reject_reason;
  signal["trace"] = Json{{"confidence", 0}, {"evidence", evidence}, {"risk_flags", risk_flags}};
  return signal;
}

ExecutionReport _make_execution_report(const std::string& signal_id, const std::string& status,
                                       const std::string& reason,
                                       const std::vector<std::pair<std::string, Json>>& extras) {
  ExecutionReport report;
  report.put("signal_id", signal_id);
  report.put("status", status);
  report.put("reason", reason);
  for (const auto& [key, value] : extras)
    if (!emission_value_is_empty(value)) report.put(key, value);
  return report;
}

ExecutionReport _make_execution_report(const std::string& signal_id, ReportStatus status, const std::string& reason,
                                       const std::vector<std::pair<std::string, Json>>& extras) {
  return _make_execution_report(signal_id, std::string(to_text(status)), reason, extras);
}

Json _build_execution_report(const std::string& signal_id, const std::string& status, const std::string& reason,
                             const std::vector<std::pair<std::string, Json>>& extras) {
  return _make_execution_report(signal_id, status, reason, extras).to_json();
}

Json _build_execution_report(const std::string& signal_id, ReportStatus status, const std::string& reason,
                             const std::vector<std::pair<std::string, Json>>& extras) {
  return _make_execution_report(signal_id, status, reason, extras).to_json();
}

Json _deep_sanitize_for_json(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "_original") continue;
      out[it.key()] = _deep_sanitize_for_json(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(_deep_sanitize_for_json(item));
    return out;
  }
  return value;
}

namespace {
// _deep_sanitize_for_json done in place on a value the caller owns: the
// `_original` keys go, everything else stays where it is, nothing is copied.
void drop_original_keys(Json& value) {
  if (value.is_object()) {
    value.erase("_original");
    for (auto& item : value) drop_original_keys(item);
  } else if (value.is_array()) {
    for (auto& item : value) drop_original_keys(item);
  }
}
}  // namespace

bool _write_json(const std::filesystem::path& path, const Json& payload, base::WrittenFileMemo* unless_held) {
  const auto publish = [&](const Json& value) {
    const std::string text = base::dump_pretty(value, 2, false);
    return unless_held ? base::replace_whole_file_unless_held(*unless_held, path, text, base::Durability::cycle_view)
                       : base::replace_whole_file(path, text, base::Durability::cycle_view);
  };
  bool written = false;
  try {
    written = publish(payload);
  } catch (const nlohmann::json::exception& e) {
    base::log_warning("[_write_json] direct serialization failed (" + emission_failure_kind(e) +
                      "), falling back to sanitized copy");
    written = publish(_deep_sanitize_for_json(payload));
  } catch (const std::exception& e) {
    // File-system trouble never fails the cycle; a stale file must not go
    // unnoticed, so every failed write is logged.
    base::log_warning("[_write_json] write failed: " + path.string() + ": " + e.what());
    return false;
  }
  if (!written) base::log_warning("[_write_json] file not written, readers see the previous one: " + path.string());
  return written;
}

namespace {

// Whether an `_original` key stands anywhere in `value` (what the
// sanitising of the envelope drops).
bool holds_original_key(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>())
      if (key == "_original" || holds_original_key(item)) return true;
  } else if (value.is_array()) {
    for (const Json& item : value.get_ref<const Json::array_t&>())
      if (holds_original_key(item)) return true;
  }
  return false;
}

// The envelope; `signal`, when given, is the cycle's signal (an object),
// moved in rather than copied.
Json envelope_of(const PipelineRunContext& ctx, const PipelineOutcome& outcome, const CycleStages& stages,
                 Json* signal) {
  const Json& route = emission_map_or_empty(base::json_find(ctx.scheduler.doc, "route"));
  const Json& market_context = emission_map_or_empty(base::json_find(route, "market_context"));
  Json regime_audit = market::build_regime_audit_payload(market_context);

  std::string route_family = base::json_text_or(route, "route_family");
  if (route_family.empty()) route_family = base::json_text_or(regime_audit, "route_family");
  const auto [instance_id, strategy_id] = stages.resolve_runtime_selected_identity(ctx, ctx.scheduler.route);
  Json route_audit = Json::object();
  route_audit["route_family"] = base::to_lower(base::trim(route_family));
  route_audit["selected_strategy_id"] = strategy_id;
  route_audit["selected_instance_id"] = instance_id;
  route_audit["allowed_side"] = base::to_upper(base::json_text_or(route, "allowed_side"));

  // Room for every key at once: a map that grows copies (not moves) the
  // values it holds, the signal among them.
  Json envelope = Json::object();
  envelope.get_ref<Json::object_t&>().reserve(10);
  envelope["timestamp"] = base::fmt_iso_utc(base::now());
  envelope["tenant_id"] = ctx.tenant_id.empty() ? std::string("default") : ctx.tenant_id;
  if (signal != nullptr)
    envelope["signal"] = std::move(*signal);
  else
    envelope["signal"] = ctx.signal.is_object() ? ctx.signal : Json::object();
  Json incidents = Json::array();
  for (const Incident& incident : outcome.incidents) incidents.push_back(incident.to_json());
  envelope["incidents"] = std::move(incidents);
  envelope["auto_actions"] = outcome.auto_actions;
  envelope["execution_report"] = outcome.execution_report.to_json();
  envelope["regime_audit"] = std::move(regime_audit);
  envelope["route_audit"] = std::move(route_audit);
  if (outcome.include_runtime)
    envelope["_runtime"] = _runtime_payload(ctx.runtime_intent, ctx.source, ctx.execution_mode);
  if (!ctx.promotion_info.empty()) envelope["_rollout"] = ctx.promotion_info.to_json();
  return envelope;
}

}  // namespace

Json _build_pipeline_envelope(const PipelineRunContext& ctx, const PipelineOutcome& outcome,
                              const CycleStages& stages) {
  return envelope_of(ctx, outcome, stages, nullptr);
}

void reset_outcome_emission_memory() { core::view_gate().clear(); }

Json _emit_pipeline_outcome(PipelineRunContext& ctx, const PipelineOutcome& outcome, const CycleStages& stages) {
  // The snapshot's tenant keys go out with the pending auto-actions: one
  // write of the tenant runtime state per cycle.
  // The cycle's context ends with its emission: the snapshot's record takes
  // the aggregated intent's route rather than a copy (the envelope reads the
  // scheduler's route).
  ctx.deferred_tenant_keys.reset();
  ctx.defer_tenant_keys = true;
  ctx.intent_route_to_snapshot = true;
  try {
    stages.sync_runtime_scheduler_snapshot(ctx, outcome);
  } catch (...) {
    ctx.defer_tenant_keys = false;
    ctx.intent_route_to_snapshot = false;
    throw;
  }
  ctx.defer_tenant_keys = false;
  ctx.intent_route_to_snapshot = false;
  // Past the envelope only the mailbox reads the cycle's signal: a signal
  // the sanitising leaves as it is moves into the envelope, and the mailbox
  // reads it there (the same value). The cycle's context ends with its
  // emission.
  Json* signal_moved = ctx.signal.is_object() && !holds_original_key(ctx.signal) ? &ctx.signal : nullptr;
  Json envelope = envelope_of(ctx, outcome, stages, signal_moved);
  if (signal_moved != nullptr) {
    // The moved signal holds no `_original` key (looked at above): the
    // sanitising walks the rest of the envelope.
    envelope.erase("_original");
    for (auto& [key, item] : envelope.get_ref<Json::object_t&>())
      if (key != "signal") drop_original_keys(item);
  } else {
    drop_original_keys(envelope);
  }
  const Json& signal = signal_moved != nullptr ? envelope.at("signal") : ctx.signal;
  stages.store_pending_auto_actions(ctx, outcome.auto_actions);
  ctx.deferred_tenant_keys.reset();
  // The envelope file changes when the cycle's decision does, else once a
  // minute (its time and the cycle's ids alone do not make it new).
  base::ChangeGate& gate = core::view_gate();
  std::shared_ptr<const std::string> envelope_content;  // the envelope as the gate reads it
  if (gate.check(ctx.output_path, envelope, core::cycle_change_rule(), /*for_file=*/true, envelope_content) !=
          base::ChangeGate::Due::no &&
      _write_json(ctx.output_path, envelope))
    gate.written(ctx.output_path);
  if (outcome.sync_mailbox)
    stages.update_mailbox(ctx.project_root, ctx.market, signal,
                          outcome.execution_report.empty() ? nullptr : &outcome.execution_report);
  // The runtime log and the ledger carry the same line of the envelope: it
  // is written out once (the one-line form never fails on the values). A
  // cycle that decides what the last recorded one decided (the same words:
  // action, side, status, reason, strategy, regime; the same ledger events;
  // no other order's ticket) is recorded once a minute, not every poll.
  const fs::path runtime_log = ctx.project_root / "logs" / "runtime.log";
  const auto record_due = [&] {
    Json events = Json::array();
    for (const auto& category : outcome.ledger_events) events.push_back(category);
    // What is recorded, then the envelope (its content as the envelope's
    // own look read it: the envelope is not read twice).
    const Json recorded{{"runtime_log", outcome.append_runtime_log}, {"ledger_events", std::move(events)}};
    return gate.due_joined(runtime_log, {&recorded}, *envelope_content, core::cycle_change_rule(),
                           /*for_file=*/false);
  };
  if ((outcome.append_runtime_log || !outcome.ledger_events.empty()) && record_due()) {
    const std::string envelope_line = base::dump_line(envelope);
    if (outcome.append_runtime_log) core::append_kept_journal(runtime_log, envelope_line + "\n");
    for (const auto& category : outcome.ledger_events)
      core::append_ledger_event_line(ctx.project_root / "logs" / "decision_ledger.ndjson", category, envelope_line);
    gate.written(runtime_log);
  }
  return envelope;
}

}  // namespace pelmora::pipeline
