#pragma once
// The parameter-evolution loop as the user sees it: four read-only views and
// the collaborators they need.
//
// - training governance: the quality gate, the evolution report's governance
//   context, the language model's advice and the parameter learner's report;
// - approval chain: the evolution coordinator's payload plus the briefing
//   layer's brief, runtime rules and design contract, with a projection
//   stamp over the coordinator's ten source files;
// - evolution coordinator: the same payload without the briefing keys;
// - governance lifecycle: execution signals, position tier, training audit
//   and repair cycle, closures, training lifecycle, learners, rollback
//   evidence, auto-governance and phase readiness.
//
// Each view answers from its own 30 s stale-while-revalidate cache with a
// refresher thread of its own; a missing or damaged input leaves its part
// at the view's default. The coordinator, the auto-governance and phase
// readiness services and the briefing layer are collaborators
// (`GovernanceServices`); this build installs stand-ins that take the
// fallback paths: a coordinator with no suggestion, an empty decision and
// nothing to act on, unavailable governance services and briefing.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// The coordinator's "nothing to act on" (no suggestion, no effective
// parameters, no rollback snapshot).
class CoordinatorNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GovernanceServices {
  // The coordinator payload for the application folder and tenant "default";
  // carries `_source_paths` (source name -> path text). Throws on failure.
  std::function<Json(const std::string& source)> coordinator_payload;
  // The coordinator's operations, each given its source label. The first
  // four answer {success, files, snapshot} or throw CoordinatorNotFound;
  // promote answers {success, message, promotion, snapshot, created_snapshot}.
  std::function<Json(const std::string& source)> approve_to_shadow;
  std::function<Json(const std::string& source)> reject_suggestion;
  std::function<Json(const std::string& source)> complete_manual_review;
  std::function<Json(const std::string& source, const std::string& reason)> rollback_candidate;
  std::function<Json(const std::string& source)> promote;
  // {mode "shadow", generated_at, source, params, suggestions}.
  std::function<Json(const Json& params, const std::string& source)> build_shadow_payload;
  // Empty when the service is unavailable; a throw is a failure.
  std::function<Json()> auto_governance_snapshot;
  std::function<Json()> phase_readiness;
  std::function<Json(const std::string& source)> auto_governance_cycle;
  // The briefing layer; any failure empties all three briefing keys.
  std::function<Json(const std::string& kind)> governance_brief;
  std::function<Json()> runtime_rules;
  std::function<Json()> system_design_contract;
  std::function<void(const std::string& kind, const Json& payload)> schedule_brief_refresh;
};

// The stand-ins described above.
GovernanceServices standin_governance_services();
// Installs the services (absent: the stand-ins).
void install_governance_services(std::optional<GovernanceServices> services);
GovernanceServices governance_services_in_use();

inline constexpr double kGovernanceViewTtlSec = 30.0;

// The four views (see above); `force_refresh` builds on the calling thread.
Json get_training_governance(bool force_refresh = false);
Json get_training_approval_chain(bool force_refresh = false);
Json get_evolution_coordinator(bool force_refresh = false);
Json get_governance_lifecycle(bool force_refresh = false);

Json _build_training_governance_payload();
Json _build_training_approval_chain_payload();
Json _build_evolution_coordinator_payload();
Json _build_governance_lifecycle_payload();

// Called by the approval-chain builder (installed by the autopilot).
void install_governance_autopilot_kick(std::function<void()> kick);
// Empties the four caches (tests).
void _reset_governance_view_caches();

}  // namespace pelmora::dashboard
