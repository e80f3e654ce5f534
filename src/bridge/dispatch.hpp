#pragma once
// The single entry through which the pipeline hands one decided signal to
// execution: `file`, `mock`, `direct` or `ea_bridge` (the production path).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::bridge {

// `mode` is compared in lower case; any other mode answers REJECTED /
// INVALID_EXECUTION_MODE. `execution_report_path` is the daemon's inbox
// report (absent when not configured); `intent_id`, when given, is used
// unchanged. The live paths store the OPEN's parameter snapshot in `signal`.
Json dispatch_execution(Json& signal, std::string_view mode, const std::string& symbol,
                        const std::optional<std::filesystem::path>& execution_report_path,
                        const std::optional<std::string>& intent_id = std::nullopt);

}  // namespace pelmora::bridge
