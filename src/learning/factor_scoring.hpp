#pragma once
// Factor scoring and decay: how strongly each recorded trade feature
// separates winning from losing trades (an importance from 0 to 100), the
// score checked on a held-out part of the history, a leaderboard and one
// page per leading or lagging factor in `memory/factors`, and the decay of
// each score against the previous run (`data/learning/factor_decay_state.json`
// and `memory/factors/DECAY.md`).
//
// Only the fixed factor names below ever reach the SQL text. Store failures
// give zero counts, so scores fall to 0.0 and statuses to
// "insufficient_data"; nothing here throws.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::learning {

class TradingBrain;

// {feature, type, importance_score, buckets | values, direction,
// is_significant, trend "stable"}, highest first (stable: numeric factors
// first on a tie, each group in list order). Empty when the store is
// unavailable.
Json score_all_factors(TradingBrain& brain);
// Adds oos_status (and train_importance, test_importance) to each record:
// the newest 70% of the last 2,000 trades train, the older rest tests.
void compute_oos_validation(TradingBrain& brain, Json& factors, double train_ratio = 0.7);
// Per bucket {n, wins} of a numeric factor over the trades whose id is in
// `ids`, in one statement binding every id.
std::vector<std::pair<long long, long long>> bucket_counts_for_ids(
    TradingBrain& brain, std::string_view feature, const std::vector<std::pair<double, double>>& buckets,
    const std::vector<long long>& ids);
// The buckets of a numeric factor (empty for a name that is none).
std::vector<std::pair<double, double>> factor_buckets(std::string_view feature);
// Writes LEADERBOARD.md and the pages of the first and last five records;
// the leaderboard's path, absent on any failure.
std::optional<std::filesystem::path> generate_factor_leaderboard_md(const Json& factors);
// Sets trend and change_pct on each record of score_all_factors against the
// saved snapshot, which it leaves as it is (the Commander's factor lines);
// anything but a list becomes an empty list.
void annotate_factor_trends(Json& factors);
// Sets trend and change_pct on each record, saves the new snapshot, writes
// DECAY.md; {decaying, improving, report_md}.
Json detect_decay(Json& factors);

std::filesystem::path factor_decay_state_path();  // <data>/learning/factor_decay_state.json

}  // namespace pelmora::learning
