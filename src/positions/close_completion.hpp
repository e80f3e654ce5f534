#pragma once
// The closes the trading ledger holds, made whole in the other stores that
// book them: the trader state's recent closures (with its realised total, win
// rate and loss streak), its JSON mirror, the learning store's trade row and
// the closures journal (`<data>/learning/events/closures.jsonl`).
//
// The ledger's close row is the record that a close is booked and is written
// first; a booking that a full disk or a kill cut after it leaves the other
// stores without the close, or with another figure than the row's. The
// daemon looks at its start and at every poll: a close of the look's window
// that a store lacks is written there from the ledger's row, and a store that
// holds another figure takes the row's; a store that cannot take it now is
// tried again at the next look, and said once in the daemon log.
//
// The window: the last kCompletionWindowCloses whole close rows that the
// booking wrote (they name their figure's `pnl_source`) with a positive
// ticket, among the ledger's last kCompletionLedgerLines lines. The trader
// state takes a close of the window unless its list is full of later closes.
//
// Cost: the ledger's and the journal's tails are read again only when the
// file changed; the mirror, the learning store and the journal are looked at
// only for closes not yet found whole there, or when the mirror changed. A
// look that finds everything whole reads nothing but the two files'
// identities.

#include <cstddef>

#include "base/json.hpp"

namespace pelmora::positions {

inline constexpr std::size_t kCompletionWindowCloses = 40;
inline constexpr std::size_t kCompletionLedgerLines = 400;
// The closures journal's lines looked through for a close's event.
inline constexpr std::size_t kCompletionJournalLines = 400;

// What one look did.
struct CloseCompletion {
  int written = 0;           // store rows written or given the ledger's figure
  int pending = 0;           // (close, store) pairs still lacking after the look
  bool state_changed = false;  // the state's closure keys changed (and were saved)
};

// One look over `state` (the trader state the daemon loaded for its poll):
// the closure keys it changes are saved (rows and mirror) before it returns.
// Never throws.
CloseCompletion complete_booked_closes(Json& state);

// The record of what is booked, as every road that books a close reads it:
// true when the trading ledger holds a whole close of `ticket` (among the
// lines the completion looks at). Never throws.
bool ledger_holds_close(long long ticket);

// Forgets what the looks of this process found (tests only).
void reset_close_completion_for_tests();

}  // namespace pelmora::positions
