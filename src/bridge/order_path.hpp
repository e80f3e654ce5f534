#pragma once
// The order path: how one decided signal reaches execution and comes back as
// one execution report. Four paths follow it, one per execution mode:
// `file` (a report file written by someone else), `mock` (answers at once),
// `direct` (the terminal's programming interface) and `ea_bridge` (request
// and report files with the expert advisor, the production path). The live
// paths keep their own intent store, so one path object sends each order
// intent once. The daemon builds its path once from `--execution-mode`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/order_records.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

class IntentStore;
class MT5Conn;

// What a live path reads of the signal it sends, once, at the entry of its
// send: the identifiers and the two words the path decides on.
struct OrderSignal {
  std::string signal_id;  // the signal's `signal_id` as text ("" when missing)
  std::string intent_id;  // the one the caller gave, else derived from the signal
  // The words as the signal wrote them, upper-cased, HOLD and NONE when
  // missing: the reasons quote them so.
  std::string action_word;
  std::string side_word;
  std::optional<Action> action;  // absent for a word outside the vocabulary
  std::optional<Side> side;
  bool opens() const { return action == Action::open; }
};
OrderSignal read_order_signal(const Json& signal, const std::optional<std::string>& intent_id);

// What one send gives back.
struct OrderOutcome {
  ExecutionReport report;
  // The parameter snapshot a live path attached to an OPEN (the signal's
  // own map, or one made for it). The order carried it; the caller keeps it
  // with the signal, so the signal, the request and the report agree.
  std::optional<Json> param_snapshot;
};

class OrderPath {
 public:
  virtual ~OrderPath() = default;

  // Sends one signal (the pipeline's map) for `symbol`. `intent_id`, when
  // given, is used unchanged; otherwise it is derived from the signal.
  // Failures come back as reports; only what the documents let reach the
  // caller is thrown (a bridge folder that cannot be made, a terminal
  // library that cannot be loaded).
  virtual OrderOutcome send(const Json& signal, const std::string& symbol,
                            const std::optional<std::string>& intent_id = std::nullopt) = 0;

  // Takes back a request this path gave up on, so it can never fill later:
  // true when it was still waiting and is now withdrawn (the intent is then
  // forgotten, and a new send writes a new request). False when nothing was
  // waiting or it had already reached the other side.
  virtual bool take_back(const Json& signal, const std::optional<std::string>& intent_id = std::nullopt) = 0;
};

// What a path is built with.
struct OrderPathConfig {
  // The daemon's inbox report (`--execution-report-path`), absent when not
  // configured: the file mode's only source, the advisor path's second one.
  std::optional<std::filesystem::path> execution_report_path;
  // Shared state instead of the path's own (dispatch_execution passes the
  // process-wide intent store and terminal connection).
  IntentStore* intent_store = nullptr;
  MT5Conn* terminal_connection = nullptr;
};

std::unique_ptr<OrderPath> make_order_path(ExecutionMode mode, OrderPathConfig config = {});

// `file`: the inbox report when it is there and names this signal, as
// written; else TIMEOUT / REPORT_FILE_NOT_READY. Nothing to take back.
class FileOrderPath final : public OrderPath {
 public:
  explicit FileOrderPath(std::optional<std::filesystem::path> execution_report_path);
  OrderOutcome send(const Json& signal, const std::string& symbol,
                    const std::optional<std::string>& intent_id = std::nullopt) override;
  bool take_back(const Json& signal, const std::optional<std::string>& intent_id = std::nullopt) override;

 private:
  std::optional<std::filesystem::path> report_path_;
};

// `mock`: ACKED for the actions OPEN, CLOSE and MODIFY exactly as written,
// RECONCILED otherwise; reason MOCK_EXECUTION. Keeps no intents.
class MockOrderPath final : public OrderPath {
 public:
  OrderOutcome send(const Json& signal, const std::string& symbol,
                    const std::optional<std::string>& intent_id = std::nullopt) override;
  bool take_back(const Json& signal, const std::optional<std::string>& intent_id = std::nullopt) override;
};

}  // namespace pelmora::bridge
