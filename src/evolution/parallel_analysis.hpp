#pragma once
// The parallel analysis: five dimensions (technical, sessions, performance,
// position risk, forecast) on five threads within an overall limit, one
// report in `logs/parallel_analysis_latest.json`, then the parameter adviser.
//
// The technical, session and forecast dimensions run as children: tool modes
// of this executable (`analysis_technical`, `analysis_sessions`,
// `analysis_forecast`), each printing one JSON line, killed at the child
// limit. A child that cannot start, fails or runs past its limit gives its
// dimension an error result; the others go on. When the five have not all
// finished within the overall limit the run fails and writes nothing.

#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution {

struct AnalysisSettings {
  double overall_s = 55.0;  // PMR_ANALYSIS_TIMEOUT_S
  double child_s = 30.0;    // PMR_ANALYSIS_CHILD_TIMEOUT_S
  // The command of each child dimension; empty: this executable's tool mode.
  std::vector<std::string> technical_cmd, sessions_cmd, forecast_cmd;
};
// The defaults with the two limits from the environment.
AnalysisSettings analysis_settings_from_env();

class AnalysisTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The report {timestamp, elapsed_seconds, results, summary}; throws
// AnalysisTimeout past the overall limit.
Json run_parallel_analysis(const AnalysisSettings& settings);
std::string analysis_summary(const Json& results);

// The one-shot analysis: report, summary, then the adviser. Exit code.
int parallel_analysis_main(const std::vector<std::string>& argv, std::ostream& out);

// The children's tool modes.
int analysis_technical_tool_main(const std::vector<std::string>& args);
int analysis_sessions_tool_main(const std::vector<std::string>& args);
int analysis_forecast_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::evolution
