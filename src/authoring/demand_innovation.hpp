#pragma once
// Demand-driven innovation: finds what the plug-in portfolio lacks (market
// regimes no strategy covers, a trade direction no strategy specialises in,
// live strategies that all lose money), turns the gaps into a short demand
// signal, and has the code generator write one new plug-in for it, which is
// submitted to the review board (pending: nothing runs before a person
// approves it). At most one new strategy a day, none within 24 hours of the
// last, and none once 12 manifests exist.
//
// Reads the manifests of `strategies/` (through the bounded manifest reader;
// unreadable ones are skipped) and the ledger through the PnL scorer;
// appends to `logs/innovation_history.ndjson` (read back when an innovator
// is made; loading stops at the first damaged line). Errors of the scorer
// or the code generator reach the caller; a failed review submission is
// recorded as `review_submitted` false.

#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::authoring {

struct InnovationConfig {
  long long max_strategies_total = 12;
  long long max_innovations_per_day = 1;
  long long min_gap_severity = 2;
  double cooldown_hours = 24.0;
  bool auto_submit_to_review = true;
};

class DemandDrivenInnovation {
 public:
  explicit DemandDrivenInnovation(InnovationConfig config = {});

  // {analyzed_at, total_strategies, active_strategies, coverage {by_regime,
  // by_direction}, gaps, performance_vacuum, severity, demand_signal}.
  Json analyze_gaps() const;
  Json innovate(const std::string& demand_signal = "");

  std::vector<Json> get_history() const { return history_; }
  long long get_innovation_count() const;

 private:
  bool can_innovate(long long manifests) const;
  void record(const Json& entry);

  InnovationConfig config_;
  std::vector<Json> history_;
};

// The id of a strategy made for a demand signal: "ddi_" + the signal's slug
// (30 characters at most) + "_" + the UTC time as MMDD_HHMM.
std::string innovation_strategy_id(const std::string& demand_signal);

}  // namespace pelmora::authoring
