#pragma once
// The exit-monitoring pass: run by the daemon once per poll, before the
// decision cycle, while the trader state shows an open position (or a
// position the terminal stopped showing). One call is one pass:
//   1. the advisor's reports are consumed; a close they show is booked;
//   2. the state is aligned with the terminal; a position the terminal has
//      not shown on 3 passes in a row is booked as closed elsewhere;
//   3. a touched stop-loss or take-profit (spread at most 150 points) and a
//      blocking macro event send a close request for the position;
//   4. the exit optimizer's close and modify actions are written;
//   5. every 30th pass reconciles the state with the terminal.
// Every close the pass detects is booked once, with the position's owner
// (found again from the lifecycle, the intent record or the SENT entry when
// the trader state lacks it), sealed in the close guard (trader state and
// `data/runtime_open_guard.json`) and the position fields are reset. The
// advisor's reports are taken against the position the pass watches, even
// when the terminal (and so the loaded state) already shows it flat: a close
// report is this position's result, never a stale one. The pass books the
// pipeline's positions (with the report's result when there is one) and
// every close no report booked; the report consumer books the report closes
// of other positions.
//
// Files: the trader state (through the position book), `to_ea` requests,
// `logs/trailing_telemetry_latest.json` and the runtime open guard.
// Failures of the macro-escape step are ignored, those of the optimizer step
// go to the daemon log; any other failure reaches the daemon loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "bridge/data_hub.hpp"
#include "core/trading_types.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/exit_optimizer.hpp"
#include "positions/trade_request.hpp"

namespace pelmora::positions {
struct MarketContext;
}

namespace pelmora::pipeline {

inline constexpr int kMt5SyncErrorMax = 5;
inline constexpr int kMt5AbsentPassesForClose = 3;
inline constexpr int kExitReconcileEveryPasses = 30;
inline constexpr double kSltpMaxSpreadPoints = 150.0;
inline constexpr double kCloseRequestWaitSeconds = 1.5;
inline constexpr double kOptimizerActionWaitSeconds = 1.0;
inline constexpr int kExitIndicatorBars = 120;
inline constexpr int kExitIndicatorMinBars = 26;
inline constexpr int kExitIndicatorWindow = 60;

// The open position as the exit pass reads it from the trader state, read
// once per state the pass works on (the loaded one, the one aligned with the
// terminal, one reloaded after a close request). Numbers and words are read
// leniently: a number written as text reads as the number, a field that is
// absent or unreadable reads as 0 / empty, a side in any case reads as its
// word. The trader state itself stays the form the pass writes back.
struct ExitPositionView {
  bool open = false;
  long long ticket = 0;  // 0: none
  // The stored side, trimmed and upper-cased ("" when none or not a text).
  std::string side_word;
  // A position without a side counts as a buy; NONE reads as Side::none,
  // any other word that is no side as absent.
  std::optional<Side> side = Side::buy;
  double entry = 0.0;
  double price = 0.0;   // `position_price` as stored, 0: none
  double sl = 0.0;      // 0: none
  double tp = 0.0;      // 0: none
  double volume = 0.0;  // 0: not recorded
  double open_time = 0.0;  // epoch seconds, 0: not recorded
  long long position_id = 0;  // the terminal's position id, 0: none
  std::string signal_id;    // trimmed
  std::string decision_id;  // trimmed
  std::string strategy_id;  // `position_strategy_id` as stored
  // The strategy that owns the position: `position_strategy_id`, else the
  // attribution's `strategy_id` (trimmed; "" when neither names one).
  std::string owner_strategy;
  bool owned_by_pipeline = false;
  // The exit optimizer's strict reading of the same position, or why the
  // state cannot be read that strictly (a field that is present but no
  // number): the optimizer step then fails with that message.
  std::optional<positions::ExitPosition> optimizer;
  std::string optimizer_error;

