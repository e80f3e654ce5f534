#pragma once
// The buttons of the parameter-evolution loop and the governance views'
// routes.
//
//   GET  /api/training/governance, /api/training/approval_chain,
//        /api/evolution/coordinator, /api/governance/lifecycle  ?force_refresh
//   POST /api/training/promotion_check       the approval chain's stage and decision
//   POST /api/training/manual_review/complete
//   POST /api/training/manual_review/rollback
//   POST /api/training/repair_blockers       repair cycle, readiness, shadow rebuild
//   POST /api/training/promote
//   POST /api/action/approve_evolution, /api/action/reject_evolution
//   POST /api/governance/auto_tick
//
// The coordinator's operations come from the governance services
// (governance_views.hpp); a "nothing to act on" refusal becomes the user
// message of each action. After an action the decision is read from the
// approval-chain view's cache, so it can be up to 30 s old.

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

Json run_training_promotion_check();
Json complete_training_manual_review();
Json rollback_training_manual_review();
Json repair_training_blockers();
Json promote_training_candidate();
Json approve_evolution_action();
Json reject_evolution_action();
Json run_auto_governance_tick();

// Mount ahead of the generic `/api/action/{action_type}` route.
void mount_training_action_routes(Router& router);

}  // namespace pelmora::dashboard
