#pragma once
// The terminal's own record of a close: its deals, asked of the expert
// advisor through the history export (`to_ea/history_sync.request.json`,
// answered by `from_ea/history_sync.history.json` with a `deals` list), and
// the closes booked from the engine's estimate that wait for them.
//
// Nothing here waits: a look asks when no request is waiting and takes an
// answer that came since. A close booked from the estimate waits in the
// trader state's `_close_figures_awaiting_deal` ({"<ticket>": {booked_at,
// asked_at}}, epoch seconds of the engine's clock) until the terminal's deal
// corrects it everywhere, or for at most kCloseDealWaitSeconds.

#include <optional>

#include "base/json.hpp"
#include "positions/closure_bookkeeping.hpp"

namespace pelmora::positions {

inline constexpr const char* kCloseFiguresAwaitingKey = "_close_figures_awaiting_deal";
// A request unanswered this long is written again.
inline constexpr double kDealRequestRetrySeconds = 10.0;
// After this long a close keeps the figure it was booked with.
inline constexpr double kCloseDealWaitSeconds = 600.0;
// Days of history asked for.
inline constexpr int kDealHistoryDays = 2;

// Writes the history request unless one waits already. True when a request
// waits after the call.
bool request_terminal_deals();

// Takes the advisor's answer when one waits (the file is removed, a damaged
// one too) and keeps its deal list for the process; absent when none waits.
std::optional<Json> take_terminal_deals();

// The close of position `ticket` in a deal list: its exit deals (entry type
// 1, 2 or 3) summed, profit with commission, swap and fee, at their
// volume-weighted price; the source is the terminal's deal. Absent when the
// list holds no exit deal of that position.
std::optional<CloseFigure> close_deal_figure(const Json& deals, long long ticket);

// The terminal's figure for the close of `ticket` when it is known now: in
// an answer that waits, else in the last answer this process took.
std::optional<CloseFigure> known_close_deal(long long ticket);

// Notes that the close of `ticket` was booked from the estimate and asks
// the terminal for its deal.
void await_close_deal(Json& state, long long ticket);

// One look at the closes that wait for their deal (the daemon's every
// poll): a deal that came corrects its close everywhere
// (`correct_booked_closure`), a wait past its limit ends with the figure as
// booked, and a request goes out again when none is answered. The keys of
// the trader state it changed are saved. True when the state changed.
bool settle_close_figures(Json& state);

// Forgets the deal list kept by this process (tests only).
void reset_known_deals_for_tests();

}  // namespace pelmora::positions
