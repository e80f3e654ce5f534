#pragma once
// The strategy intelligence hub: the health trackers of every strategy
// instance, fed from the recent closed trades, and what the health turns
// into across strategies - a risk budget in lots per instance,
// health-weighted voting weights, and a consensus check over one cycle's
// signals. One hub per process; nothing is stored.
//
// Closures come from the last 200 lines of `logs/trading_ledger.ndjson`
// under the project root (then under its parent), keeping the `CLOSE` rows,
// else from `recent_closures` of `data/bridge/state/agent_state.json`.
// Unreadable files and lines are skipped. Refreshes of one hub are serialised
// by its lock, so concurrent callers never interleave their updates.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "risk/edge_sizer.hpp"
#include "risk/instance_health.hpp"

namespace pelmora::risk {

// Consensus of one cycle's opening signals.
struct ConsensusResult {
  std::string consensus = "SINGLE_SIGNAL";  // SINGLE_SIGNAL, ALIGNED_BUY, ALIGNED_SELL, DIVERGENT
  std::vector<std::string> aligned_instances;
  std::vector<std::string> divergent_instances;
  std::string net_bias{to_text(Side::none)};  // BUY, SELL, NONE
  double confidence_adjustment = 1.0;
  double volume_adjustment = 1.0;
  long long cooldown_adjustment_sec = 0;  // added to the live open guard's cooldown

  Json to_json() const;
};

using HealthMap = std::map<std::string, InstanceHealth>;

class StrategyIntelligenceHub {
 public:
  static constexpr std::size_t kLedgerTailLines = 200;

  // The tracker of an instance, created with `strategy_id` on first request.
  // The reference stays valid for the hub's life.
  InstancePerformanceTracker& get_or_create_tracker(const std::string& instance_id, const std::string& strategy_id);

  // Loads the closures once, ingests them into each listed instance's tracker
  // (entries are maps with `instance_id` and `strategy_id`; those without an
  // instance id are skipped) and returns their healths. An entry that is
  // not a map throws std::invalid_argument.
  HealthMap refresh_all(const std::filesystem::path& project_root, const std::vector<Json>& active_instances);

  // What the edge sizer reads of the trackers, in instance-id order.
  std::vector<EdgeTrackerView> edge_tracker_views();

  std::size_t tracker_count();

 private:
  // The closing rows each tracker last took in: a refresh handing it the
  // very same kept rows (held here, so their address is never another's)
  // would rebuild the same figures, and skips it. A tracker handed out by
  // `get_or_create_tracker` may be fed by its holder, so it is never skipped.
  struct Ingested {
    std::shared_ptr<const std::vector<Json>> rows;
    bool handed_out = false;
  };

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<InstancePerformanceTracker>> trackers_;
  std::map<std::string, Ingested> ingested_;  // one entry per tracker
};

// The process-wide hub, created on first use.
StrategyIntelligenceHub& get_intelligence_hub();

// The recent closures the hub reads under `project_root` (see above).
std::vector<Json> load_hub_closures(const std::filesystem::path& project_root);

// Lots per instance: weight max(1, score)^2, share of `total_budget_lots`,
// clamped to min_lot..max_lot_per_instance and rounded to 2 decimals (not
// rescaled after clamping).
std::map<std::string, double> allocate_risk_budget(const HealthMap& health_scores, double total_budget_lots,
                                                   double min_lot = 0.01, double max_lot_per_instance = 0.2);

// Voting weights: 0 for `shadow_only`, else score x max(0.2, regime fitness)
// / 100, normalised (4 decimals); 1/n each when they sum to 0.
std::map<std::string, double> compute_voting_weights(const HealthMap& health_scores,
                                                     std::string_view current_regime = "");

// Consensus over signal maps (`action`, `side`, `_instance_id`); an instance
// without a health counts 50.
ConsensusResult evaluate_cross_strategy_correlation(const std::vector<Json>& strategy_signals,
                                                    const HealthMap& health_scores);

}  // namespace pelmora::risk
