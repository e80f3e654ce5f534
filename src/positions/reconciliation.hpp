#pragma once
// Position reconciliation: the position the trader-state database last saved
// against the positions the terminal reports, and the repair of the
// difference:
//  - ticket rollover: the terminal shows exactly one position under another
//    ticket; adopted at once (lifecycle source
//    `bridge_reconcile_ticket_rollover`);
//  - ghost: the saved ticket is gone from the terminal; cleaned on the third
//    observation in a row (a terminal read error counts as one), without
//    any profit, statistic or journal row;
//  - orphan: the terminal has a position while nothing is saved; adopted on
//    its third observation, its rows written straight into `state_kv`
//    (every value bound).
// The pass also deletes stray journal files named like the database followed
// by `-mj-` or `-wal-` and more characters; the live `-wal` and `-shm` files
// are never touched.

#include "base/json.hpp"

namespace pelmora::positions {

inline constexpr int kReconcileObservations = 3;

// Reconciles `state` (changed in place and returned) with the terminal;
// saves the state where the repair needs it. Database and lifecycle failures
// are logged, never thrown.
Json& reconcile_positions(Json& state);

}  // namespace pelmora::positions
