#pragma once
// The rule-based evaluation of the active strategy combination against a
// goal (no model is called): a verdict, a recommended pair of instances, and
// recommendations, risk warnings and a rationale. Each evaluation is stored
// with the 8 newest history entries in `data/runtime_ai_evaluation_history.json`.
//
//   GET  /api/strategy/runtime/evaluate   the stored evaluation and history
//   POST /api/strategy/runtime/evaluate   {goal?} evaluates now and stores it
//
// Evaluations are serialised, so two at once both land in the history.

#include <string>

#include "base/json.hpp"

namespace pelmora::dashboard {

inline constexpr const char* kDefaultEvaluationGoal = "提高胜率并减少互搏";
constexpr std::size_t kEvaluationHistoryLimit = 8;

// The evaluation of an operations payload (pure but for the time stamp).
Json _build_runtime_ai_evaluation(const std::string& goal, const Json& runtime_payload);
// GET: {success, evaluation, history, updatedAt}.
Json get_runtime_ai_evaluation();
// POST: builds the operations payload, evaluates, stores;
// {success, evaluation, history}.
Json post_runtime_ai_evaluation(const std::string& goal);

}  // namespace pelmora::dashboard
