/*
 * Turns a mode word into a short-lived order path, sends one signal through it and returns the
 * report as JSON, handing any parameter snapshot back through the caller's signal.
 */
#include "bridge/dispatch.hpp"

#include "bridge/direct_order_path.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "bridge/order_path.hpp"

namespace pelmora::bridge {

Json dispatch_execution(Json& signal, std::string_view mode_word, const std::string& symbol,
                        const std::optional<std::filesystem::path>& execution_report_path,
                        const std::optional<std::string>& intent_id) {
  const auto mode = execution_mode_from_text(mode_word);
  if (!mode)
    return ExecutionReport::made(ReportStatus::rejected, signal_id_of(signal), "INVALID_EXECUTION_MODE").to_json();
  OrderPathConfig config;
  config.execution_report_path = execution_report_path;
  // The path built below dies with its statement, so the store is passed by pointer to outlive it
  // and serve later calls.
  config.intent_store = &intent_store();
  if (*mode == ExecutionMode::direct) config.terminal_connection = &get_mt5_conn();
  OrderOutcome outcome = make_order_path(*mode, std::move(config))->send(signal, symbol, intent_id);
  if (outcome.param_snapshot) {
    // Writing a string key into an array or text value would throw, so a non-object signal is
    // replaced first.
    if (!signal.is_object()) signal = Json::object();
    signal["effective_param_snapshot"] = *outcome.param_snapshot;
  }
  return outcome.report.to_json();
}

}  // namespace pelmora::bridge
