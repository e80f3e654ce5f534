#pragma once
// The `execution_report` that every order path returns, the daily file of
// execution outcomes `logs/mt5_exec_stats.<YYYYMMDD>.ndjson`, and the pieces
// both live order paths share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

// {signal_id, status, reason, latency_ms (when `start_ms` is given), ts
// (UTC ISO 8601), then each field of `extra` that has a value}.
Json make_execution_report(std::string_view status, std::string_view signal_id, std::string_view reason,
                           std::optional<long long> start_ms = std::nullopt, const Json& extra = Json::object());

// The signal's `signal_id` as text ("" when missing or null).
std::string signal_id_of(const Json& signal);
// The signal's `action` (default HOLD) / `side` (default NONE), upper-cased.
std::string signal_action_of(const Json& signal);
std::string signal_side_of(const Json& signal);

// `_project_root` of the signal when that folder exists, else the
// application folder.
fs::path project_root_from_signal(const Json& signal);

// `<root>/logs/mt5_exec_stats.<UTC YYYYMMDD>.ndjson`; creates `logs`.
fs::path exec_stats_path(const fs::path& root);
// Appends one outcome line; failures are silent.
void log_exec_stat(const fs::path& root, const Json& event);
// The day's totals: `total` lines, and per status key the lines with that
// `status`; joined latencies and summed retries. Damaged lines are skipped.
// An empty map when today's file is missing.
Json load_day_stats(const fs::path& root);

// The effective-parameter snapshot an OPEN order carries: the signal's own
// map when it has one, else a new one (stored into the signal) built from
// the effective parameters and the signal's sizing fields.
Json ensure_effective_param_snapshot(Json& signal);

}  // namespace pelmora::bridge
