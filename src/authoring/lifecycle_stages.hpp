#pragma once
// Lifecycle stages of a plug-in strategy: sandbox -> marketplace -> paper
// -> canary -> full, one step at a time along the moves table. Each
// strategy's stage and its last 50 moves live in
// `strategies/<strategy_id>/lifecycle.json` under a root (the application
// folder unless a caller names another); a strategy without a valid file
// follows its manifest's `trust_level`. A move also sets `lifecycle_stage`
// of the strategy's row in the unified strategy state when the row exists;
// the named moves (to marketplace, to paper, back to sandbox) then set the
// manifest's `trust_level` to the new stage. Files are rewritten atomically
// (read, replace the keys, write back). Only an id of letters, digits, "_"
// and "-" forms paths; any other id has no files and cannot move.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "routing/plugin_signals.hpp"

namespace pelmora::authoring {

inline constexpr std::array<std::string_view, 5> kLifecycleStages = {"sandbox", "marketplace", "paper", "canary",
                                                                     "full"};
// The stages the pipeline runs a plug-in in: one rule, kept where the
// pipeline's plug-in step reads it.
inline constexpr const auto& kExecutableLifecycleStages = routing::kExecutableStages;
inline constexpr std::array<std::string_view, 2> kStandbyLifecycleStages = {"sandbox", "marketplace"};
inline constexpr std::size_t kLifecycleHistoryMax = 50;

// The stages a stage may move to, in order; empty for an unknown stage.
std::vector<std::string> allowed_moves(std::string_view from);
// The stage a manifest trust level stands for (lower-cased first).
std::string stage_for_trust_level(std::string_view trust_level);

class StrategyLifecycle {
 public:
  // Without a root, the application folder.
  explicit StrategyLifecycle(std::optional<std::filesystem::path> root = std::nullopt);

  std::string get_stage(const std::string& strategy_id) const;
  // {ok true, from, to, reason} or {ok false, error}. A failed write of the
  // lifecycle file throws.
  Json transition(const std::string& strategy_id, const std::string& to_stage, const std::string& reason,
                  const Json& metrics = nullptr);
  Json approve_to_marketplace(const std::string& strategy_id, const std::string& reviewer = "human",
                              const std::string& notes = "");
  Json deploy_to_paper(const std::string& strategy_id, const std::string& reason = "");
  Json reject_to_sandbox(const std::string& strategy_id, const std::string& reason = "");
  // All five stages as keys, each with the ids of the strategy folders in it.
  Json list_strategies_by_stage() const;
  // Every readable manifest, with `_lifecycle_stage` and `_manifest_path`.
  std::vector<Json> list_marketplace_strategies() const;

  std::filesystem::path lifecycle_path(const std::string& strategy_id) const;
  std::filesystem::path manifest_path(const std::string& strategy_id) const;

 private:
  Json named_move(const std::string& strategy_id, const std::string& to_stage, const std::string& reason,
                  const Json& metrics);
  void mirror_to_unified_state(const std::string& strategy_id, const std::string& stage) const;

  std::filesystem::path root_;
};

}  // namespace pelmora::authoring
