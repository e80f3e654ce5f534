#pragma once
// The custom strategy draft routes: a user's free-text strategy document, or
// one or several imported web articles, compiled by the developer role into
// an optimised draft (draft_compiler.hpp), evaluated, and generated into a
// new market row at stage `marketplace` waiting for review.
//
// The current draft and the history of generated strategies live in the
// custom workspace (custom_workspace.hpp). Optimise and evaluate store
// nothing; save, every import and generate replace the draft whole.
// Generate's market-state read, checks, compilation, registration and save
// run inside one exclusive strategy-market transaction; the review board
// submission and the workspace update follow outside it.
//
// Answers are HTTP 200 JSON with `success`; a refusal carries a Chinese
// `error`.

#include <string>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// The newest generated strategies the workspace's history keeps.
inline constexpr std::size_t kGeneratedHistoryLimit = 30;

Json get_strategy_custom_state();
Json save_strategy_custom_draft(const Json& body);
Json optimize_strategy_custom_draft(const Json& body);
Json evaluate_strategy_custom_draft(const Json& body);
Json generate_strategy_from_custom_draft(const Json& body);
Json import_strategy_custom_from_url(const Json& body);
Json import_strategy_custom_from_urls(const Json& body);

// Evaluates a draft as the evaluate route does and stores it as the current
// draft with the merged workflow meta; returns the stored draft.
Json _evaluate_and_persist_strategy_custom_draft(const std::string& name, const std::string& document,
                                                 const Json& optimized, const Json& workflow_meta,
                                                 const std::string& temp_model, const std::string& compile_target);

void mount_custom_draft_routes(Router& router);

}  // namespace pelmora::dashboard
