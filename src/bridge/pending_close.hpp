#pragma once
// One live close request per position. Whichever road asks first (the exit
// pass's stop and target watch, the exit optimizer, a macro escape, a panic,
// a rejected request's fallback, a strategy's CLOSE sent on the order path,
// the control server's close) claims the position's ticket in
// `<data>/bridge/state/pending_close.json` before its request is written;
// every other road finds the claim and waits for the report of that request
// instead of writing a second one. The report consumer lets the claim go
// when a close report for the ticket arrives (filled or rejected); a claim
// older than kPendingCloseSeconds (a report that never came) no longer
// holds, so a stop is never left unguarded. The file is shared by the daemon
// and the dashboard, guarded by `pending_close.json.lock`; a file that
// cannot be read counts as no claim.

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/order_records.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

inline constexpr double kPendingCloseSeconds = 30.0;
// The longest a claim or a release waits for another process's: a claim
// not taken in that time lets its close go ahead (a position is never kept
// open for its claim), a release not made ends with the claim's time.
inline constexpr double kPendingCloseLockWaitSeconds = 2.0;
// The claims file holds one short entry per position being closed; a file
// larger than this (or not a regular file) is not read and counts as no
// claim, and the next claim writes it anew.
inline constexpr std::size_t kPendingCloseFileBytes = 256 * 1024;

// The actions that take a whole position away: each claims its ticket.
constexpr bool closes_position(std::optional<core::Action> a) {
  return a == core::Action::close || a == core::Action::close_ticket || a == core::Action::close_all;
}
// The actions that take part of it: they claim nothing (a position's
// partial closes may go out together) but wait while a whole close pends.
constexpr bool reduces_position(std::optional<core::Action> a) {
  return a == core::Action::close_partial || a == core::Action::reduce;
}

struct PendingClose {
  long long ticket = 0;
  std::string signal_id;
  std::string origin;
  double ts = 0.0;  // engine clock, epoch seconds
};

// Claims `ticket` for the close request `signal_id`: the live claim when
// there is one, even of the same signal (its request is not written twice;
// nothing is written then), else no value once this request holds the claim. A ticket at or below 0 is never
// claimed. A claim that cannot be written lets the request go ahead (a full
// disk must not keep a position from being closed).
std::optional<PendingClose> claim_close(long long ticket, const std::string& signal_id, const std::string& origin);
// The live claim of `ticket`, if any.
std::optional<PendingClose> pending_close(long long ticket);
// The ticket a whole close of `ticket` (0: the open position) claims: the
// given one, else the position the trader state mirror names.
long long close_claim_ticket(long long ticket);
// The same for a close signal's `ticket`.
long long close_claim_ticket(const Json& signal);
// Lets the claim of `ticket` go (its report came, or its request was not
// written).
void release_close(long long ticket);

// The order path's answer to a close it did not send because `held`, another
// close of the position, awaits its report: REJECTED with reason
// CLOSE_PENDING, `close_pending` true and the pending close's signal id and
// origin.
core::ExecutionReport close_pending_report(const std::string& signal_id, std::optional<std::string> intent_id,
                                           const PendingClose& held, std::optional<long long> start_ms);

}  // namespace pelmora::bridge
