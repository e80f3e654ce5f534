#pragma once
// The learning page's one payload: the store's size, win rates overall,
// with and against the agent's direction and by regime and session, the
// most frequent winning regime and session pairs, the loss lessons (active
// and pending), the rings' progress and the agent's judgment accuracy.
// Built on every request; a section that fails keeps its empty default.
//
// While the store holds no trade at all, the builder first fills it from
// the trading ledger: only rows that closed (a CLOSE action, or a close
// time) are taken, an opening row having no result to learn from.

#include "base/json.hpp"

namespace pelmora::learning {

class TradingBrain;

// {available, brain, performance, patterns, lessons, scheduler, judgments,
// recent_events, generated_at}.
Json build_learning_dashboard(TradingBrain& brain);

// Records the ledger's closed trades of the last 3,650 days (oldest first);
// how many rows the store inserted. 0 when the ledger cannot be read.
long long backfill_trade_events_from_ledger(TradingBrain& brain);

}  // namespace pelmora::learning
