#pragma once
// The pipeline's decisions as sentences for the log panes.
//
// The daemon appends one JSON envelope per decision cycle to `runtime.log`;
// this module renders each envelope into up to six Chinese lines with the raw
// codes beside them ("[12:00:05] [WARN] [PipelineDecision] 策略尝试开多单，…").
// It also writes two lines that no log holds, both from the live status: the
// position-monitor line (the open position with its quote and floating
// profit, or, while flat, the newest signal and why it did not trade) and
// the open-context line (which strategy opened the current position, with
// what confidence). A process-wide ring of 120 lines keeps the monitor and
// context lines the panes showed, so they stay visible after the state has
// moved on.
//
// Nothing here writes a file. A missing or unreadable log gives no lines, an
// envelope that is not a map is skipped, mistyped sub-records count as empty.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

inline constexpr std::size_t kPositionMonitorHistoryMax = 120;  // _POSITION_MONITOR_HISTORY

// ---- label tables (each upper-cases its input first) ----
std::string _pipeline_side_label(std::string_view side);
std::string _pipeline_action_label(std::string_view action, std::string_view side);
std::string _pipeline_entry_style_label(std::string_view entry_style, std::string_view materialized_action);
std::string _pipeline_status_label(std::string_view status);
std::string _pipeline_reason_label(std::string_view reason);
// The first known code contained in the upper-cased reason, else the
// upper-cased reason; "" for a blank one.
std::string _pipeline_reason_code(std::string_view reason);
std::string _pipeline_policy_sentence(std::string_view macro, std::string_view advice, std::string_view structure,
                                      std::string_view strategy_id);
// `reason` stands in for a blank guard reason.
std::string _pipeline_guard_sentence(const Json& open_guard, std::string_view reason);
// A fraction (≤ 1) times 100, clamped to 0..100, one decimal and "%".
std::string _format_confidence_percent_label(const Json& value);
// A cycle signal's confidence (a fraction), the one reading the decision
// log and the mailbox show: its trace's `confidence`, else its own; 0 when
// neither is a number.
double cycle_signal_confidence(const Json& signal);
// The local time of day of a time value (or of `fallback_ts`); else the
// bracketed or plain text itself, "--:--:--" when blank.
std::string _format_log_time_label(const Json& value, double fallback_ts = 0.0);
// "INFO" or "WARN".
std::string _pipeline_log_level(const Json& envelope);
// (label, code); ("-", "-") without any candidate. Blocked reasons win.
std::pair<std::string, std::string> _pipeline_display_reason(std::string_view raw_reason, const Json& blocked_reasons);
// (active strategy ids, selected strategy id) of the arbitration payload.
std::pair<std::string, std::string> _pipeline_strategy_summary(const Json& arbitration);
std::string _pipeline_pending_entry_summary(const Json& latest_signal, const Json& status_payload);

// ---- lines ----
// The readable lines of the last envelopes of a decision log (12 to 160
// envelopes read), at most max(lines, 1) of them, oldest first.
std::vector<std::string> _format_pipeline_runtime_lines(const fs::path& log_path, long long lines);
std::optional<std::string> _build_pipeline_position_snapshot_line();
std::optional<std::string> _build_pipeline_open_context_line();

// ---- the ring ----
void _remember_position_monitor_line(std::string_view line);
// The newest `limit` lines (1..120, 20 for 0 or less), oldest first.
std::vector<std::string> _recent_position_monitor_lines(long long limit = 20);
// Test seam: empties the ring.
void reset_position_monitor_history();

}  // namespace pelmora::dashboard
