#pragma once
// The dashboard's two live log panes, served by GET /api/logs/{log_type}.
//
// - `system`: what the trading runtime decided and did: the decision log's
//   envelopes rendered as sentences (decision_log.hpp) merged with the event
//   lines of the runtime's other logs (lines holding one of the pane's event
//   markers).
// - `daemon`: what passed between the engine and the expert advisor: order
//   reports, fills, closes, reconciliation and position checks, from the
//   trader's daily log and its daemon log.
//
// Both panes end with the position-monitor and open-context lines and the
// recent lines of their ring; lines are put in time-of-day order and shown
// once, at their first place. Every file is read through a bounded tail
// (500000 bytes per system target, 300000 per daemon-pane file). Missing or
// unreadable files contribute nothing; a pane without lines answers its
// placeholder line.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

// The lines that carry an event marker, blanks, allocator noise and
// immediate repeats dropped; kept lines are untrimmed.
std::vector<std::string> _filter_system_event_lines(const std::vector<std::string>& lines);
// The lines that carry an execution marker (or one of its lower-case words),
// without the pipeline's own lines, the bridge-layout noise and immediate
// repeats.
std::vector<std::string> _filter_gold_trader_execution_lines(const std::vector<std::string>& lines);

// (source, lines), oldest first, at most max(lines, 1).
std::pair<std::string, std::vector<std::string>> _read_system_event_lines(long long lines);
std::pair<std::string, std::vector<std::string>> _read_gold_trader_bridge_progress_lines(long long lines);

// GET /api/logs/{log_type}'s answer: {success, source, lines}, or
// {success false, error} for an unknown type or a failed build.
Json _logs_payload(std::string_view log_type, long long lines);

}  // namespace pelmora::dashboard
