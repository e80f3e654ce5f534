#pragma once
// Every decision cycle ends here: the cycle's context and outcome become the
// output envelope (the file the dashboard and the other subsystems follow the
// daemon by, rewritten whole each cycle), then the runtime log line and the
// decision-ledger lines, in a fixed order. Also the small builders the gates
// share (the idle HOLD signal, the execution report) and the pipeline's JSON
// file writer.
//
// Envelope keys, in order: timestamp, tenant_id, signal, incidents,
// auto_actions, execution_report, regime_audit, route_audit, _runtime (when
// the outcome asks), _rollout (when the cycle has a rollout record). The
// whole envelope is sanitised before it is written (every `_original` key
// dropped at any depth); text that is not valid UTF-8 is written with the
// replacement character, never refused. The outcome's records become JSON
// here, once.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_memo.hpp"
#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/daemon/cycle_stages.hpp"

namespace pelmora::pipeline {

// Stands where a report's `_multi_reports` would hold the report itself.
inline constexpr std::string_view kCircularMarker = "<circular>";

// Emits the outcome (scheduler snapshot, envelope, pending auto-actions,
// envelope file, mailbox, runtime log, ledger lines) and returns the
// sanitised envelope. The envelope file, and the runtime log's and the
// ledger's lines, are written when the cycle's decision differs from the
// one last written (core::cycle_change_rule: its words, its ledger events,
// an order's ticket), else once a minute. File-system trouble with the envelope is logged, never
// thrown; failures of the ledger append reach the caller. The context's
// signal moves into the envelope (unless the sanitising changes it): read
// it there after the emission.
Json _emit_pipeline_outcome(PipelineRunContext& ctx, const PipelineOutcome& outcome,
                            const CycleStages& stages = default_cycle_stages());

// Forgets what the cycles last wrote (the next cycle writes its envelope and
// its line at once), as a new process starts.
void reset_outcome_emission_memory();

// The envelope before sanitising.
Json _build_pipeline_envelope(const PipelineRunContext& ctx, const PipelineOutcome& outcome,
                              const CycleStages& stages = default_cycle_stages());

// {intent, source, execution_mode}.
Json _runtime_payload(const std::string& runtime_intent, const std::string& source,
                      const std::string& execution_mode);

// The signal a gate puts in the cycle's place when it stops an entry.
Json _build_idle_signal(const std::string& signal_id, const std::string& symbol, const std::string& reject_reason,
                        const std::vector<std::string>& evidence, const std::vector<std::string>& risk_flags);

// {signal_id, status, reason} and then each extra in the order given, left
// out when it is null, "", an empty list or an empty map (0 and false stay).
ExecutionReport _make_execution_report(const std::string& signal_id, const std::string& status,
                                       const std::string& reason,
                                       const std::vector<std::pair<std::string, Json>>& extras = {});
ExecutionReport _make_execution_report(const std::string& signal_id, ReportStatus status, const std::string& reason,
                                       const std::vector<std::pair<std::string, Json>>& extras = {});
// The same report as the map a dispatch outcome carries.
Json _build_execution_report(const std::string& signal_id, const std::string& status, const std::string& reason,
                             const std::vector<std::pair<std::string, Json>>& extras = {});
Json _build_execution_report(const std::string& signal_id, ReportStatus status, const std::string& reason,
                             const std::vector<std::pair<std::string, Json>>& extras = {});

// A copy without any `_original` key, at any depth.
Json _deep_sanitize_for_json(const Json& value);

// Writes the payload through the atomic JSON writer. A payload that cannot be
// turned into JSON is sanitised and written again (a second failure is
// thrown); a write that did not reach the disk logs a warning every time and
// is otherwise ignored. True when the file was written. With `unless_held`,
// a file that still holds the very bytes this process last wrote through that
// memo is left untouched (true).
bool _write_json(const std::filesystem::path& path, const Json& payload,
                 base::WrittenFileMemo* unless_held = nullptr);

}  // namespace pelmora::pipeline
