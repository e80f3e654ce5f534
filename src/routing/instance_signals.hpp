#pragma once
// Instance signal rendering: every target instance of the routed scheduler
// snapshot speaks once per decision cycle. Its trade plan (the engine
// request's base plan for a lone instance, its own generator's plan when
// several are routed) gets the instance's parameter overrides, the rule
// engine governs it into a signal, and the signal is then held back where
// the system's view of the market, the session scheduler, the instance's
// reduce-only flag or the position limits forbid it. Holding only turns a
// signal into HOLD with a reason code and an evidence tag; every instance
// stays visible.
//
// Several instances are rendered on a pool of min(n, 4) threads for the one
// call. A task works on its own copy of the plan and reads the shared engine
// request where it is (nothing changes it while the pool runs); the bars are
// made ready on the calling thread before the pool starts, as is the rule
// engine's one look at its files for the whole call (a file that cannot be
// read fails every instance alike); the rule engine, the generators and the
// daemon log are safe to call at once. The
// per-strategy position count and the allowed-side step run after the pool
// in target order, so the result never depends on which task finishes
// first. A failing instance becomes its crash record
// "INSTANCE_CRASH:<instance_id>:<failure text>"; the others are unaffected.
//
// Reads: the rule engine's files under the project root, the runtime open
// guard's `_position_strategy_map`, the effective `max_positions_per_strategy`.
// Writes: the daemon log (counter-direction exemptions).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "routing/cycle_records.hpp"

namespace pelmora::routing {

// The parts of the decision cycle the renderer reads: the market snapshot
// (whose bars may be filled before the pool starts), the cycle's symbol and
// the agent decision context (`regime`).
struct InstanceRenderCycle {
  Json& mt5_snapshot;
  std::string symbol;
  const Json& agent_context;
  // The cycle's clean bars when the loading made them ready (at least the
  // 50 a plan needs); otherwise the renderer makes them from the snapshot.
  const CycleBars* bars = nullptr;
};

struct InstanceSignalServices {
  // Governs an instance's trade plan (`plan`, given up: it may change it or
  // take its fields) into a signal as the `ai_trade_plan` of `request`, the
  // cycle's engine request shared by every instance (its own `ai_trade_plan`
  // is the base plan, not this one); throws on failure. Default: the rule
  // engine.
  std::function<Json(Json& plan, const Json& request, const std::filesystem::path& root)> run_engine;
  // Called by each rendering task before its work, with the instance id
  // (tests insert delays here). May be empty.
  std::function<void(const std::string& instance_id)> on_render_start;
};
const InstanceSignalServices& default_instance_signal_services();

// One signal per target instance (the snapshot's `instances` without the
// paused ones), in target order. `engine_request` supplies the base plan
// (`ai_trade_plan`) and `account_metrics.current_open_positions`;
// `scheduler_snapshot` is the routed snapshot (`instances`,
// `instance_weights`, `config_revision`, `route`).
Json _build_instance_signals(InstanceRenderCycle cycle, const Json& engine_request,
                             const std::filesystem::path& project_root, const Json& scheduler_snapshot,
                             const InstanceSignalServices& services = default_instance_signal_services());

// The hold record of an instance that cannot produce a plan; `evidence`
// (a list of tags) is followed by the reason when not among them.
Json _make_hold_signal(std::string_view strategy_id, std::string_view instance_id, std::string_view reason,
                       const Json& evidence = Json::array());

// Stamps the system's regime and route family on the signal and holds an
// OPEN the route forbids ("system_route_blocked:<regime>" on a blocked
// route, "system_regime_override:<regime>" for a strategy that does not fit
// a range or trend route). Changes `signal` in place and returns it.
Json& _enforce_system_market_truth(Json& signal, std::string_view strategy_id, std::string_view system_regime,
                                   std::string_view system_route_family);

}  // namespace pelmora::routing
