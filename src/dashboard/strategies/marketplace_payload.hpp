#pragma once
// The marketplace view: every strategy row with its stage, health, survival
// verdict and deployment; the running instances with their weights, health,
// risk, positions and orders; the risk budget; the scheduler's current
// selection and the arbitration trail. Built in one pass from the strategy
// market state and what the pipeline writes to disk (runtime strategy
// status, effective parameters, scheduler snapshot, blackboard, trading
// ledger, paper ledger). It reads files only and writes nothing; a missing
// or damaged input counts as empty.
//
// Also the template diff: how a deployed instance's template snapshot and
// parameter overrides differ from its strategy's current template.

#include "base/json.hpp"
#include "dashboard/strategies/template_diff.hpp"

namespace pelmora::dashboard {

// The marketplace payload for a live status (an empty or non-map status:
// the dashboard's live status is read).
Json _build_strategy_marketplace_payload(const Json& status_payload = Json());

// The computed health score of an instance from its strategy's health
// record: max(45, 95 − min(40, 8 × consecutive failures)); 92 for a healthy
// strategy without failures.
double marketplace_instance_health_score(const Json& health);

// Makes the status views (execution chain, runtime operations) embed this
// payload through their marketplace interface.
void install_marketplace_payload_provider();

}  // namespace pelmora::dashboard
