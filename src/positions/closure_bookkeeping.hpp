#pragma once
// Booking a position's open and close: the trading-ledger rows with the
// profit-sense snapshot of the exit, the recent-closure row of the trader
// state, the close guard that paces re-entries, the realised statistics, and
// the once-per-ticket finalisation that bundles the closing side effects.
//
// Every booking step catches its own failure and logs it to the daemon log,
// so one failed step never stops the others.

#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::positions {

inline constexpr std::size_t kRecentClosureKeep = 40;

// How much of the best excursion the exit at `exit_price` captured, from the
// state's `trailing_telemetry`: trail_phase, opportunity_state,
// peak_profit_atr, close_profit_atr, profit_capture_ratio,
// profit_giveback_atr, expected_wave_atr, wave_completion, peak_completion,
// momentum_decay_score, bars_since_peak (numbers to 4 decimals).
Json _build_profit_sense_snapshot(const Json& state, double exit_price);

// The trading-ledger open row of the state's position.
void _log_open(const Json& state, std::optional<double> open_time = std::nullopt);
// The trading-ledger close row: exit at the mid of bid and ask, stop and
// take-profit hits only for a set level that the exit reached.
void _log_trade(const Json& state, double bid, double ask, double pnl, double duration_min,
                std::optional<double> close_time = std::nullopt);

// Sets the close guard fields (last close time, side, ticket, action, and the
// per-strategy close time and side).
void _seal_close_guard(Json& state, const std::string& side, long long ticket,
                       const std::string& action = std::string(to_text(Action::close)),
                       std::optional<double> close_time = std::nullopt);

// Appends the recent-closure row of the state's position (last 40 kept) and
// stamps the strategy's close time and side.
void _append_recent_closure(Json& state, double pnl, double duration_min, double exit_price,
                            const std::string& close_action = std::string(to_text(Action::close)));

// After a realised close or partial close: streak, daily loss, total pnl and
// win rate, mirrored to the Shadow_System blackboard namespace.
void _apply_realized_closure_stats(Json& state, double pnl, bool position_open);

// The shared same-side re-entry veto at the market's volatility ratio (1.0
// when the volatility reading is empty): remaining seconds and a reason.
std::pair<long long, std::string> _same_side_reentry_veto(const Json& state, const std::string& side,
                                                          const std::string& strategy_id = "");

// Books one closure once per positive ticket in this process. `snapshot` is
// the caller's copy of the live state (its recent_closures and close maps are
// written back by the caller's save). Returns the decision id, or no value
// when the ticket was booked before.
std::optional<std::string> _finalize_position_closure(Json& snapshot, double exit_price, double close_pnl,
                                                      double duration_min, const std::string& done_reason,
                                                      std::optional<double> close_time = std::nullopt,
                                                      const std::string& signal_id_override = "",
                                                      bool recovered = false);

// Claims the booking of a close of `ticket` for the caller: false when this
// process booked that ticket already. A ticket of 0 or less is never
// remembered (always true). The report consumer claims before it books a
// close itself, so a later finalisation of the same ticket books nothing.
bool _claim_closure_booking(long long ticket);

// Forgets the booked tickets (tests only; the process never forgets).
void reset_closed_ticket_cache_for_tests();

}  // namespace pelmora::positions
