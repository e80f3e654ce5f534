/*
 * Keeps one trading state per trace id in memory and sends each move down a single path. The move
 * is checked against the allowed targets under the lock. Outside it come the event object, the
 * mirror in the execution state file, the animation callbacks and the ledger callbacks, in that
 * order. One static table ties a trading state to its execution state and display entry, and the
 * name lookup, the mirror and the animations all read it. A refused move throws before the map
 * changes, while a failing mirror or callback is caught, so the caller still gets the new state.
 */
#include "bridge/trading_state_machine.hpp"

#include <algorithm>
#include <array>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "core/decision_ledger.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

namespace {

// The views point at string literals, so the table can be constexpr and its text outlives each
// reader; get_animation copies it into owned strings.
struct TradingStateRow {
  TradingState state;
  core::OrderStatus execution_state;
  std::string_view text;
  std::string_view color;
  std::string_view anim;
};

// The trading states' execution states and display entries (their names are
// the vocabulary's).
constexpr std::array<TradingStateRow, 7> kTradingStateRows{{
    {TradingState::idle, core::OrderStatus::created, "待机中", "gray", "sleep"},
    {TradingState::signaling, core::OrderStatus::created, "敲键盘分析中...", "blue", "typing"},
    {TradingState::risk_check, core::OrderStatus::validated, "看白板计算风险...", "yellow",
     "calculating"},
    {TradingState::executing, core::OrderStatus::sent, "推送订单中...", "blue", "shipping"},
    {TradingState::confirmed, core::OrderStatus::filled, "[OK] 订单确认", "green", "success"},
    {TradingState::rejected, core::OrderStatus::rejected, "[BLOCK] 被风控拦截", "orange", "blocked"},
    {TradingState::failed, core::OrderStatus::timeout, "[FAIL] 执行失败", "red", "error"},
}};

// Searches the table row by row. The reference is to static storage, so it stays valid after the
// call; a value outside the table gets the idle row.
const TradingStateRow& trading_state_row(TradingState s) {
  for (const auto& row : kTradingStateRows)
    if (row.state == s) return row;
  return kTradingStateRows[0];
}

// Builds the list shown in the refused-move message, in the order of allowed_targets. From
// signaling it names risk_check and then idle, each in single quotes inside square brackets.
std::string allowed_list_text(TradingState from) {
  std::string out = "[";
  bool first = true;
  for (TradingState t : allowed_targets(from)) {
    if (!first) out += ", ";
    first = false;
    out += "'" + std::string(to_text(t)) + "'";
  }
  return out + "]";
}

}  // namespace


// The vocabulary's own names are tried first, so REJECTED, which is a trading state and an
// execution state alike, is settled before the table is searched.
std::optional<TradingState> trading_state_from_text(std::string_view name) {
  const std::string upper = base::to_upper(base::trim(name));
  if (auto state = core::trading_state_from_text(upper)) return state;
  // An execution-state word names the one trading state the table maps to
  // it (closure bookkeeping moves a decision to FILLED); CREATED stands for
  // both IDLE and SIGNALING and so names none.
  std::optional<TradingState> named;
  int rows = 0;
  for (const auto& row : kTradingStateRows)
    if (core::to_text(row.execution_state) == upper) named = row.state, ++rows;
  // FILLED matches one row and gives confirmed. CREATED matches two, and `named` then holds just
  // the later match, so the count is what tells a real answer from an ambiguous one.
  return rows == 1 ? named : std::nullopt;
}

bool TradingStateMachine::is_final(TradingState state) {
  return state == TradingState::confirmed || state == TradingState::rejected || state == TradingState::failed;
}

// The lists are function-local statics, built once and kept until the program ends, so callers may
// hold the returned reference.
const std::vector<TradingState>& allowed_targets(TradingState state) {
  static const std::vector<TradingState> from_idle{TradingState::signaling};
  static const std::vector<TradingState> from_signaling{TradingState::risk_check, TradingState::idle};
  static const std::vector<TradingState> from_risk{TradingState::executing, TradingState::rejected,
                                                   TradingState::idle};
  static const std::vector<TradingState> from_executing{TradingState::confirmed, TradingState::rejected,
                                                        TradingState::failed};
  static const std::vector<TradingState> from_final{TradingState::idle};
  switch (state) {
    case TradingState::idle: return from_idle;
    case TradingState::signaling: return from_signaling;
    case TradingState::risk_check: return from_risk;
    case TradingState::executing: return from_executing;
    // The three final states share this branch. A state added to the enum without its own case
    // would land here too and be allowed to go to idle alone.
    default: return from_final;
  }
}

