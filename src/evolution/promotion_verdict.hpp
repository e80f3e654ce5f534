#pragma once
// The promotion verdict: the candidate parameter set's performance against a
// baseline, as PROMOTE, HOLD or ROLLBACK with a 0..1 score, a confidence and
// the reasons. Pure: reads no file and changes nothing; keys are camelCase
// where the dashboard shows them as they are.

#include "base/json.hpp"

namespace pelmora::evolution {

struct PromotionVerdictInputs {
  Json effective_params = Json::object();  // the normalized effective-parameter payload
  Json evolution_report = Json::object();  // logs/evolution_report_latest.json
  Json shadow_learner = Json::object();
  Json live_learner = Json::object();
  Json runtime_state = Json::object();
  Json exec_stats = Json::object();
  Json ledger_stats = Json::object();
  Json dynamic_trigger = Json::object();  // the dynamic trigger record
  bool review_pending = false;
};

// A rate as a percentage: 0..1 inclusive times 100, anything else as it is,
// rounded to 2 decimals.
double rate_pct(double value);
// A performance snapshot {label, sample_count, win_rate_pct, total_pnl,
// profit_factor, max_drawdown_pct, learner_live_rate, divergence_count,
// by_regime, by_side} of a raw statistics map.
Json performance_snapshot(const Json& raw, const std::string& label);

// {verdict, promotionScore, confidence, promoteAllowed, rollbackRequired,
// candidateSource, baseline, candidate, deltas, reasons}.
Json evaluate_promotion_verdict(const PromotionVerdictInputs& in);

}  // namespace pelmora::evolution
