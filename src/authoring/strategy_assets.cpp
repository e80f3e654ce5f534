/*
 * Carries a custom strategy from its document to a reviewed market asset. Compiling yields either
 * a template or a generated plug-in, and registration stores the result as a row in a JSON state
 * that the caller owns. The row functions take that state by value and return the changed copy, so
 * nothing is saved here and the caller must keep what comes back. The review entry functions work
 * on the separate review board file instead, and report failures as a result rather than throwing.
 * A review decision touches both records only if the caller uses both groups of functions.
 */
#include "authoring/strategy_assets.hpp"

#include <functional>

#include "authoring/code_generator.hpp"
#include "authoring/review_board.hpp"
#include "authoring/strategy_blueprint.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::authoring {

namespace {
// Replaces null, lists and plain values with an empty map, so that stored fields and later key
// lookups can count on a map.
Json copy_map(const Json& value) { return value.is_object() ? value : Json::object(); }

// Takes the caller's time text as it is, without parsing it; only an empty one is replaced by the
// current local time with its offset.
std::string now_or(const std::string& given) {
  return given.empty() ? base::fmt_local_iso_offset(base::now()) : given;
}

// The row of a strategy; throws StrategyNotFound when missing or empty.
Json& market_row(Json& state, const std::string& strategy_id) {
  // contains() is asked before each lookup because operator[] on a changeable map would insert a
  // null for a missing key. The reference returned points into the caller's state, so writing
  // through it changes that state.
  Json* strategies = state.is_object() && state.contains("strategies") ? &state["strategies"] : nullptr;
  if (!strategies || !strategies->is_object() || !strategies->contains(strategy_id) ||
      !(*strategies)[strategy_id].is_object() || (*strategies)[strategy_id].empty())
    throw StrategyNotFound("未找到策略: " + strategy_id);
  return (*strategies)[strategy_id];
}

// A row without a stage counts as sandbox. Callers must ask before they write the new stage.
std::string previous_stage(const Json& row) { return base::json_text_or(row, "lifecycle_stage", "sandbox"); }

// Fills in a name so that reviewed_by is not left empty in a row.
std::string reviewer_or_admin(const std::string& reviewer) { return reviewer.empty() ? "admin" : reviewer; }

// One review move of the row: stage back to "marketplace", the status, the
// reviewer, the notes and the time stamps named.
std::pair<Json, std::string> review_move(Json state, const std::string& strategy_id, const std::string& status,
                                         const std::string& reviewer, const std::string& notes,
                                         const std::string& at, const char* extra_stamp) {
  Json& row = market_row(state, strategy_id);
  // row refers to the live state, so the old stage has to be copied out before the next lines
  // overwrite it.
  const std::string previous = previous_stage(row);
  // Fixed once, so reviewed_at and the extra stamp carry the same time.
  const std::string when = now_or(at);
  row["lifecycle_stage"] = "marketplace";
  row["review_status"] = status;
  row["reviewed_by"] = reviewer_or_admin(reviewer);
  row["review_notes"] = notes;
  row["reviewed_at"] = when;
  // A null name means the move has no stamp of its own; stamps left by earlier moves stay in the
  // row.
  if (extra_stamp) row[extra_stamp] = when;
  row["promotion_state"] = build_promotion_state("marketplace", status);
  // Returns the changed state together with the stage held before the move, so the caller can tell
  // what changed.
  return {std::move(state), previous};
}

// Has the same available, flag and status keys as a successful answer, so callers can test their
// flag without first checking for an error.
Json unavailable(const char* flag, const std::string& error) {
  return Json{{"available", false}, {flag, false}, {"status", "unavailable"}, {"error", error}};
}

// Runs one board operation; any failure becomes the "unavailable" result.
Json on_board(const char* flag, const std::function<Json(StrategyReviewBoard&)>& action) {
  // The board is built inside the try block, so a failure while loading it is handled like one in
  // the action. Each call loads a new board and therefore sees changes saved since the last one.
  try {
    StrategyReviewBoard board;
    return action(board);
  } catch (const std::exception& e) {
    base::log_warning(std::string("[authoring] review board unavailable: ") + e.what());
    return unavailable(flag, e.what());
  }
}

// Shared path of the four review actions: makes sure an entry exists, runs the action and reports
// the status the entry ended up with. The flag is the key under which the caller looks for
// success.
Json review_wrapper(const char* flag, const std::string& strategy_id, const std::string& source,
                    const Json& sandbox_result, const std::string& code,
                    const std::function<ReviewEntry(StrategyReviewBoard&)>& action) {
  return on_board(flag, [&](StrategyReviewBoard& board) {
    // The board's actions throw for an id that is not queued, so a missing entry is submitted
    // first. An existing one is not resubmitted; source, code and sandbox result are then unused.
    if (!board.get(strategy_id))
      board.submit(strategy_id, source, code, sandbox_result.is_object() ? sandbox_result : Json());
    const ReviewEntry entry = action(board);
    return Json{{"available", true}, {flag, true}, {"status", to_text(entry.status)}};
  });
}
}  // namespace