std::string_view map_to_execution_state(TradingState state) {
  return core::to_text(execution_state_of(state));
}

core::OrderStatus execution_state_of(TradingState state) { return trading_state_row(state).execution_state; }

core::OrderStatus recorded_execution_state(TradingState from, TradingState to) {
  // A finished signal keeps its outcome: the return to IDLE after CONFIRMED,
  // REJECTED or FAILED is the machine's bookkeeping, not a new order.
  if (to == TradingState::idle && TradingStateMachine::is_final(from)) return execution_state_of(from);
  // A signal given up before its end has no outcome to keep: risk_check to idle records created,
  // while confirmed to idle has already returned filled above.
  return execution_state_of(to);
}

Json StateAnimation::to_json() const {
  return Json{{"emoji", emoji}, {"text", text}, {"color", color}, {"anim", anim}};
}

StateAnimation get_animation(TradingState state) {
  const auto& row = trading_state_row(state);
  return StateAnimation{"[LIVE]", std::string(row.text), std::string(row.color), std::string(row.anim)};
}

StateAnimation get_animation(std::string_view name) {
  auto s = trading_state_from_text(name);
  // Throwing here keeps an unknown name from being shown with the idle entry.
  if (!s) throw UnknownTradingState(name);
  return get_animation(*s);
}

UnknownTradingState::UnknownTradingState(std::string_view name)
    : std::invalid_argument("'" + std::string(name) + "' is not a valid TradingState") {}

InvalidStateTransitionError::InvalidStateTransitionError(TradingState from, TradingState to)
    : std::runtime_error("非法迁移：不能从 " + std::string(to_text(from)) + " 跳转到 " + std::string(to_text(to)) +
                         "。允许的目标状态：" + allowed_list_text(from)),
      from_(from),
      to_(to) {}

LedgerStateCallback::LedgerStateCallback(fs::path project_root) : root_(std::move(project_root)) {}

void LedgerStateCallback::on_state_change(TradingState, TradingState, const Json& event) {
  try {
    Json payload{{"type", "STATE_TRANSITION"}, {"schema_version", TradingStateMachine::SCHEMA_VERSION}};
    // The event's fields are copied after the two fixed ones, so an event field with the same key
    // wins, as its own schema_version does.
    for (const auto& [key, value] : event.items()) payload[key] = value;
    core::append_ledger_event(root_ / "logs" / "decision_ledger.ndjson", "state_transition", payload);
  } catch (...) {
    // Silent by design: the ledger is a record of the move, not part of it;
    // a failed append is dropped silently, as the ledger callback's contract says.
  }
}

// Members are initialised in declaration order, root_ before state_file_, so the default path is
// built from the finished root_ and not from the moved-from parameter.
TradingStateMachine::TradingStateMachine(fs::path project_root, std::optional<fs::path> state_file)
    : root_(std::move(project_root)),
      state_file_(state_file ? *state_file : root_ / "data" / "execution_state.json") {}

// Null pointers are dropped at registration, which is why transition can call each entry without a
// check.
void TradingStateMachine::register_animation_callback(std::shared_ptr<StateChangeCallback> cb) {
  std::lock_guard lk(mu_);
  if (cb) animation_callbacks_.push_back(std::move(cb));
}

void TradingStateMachine::register_ledger_callback(std::shared_ptr<StateChangeCallback> cb) {
  std::lock_guard lk(mu_);
  if (cb) ledger_callbacks_.push_back(std::move(cb));
}

TradingState TradingStateMachine::get_current_state(const std::string& trace_id) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(trace_id);
  return it == states_.end() ? TradingState::idle : it->second;
}

