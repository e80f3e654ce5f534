#pragma once
// Autonomous retirement: judges whether a plug-in strategy has proved unfit
// from its live rows in the trading ledger and its arena bottom streak, and
// lowers its trust level one step at a time, or retires it at once.
//
// Trust levels step down the path proven -> live_full -> live_reduced ->
// paper -> retired. Levels off that path never step up: "sandbox",
// "marketplace" (and any unknown level) go straight to "retired", "full" and
// "canary" (and a built-in strategy, "builtin") step to "paper". A built-in
// strategy has no manifest, so none is written for it; a manifest's level is
// changed through strategy::set_manifest_trust_level only, never created.
//
// Files: `logs/retired_strategies.json` (id -> {strategy_id, retired_at,
// final_level, reason}, replaced atomically on each retirement; a damaged
// file reads as empty), `logs/retirement_downgrades.ndjson` (one line per
// change), read: `logs/trading_ledger.ndjson` (outside rows, each line
// through the bounded reader; reading stops at the first damaged line) and
// `logs/arena_state.json`. Failures to write the journal or the retired map
// throw; a failed manifest write is ignored.

#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::authoring {

struct RetirementConfig {
  long long min_live_trades = 30;
  double max_drawdown_pct = 40.0;
  double min_win_rate_pct = 30.0;
  long long max_consecutive_losses = 8;
  long long max_days_since_last_win = 14;
  long long arena_bottom_streak = 3;
};

// The level one downgrade step leads to (see above); "retired" stays.
std::string retirement_step_down(const std::string& level);

class AutonomousRetirement {
 public:
  explicit AutonomousRetirement(RetirementConfig config = {});

  // {strategy_id, current_trust_level, should_retire, should_downgrade,
  // reasons, evidence {...}, evaluated_at}; changes nothing.
  Json evaluate(const std::string& strategy_id) const;
  // {strategy_id, action, from_level, new_level, reason}.
  Json downgrade(const std::string& strategy_id, const std::string& reason = "");
  Json retire(const std::string& strategy_id, const std::string& reason = "");

  bool is_retired(const std::string& strategy_id) const { return retired_.contains(strategy_id); }
  Json get_retired() const { return retired_; }
  std::vector<Json> get_downgrade_history(const std::string& strategy_id) const;

  // The manifest's level: "builtin" without a manifest (or with an id that
  // cannot form a path), "sandbox" when unreadable or without the member.
  std::string current_level(const std::string& strategy_id) const;

 private:
  void change_level(const std::string& strategy_id, const std::string& from, const std::string& to,
                    const std::string& action, const std::string& reason);

  RetirementConfig config_;
  Json retired_ = Json::object();
  std::vector<Json> log_;
};

// The tool `strategy_retirement`: [--evaluate ID...] [--downgrade ID [--reason R]]
// [--retire ID [--reason R]] [--list]; prints JSON.
int strategy_retirement_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::authoring