// Produces the artifact fields that a registration needs. Any target that does not normalise to
// "plugin" generates no code and simply hands back the runtime template, with empty reference and
// codegen maps. Both successful results have the same keys, so the caller can pass them on without
// branching.
Json compile_custom_strategy_artifact(const std::string& strategy_id, const std::string& name,
                                      const std::string& document, const Json& runtime_template,
                                      const std::string& compile_target) {
  if (normalize_compile_target(compile_target) != "plugin")
    return Json{{"success", true},
                {"artifact_type", "template"},
                {"template", copy_map(runtime_template)},
                {"artifact_ref", Json::object()},
                {"codegen", Json::object()}};
  // Declared outside the try block so that a result from the generator and one built from an
  // exception go through the same check below.
  Json generated;
  try {
    StrategyCodeGenerator generator;
    generated = generator.generate(document, strategy_id, name);
  } catch (const std::exception& e) {
    // A failed write of the source or manifest fails the compile like a refused audit.
    generated = Json{{"valid", false}, {"errors", Json::array({e.what()})}, {"code", ""}};
  }
  // The generated code is returned along with the errors, so the caller still has the source that
  // was refused.
  if (!base::json_bool(generated, "valid"))
    return Json{{"success", false},
                {"artifact_type", "plugin"},
                {"error", "插件策略编译失败"},
                {"errors", generated.value("errors", Json::array())},
                {"code", base::json_str(generated, "code")}};
  // An id of "ma_cross" gets the entrypoint "strategies.ma_cross". The template stays empty
  // because the plug-in carries the logic.
  return Json{{"success", true},
              {"artifact_type", "plugin"},
              {"template", Json::object()},
              {"artifact_ref",
               {{"entrypoint", "strategies." + strategy_id},
                {"file_path", base::json_str(generated, "file_path")},
                {"manifest_path", base::json_str(generated, "manifest_path")}}},
              {"codegen", generated}};
}

// Adds the strategy's row to the state and returns it. A row already stored under the id is
// replaced whole, including its review fields and version list.
Json register_custom_strategy_asset(Json state, const AssetRegistration& a) {
  // A state or strategies value of the wrong type is replaced by an empty map, since indexing it
  // by key would throw.
  if (!state.is_object()) state = Json::object();
  if (!state.contains("strategies") || !state["strategies"].is_object()) state["strategies"] = Json::object();
  // The normalised type decides default_mode further down: "plugin" stays "plugin", anything else
  // becomes "asset".
  const std::string artifact_type = normalize_compile_target(a.artifact_type, a.base_engine);
  const Json artifact_ref = copy_map(a.artifact_ref);
  // A single stamp is used for creation, first version and review submission, so a new row shows
  // one consistent time.
  const std::string created_at = now_or(a.now_iso);
  // The row starts in the marketplace with a pending review and sandbox trust, whatever the
  // evaluation says. The entrypoint is lifted out of the artifact reference to the top level of
  // the row. The promotion state is built from the same stage and status as the fields beside it,
  // and these must stay in step.
  state["strategies"][a.strategy_id] = Json{
      {"display_name", a.name},
      {"enabled", true},
      {"is_custom", true},
      {"lifecycle_stage", "marketplace"},
      {"base_engine", a.base_engine},
      {"source_document", a.document},
      {"optimized", copy_map(a.optimized)},
      {"evaluation", copy_map(a.evaluation)},
      {"developer_agent", copy_map(a.developer_agent)},
      {"temp_model", a.temp_model},
      {"generation_trace",
       {{"optimizer_llm", copy_map(a.optimize_llm)}, {"evaluator_llm", copy_map(a.evaluate_llm)}}},
      {"artifact_type", artifact_type},
      {"artifact_ref", artifact_ref},
      {"default_mode", artifact_type == "plugin" ? "plugin" : "asset"},
      {"trust_level", "sandbox"},
      {"entrypoint", base::json_str(artifact_ref, "entrypoint")},
      {"strategy_spec", copy_map(a.strategy_blueprint)},
      {"validation_report", copy_map(a.validation_report)},
      {"promotion_state", build_promotion_state("marketplace", "pending")},
      {"template", copy_map(a.runtime_template)},
      {"versions",
       Json::array({{{"version", "1.0.0"},
                     {"note", "generated_from_strategy_custom:" + artifact_type},
                     {"published_at", created_at}}})},
      {"current_version", "1.0.0"},
      {"created_at", created_at},
      {"review_status", "pending"},
      {"review_source", "custom_draft"},
      {"review_submitted_at", created_at},
  };
  return state;
}

