#pragma once
// Three read-side panels of the runtime operations view:
// - the bridge runtime: the execution signals that need attention (blocked,
//   delayed, retrying, timed out, waiting to exit), the depth of the
//   bridge's request and report folders, the terminal heartbeat and the
//   latest requests of the trading ledger;
// - the health center: six checks (live channel, AI service, marketplace,
//   deployment chain, running instances, build consistency) with one
//   overall verdict, the worst of them;
// - the agent diagnostics: suppressed instances, profile warnings and
//   instances that drift from their market template.
// They write nothing and keep no state.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

constexpr double kBridgeDelayedAfterSec = 45.0;
constexpr double kUnhealthyInstanceScore = 60.0;

// ---- bridge runtime ----
// {focus, counts{blocked, delayed, retrying, timed_out, pending_exit}} from
// the execution rows {active, recent} at `now` (epoch seconds).
Json _bridge_focus_groups(const Json& rows, double now);
// {requests, summary} from ledger rows (file order) and the active count.
// A volume that is not a number reads as 0: one damaged row does not take
// the panel down.
Json _ledger_request_entries(const std::vector<Json>& ledger_rows, std::size_t pending);
// The whole snapshot {focus, queue, health, requests}.
Json _build_bridge_runtime_snapshot(const Json& status_payload = Json());

// ---- health center ----
// What the health center asks of the server side (the live channel, the
// build information and the provider key status). The stand-in: no
// channel, no build information, no key.
struct HealthCenterFacts {
  bool realtime_channel = false;
  std::string entry_asset;
  std::string app_version;
  bool provider_key_configured = false;
};
using HealthFactsProvider = std::function<HealthCenterFacts()>;
void set_health_facts_provider(HealthFactsProvider provider);
HealthCenterFacts _health_center_facts();

int _health_status_rank(std::string_view status);
// An instance card's score (health.runtimeScore, else health.score, else 0)
// below 60, or its risk status danger or blocked.
bool _instance_unhealthy(const Json& card);
Json _build_runtime_health_center_payload(const Json& status_payload, const Json& runtime_observability,
                                          const Json& marketplace_payload, const Json& bridge_runtime,
                                          const Json& runtime_instances, const HealthCenterFacts& facts);

// ---- agent diagnostics ----
Json _build_agent_diagnostics(const Json& runtime_instances, const Json& marketplace_payload,
                              const Json& arbitration_payload, const Json& runtime_observability);

}  // namespace pelmora::dashboard
