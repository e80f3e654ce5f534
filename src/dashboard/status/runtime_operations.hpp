#pragma once
// The runtime operations view: one card per deployed strategy instance
// (health, risk, last signal, orders, bridge requests, timeline) with the
// scheduler, the explanation of the last decision, the bridge panels, the
// gateway and market state, the risk governor and the health center. Served
// by GET /api/strategy/runtime/instances through the 45 s response cache;
// the runtime evaluation builds its own copy with the same builder.

#include <memory>
#include <string>

#include "base/json.hpp"
#include "dashboard/strategies/market_state_store.hpp"  // the route's cache and its time-to-live

namespace pelmora::dashboard {

inline constexpr const char* kRuntimeInstancesRefreshThread = "gui-runtime-instances-refresh";

// One instance card from the marketplace's runtime-instance row.
Json _build_instance_runtime_view(const Json& instance_row, const Json& market_template, const Json& risk_protocol,
                                  const Json& arbitration_payload, const Json& decision_policy,
                                  const Json& bridge_requests);
// The whole payload (without the projection stamp); an empty status is
// replaced by the live status.
Json _build_runtime_operations_payload(const Json& status_payload = Json());
Json _runtime_instances_warming_payload();
// The orchestration's last change in UTC (`YYYY-MM-DDTHH:MM:SSZ`): the later
// of the market state's `updated_at` (else its file's time) and the time of
// the runtime status file; "" when neither is known.
std::string _orchestration_updated_at(const Json& market_state);
// GET /api/strategy/runtime/instances. The stored view is stale once its
// 45 s are over or once the live status's daemon, terminal, bridge, position
// or safety mode differs from the one it was built on; the page polls every
// 15 s, and a rebuild starts that long (plus the last build's length) before
// the 45 s end, so the page sees no view older than 45 s.
inline constexpr double kRuntimePagePollSec = 15.0;
Json list_runtime_instances(bool force_refresh = false);
// The same answer as text, the fresh view's text written once.
std::shared_ptr<const std::string> list_runtime_instances_text(bool force_refresh = false);

// The strategy workbench: the execution chain and the risk governor from one
// status and one marketplace payload, the marketplace and the review
// timeline (60 s cache); and the marketplace alone (60 s cache).
constexpr double kWorkbenchCacheTtlSec = 60.0;
inline constexpr const char* kWorkbenchRefreshThread = "gui-strategy-workbench-refresh";
inline constexpr const char* kMarketplaceRefreshThread = "gui-strategy-marketplace-refresh";
Json _build_strategy_workbench_response();
Json _build_strategy_workbench_marketplace_response();
// GET /api/workbench/strategy and GET /api/workbench/strategy/marketplace.
Json get_strategy_workbench(bool force_refresh = false);
Json get_strategy_workbench_marketplace(bool force_refresh = false);
// The same answers as text, a fresh view's text written once.
std::shared_ptr<const std::string> get_strategy_workbench_text(bool force_refresh = false);
std::shared_ptr<const std::string> get_strategy_workbench_marketplace_text(bool force_refresh = false);

// The start-up's pre-warm: one background fill of each of the three caches,
// so the first page load shows data. Each starts its thread unless a
// refresh of that cache already runs; true when one was started.
inline constexpr const char* kMarketplacePrewarmThread = "gui-strategy-marketplace-prewarm";
inline constexpr const char* kRuntimeInstancesPrewarmThread = "gui-runtime-instances-prewarm";
inline constexpr const char* kWorkbenchPrewarmThread = "gui-strategy-workbench-prewarm";
bool prewarm_strategy_marketplace();
bool prewarm_runtime_instances();
bool prewarm_strategy_workbench();

}  // namespace pelmora::dashboard
