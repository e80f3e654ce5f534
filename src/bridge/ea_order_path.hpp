#pragma once
// The production order path: one request file for the expert advisor per
// order intent, then a bounded wait for its report.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

inline constexpr double EA_BRIDGE_MIN_WAIT_S = 1.0;

// The wait override beside the inbox report: its extension replaced by `.timeout`.
fs::path ea_timeout_override_path(const fs::path& execution_report_path);
// 20 s, or the number in the override file (an unreadable text keeps 20 s).
double ea_bridge_wait_limit(const std::optional<fs::path>& execution_report_path);

// Writes `to_ea/<signal_id>.request.json` (unless an earlier dispatch of the
// same intent already did) and waits for `from_ea/<signal_id>.report.json`
// or a matching inbox report. `signal` receives the parameter snapshot of an
// OPEN. A signal id that is not a plain file name is refused before any file
// is written (SIGNAL_ID_INVALID); a request that cannot be written is
// answered at once (EA_REQUEST_WRITE_FAILED).
Json dispatch_ea_bridge(Json& signal, const std::string& symbol,
                        const std::optional<fs::path>& execution_report_path, const fs::path& project_root,
                        const std::optional<std::string>& intent_id = std::nullopt);

}  // namespace pelmora::bridge
