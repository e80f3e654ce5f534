#pragma once
// The marketplace and review routes: list the marketplace, record review
// decisions (approve, reject, request a revision, withdraw to pending),
// explain where a strategy stands, show its paper-trading feedback, and
// promote a strategy to the `paper` stage.
//
// Each decision is recorded twice, inside the store's exclusive transaction:
// on the review board (`logs/strategy_review_board.json`, whose approval
// raises a plug-in's manifest to trust level `paper`) and on the strategy's
// market row; then the custom workspace's history entry follows the row. A
// board that cannot be used does not stop the decision: its result says
// `available` false and the row is still changed. A strategy that is not
// built in must be approved on the board before it is promoted.
//
// Bodies are free JSON objects; texts are trimmed. Answers are HTTP 200
// JSON with `ok` (and, except the approve route's and promotion's first
// refusals, `success`) and a Chinese `error` on refusal.

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

Json strategy_marketplace_route();
Json approve_strategy_review(const Json& body);
Json reject_strategy_review(const Json& body);
Json request_strategy_revision(const Json& body);
Json withdraw_strategy_review(const Json& body);
Json explain_strategy_review(const std::string& strategy_id);
Json strategy_paper_feedback(const std::string& strategy_id);
Json promote_strategy_to_paper(const Json& body);

// The routes exist only beside a front end (`frontend_present`).
void mount_strategy_review_routes(Router& router, bool frontend_present);

}  // namespace pelmora::dashboard
