#pragma once
// The agent decision context: once per decision cycle, what the macro
// adviser believes (direction, strength, authority), what the market
// interpreter advises for execution, which decision policy applies and which
// guards are armed. Later stages of the same cycle add their own keys to it;
// it is rebuilt from scratch in the next cycle. Its one lasting effect is
// the direction-quality write-back into the agent decision contract, which
// tells the macro adviser when the loss guard has overruled it.

#include <filesystem>
#include <functional>

#include "base/json.hpp"

namespace pelmora::routing {

// Reads the realised recent closures (oldest first) under a project root.
using RecentClosuresLoader = std::function<Json(const std::filesystem::path&)>;

// The four-key context {decision_policy, contract, macro, interpreter}.
// `closures` feeds the direction loss guard (an empty loader gives no rows).
Json _load_agent_decision_context(const std::filesystem::path& project_root, const Json& scheduler_snapshot,
                                  const RecentClosuresLoader& closures);

// The macro direction snapshot of a macro payload under the policy's
// `macro` section.
Json _compute_macro_bias(const Json& macro_payload, const Json& policy);

}  // namespace pelmora::routing
