#pragma once
// Paper trades: one closed trade of a strategy in the paper stage per line
// of `paper_trading_ledger.ndjson` in the storage root's logs folder, the
// form the paper trading gate writes and the strategy views read:
// strategy_id, mode "paper", action, side, entry, exit, pnl (2 decimals),
// outcome (WIN above 0, else LOSS), entry_bar, exit_bar, confidence,
// timestamp (UTC ISO 8601). A trade booked from a terminal position also
// names its `ticket`, once per ticket. Lines are appended under the
// journal's lock; nothing is trimmed.

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::core {

// <logs of the storage root>/paper_trading_ledger.ndjson
std::filesystem::path paper_trading_ledger_path();

// One paper trade, keys in file order, stamped now.
Json paper_trade_record(const std::string& strategy_id, const std::string& action, const std::string& side,
                        double entry, double exit_price, double pnl, long long entry_bar = 0, long long exit_bar = 0,
                        double confidence = 0.0);

// Appends `trade` (its `ticket` set) unless the ledger holds a trade of
// that positive ticket already, read and written under the journal's lock
// and synced. True when the ledger holds the ticket's trade after the call.
bool book_paper_trade(Json trade, long long ticket);

// The account's exit price and profit (and the outcome they give) for the
// paper trade of a positive ticket; false when it has none or the ledger
// could not be written.
bool correct_paper_trade(long long ticket, double exit_price, double pnl);

}  // namespace pelmora::core
