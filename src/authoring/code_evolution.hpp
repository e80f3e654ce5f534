#pragma once
// Code evolution: one cycle over the generated plug-ins still at trust level
// "sandbox" and over the strategy parameters.
//
// Each sandbox-tier plug-in is backtested in the sandbox on the cached bars
// (`offline/price_cache.json` of the data folder, a JSON array of bar maps;
// nothing in the engine writes it) and judged against fixed gates. For one
// that fails, the developer model is asked, at most five times, to rewrite
// its signal method; each rewrite is stamped into the reflection template,
// audited (authoring/plugin_audit.hpp) and only then written atomically over
// `strategies/<id>.py`; then the plug-in is loaded afresh (the registries
// forget the old code, a fresh walled host runs the new one) and tested
// again. All plug-in code runs in the plug-in host, never in the engine, and
// a host that cannot start fails the plug-in's step closed (nothing is
// rewritten for it). A passing plug-in is only recommended for paper
// trading: no manifest is changed, so a rewrite stays at "sandbox" and
// reaches an executable level only through the review board. Plug-ins at
// any other level are never rewritten.
//
// The parameter pass runs the anti-overfitting evolution's report and
// review record. The cycle report is written to
// `logs/code_evolution_report_latest.json` (replaced atomically).

#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::strategy {
class DynamicStrategyRegistry;
}

namespace pelmora::authoring {

struct CodeEvolutionOptions {
  // Without one, the process-wide dynamic registry.
  strategy::DynamicStrategyRegistry* registry = nullptr;
  int max_iterations = 5;
  // The most wall time one sandbox run of a plug-in may take in its host.
  double sandbox_budget_s = 300.0;
};

// The sandbox gates: at least 10 trades, win rate >= 40, profit factor >=
// 1.0, drawdown <= 50 (absent: 100) and no guard tripped (absent: tripped).
bool sandbox_gates_pass(const Json& sandbox_report);

// The JSON object in a model's reply: the whole text, else a fenced block
// marked json, else the text between the first two fences; nullopt when none
// is an object.
std::optional<Json> reflection_reply_object(const std::string& content);

Json run_code_evolution_cycle(const std::string& tenant_id = "default", const std::string& source = "manual",
                              const Json& evolution_verdict = nullptr, const CodeEvolutionOptions& options = {});

}  // namespace pelmora::authoring
