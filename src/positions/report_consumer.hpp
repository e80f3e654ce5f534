#pragma once
// The execution-report consumer: books what the expert advisor reports back.
// Every `*.report.json` left in the bridge's `from_ea` folder is read (three
// tries; bare `time` values and raw control characters tolerated), copied to
// the report archive `data/bridge/archive`, deleted, and applied to the
// trader state: an open fill becomes the managed position, a confirmed stop
// or target change updates it, a close fill clears it and books the realised
// result (once per close report), and a rejection clears pending requests
// and, for close requests, falls back to a simpler close. Before the reports,
// opens still pending (a fill without a ticket, an order path that timed out)
// are confirmed from the terminal or expire after 120 s.
//
// A report the order path took already is never booked a second time: when
// a completed intent record in `<storage root>/data/order_intents` holds a
// settling report (FILLED, REJECTED, RECONCILED) of the same signal, status,
// and ticket and action where both name one, the file is one the order path
// could not move into the archive. It is moved there now under its own name
// (left in from_ea when that fails too) and skipped, with one daemon-log
// line. The records are read once per sweep, only when reports wait.
//
// Reports are outside input: a file above kReportMaxBytes or one that never
// parses is moved into the archive as `unparsed_<epoch>_<name>` (never
// deleted unseen); wrong field types read as absent; a report whose
// application fails is logged with its file name, keeps its archive copy,
// and the pass goes on with the next one.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::positions {

inline constexpr double TICKET_ZERO_PENDING_TIMEOUT_SEC = 120.0;
inline constexpr std::size_t kCloseReportDedupeKeep = 200;
inline constexpr std::uintmax_t kReportMaxBytes = 1024 * 1024;

// Books every report waiting in `from_ea` into `state` (changed in place and
// returned). Saves the state itself only after a close fill; otherwise the
// caller saves. Never throws.
Json& process_ea_reports(Json& state);

// Removes from `from_ea` every report whose copy the archive keeps already
// (a sweep that archived it and did not get it out: a process that ended
// between the two, a full disk), and the filled closes (whole or partial) of
// `booked_close_ticket` (the state's last booked close; 0: none) once the
// archive keeps it, for the polls that run no sweep (no position watched).
// Looks only when `from_ea` holds a report; how many were removed. Never
// throws.
int remove_archived_reports(long long booked_close_ticket = 0);

// The realised profit of a close report and where it came from: a non-zero
// `pnl`, `close_profit` or `profit` (that name); the estimate in `retcode`
// or `reason` (`est_profit`); a zero field of those three (its name); an
// estimate from the public quote for the state's position
// (`estimated_by_price`); else no value (`missing`).
struct CloseReportProfit {
  std::optional<double> value;
  std::string source;
};
CloseReportProfit close_report_profit(const Json& report, const Json& state);
// The account's figure when the report gave its realised profit (`pnl`,
// `close_profit` or `profit`), else the engine's estimate (the advisor's own
// estimate in its result text, the quote, or nothing).
CloseFigureSource close_figure_source_of(std::string_view profit_source);

// The advisor's result for the close of `ticket`: the newest filled whole
// close report naming it, waiting in from_ea and, with `archive_too`, kept
// in the archive; {ticket, signal_id, pnl, exit_price} (exit price 0 when the
// report has none). Absent when no such report is found. Never throws.
std::optional<Json> reported_close_result(long long ticket, bool archive_too);

// `<ACTION>|<ticket>|<signal_id>|<pnl rounded to 2 decimals, shortest form>`.
std::string close_report_dedupe_key(const Json& report, double pnl);

}  // namespace pelmora::positions
