#pragma once
// Draft compilation by the developer role: a free-text strategy document
// becomes a structured draft (the optimised draft), and a draft is judged
// before it may be generated (the evaluation). Each step has a rule-based
// result that needs no model, and a call to the developer role `AI 策略开发师`
// through the model gateway whose answer the draft routes lay over it.
//
// Every model call leaves a model-call record ({used, model, latency_ms, ...}
// or {used false, degraded_reason, ...}) and a call-log entry with a failure
// class; the routes keep both in the draft's workflow meta. A model that is
// not configured, unreachable, slow or answering without JSON never fails a
// caller: the answer is empty and the record says why. Nothing here is
// stored.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::dashboard {

// The newest call-log entries a draft's workflow meta keeps.
inline constexpr std::size_t kStrategyCustomCallLogLimit = 12;

// {role "AI 策略开发师", model (the role's bound model id, empty when none),
// provider (the model id's part before "/"), configured}.
Json _strategy_developer_binding();
std::string _normalize_temp_model(std::string_view text);

// The text with every run of white space collapsed to one blank and trimmed,
// cut to `max_chars` characters (its first max_chars - 3 and "..." when
// longer).
std::string collapse_and_cut(std::string_view text, std::size_t max_chars);

Json _heuristic_optimize_strategy_custom_draft(const std::string& name, const std::string& document);
Json _heuristic_evaluate_strategy_custom_draft(const std::string& document, const Json& optimized);

// (the model's object or an empty map, the model-call record).
std::pair<Json, Json> _llm_optimize_strategy_custom_draft(const std::string& name, const std::string& document,
                                                          const std::string& temp_model);
std::pair<Json, Json> _llm_evaluate_strategy_custom_draft(const std::string& name, const std::string& document,
                                                          const Json& optimized, const std::string& temp_model);

// The JSON object of a model answer (fences removed, else the span from the
// first "{" to the last "}"); an empty map when there is none.
Json _extract_json_object_from_text(std::string_view text);
std::string _classify_llm_failure(const Json& record);

Json _build_strategy_call_log_entry(std::string_view stage, const Json& developer_agent, const Json& llm_meta,
                                    const std::string& temp_model, std::string_view prompt_summary,
                                    std::string_view prompt_scope);

// A shallow copy of `existing` with the given parts laid over it; an absent
// part leaves the stored one. `callLogs`: the given entries, then the stored
// ones, at most kStrategyCustomCallLogLimit.
Json _merge_strategy_workflow_meta(const Json& existing, const std::optional<Json>& developer_agent,
                                   const std::string& temp_model, const std::optional<Json>& optimize_llm,
                                   const std::optional<Json>& evaluate_llm, const std::optional<Json>& generate_llm,
                                   const Json& call_logs);

// The overlays of the draft routes: the model's answer over the rule-based
// result, field by field.
Json overlay_optimized_draft(const Json& heuristic, const Json& model);
Json overlay_evaluation(const Json& heuristic, const Json& model);

}  // namespace pelmora::dashboard
