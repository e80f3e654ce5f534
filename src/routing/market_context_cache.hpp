#pragma once
// The market-context cache: every stage of a decision cycle that needs the
// unified market context (the route, the pre-trade performance profile, the
// entry guards, dispatch, the pending entries) resolves it here.
//
// One slot, keyed by a fingerprint of the inputs the resolver reads (the
// slot compares the written record the SHA-1 fingerprint is taken of).
// A context is reused for at most 5 seconds on the engine's clock after it
// was computed (a hit does not extend that time); any change of a
// fingerprint field, or 5 seconds passing, resolves it afresh, which also
// advances the process-wide range-loosening state. Two callers whose inputs
// differ replace each other's entry. Every caller receives its own copy, so
// no caller can change what the next one gets.
//
// Process memory only, never saved. The daemon's main thread is the only
// user; the slot is still guarded by a lock so that tests and tools stay
// honest. Errors of the resolver and of the fingerprint reach the caller
// unchanged; the slot then keeps its previous entry.

#include <functional>
#include <string>

#include "base/json.hpp"

namespace pelmora::routing {

// How long a computed context is reused, in seconds.
inline constexpr double kMarketContextCacheSec = 5.0;

// The unified market context of the inputs, as its map form (regime,
// selection_regime, regime_source, ... momentum ...), a private copy for the
// caller. Inputs that are not maps count as empty; `mt5_snapshot` may be
// null (the route passes the engine request in its place).
Json _resolve_market_context_cached(const Json& agent_context, const Json& engine_request,
                                    const Json& mt5_snapshot = nullptr);

// The cache key of the inputs: 40 lower-case hexadecimal characters.
std::string _build_market_context_cache_fingerprint(const Json& agent_context, const Json& engine_request,
                                                    const Json& mt5_snapshot = nullptr);

// The resolver behind the cache: (agent context, engine request, snapshot)
// -> the context's map form. Its identity is part of the fingerprint.
using MarketContextResolver = std::function<Json(const Json&, const Json&, const Json&)>;

// Installs a resolver under an identity (nullptr restores the unified
// market context resolver) and empties the slot. For tests.
void set_market_context_resolver(MarketContextResolver resolver, std::string resolver_id = "");

// Empties the slot (tests; a restart does the same).
void reset_market_context_cache();

// Installs a resolver for its own lifetime, then restores the real one.
class MarketContextResolverGuard {
 public:
  MarketContextResolverGuard(MarketContextResolver resolver, std::string resolver_id) {
    set_market_context_resolver(std::move(resolver), std::move(resolver_id));
  }
  ~MarketContextResolverGuard() { set_market_context_resolver(nullptr); }
  MarketContextResolverGuard(const MarketContextResolverGuard&) = delete;
  MarketContextResolverGuard& operator=(const MarketContextResolverGuard&) = delete;
};

}  // namespace pelmora::routing
