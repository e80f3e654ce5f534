/*
 * Turns a decided signal into typed form, picks the order path for an execution mode, and
 * implements the two paths that neither ask the terminal nor write a request. The file path
 * answers from a report already on disk, while the mock path answers from the signal's action
 * alone. Both give their result as an ExecutionReport without a parameter snapshot, and neither
 * remembers anything between sends.
 */
#include "bridge/order_path.hpp"

#include "base/file_io.hpp"
#include "bridge/direct_order_path.hpp"
#include "bridge/ea_order_path.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"

namespace pelmora::bridge {

OrderSignal read_order_signal(const Json& signal, const std::optional<std::string>& intent_id) {
  OrderSignal order;
  order.signal_id = signal_id_of(signal);
  // Presence decides, not content: an id the caller gave is used even when it is empty, and one is
  // derived only when none was given.
  order.intent_id = intent_id ? *intent_id : generate_intent_id(signal);
  order.action_word = signal_action_of(signal);
  order.side_word = signal_side_of(signal);
  order.action = action_from_text(order.action_word);
  order.side = side_from_text(order.side_word);
  return order;
}

// The report path is moved out of the by-value config, whereas the store and the connection are
// passed on as plain pointers, null by default. The final nullptr is reached only by a mode value
// outside the four cases.
std::unique_ptr<OrderPath> make_order_path(ExecutionMode mode, OrderPathConfig config) {
  switch (mode) {
    case ExecutionMode::file:
      return std::make_unique<FileOrderPath>(std::move(config.execution_report_path));
    case ExecutionMode::mock:
      return std::make_unique<MockOrderPath>();
    case ExecutionMode::direct:
      return std::make_unique<DirectOrderPath>(config.terminal_connection, config.intent_store);
    case ExecutionMode::ea_bridge:
      return std::make_unique<EaBridgeOrderPath>(std::move(config.execution_report_path), config.intent_store);
  }
  return nullptr;
}

FileOrderPath::FileOrderPath(std::optional<std::filesystem::path> execution_report_path)
    : report_path_(std::move(execution_report_path)) {}

OrderOutcome FileOrderPath::send(const Json& signal, const std::string& /*symbol*/,
                                 const std::optional<std::string>& /*intent_id*/) {
  const std::string sid = signal_id_of(signal);
  if (report_path_ && !report_path_->empty()) {
    // A missing, unreadable or foreign report counts as not ready.
    if (auto written = base::read_json(*report_path_); written && written->is_object()) {
      ExecutionReport report = ExecutionReport::from_json(*written);
      // The report must carry an id of its own, under either form. A signal without an id gives an
      // empty `sid`, and a report that names no signal must not pass as its answer.
      const bool names_signal = report.signal_id || report.extra.contains("signal_id");
      if (names_signal && report.signal_id_text() == sid) return {std::move(report), std::nullopt};
    }
  }
  return {ExecutionReport::made(ReportStatus::timeout, sid, "REPORT_FILE_NOT_READY"), std::nullopt};
}

// Sending here only reads a report, so no request is ever waiting to be withdrawn.
bool FileOrderPath::take_back(const Json&, const std::optional<std::string>&) { return false; }

OrderOutcome MockOrderPath::send(const Json& signal, const std::string& /*symbol*/,
                                 const std::optional<std::string>& /*intent_id*/) {
  // The action exactly as written: no case folding, a missing one is HOLD.
  const Json* written = base::json_find_set(signal, "action");
  const std::string word = written ? base::json_text(*written) : std::string(to_text(Action::hold));
  const auto action = written_exactly(action_from_text(word), word);
  // An absent action equals none of the three, so an unknown word falls through to RECONCILED, as
  // does a missing action, which reads as HOLD.
  const bool acked = action == Action::open || action == Action::close || action == Action::modify;
  return {ExecutionReport::made(acked ? ReportStatus::acked : ReportStatus::reconciled, signal_id_of(signal),
                                "MOCK_EXECUTION"),
          std::nullopt};
}

bool MockOrderPath::take_back(const Json&, const std::optional<std::string>&) { return false; }

}  // namespace pelmora::bridge
