#pragma once
// The trading state machine: per trace id (one trading decision), the
// user-facing state IDLE -> SIGNALING -> RISK_CHECK -> EXECUTING -> one of
// CONFIRMED, REJECTED, FAILED -> IDLE. A move that skips a step is refused
// with InvalidStateTransitionError and changes nothing. Every accepted move is
// mirrored into the execution state file (`data/execution_state.json`) under
// the matching execution state (a finished signal's return to IDLE keeps its
// outcome) and told to the registered callbacks; the
// ledger callback appends it to `logs/decision_ledger.ndjson`.
//
// The trace map lives in memory only: a new process starts every trace at
// IDLE. Failures to write the state file or the ledger never fail a move.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

using core::TradingState;

// The states and their names are the vocabulary's (core::TradingState,
// to_text). The state of a name in any letter case (blanks around ignored). Besides
// the names above, the execution-state words that stand for exactly one state
// are read as it: FILLED -> CONFIRMED, SENT -> EXECUTING, VALIDATED ->
// RISK_CHECK, TIMEOUT -> FAILED (REJECTED is a name already). CREATED, which
// stands for IDLE and SIGNALING alike, and any other text are absent.
std::optional<TradingState> trading_state_from_text(std::string_view name);
// The allowed targets of a state, in the order of the transition table.
const std::vector<TradingState>& allowed_targets(TradingState state);
// The execution state recorded for a trading state: CREATED, CREATED,
// VALIDATED, SENT, FILLED, REJECTED, TIMEOUT.
std::string_view map_to_execution_state(TradingState state);
core::OrderStatus execution_state_of(TradingState state);
// The execution state a move records: the target's, except that a move back
// to IDLE from CONFIRMED, REJECTED or FAILED records the final state again
// (FILLED, REJECTED, TIMEOUT), so a finished signal never reads as CREATED.
core::OrderStatus recorded_execution_state(TradingState from, TradingState to);

// The display entry of a state.
struct StateAnimation {
  std::string emoji;  // "[LIVE]" for every state
  std::string text;
  std::string color;
  std::string anim;
  Json to_json() const;  // {emoji, text, color, anim}
};
StateAnimation get_animation(TradingState state);
// The same for a name trading_state_from_text reads; throws
// UnknownTradingState for any other.
StateAnimation get_animation(std::string_view name);

// A name that is no trading state.
class UnknownTradingState : public std::invalid_argument {
 public:
  explicit UnknownTradingState(std::string_view name);
};

// A move the transition table refuses. The message is
// "非法迁移：不能从 <from> 跳转到 <to>。允许的目标状态：['A', 'B']".
class InvalidStateTransitionError : public std::runtime_error {
 public:
  InvalidStateTransitionError(TradingState from, TradingState to);
  TradingState from_state() const { return from_; }
  TradingState to_state() const { return to_; }

 private:
  TradingState from_;
  TradingState to_;
};

// Told about every accepted move; `event` is the transition event
// {trace_id, from_state, to_state, reason, timestamp, schema_version, extras}.
class StateChangeCallback {
 public:
  virtual ~StateChangeCallback() = default;
  virtual void on_state_change(TradingState from, TradingState to, const Json& event) = 0;
};

// Appends each move to `<project root>/logs/decision_ledger.ndjson` with
// category `state_transition` and the payload {type STATE_TRANSITION,
// schema_version "1.0.0", the event's fields}; failures are swallowed.
class LedgerStateCallback final : public StateChangeCallback {
 public:
  explicit LedgerStateCallback(std::filesystem::path project_root);
  void on_state_change(TradingState from, TradingState to, const Json& event) override;
  const std::filesystem::path& project_root() const { return root_; }

 private:
  std::filesystem::path root_;
};

class TradingStateMachine {
 public:
  static constexpr std::string_view SCHEMA_VERSION = "1.0.0";

  // The state file defaults to `<project root>/data/execution_state.json`.
  explicit TradingStateMachine(std::filesystem::path project_root,
                               std::optional<std::filesystem::path> state_file = std::nullopt);

  void register_animation_callback(std::shared_ptr<StateChangeCallback> cb);
  void register_ledger_callback(std::shared_ptr<StateChangeCallback> cb);

  // IDLE for a trace never seen.
  TradingState get_current_state(const std::string& trace_id) const;
  // Every trace's state, final states included.
  std::map<std::string, TradingState> get_all_active() const;

  // Moves the trace and returns its new state. From IDLE (also an unseen
  // trace) any target is accepted; otherwise the target must be in the
  // current state's allowed list, else InvalidStateTransitionError. `extra`
  // entries that are not null join the event, after the standard fields (an
  // extra with a standard field's key replaces it).
  TradingState transition(TradingState to_state, const std::string& trace_id,
                          const std::optional<std::string>& reason = std::nullopt, const Json& extra = Json::object());
  // The same for a name trading_state_from_text reads (an execution-state
  // word such as FILLED included); UnknownTradingState for any other, before
  // anything changes.
  TradingState transition(std::string_view to_state, const std::string& trace_id,
                          const std::optional<std::string>& reason = std::nullopt, const Json& extra = Json::object());
  // A move to IDLE with reason "RESET", under the same rules.
  TradingState reset(const std::string& trace_id);

  // CONFIRMED, REJECTED and FAILED.
  static bool is_final(TradingState state);

  const std::filesystem::path& project_root() const { return root_; }
  const std::filesystem::path& state_file() const { return state_file_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path state_file_;
  mutable std::recursive_mutex mu_;
  std::map<std::string, TradingState> states_;
  std::vector<std::shared_ptr<StateChangeCallback>> animation_callbacks_;
  std::vector<std::shared_ptr<StateChangeCallback>> ledger_callbacks_;
};

// One LedgerStateCallback on the root, in both places (animation, ledger).
std::pair<std::shared_ptr<StateChangeCallback>, std::shared_ptr<StateChangeCallback>> make_pipeline_callbacks(
    const std::filesystem::path& project_root);

}  // namespace pelmora::bridge
