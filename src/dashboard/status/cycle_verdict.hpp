#pragma once
// The trading daemon's own verdict on its latest cycle, read from the
// envelope it writes each time its decision changes (and once a minute
// besides): `data/outbox/signal.json`. The pages show what the daemon does
// from this one reading: the trading safety mode cannot say "full trading"
// while the daemon refuses every entry for the terminal's data, and the main
// page says when the session policy holds entries, and until when.
//
// A missing, damaged, oversized or stale envelope (older than the daemon's
// write heartbeat and two polls: the daemon no longer writes it) gives no
// verdict. Nothing here throws.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::dashboard {

struct CycleVerdict {
  bool present = false;          // a current envelope was read
  std::string refusal;           // the cycle's refusal code ("" when none)
  bool entries_refused = false;  // the refusal holds every entry for the terminal's data
  std::string held_session;      // the session the session policy holds entries in ("" when none)
  std::optional<double> held_until;  // epoch seconds when that session ends

  // {"refusal", "entriesRefused", "sessionHold": {"session", "until", "untilTs"} or null}; null
  // when no verdict is present.
  Json to_json() const;
};

// The refusal codes by which the daemon holds every entry for the terminal's
// market data (its quote or bars too old to trade on).
bool refuses_entries_for_market_data(std::string_view refusal);

// The verdict of the envelope in the application folder's data scope.
CycleVerdict read_cycle_verdict();
// The verdict of one envelope (as parsed), for the file reader and tests.
CycleVerdict cycle_verdict_of(const Json& envelope);

}  // namespace pelmora::dashboard
