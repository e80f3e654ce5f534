#pragma once
// The strategy asset service: turns a published custom strategy draft into
// an asset of the strategy market and carries it through review.
//
// Compiling gives an artifact: a deep copy of a runtime template, or a
// generated and audited plug-in (code_generator.hpp) written to the
// application folder's `strategies`. Registering adds the market row to the
// caller's strategy-market map (the map's `strategies` member only); the
// review transitions and the promotion to paper move that row and return
// the map, which the caller saves. The board wrappers mirror each review
// action on the review board (review_board.hpp), whose approval raises the
// plug-in's manifest to "paper" and whose other actions set a "paper"
// manifest back to "sandbox". The service keeps no state and writes no file
// itself.

#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.hpp"

namespace pelmora::authoring {

// A transition or explanation for a strategy without market row:
// "未找到策略: <strategy_id>".
class StrategyNotFound : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// template: {success true, artifact_type "template", template, artifact_ref {}, codegen {}};
// plug-in passed: {success true, artifact_type "plugin", template {},
//   artifact_ref {entrypoint, file_path, manifest_path}, codegen};
// plug-in refused: {success false, artifact_type "plugin", error "插件策略编译失败", errors, code}.
// Only a target that reads "plugin" (trimmed, any case) takes the plug-in path.
Json compile_custom_strategy_artifact(const std::string& strategy_id, const std::string& name,
                                      const std::string& document, const Json& runtime_template,
                                      const std::string& compile_target);

struct AssetRegistration {
  std::string strategy_id;
  std::string name;
  std::string document;
  std::string base_engine;
  Json optimized;
  Json evaluation;
  Json developer_agent;
  std::string temp_model;
  Json runtime_template;
  std::string artifact_type = "template";
  Json artifact_ref;
  Json strategy_blueprint;  // written under the key "strategy_spec"
  Json validation_report;
  Json optimize_llm;
  Json evaluate_llm;
  std::string now_iso;  // empty: the local time with UTC offset
};

// The state with the strategy's row (replacing any row of that id); a state
// or `strategies` that is not a map is replaced by a new one.
Json register_custom_strategy_asset(Json state, const AssetRegistration& asset);

// Market transitions: (state, previous stage); throw StrategyNotFound for a
// missing or empty row. An empty time means now (local, with UTC offset).
std::pair<Json, std::string> approve_strategy_market_asset(Json state, const std::string& strategy_id,
                                                           const std::string& reviewer = "",
                                                           const std::string& notes = "",
                                                           const std::string& reviewed_at = "");
std::pair<Json, std::string> reject_strategy_market_asset(Json state, const std::string& strategy_id,
                                                          const std::string& reviewer = "",
                                                          const std::string& reason = "",
                                                          const std::string& reviewed_at = "");
std::pair<Json, std::string> request_strategy_market_revision(Json state, const std::string& strategy_id,
                                                              const std::string& reviewer = "",
                                                              const std::string& feedback = "",
                                                              const std::string& reviewed_at = "");
std::pair<Json, std::string> withdraw_strategy_market_asset(Json state, const std::string& strategy_id,
                                                            const std::string& reviewer = "",
                                                            const std::string& notes = "",
                                                            const std::string& reviewed_at = "");
std::pair<Json, std::string> promote_strategy_market_asset_to_paper(Json state, const std::string& strategy_id,
                                                                    const std::string& promoted_at = "");

// Board wrappers, each over a fresh board: {available true, <flag> true,
// status}; any failure {available false, <flag> false, status "unavailable",
// error}. Submitting leaves an existing entry alone (submitted false); each
// review wrapper first submits an entry the strategy lacks.
Json submit_review_entry(const std::string& strategy_id, const std::string& source,
                         const Json& sandbox_result = nullptr, const std::string& code = "");
Json approve_review_entry(const std::string& strategy_id, const std::string& reviewer, const std::string& notes,
                          const std::string& source, const Json& sandbox_result = nullptr,
                          const std::string& code = "");
Json reject_review_entry(const std::string& strategy_id, const std::string& reviewer, const std::string& reason,
                         const std::string& source, const Json& sandbox_result = nullptr,
                         const std::string& code = "");
Json request_review_revision(const std::string& strategy_id, const std::string& reviewer,
                             const std::string& feedback, const std::string& source,
                             const Json& sandbox_result = nullptr, const std::string& code = "");
Json withdraw_review_entry(const std::string& strategy_id, const std::string& reviewer, const std::string& notes,
                           const std::string& source, const Json& sandbox_result = nullptr,
                           const std::string& code = "");

// Where a strategy stands in review: {strategy_id, name, lifecycle_stage,
// review_status, reviewed_by, reviewed_at, review_notes, validation_status,
// risk_status, llm_verdict, blockers, next_action, summary}. Throws
// StrategyNotFound for a missing row.
Json build_strategy_review_explanation(const Json& state, const std::string& strategy_id);

// True only when the board's entry is "approved"; any failure gives false.
bool is_review_approved(const std::string& strategy_id);

}  // namespace pelmora::authoring