  // The side as a request or a reason writes it: the stored word, "BUY"
  // when there is none.
  std::string side_text() const { return side_word.empty() ? std::string(to_text(Side::buy)) : side_word; }
};

// The one reader of the view.
ExitPositionView read_exit_position_view(const Json& state);

// What the pass calls, so tests can script the terminal, the reports and
// the writers. The defaults are the engine's services.
struct ExitPassServices {
  // The advisor's reports taken into the state (the position book's report
  // consumer); the returned state replaces the given one.
  std::function<Json(Json state)> process_ea_reports;
  // The state reconciled with the terminal's positions.
  std::function<Json(Json state)> reconcile_positions;
  std::function<Json()> load_state;
  std::function<void(Json& state)> save_state;
  std::function<Json()> get_mt5_position_state;
  std::function<bridge::HubPrice()> get_price;
  std::function<std::optional<std::string>(const positions::TradeRequest&)> write_trade_request;
  std::function<Json()> get_macro_event_signal;
  // The session reading the optimizer takes its regime from, shared: the
  // pass only looks at it (the tick's one reading, never copied).
  std::function<std::shared_ptr<const Json>()> analyze_all_sessions;
  // The volatility model's renewal where a lookup of it would renew it (a
  // stale cache is refitted); the pass itself reads no volatility.
  std::function<void()> renew_vol_multiplier;
  std::function<positions::ExitDecision(double bid, double ask, const positions::ExitPosition& position,
                                        const Json& indicators, double atr,
                                        const std::string& strategy_id, const std::string& regime,
                                        const positions::MarketContext* market_ctx)>
      evaluate_exit;
  std::function<std::pair<int, int>(const Json& actions, Json& state, double bid, double ask)> execute_exit_actions;
  // Closure bookkeeping of one close (the position book's
  // book_position_closure): booked, booked before, or not booked (the close
  // is then booked at a later pass).
  std::function<positions::ClosureBooking(Json& snapshot, const positions::CloseFigure& figure, double duration_min,
                                          const std::string& done_reason, double close_ts)>
      finalize_position_closure;
  // The terminal's figure for the close of a ticket when it is known now,
  // and the request that asks the terminal for its deals (both may be
  // left empty: the close is then booked from the estimate).
  std::function<std::optional<positions::CloseFigure>(long long ticket)> known_close_deal;
  std::function<void()> request_close_deals;
  // The road (request origin) whose close of `ticket` awaits its report, the
  // position's one live close claim; may be left empty (no claim known).
  std::function<std::optional<std::string>(long long ticket)> close_claimed_by;
  // Lays the owner of a position the state does not attribute (a fill the
  // pipeline booked elsewhere) over the state; true when it changed.
  std::function<bool(Json& state)> adopt_position_owner;
  // Up to `count` bars, oldest first (maps with time, open, high, low, close).
  std::function<Json(int count, const std::string& timeframe, const std::string& symbol)> read_bars;
  std::function<void(double seconds)> wait;
};

// The engine's services.
ExitPassServices default_exit_pass_services();

// One pass over the given trader state (see the top of this file).
void _run_exit_monitoring_cycle(Json state, const ExitPassServices& services = default_exit_pass_services());

// The state the daemon's pass runs on this poll, or none: the loaded trader
// state while it shows a position. While the last pass left a position it
// had not booked, the loaded state with that position's fields (and its
// absence count) laid over it and `position_open` false: the trader state's
// load already overlays the terminal's empty view (ticket 0, no side), and
// the absence must still be counted to its booking with the vanished
// position's ticket and side. Such a position is dropped once its ticket is
// the last closed one (booked elsewhere). Otherwise the loaded state while
// it counts an absence, else none.
std::optional<Json> exit_pass_state(Json loaded);

// The stop-loss / take-profit test. Nothing triggers without a position,
// with a spread ((ask - bid) x 100, one decimal) above 150 points, or with a
// stop-loss of 0 or less. BUY (also an empty side): bid at or below the
// stop, then ask at or above a set take-profit. Any other side: ask at or
// above the stop, then bid at or below a set take-profit.
struct SltpCheck {
  bool triggered = false;
  std::string reason;  // "SL_HIT ..." / "TP_HIT ..." when triggered
  std::string action;  // "CLOSE" when triggered
};
SltpCheck _check_sltp_conditions(double bid, double ask, const ExitPositionView& position);

// The close guard after a close: `last_close_time`, `last_closed_ts`, the
// side (only when given), the ticket (only when not 0), the action
// (upper-cased, "CLOSE" when empty) and, with a strategy and a side, the
// per-strategy close time and side and `last_closed_strategy`. The runtime
// open guard file gets the times, the side when given and, with a strategy
// (side or not), its close time and `last_closed_strategy`; every other key
// of the file stays, the file is replaced atomically, and a failure there is
// logged once and ignored. A state that is not a map is left alone.
void _seal_close_guard(Json& state, const std::string& closed_side = "", long long closed_ticket = 0,
                       const std::string& close_action = std::string(to_text(Action::close)),
                       std::optional<double> close_ts = std::nullopt);

// Clears the position fields in place (position_strategy_id and other
// fields stay).
void _reset_position_state(Json& state);

// The state aligned with the terminal's position view (see the pass).
Json _sync_mt5_to_state(Json state, const ExitPassServices& services = default_exit_pass_services());

// Writes `logs/trailing_telemetry_latest.json` (one compact line, replaced
// through `trailing_telemetry_latest.tmp`); failures are ignored.
void _persist_trail_telemetry(const Json& telemetry);

// Realised profit of the closed position, 2 decimals: the terminal's deal of
// the last 48 hours for the position id (else the ticket) with a non-zero
// profit; otherwise the estimate (exit - entry) x direction x volume x 100,
// where a volume above 0.1 counts as 0.01.
double _compute_close_pnl(const ExitPositionView& closed, double exit_price);
// The same as a figure: the terminal's deal when its programming interface
// named one, else the engine's estimate at `exit_price`.
positions::CloseFigure _estimate_close_figure(const ExitPositionView& closed, double exit_price);

// The exit optimizer's indicator map from the last 120 M5 bars (defaults when
// fewer than 26 or on a failure).
Json _build_exit_indicators(const ExitPositionView& position, double bid, double ask,
                            const std::filesystem::path& project_root,
                            const ExitPassServices& services = default_exit_pass_services());

// The process-wide pass counter, remembered MACD histogram and tracked
// position (tests).
int exit_monitor_pass_count();
void reset_exit_monitor_state();

}  // namespace pelmora::pipeline