// Hands out a copy made under the lock, so the caller can walk it while other threads move traces.
std::map<std::string, TradingState> TradingStateMachine::get_all_active() const {
  std::lock_guard lk(mu_);
  return states_;
}

TradingState TradingStateMachine::transition(std::string_view to_state, const std::string& trace_id,
                                             const std::optional<std::string>& reason, const Json& extra) {
  auto target = trading_state_from_text(to_state);
  if (!target) throw UnknownTradingState(to_state);
  return transition(*target, trace_id, reason, extra);
}

// The check and the map update share one lock, so two threads cannot both move a trace on from the
// same old state. File writing and callbacks come after it, so slow work does not hold up other
// traces.
TradingState TradingStateMachine::transition(TradingState to_state, const std::string& trace_id,
                                             const std::optional<std::string>& reason, const Json& extra) {
  TradingState from = TradingState::idle;
  std::vector<std::shared_ptr<StateChangeCallback>> animation, ledger;
  {
    std::lock_guard lk(mu_);
    auto it = states_.find(trace_id);
    if (it != states_.end()) from = it->second;
    // From idle the table is not consulted, although it lists signaling alone: an unseen trace may
    // go straight to confirmed, for instance after a restart has emptied the map.
    if (from != TradingState::idle) {
      const auto& allowed = allowed_targets(from);
      if (std::find(allowed.begin(), allowed.end(), to_state) == allowed.end())
        throw InvalidStateTransitionError(from, to_state);
    }
    states_[trace_id] = to_state;
    // Copying the lists keeps the callbacks alive and the loops below valid while another thread
    // registers more.
    animation = animation_callbacks_;
    ledger = ledger_callbacks_;
  }

  Json event = Json::object();
  event["trace_id"] = trace_id;
  event["from_state"] = to_text(from);
  event["to_state"] = to_text(to_state);
  event["reason"] = reason ? Json(*reason) : Json();
  event["timestamp"] = base::fmt_iso_utc(base::now());
  event["schema_version"] = SCHEMA_VERSION;
  if (extra.is_object())
    for (const auto& [key, value] : extra.items())
      if (!value.is_null()) event[key] = value;

  // A close's booking carries its side, exit price and profit: the state
  // file keeps them so a reader shows the close, not only its fill.
  Json mirrored;
  // Both keys must be present for the move to count as a close. A key holding null passes this
  // test but is dropped in the loop: exit_price 2400.5 with a null realized_pnl and no side
  // mirrors exit_price alone.
  if (extra.is_object() && extra.contains("exit_price") && extra.contains("realized_pnl")) {
    mirrored = Json::object();
    for (const char* key : {"side", "exit_price", "realized_pnl"})
      if (const auto it = extra.find(key); it != extra.end() && !it->is_null()) mirrored[key] = *it;
  }
  try {
    transition_state(state_file_, trace_id, recorded_execution_state(from, to_state), reason.value_or(""), mirrored);
  } catch (...) {
    // The move stands without its mirror in the state file: the in-memory
    // state is the machine's truth and the callers are still told.
    base::log_warning_once("[state_machine] a state move could not be mirrored in the execution state file");
  }
  for (const auto& cb : animation) {
    try {
      cb->on_state_change(from, to_state, event);
    } catch (...) {
      // One callback's failure never stops the next one.
      base::log_warning_once("[state_machine] a state-change callback failed");
    }
  }
  for (const auto& cb : ledger) {
    try {
      cb->on_state_change(from, to_state, event);
    } catch (...) {
      // As above.
      base::log_warning_once("[state_machine] a ledger callback failed");
    }
  }
  return to_state;
}

// The usual check applies: executing does not list idle, so resetting a trace there throws
// InvalidStateTransitionError.
TradingState TradingStateMachine::reset(const std::string& trace_id) {
  return transition(TradingState::idle, trace_id, std::string("RESET"));
}

// Both pointers share ownership of one object, which lives until the last holder lets go.
std::pair<std::shared_ptr<StateChangeCallback>, std::shared_ptr<StateChangeCallback>> make_pipeline_callbacks(
    const fs::path& project_root) {
  auto cb = std::make_shared<LedgerStateCallback>(project_root);
  return {cb, cb};
}

}  // namespace pelmora::bridge
