#pragma once
// The strategy arena: plug-in strategies compete on the same bars. A
// tournament backtests each entrant in the sandbox (its code runs in the
// walled plug-in host, under a time budget per entrant, so a plug-in that
// never answers is stopped by the host's limit and takes part with a zero
// sandbox score), blends the result with the entrant's live and paper
// scores, ranks the entrants, gives each an allocation share with a floor,
// and counts bottom finishes in a row; three in a row flag a strategy for
// retirement review.
//
// Files in the logs folder: `arena_state.json` ({updated_at, standings: id
// -> standing}, replaced atomically after each tournament and on reset; a
// damaged file stops loading at the damaged entry) and `arena_history.ndjson`
// (one tournament report per line). Failures of the scorer or of writing
// either file reach the caller.

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::strategy {
class DynamicStrategyRegistry;
}

namespace pelmora::authoring {

struct ArenaConfig {
  long long min_strategies = 2;
  long long max_strategies = 8;
  double min_allocation_pct = 5.0;
  long long retirement_streak = 3;
  double score_weight_sandbox = 0.5;
  double score_weight_live = 0.3;
  double score_weight_paper = 0.2;
  // The most wall time one entrant's sandbox run may take in the host
  // (start, module, every step); past it the host is killed and the run
  // counts as failed.
  double entrant_budget_s = 300.0;
};

struct ArenaStanding {
  std::string strategy_id;
  long long rank = 0;
  double sandbox_score = 0.0;
  double live_score = 0.0;
  double blended_score = 0.0;
  double allocation_pct = 0.0;
  long long bottom_streak = 0;
  bool retirement_flagged = false;
  std::string trust_level = "sandbox";

  Json to_json() const;
};

// A score of the sandbox squashed to 0..1: 0 for <= 0, else min(1, ln(1 + s) / 10).
double squash_sandbox_score(double score);
// Shares in percent (2 decimals) for blended scores in rank order.
std::vector<double> arena_allocations(const std::vector<double>& blended, double min_allocation_pct);

class StrategyArena {
 public:
  // Without a registry, the process-wide dynamic registry.
  explicit StrategyArena(ArenaConfig config = {}, strategy::DynamicStrategyRegistry* registry = nullptr);

  Json run_tournament(const Json& bars, const std::vector<std::string>& strategy_ids = {});
  Json get_allocations() const;
  std::vector<Json> get_leaderboard() const;
  std::vector<std::string> get_retirement_candidates() const;
  std::vector<std::string> get_top_strategies(int n = 3) const;
  void reset();

  // The sandbox result of each entrant of the last tournament (id ->
  // report, or {score 0.0, error "sandbox failed"}).
  const Json& last_sandbox_results() const { return last_results_; }

 private:
  std::vector<std::string> discover() const;
  void save() const;

  ArenaConfig config_;
  strategy::DynamicStrategyRegistry* registry_;
  std::map<std::string, ArenaStanding> standings_;
  Json last_results_ = Json::object();
};

// The tool `strategy_arena`: a tournament on the bars of FILE (default the
// price cache `offline/price_cache.json` of the data folder) among the ids
// given (default: discovery), each entrant's run bounded by --budget
// seconds; --leaderboard, --reset. Prints JSON.
int strategy_arena_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::authoring
