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
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"

namespace pelmora::positions {

inline constexpr std::size_t kRecentClosureKeep = 40;

// The trader state's keys of a close found and not yet booked: the closed
// position (its `position_*` fields) and the reason it is to be booked
// under. The exit pass books such a position at its next pass or start,
// though the close guard names its ticket already (the report that closed it
// sealed the guard; no booking did).
inline constexpr const char* kVanishedPositionKey = "_vanished_position";
inline constexpr const char* kUnbookedCloseReasonKey = "_unbooked_close_reason";

// The exit price and the profit of a close, and where they come from.
struct CloseFigure {
  double exit_price = 0.0;
  double pnl = 0.0;
  CloseFigureSource source = CloseFigureSource::engine_estimate;
};

// What booking a close did.
struct ClosureBooking {
  enum class Status {
    booked,          // the close's first booking: every store took it
    already_booked,  // the trading ledger holds the ticket's close: nothing was booked again; the
                     // trader state's closure row was made sure of, and an account's figure that
                     // differs from the booked one replaced it in every store
    not_booked,      // the trading ledger could not be written: nothing is booked; book it again later
    refused,         // the position has no ticket or no entry price: it is nobody's close, and nothing
                     // is booked from it, now or later
  };
  Status status = Status::not_booked;
  std::string decision_id;
  CloseFigure figure;             // the figure the stores hold after the call
  double total_pnl_change = 0.0;  // what the realised total gains from this call
  bool booked() const { return status == Status::booked || status == Status::already_booked; }
};

// Why a close of the snapshot's position cannot be booked: it names no
// positive `position_ticket`, or no positive `position_entry` (a position
// cleared, or one that never was); absent when it can. A close is never
// booked from such a position: its figure would be the quote's price itself.
std::optional<std::string> unbookable_position(const Json& snapshot);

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
// The same row for a partial close (marked `partial`: never the ticket's
// close).
void _log_partial_close(const Json& state, double exit_price, double pnl, double duration_min);
// The close row of the state's position, once per ticket, with its figure's
// source (core::TradingMemory::book_close); `refused`, with nothing written,
// for a position that unbookable_position refuses.
core::CloseRowBooking _book_close_row(const Json& state, const CloseFigure& figure, double duration_min,
                                      std::optional<double> close_time = std::nullopt);

// Sets the close guard fields (last close time, side, ticket, action, and the
// per-strategy close time and side).
void _seal_close_guard(Json& state, const std::string& side, long long ticket,
                       const std::string& action = std::string(to_text(Action::close)),
                       std::optional<double> close_time = std::nullopt);

// Appends the recent-closure row of the state's position (last 40 kept) and
// stamps the strategy's close time and side. The row names the position's
// `ticket`: a whole close of a ticket that has its row already changes that
// row's profit and exit price instead (a partial close always adds a row).
void _append_recent_closure(Json& state, double pnl, double duration_min, double exit_price,
                            const std::string& close_action = std::string(to_text(Action::close)));
// The same; answers what the state's realised total gains: the whole profit
// for a new row, the difference for a changed one, 0 when the row stands or
// the step failed.
double _book_recent_closure(Json& state, double pnl, double duration_min, double exit_price,
                            const std::string& close_action = std::string(to_text(Action::close)));

// The position a close row of the trading ledger names, as a closing
// snapshot of the trader state: ticket, side, entry, volume, stop, target,
// strategy, instance, decision, signal and trace ids, regime, confidence,
// session, session metrics and interpreter. What the stores that book a close
// from its position read; the row's own profit-sense keys are not included.
Json position_snapshot_of_close_row(const Json& row);

// The recent-closure row of a close the trading ledger holds (`row`, a whole
// close row with a positive ticket), made sure of in the state: a row of its
// ticket takes the ledger's figure when it holds another; a missing one is
// built from the row's position and placed at the close's time, unless the
// list is full of later closes. The strategy's close time is not touched.
// Answers what the realised total gains, or nothing when the list stands.
std::optional<double> complete_recent_closure(Json& state, const Json& row);

// After a realised close or partial close: streak, daily loss, total pnl and
// win rate, mirrored to the Shadow_System blackboard namespace.
void _apply_realized_closure_stats(Json& state, double pnl, bool position_open);

// The shared same-side re-entry veto at the market's volatility ratio (1.0
// when the volatility reading is empty): remaining seconds and a reason.
std::pair<long long, std::string> _same_side_reentry_veto(const Json& state, const std::string& side,
                                                          const std::string& strategy_id = "");

// Books one closure, once per positive ticket: the trading ledger's close
// row is the record that it is booked, and is written first; when it cannot
// be written nothing else is (`not_booked`). A position without a ticket or
// an entry price books nothing at all (`refused`). A ticket the ledger holds
// already is not booked again (`already_booked`): the trader state's
// closure row is added when the state lacks it (a booking whose state was
// never saved), and when `figure` is the account's and differs from the
// booked one it replaces it in every store. Otherwise the close is booked
// everywhere (recent closure, decision link, learning closure, performance
// factors, decision state, trade feedback, paper trade, shadow close).
// `snapshot` is the caller's copy of the live state (its recent_closures and
// close maps are written back by the caller's save).
ClosureBooking book_position_closure(Json& snapshot, const CloseFigure& figure, double duration_min,
                                     const std::string& done_reason, std::optional<double> close_time = std::nullopt,
                                     const std::string& signal_id_override = "", bool recovered = false);

// The account's figure for a booked close of `ticket`, found after its
// booking (the terminal's deal of a close booked from the engine's quote):
// the trading ledger's row, the state's closure row and realised total, the
// learning store, the closure journal (whose new event the timeline shows),
// the paper trading ledger and the performance factors take it. True when
// the booked figure changed.
bool correct_booked_closure(Json& state, long long ticket, const CloseFigure& figure);

// Books one closure as book_position_closure does with the engine's own
// figure. Returns the decision id, or no value when the ticket was booked
// before or could not be booked.
std::optional<std::string> _finalize_position_closure(Json& snapshot, double exit_price, double close_pnl,
                                                      double duration_min, const std::string& done_reason,
                                                      std::optional<double> close_time = std::nullopt,
                                                      const std::string& signal_id_override = "",
                                                      bool recovered = false);

// The close of a position whose strategy is in the paper stage (the unified
// strategy state's `lifecycle_stage`) as that strategy's paper trade, once
// per ticket; nothing for a strategy in another stage.
void _book_paper_trade(const Json& snapshot, double exit_price, double pnl);
// The account's figure for the paper trade of a ticket, when it has one.
void _correct_paper_trade(long long ticket, double exit_price, double pnl);

// Claims the booking of a close of `ticket` for the caller: false when this
// process booked that ticket already. A ticket of 0 or less is never
// remembered (always true). The report consumer claims before it books a
// close itself, so a later finalisation of the same ticket books nothing.
bool _claim_closure_booking(long long ticket);

// Takes back a claim whose booking the trading ledger refused (a full disk):
// the close is booked again later.
void _release_closure_booking(long long ticket);

// Forgets the booked tickets (tests only; the process never forgets).
void reset_closed_ticket_cache_for_tests();

}  // namespace pelmora::positions
