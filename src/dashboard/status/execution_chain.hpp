#pragma once
// The execution chain and the risk governor panels of the workbench and the
// runtime operations view.
//
// The execution chain lists the open positions with their strategy
// attribution, the signals waiting for review, the in-flight and recent
// execution signals, and which strategy is configured, which one the runtime
// called and which one won the route. The sources disagree at times; the
// order of trust is: a terminal that reports 0 positions empties the list;
// a terminal count that differs from the live status's list makes the
// terminal's own list (attributed) win; an empty list with the terminal not
// reporting 0 falls back to the position lifecycle's current record.
//
// The risk governor shows each effective limit with the value from the
// effective parameters first, then the operator's override, then the
// default; the blockers; the account loss against its stop; and the
// governance, training and observability sections that explain them.
//
// Throughout, "A, else B" takes the first value that is not empty: absent,
// null, blank text, 0, false and empty lists or maps count as empty.

#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::dashboard {

inline constexpr const char* kUnknownStrategyName = "未知策略";
inline constexpr const char* kDefaultConfiguredStrategy = "ema_macd";

// The strategy-marketplace payload ({current, strategies, runtimeScheduler,
// strategyProjection{configured, effective}, ...}) for a live status. The
// dashboard installs the strategy marketplace's builder at start-up; without
// a provider the stand-in answers the empty form with the running instances
// and the fresh scheduler snapshot.
// The live status a view is built from: the status route's read, or, while
// the status has never been built (its warming fallback, which assumes the
// daemon runs), a status built at once.
Json _status_for_view_build();

using MarketplacePayloadProvider = std::function<Json(const Json& status)>;
void set_marketplace_payload_provider(MarketplacePayloadProvider provider);
Json _marketplace_payload_for(const Json& status);

// ---- pure parts ----
// The lifecycle fallback row for a lifecycle `current` record; absent unless
// the record is open, closing or opening with a side, volume, entry price
// and ticket, and the terminal count is not exactly 0.
std::optional<Json> _lifecycle_fallback_row(const Json& current, std::optional<long long> terminal_count);
// Copies of the map entries of `positions` with the runtime's choice filled
// where a position does not know its own.
Json _backfill_open_positions_runtime_strategy(const Json& positions, const Json& runtime_scheduler,
                                               const Json& effective_projection, const Json& current);
// The chain's open positions from the status list, the terminal's count and
// list, and the lifecycle fallback rows (already filtered).
Json _reconcile_open_positions(const Json& status_positions, std::optional<long long> terminal_count,
                               const std::function<Json()>& terminal_positions_attributed,
                               const std::function<Json()>& lifecycle_fallback);
// The summary's runtime-strategy fields from a marketplace payload.
Json _runtime_strategy_summary(const Json& marketplace);
// |value| as a percentage: × 100 when it lies in (0, 1]; 4 decimals.
double _loss_pct_display(const Json& value);
// The governor map (limits with their fallbacks) from the effective
// parameters' `governor`, the override view and the live status.
Json _governor_limits(const Json& effective_governor, const Json& override_view);
// Blackboard blockers, the account loss stop and the final reject.
Json _risk_governor_blockers(const Json& compact_blackboard, const Json& status);

// ---- the views ----
Json _build_lifecycle_open_position_fallback();
Json _build_execution_chain_snapshot(const Json& status_payload = Json(), const Json& marketplace_payload = Json());
Json _build_risk_governor_snapshot(const Json& status_payload = Json());

}  // namespace pelmora::dashboard
