#pragma once
// Which strategy instance opened, manages and closed each position, and what
// every instance is doing now.
//
// The terminal knows positions and tickets only; the runtime's ledgers know
// who asked for each order. The trade events are the rows of the trading
// ledger `logs/trading_ledger.ndjson` and of the pipeline's per-instance
// journal `logs/instance_ledger.ndjson` beside it (which carries the instance
// ids, contributors and intent ids the trading ledger lacks); an event both
// hold (same action and status, a shared identifier) is taken once, from the
// instance journal. Events are read from the last 1 MiB / 6000 lines of
// each, sorted by time and kept for 2 s.
//
// Nothing here writes a file.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

// The trade events, oldest first (events without a time first). Shared by
// every caller within its 2 s life; never changed after it is published.
std::vector<Json> _load_instance_trade_events();
double _trade_event_timestamp(const Json& record);
// ticket, order_id, deal_id, signal_id, decision_id, intent_id as trimmed
// texts, without nulls, blanks, "0" and repeats.
std::vector<std::string> _event_identifier_candidates(const Json& record);
std::vector<std::string> _position_identifier_candidates(const Json& position);
// BUY and SELL stay, LONG is BUY, SHORT is SELL, blank is UNKNOWN.
std::string _normalize_position_side(const Json& position);

// instance id → {today, reject, latestFilledAt, latestAction, latestStatus}
Json _build_instance_execution_stats();
// (owner instance id, owner strategy id); among several contributors of the
// position's side the strongest wins unless the recorded owner voted it.
std::pair<std::string, std::string> _resolve_trade_event_owner(const Json& record,
                                                               std::string_view preferred_side = "");
// The positions with their entry, manager and exit owners.
Json _enrich_positions_with_attribution(const Json& positions);
// {byInstance, currentHolders, holdingInstanceIds}
Json _build_instance_position_runtime(const Json& runtime_instances, const Json& positions);

// Test seam: forgets the cached trade events.
void reset_trade_event_cache();

}  // namespace pelmora::dashboard
