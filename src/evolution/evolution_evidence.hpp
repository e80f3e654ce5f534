#pragma once
// The evolution evidence report: what the learning store and the trading
// ledger (`logs/trading_ledger.ndjson` of the storage root) say about recent
// trading quality, as evidence items and one verdict
// ("SIGNIFICANT_OUTPERFORM" at a mean win rate of 0.55 or more,
// "SIGNIFICANT_UNDERPERFORM" below 0.35, "MIXED_PERFORMANCE" between,
// "INSUFFICIENT_EVIDENCE" without a win rate). Only closed ledger rows are
// trades: an entry row (`action` OPEN without a close time) is left out.
// Returned, not stored; never throws.

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution {

Json build_evolution_evidence_report(const std::filesystem::path& root, const std::string& tenant_id = "default",
                                     int lookback_days = 30);

// True for a ledger row that records a close: a CLOSE action, or a close time.
bool evidence_row_closed(const Json& row);

}  // namespace pelmora::evolution
