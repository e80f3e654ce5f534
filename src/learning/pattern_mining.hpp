#pragma once
// Three analyses of the stored trades that the learning rings run after
// every 20 new trades:
// - win-pattern mining: categorical feature values, and pairs of them, under
//   which trades win clearly more often than on average (notes for the
//   first five in the knowledge base);
// - feature importance: for each numeric entry feature, how far the win rate
//   differs between its value buckets;
// - the shadow audit: regime and session pairs whose win rate or average pnl
//   drifts far from the whole table's (notes for the first three).
// All three read the store through its queries and answer empty lists when
// the store is unavailable.

#include "base/json.hpp"

namespace pelmora::learning {

class TradingBrain;

// Win patterns {conditions, sample_size, win_rate, avg_pnl_atr,
// confidence}, best (win rate x confidence) first.
Json mine_win_patterns(TradingBrain& brain, int min_samples = 10, double min_win_rate = 0.55,
                       double min_rate_gap = 0.15);
// {feature, importance_score, buckets [{range, n, win_rate}],
// is_significant}, most important first (ties in feature order).
Json compute_feature_importance(TradingBrain& brain);
// Drift records {regime, session, n, expected_wr, actual_wr, wr_drift_pct,
// expected_pnl, actual_pnl} in the groups' order (most trades first). The
// audit compares all strategies of a pair together; its notes name the
// strategy "ALL".
Json audit_strategy_drift(TradingBrain& brain, int min_samples = 5, double drift_threshold_pct = 30.0);
// True for a drift where the pair wins less often than the whole table.
bool is_adverse_drift(const Json& drift);

// The first 16 hex digits of the SHA-256 of the conditions sorted by
// feature, as sorted-key JSON with ", " and ": " and non-ASCII escaped.
std::string pattern_key(const Json& conditions);

}  // namespace pelmora::learning
