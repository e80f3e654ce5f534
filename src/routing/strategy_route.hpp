#pragma once
// The strategy route: once per decision cycle, before any strategy renders
// a signal, what kind of market the cycle faces and which strategies may
// trade it. It resolves the unified market context (through the
// market-context cache), chooses the route family ("range", "trend",
// "uncertain", "range_loosening" or "blocked"), fixes the binding macro
// direction and the side entries may take, builds the canonical market
// snapshot, merges the policy router's candidates with the running
// strategies, keeps those that suit the regime and the market and ranks
// them, and asks the session scheduler for its verdict.
//
// Every 30th route also reads the last 30 M1 bars of the advisor's active
// symbol through the bar feed (its own wait) and hands the range-loosening
// reading to the market-context resolver.
//
// Process memory: the route counter of that probe (never saved). Reads the
// unified strategy state (running strategies) and the agent direction;
// writes nothing. Errors of the resolver, the canonical snapshot, the
// running-strategy lookup and the compatibility and fit checks reach the
// caller; the M1 probe, the market posture and the agent direction fail
// alone.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "routing/route_candidates.hpp"

namespace pelmora::routing {

// Routes from one M1 probe to the next.
inline constexpr int kM1LooseningInterval = 30;

// The route record (every strategy id canonical): route_family,
// original_route_family, route_adjustment, regime, regime_confidence,
// regime_subtype, garbage_reason, garbage_allowed_types,
// garbage_size_multiplier, primary_strategy_id, the six candidate lists,
// rank_weights, allowed_side, session_mode, the macro keys, session keys,
// reason, market_context, canonical_market_snapshot, candidate_fit_map.
//
// Changes the agent decision context: on a probe route it sets or removes
// `m1_loosening`; it sets `suppressed_strategy_intents` to a copy of
// `previous_suppressed_intents` when that list is not empty (the previous
// cycle's suppressed strategy intents, kept by the daemon).
Json _build_strategy_route(Json& agent_context, const Json& engine_request,
                           const Json& previous_suppressed_intents = Json::array());

// True when the canonical market snapshot is empty, or its `generated_at`
// is missing, not an ISO-8601 time with a zone ("Z" counts as UTC), or more
// than 1800 seconds in the past on the engine's clock.
bool _canonical_snapshot_needs_rebuild(const Json& canonical_market_snapshot);

// The canonical realignment of a route family: (family, adjustment). With
// an entry family of "range" or "trend", an "uncertain" family takes it when
// the normalised confidence reaches max(0.65, 4-D confidence + 0.1); a
// "range" or "trend" family that differs takes it when the normalised
// confidence is at least 0.75 and, plus 0.1, at least the 4-D confidence.
// The adjustment then reads "canonical_override:<entry>:<norm 0.00>><4-D 0.00>".
std::pair<std::string, std::string> _route_canonical_realignment(const std::string& family,
                                                                 const std::string& entry_family,
                                                                 double normalized_confidence, double confidence_4d);

// The canonical market snapshot of a route's market context, built once:
// the agent context's macro and interpreter maps, the symbol of the engine
// request (else of the market context, else XAUUSD) and the upper-cased
// timeframe of the market context (else the request's timeframe, else its
// interval, else M5).
Json _build_route_canonical_snapshot(const Json& market_context, const Json& agent_context,
                                     const Json& engine_request);

// The policy router's record of a route family (_normalize_router_family of
// the stored family) with the running strategies as its default primary,
// supports and equal rank weights. Shared, never changed: the record of the
// last inputs is kept (one entry), so a route whose policy and running
// strategies stand gets the same record again without making it.
std::shared_ptr<const Json> _router_family_for_route(const Json& stored_family, const StrategyIds& running);

// The agent direction the route reads: (direction, metadata with
// macro_age_sec or age_seconds and degraded). nullptr restores the position
// book's reader. For tests.
using AgentDirectionReader = std::function<std::pair<std::string, Json>()>;
void set_route_agent_direction_reader(AgentDirectionReader reader);

// The M1 probe's route counter back to 0 (tests; a restart does the same).
void reset_route_counter();

}  // namespace pelmora::routing
