#pragma once
// The evolution coordinator: for one tenant, where the learned parameter set
// stands on its road (suggestion, approval into a rollback-able observation,
// manual review or rollback, promotion one mode at a time along shadow,
// paper, canary_10pct, full) and what may be done next.
//
// Every build gathers its evidence from files (the parameter flow's
// suggestion, shadow and effective files, the evolution report, the learner
// reports, the training-quality snapshot, the governance snapshot, the
// tenant's runtime state and promotion mode, today's execution and decision
// statistics completed from the month window of the goal targets), runs the
// dynamic trigger thresholds and the promotion verdict, decides one of seven
// states with recommended and forbidden actions and a next step, and writes
// three files in the tenant folder (`tenants/<id>` under the root, the root
// itself for an empty id):
//   ops/evolution_coordinator_state.json     the state summary, replaced
//   logs/evolution_coordinator_latest.json   the whole payload, replaced
//   logs/evolution_coordinator_history.ndjson  one summary per build
// The state and latest files are replaced atomically (two-space JSON,
// non-ASCII kept, an unbounded number as 999.0); the history is appended
// one compact line per build under its journal lock and never trimmed. A
// failing write throws (std::runtime_error). Input files that are missing,
// damaged or not a map count as empty maps; they are read from the storage
// root whatever root is named, while the runtime state, the promotion mode
// and the coordinator files belong to the named root.
//
// The coordinator keeps nothing in memory: the state file only lets the next
// build report `previous_state` and `transitioned`. Recommended and forbidden
// actions are advice; only `promote` checks the decision.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::evolution {

enum class CoordinatorState {
  frozen,
  rollback_required,
  pending_approval,
  manual_review,
  promotion_blocked,
  collect_evidence,
  ready_to_promote,
};
// FROZEN, ROLLBACK_REQUIRED, PENDING_APPROVAL, MANUAL_REVIEW,
// PROMOTION_BLOCKED, COLLECT_EVIDENCE, READY_TO_PROMOTE.
std::string_view coordinator_state_text(CoordinatorState state);
std::optional<CoordinatorState> coordinator_state_from_text(std::string_view text);

struct CoordinatorFiles {
  std::filesystem::path state;    // <tenant folder>/ops/evolution_coordinator_state.json
  std::filesystem::path latest;   // <tenant folder>/logs/evolution_coordinator_latest.json
  std::filesystem::path history;  // <tenant folder>/logs/evolution_coordinator_history.ndjson
};
// The tenant folder is not created here.
CoordinatorFiles coordinator_files(const std::filesystem::path& root, const std::string& tenant_id);

// What the decision reads; every map may be empty.
struct CoordinatorEvidence {
  Json suggestion = Json::object();         // config/params_suggestion.json
  Json effective = Json::object();          // the normalized effective payload
  Json runtime_state = Json::object();      // the tenant's runtime state
  Json quality_context = Json::object();    // the training-quality snapshot
  Json candidate_value = Json::object();    // its candidate value
  Json dynamic_trigger = Json::object();    // the dynamic trigger record
  Json promotion_verdict = Json::object();  // the promotion verdict record
  Json gate_records = Json::array();        // the rollout manager's gate records
  Json rollback_state = Json::object();     // the effective-parameter rollback state
  Json goal_gates = Json::object();         // external: all_passed (absent: passed)
  Json evolution_verdict = Json::object();  // external: the evidence report's verdict
  std::string promotion_mode = "shadow";
  bool review_pending = false;
  bool shadow_exists = false;
};

// The decision record {status, currentState, canPromote, canRollback,
// reviewPending, trainingReviewPending, shadowExists, promotionMode,
// promotionTarget, gateReadiness, missingConditions, recommendedActions,
// forbiddenActions, nextStep, qualityContext, candidateValue,
// promotionVerdict, dynamicTrigger, freezeReasons, autonomyAction,
// autonomyNotice}. Pure.
Json decide_evolution_step(const CoordinatorEvidence& evidence);

// Builds, persists and returns the payload (see above). `root` absent: the
// application folder; an empty tenant id: "default". `external_inputs` may
// carry `goal_gates` (a map with `all_passed`) and `evolution_verdict` (a
// map read for its `status`); anything else there counts as empty.
Json build_evolution_coordinator_payload(const std::optional<std::filesystem::path>& root = std::nullopt,
                                         const std::string& tenant_id = "default", const std::string& source = "manual",
                                         const Json& external_inputs = Json::object());

// The coordinator's operations on the parameter flow and the promotion mode.
// The four flow operations let the flow's failures through unchanged
// (FlowFileMissing for a missing suggestion, effective payload or rollback
// payload; std::invalid_argument for a suggestion without parameters) and
// then write nothing; on success they rebuild with source
// "<source>:<operation>" and return {success, files, snapshot}.
class EvolutionCoordinator {
 public:
  explicit EvolutionCoordinator(const std::optional<std::filesystem::path>& root = std::nullopt,
                                const std::string& tenant_id = "default");

  Json snapshot(const std::string& source = "manual", const Json& external_inputs = Json::object()) const;
  Json approve_to_shadow(const std::string& source = "coordinator") const;
  Json complete_manual_review(const std::string& source = "coordinator") const;
  Json reject_suggestion(const std::string& source = "coordinator") const;
  // An empty reason is "coordinator_requested_rollback".
  Json rollback_candidate(const std::string& source = "coordinator", const std::string& reason = "") const;
  // One step of the promotion mode: rebuilds ("<source>:pre_promote"); when
  // the decision allows it, takes the tenant's configuration snapshot
  // (`create_config_snapshot`), records its tag as `last_known_good_tag`
  // (and the source as `last_promotion_source`) in the tenant's runtime
  // state, sets the next mode and rebuilds ("<source>:promote"). Returns
  // {success true, promotion, snapshot, created_snapshot}, or {success
  // false, message, snapshot} when refused (not ready, an unknown mode, the
  // last mode). A failing snapshot, runtime-state write or mode change throws.
  // Promotions of one tenant run one at a time (the lock file
  // `ops/evolution_promote.lock` of the tenant folder).
  Json promote(const std::string& source = "coordinator") const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& tenant_id() const { return tenant_id_; }

 private:
  Json rebuilt(const Json& files, const std::string& source) const;
  std::filesystem::path root_;
  std::string tenant_id_;
};

}  // namespace pelmora::evolution
