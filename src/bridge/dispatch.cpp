#include "bridge/dispatch.hpp"

#include "bridge/direct_order_path.hpp"
#include "bridge/ea_order_path.hpp"
#include "bridge/execution_report.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

Json dispatch_execution(Json& signal, std::string_view mode_in, const std::string& symbol,
                        const std::optional<std::filesystem::path>& execution_report_path,
                        const std::optional<std::string>& intent_id) {
  const std::string mode = base::to_lower(mode_in);
  const std::string sid = signal_id_of(signal);

  if (mode == "file") {
    if (execution_report_path && !execution_report_path->empty()) {
      auto report = base::read_json(*execution_report_path);
      if (report && report->is_object() && report->contains("signal_id") && signal_id_of(*report) == sid)
        return *report;
    }
    return make_execution_report("TIMEOUT", sid, "REPORT_FILE_NOT_READY");
  }
  if (mode == "mock") {
    std::string action = "HOLD";
    if (signal.is_object()) {
      auto it = signal.find("action");
      if (it != signal.end() && !it->is_null()) action = it->is_string() ? it->get<std::string>() : base::py_str(*it);
    }
    bool acked = action == "OPEN" || action == "CLOSE" || action == "MODIFY";
    return make_execution_report(acked ? "ACKED" : "RECONCILED", sid, "MOCK_EXECUTION");
  }
  if (mode == "direct") return dispatch_mt5_direct(signal, symbol, project_root_from_signal(signal), intent_id);
  if (mode == "ea_bridge")
    return dispatch_ea_bridge(signal, symbol, execution_report_path, project_root_from_signal(signal), intent_id);
  return make_execution_report("REJECTED", sid, "INVALID_EXECUTION_MODE");
}

}  // namespace pelmora::bridge
