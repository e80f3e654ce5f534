#pragma once
// The one-live-close claim the position book's roads take before a whole
// close goes out; it lives with the order path (bridge/pending_close.hpp),
// which takes the same claim for a strategy's CLOSE and the control server's.

#include "bridge/pending_close.hpp"

namespace pelmora::positions {

using bridge::claim_close;
using bridge::close_claim_ticket;
using bridge::closes_position;
using bridge::kPendingCloseSeconds;
using bridge::PendingClose;
using bridge::pending_close;
using bridge::reduces_position;
using bridge::release_close;

}  // namespace pelmora::positions
