#pragma once
// Position attribution: who selected, opened, manages and closed the
// engine's position, and the five transitions that move the position
// lifecycle record (open request, open fill, close request, close fill and
// flat recovery).
//
// Reading conventions: "A, else B" uses B only when the map has no key A;
// "the first non-empty of" skips missing, null, empty text and zero values.
//
// Each transition holds the lifecycle store's exclusive lock from its read to
// its write (learning-store insert and threshold feedback of a close
// included), changes the current record, writes the whole record and returns
// it. Lock, read and write failures reach the caller.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "positions/position_lifecycle.hpp"

namespace pelmora::positions {

// The attribution record of an attribution completed from a fallback record
// and the action under way (empty: the merged record's `action`). Inputs that
// are not maps count as empty.
Json normalize_position_attribution(const Json& attribution, std::string_view action = "",
                                    const Json& fallback = Json());
// The `contributors` rows that record writes for a contributor list: one row
// per map entry (its ids, action, side and reason as texts, its weight,
// confidence and signed score as numbers); anything but a list gives none.
Json position_attribution_contributors(const Json& list);
// The trader state's `position_*` fields of the normalised attribution.
Json position_state_fields_from_attribution(const Json& attribution, std::string_view action = "",
                                            const Json& fallback = Json());

// The trader state read as an attribution record: its own keys, plus each
// attribution field its `position_*` mirror holds (the state keeps the
// decision, signal and owners only under those names).
Json position_attribution_fallback_from_state(const Json& state);
// The attribution of the state's position: its stored `position_attribution`
// completed from the state.
Json position_attribution_from_state(const Json& state, std::string_view action = "");

// Open request: the record becomes `opening` with the given reason. On a
// flat or closed record the new position starts from a fresh record.
Json sync_open_request(const Json& attribution, const OptionalDir& data_dir = std::nullopt,
                       std::string_view reason = "");

struct OpenFill {
  long long ticket = 0;
  std::string side;
  double volume = 0.0;
  double entry_price = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  std::string symbol = "XAUUSD";
  std::string source;
};
// Open fill: `open` with the fill's ticket and prices; a ticket or entry of 0
// or less leaves it `opening` ("waiting_fill_confirm", ticket 0). A first
// fill on a flat or closed record starts a fresh record; repeated
// confirmations keep the first `opened_at`.
Json sync_open_fill(const Json& attribution, const OpenFill& fill, const OptionalDir& data_dir = std::nullopt);

// Close request: `closing`, the ticket given (else the current one).
Json sync_close_request(const Json& attribution, long long ticket = 0, const OptionalDir& data_dir = std::nullopt,
                        std::string_view reason = "");

struct CloseFill {
  long long ticket = 0;
  double exit_price = 0.0;
  double pnl = 0.0;
  std::string side;
  std::string reason;
  std::string source;
};
// Close fill: a closed snapshot recorded in the learning store (and fed to
// the decision thresholds), appended to the history and made current.
Json sync_close_fill(const Json& attribution, const CloseFill& fill, const OptionalDir& data_dir = std::nullopt);

// Flat recovery: an active record is closed first (recorded and appended);
// the current record then becomes exactly flat with the reason and source.
Json sync_flat_recovery(const OptionalDir& data_dir = std::nullopt, std::string_view reason = "",
                        std::string_view source = "");

}  // namespace pelmora::positions
