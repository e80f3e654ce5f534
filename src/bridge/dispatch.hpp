#pragma once
// The single entry through which a caller that holds an execution mode hands
// one decided signal to execution: `file`, `mock`, `direct` or `ea_bridge`
// (the production path). A daemon builds its order path once instead
// (bridge/order_path.hpp); this call picks one for each signal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::bridge {

// `mode` is read in any case; any other mode answers REJECTED /
// INVALID_EXECUTION_MODE. `execution_report_path` is the daemon's inbox
// report (absent when not configured); `intent_id`, when given, is used
// unchanged. The live paths share one process-wide intent store and terminal
// connection, and an OPEN's parameter snapshot is stored into `signal`.
Json dispatch_execution(Json& signal, std::string_view mode, const std::string& symbol,
                        const std::optional<std::filesystem::path>& execution_report_path,
                        const std::optional<std::string>& intent_id = std::nullopt);

}  // namespace pelmora::bridge
