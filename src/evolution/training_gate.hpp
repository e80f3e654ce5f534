#pragma once
// The training quality gate, the candidate value and the review state.
//
// The gate judges the trade records found in the ten newest `*.json` files
// of `<app>/data/bridge/archive` and of `<app>/data/bridge/state` (a list
// gives its items, a map its `trades` list, else its `entries` list; files
// that cannot be read or parsed are passed over) and the age of
// `<app>/data/offline/best_params.json`, and says whether training may
// start. Its last verdict lives in a process-wide cache (fresh for 900 s on
// the monotonic clock) and in `<app>/data/offline/training_quality_snapshot.json`,
// replaced whole at every evaluation. Record files are outside input: read
// through the bounded reader.
//
// The candidate value turns a verdict into a 0..1 score of whether the
// current training candidate is worth a manual review; the review state
// joins the effective parameters with a candidate value for the approval
// views.

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution {

inline constexpr double kGateCacheSeconds = 900.0;

struct GateOptions {
  bool force_refresh = false;
  Json repair_cycle;  // null: none
  std::string source = "unknown";
};

// The verdict: cached when fresh and no refresh is forced, else evaluated,
// cached and written.
Json ensure_training_quality_snapshot(const GateOptions& options = {});
// The fresh cached verdict, else the snapshot file (cached as fresh from
// now), else {}. Never evaluates.
Json read_training_quality_snapshot();
// Forgets the cached verdict (tests; a process that changed its folders).
void reset_training_quality_cache();

// The training's wrapper: a forced evaluation labelled "offline_train" unless
// told otherwise.
Json evaluate_training_readiness(bool force_refresh = true, const Json& repair_cycle = Json(),
                                 const std::string& source = "offline_train");

// Merges the blocked status into `<output_dir>/training_status.json` (a
// damaged file counts as empty) and returns its path.
std::filesystem::path write_training_blocked_status(const std::filesystem::path& output_dir, const Json& gate);

// The candidate value of a verdict (a non-map counts as {}).
Json evaluate_training_candidate_value(const Json& quality_snapshot = Json(), bool bootstrap_mode = false);

// The flat parameter map of an effective payload: its normalised `params`,
// with every suggestion that names a `param` laid over them (its
// `applied_value`, or its `suggested_value` when that is null).
Json extract_param_map(const Json& payload);

// {effective_params, candidate_value, effectiveParamMap, hasEffectiveParams,
//  trainingReviewPendingRaw, review_ready}; non-maps count as {}.
Json build_training_review_state(const Json& effective_payload, const Json& candidate_value = Json());
// {reviewReady, effectiveParams, effectiveParamMap, reviewPending}.
Json public_training_review_state(const Json& review_state);

}  // namespace pelmora::evolution