// Records the approval in the row only. The stage stays "marketplace"; moving on to paper is a
// separate call. No extra stamp is passed, as reviewed_at already gives the time.
std::pair<Json, std::string> approve_strategy_market_asset(Json state, const std::string& strategy_id,
                                                           const std::string& reviewer, const std::string& notes,
                                                           const std::string& reviewed_at) {
  return review_move(std::move(state), strategy_id, std::string(to_text(ReviewStatus::approved)), reviewer, notes, reviewed_at, nullptr);
}

// Stores the reason as the review notes and adds a rejection stamp, which a later approval does
// not remove.
std::pair<Json, std::string> reject_strategy_market_asset(Json state, const std::string& strategy_id,
                                                          const std::string& reviewer, const std::string& reason,
                                                          const std::string& reviewed_at) {
  return review_move(std::move(state), strategy_id, std::string(to_text(ReviewStatus::rejected)), reviewer, reason, reviewed_at, "review_rejected_at");
}

// Stores the feedback as the review notes, where the explanation below can pick it up as a
// summary.
std::pair<Json, std::string> request_strategy_market_revision(Json state, const std::string& strategy_id,
                                                              const std::string& reviewer,
                                                              const std::string& feedback,
                                                              const std::string& reviewed_at) {
  return review_move(std::move(state), strategy_id, std::string(to_text(ReviewStatus::needs_revision)), reviewer, feedback, reviewed_at,
                     "review_revision_requested_at");
}

// Puts the row back to a pending review. The reviewer and reviewed_at are set to those of the
// withdrawal, not cleared.
std::pair<Json, std::string> withdraw_strategy_market_asset(Json state, const std::string& strategy_id,
                                                            const std::string& reviewer, const std::string& notes,
                                                            const std::string& reviewed_at) {
  // review_move overwrites the notes in any case, so with no new ones the old text is read first
  // and passed back in. This must come before the state is moved away. An unknown id already
  // throws here.
  const std::string kept = notes.empty() ? base::json_text_or(market_row(state, strategy_id), "review_notes") : notes;
  return review_move(std::move(state), strategy_id, std::string(to_text(ReviewStatus::pending)), reviewer, kept, reviewed_at, "review_withdrawn_at");
}

// Moves the row to the paper stage, enables it and returns the stage it came from. The reviewer,
// notes and review time are left as they are.
std::pair<Json, std::string> promote_strategy_market_asset_to_paper(Json state, const std::string& strategy_id,
                                                                    const std::string& promoted_at) {
  Json& row = market_row(state, strategy_id);
  const std::string previous = previous_stage(row);
  const std::string when = now_or(promoted_at);
  row["lifecycle_stage"] = "paper";
  row["enabled"] = true;
  row["promoted_to_paper_at"] = when;
  // The promotion state takes over the row's present review status, with pending for a row that
  // has none, and the time of the promotion.
  row["promotion_state"] = build_promotion_state("paper", base::json_text_or(row, "review_status", "pending"), when);
  return {std::move(state), previous};
}

// Queues a strategy once. Repeating the call is harmless to a decision already made: an id on the
// board is left alone and comes back with submitted false and its present status.
Json submit_review_entry(const std::string& strategy_id, const std::string& source, const Json& sandbox_result,
                         const std::string& code) {
  return on_board("submitted", [&](StrategyReviewBoard& board) {
    if (auto existing = board.get(strategy_id))
      return Json{{"available", true}, {"submitted", false}, {"status", to_text(existing->status)}};
    // A sandbox result that is not a map is passed on as null, the other form an entry allows.
    const ReviewEntry entry =
        board.submit(strategy_id, source, code, sandbox_result.is_object() ? sandbox_result : Json());
    return Json{{"available", true}, {"submitted", true}, {"status", to_text(entry.status)}};
  });
}

// Besides the queue entry, the board's approval also raises the strategy's manifest, so this call
// has an effect beyond the review file.
Json approve_review_entry(const std::string& strategy_id, const std::string& reviewer, const std::string& notes,
                          const std::string& source, const Json& sandbox_result, const std::string& code) {
  return review_wrapper("approved", strategy_id, source, sandbox_result, code,
                        [&](StrategyReviewBoard& b) { return b.approve(strategy_id, reviewer, notes); });
}

// Works even for a strategy that was never queued: it is submitted first and then rejected, so the
// board keeps a record of the decision.
Json reject_review_entry(const std::string& strategy_id, const std::string& reviewer, const std::string& reason,
                         const std::string& source, const Json& sandbox_result, const std::string& code) {
  return review_wrapper("rejected", strategy_id, source, sandbox_result, code,
                        [&](StrategyReviewBoard& b) { return b.reject(strategy_id, reviewer, reason); });
}

// Reports success under the key "requested"; the status field carries the board's own word for the
// new state.
Json request_review_revision(const std::string& strategy_id, const std::string& reviewer, const std::string& feedback,
                             const std::string& source, const Json& sandbox_result, const std::string& code) {
  return review_wrapper("requested", strategy_id, source, sandbox_result, code,
                        [&](StrategyReviewBoard& b) { return b.request_revision(strategy_id, reviewer, feedback); });
}

// Withdrawing reopens the entry as pending and does not delete it, so the strategy stays on the
// queue.
Json withdraw_review_entry(const std::string& strategy_id, const std::string& reviewer, const std::string& notes,
                           const std::string& source, const Json& sandbox_result, const std::string& code) {
  return review_wrapper("withdrawn", strategy_id, source, sandbox_result, code,
                        [&](StrategyReviewBoard& b) { return b.reopen_pending(strategy_id, reviewer, notes); });
}

// Turns a market row into a summary for display: what still blocks it, what to do next and why. It
// reads the row alone, not the review board, and throws StrategyNotFound for an unknown id.
Json build_strategy_review_explanation(const Json& state_in, const std::string& strategy_id) {
  // market_row needs a changeable state, so it works on a copy and the caller's state stays
  // untouched.
  Json state = state_in;
  const Json& row = market_row(state, strategy_id);
  // Trimmed and lowered before matching, so " Approved " counts as approved. The cleaned text is
  // also what the result shows.
  const std::string status = base::to_lower(base::trim(base::json_text_or(row, "review_status", "pending")));
  // An unknown status gives an empty optional, which equals none of the values compared below.
  // Such a row gets no blocker from its status and keeps the default next action of waiting for
  // review.
  const std::optional<ReviewStatus> known = review_status_from_text(status);
  const std::string stage = base::to_lower(base::trim(base::json_text_or(row, "lifecycle_stage", "marketplace")));
  const Json report = copy_map(row.value("validation_report", Json()));
  Json blockers = Json::array();
  std::string next_action = "等待审核";
  if (known == ReviewStatus::pending) blockers.push_back("尚未完成人工审核");
  if (known == ReviewStatus::needs_revision) {
    blockers.push_back("需要先按审核意见补充或修改策略");
    next_action = "按意见修改后重新提交审核";
  }
  if (known == ReviewStatus::rejected) {
    blockers.push_back("策略已被驳回，需修正后重新提交");
    next_action = "修正策略并重新提交";
  }
  // Checked for every review status. A missing report or risk field reads as empty text, which is
  // not "pass", so an unchecked strategy is listed as blocked too.
  if (base::to_lower(base::trim(base::json_text_or(report, "risk"))) != "pass")
    blockers.push_back("风控约束仍需补充或确认");
  if (known == ReviewStatus::approved) {
    // An approved row gets a blocker naming the promotion as the next step until its stage is
    // "paper".
    if (stage != "paper") blockers.push_back("已通过审核，下一步应晋级到 Paper");
    next_action = "晋级到 Paper";
  }
  // The first text that is not blank wins: the advice of the validation report, then the
  // reviewer's notes, then a fixed sentence, so the summary is never empty.
  std::string summary = base::trim(base::json_text_or(report, "advice"));
  if (summary.empty()) summary = base::trim(base::json_text_or(row, "review_notes"));
  if (summary.empty()) summary = "当前策略已进入集市流程，但仍需按审核状态继续推进。";
  return Json{{"strategy_id", strategy_id},
              {"name", base::json_text_or(row, "display_name", strategy_id)},
              {"lifecycle_stage", stage},
              {"review_status", status},
              {"reviewed_by", base::json_text_or(row, "reviewed_by")},
              {"reviewed_at", base::json_text_or(row, "reviewed_at")},
              {"review_notes", base::json_text_or(row, "review_notes")},
              {"validation_status", base::json_text_or(report, "status")},
              {"risk_status", base::json_text_or(report, "risk")},
              {"llm_verdict", base::json_text_or(report, "llm_verdict")},
              {"blockers", blockers},
              {"next_action", next_action},
              {"summary", summary}};
}

// Answers from a freshly loaded board. If that throws, the answer is false, so a failure to read
// is not mistaken for an approval.
bool is_review_approved(const std::string& strategy_id) {
  try {
    return StrategyReviewBoard().is_approved(strategy_id);
  } catch (const std::exception& e) {
    base::log_warning(std::string("[authoring] review board unreadable: ") + e.what());
    return false;
  }
}

}  // namespace pelmora::authoring
