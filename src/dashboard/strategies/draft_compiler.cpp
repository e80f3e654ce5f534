/*
 * Turns a free-text strategy document into a structured draft and scores it, each in two ways: by
 * fixed rules that need no model, and by a call to the developer role. The model functions return
 * an answer with a record of the call; an empty answer means there is nothing to overlay, and the
 * record tells why. The overlay functions lay a model answer over the rule-based result, field by
 * field. The records also feed the failure classes, the call-log entries and the workflow meta.
 */
#include "dashboard/strategies/draft_compiler.hpp"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "dashboard/strategies/strategy_templates.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::dashboard {

namespace {

// The field names asked for here are the ones `overlay_optimized_draft` reads. Renaming one on one
// side only makes the overlay fall back to the heuristic value without an error.
constexpr const char* kDcOptimizePrompt =
    "你是Pelmora系统的 AI 策略开发师。你的任务是把策略文档编译成结构化的标准 JSON。只返回一个 JSON "
    "对象，不要输出解释。必须返回紧凑 JSON，不要 markdown，不要换行解释，不要长段落。字段至少包含 strategy_name, "
    "market_hypothesis, entry_rule, exit_rule, risk_constraints, base_engine, params。market_hypothesis, entry_rule, "
    "exit_rule 必须是简短字符串，不要嵌套对象。risk_constraints 必须只包含 max_position_size, max_open_positions, "
    "min_confidence 三个数字字段。params 必须是扁平对象，只保留 6-10 个最关键参数，值优先使用短字符串、数字、布尔值。"
    "base_engine 只能从 ema_macd, wyckoff, composite 中选择最合适的。";
// Goes with the shorter second message of the optimise step. It does not ask for `strategy_name`
// or `base_engine` by name; where the answer lacks them, the overlay keeps the heuristic ones.
constexpr const char* kDcNarrowPrompt =
    "你将收到策略原文摘要和一个启发式骨架。请只做结构化收口，返回一个紧凑 JSON 对象。不要解释，不要复述原文，不要输出 "
    "markdown。market_hypothesis, entry_rule, exit_rule 必须是简短字符串。risk_constraints 只能保留 "
    "max_position_size, max_open_positions, min_confidence。params 必须是扁平对象，限制在 8 个键以内。";
// The four top-level fields must match the keys `overlay_evaluation` reads.
constexpr const char* kDcEvaluatePrompt =
    "你是Pelmora系统的 AI 策略开发师，同时负责对策略草稿做生成前评估。只返回一个 JSON 对象，不要解释。字段至少包含 "
    "score, riskExposure, verdict, advice。score 必须是对象，且至少包含 executability, robustness, "
    "risk_control，范围 0-100。verdict 只能是 pass 或 needs_improve。";
// Requested for the second optimise attempt when the caller gives no temporary model.
constexpr const char* kDcRetryModel = "deepseek/deepseek-v4-flash";

// Knows only ASCII white space, so no byte of a multi-byte UTF-8 character matches and Chinese
// text is never split. A full-width space is therefore kept as text.
bool dc_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes the part before the first slash, so "deepseek/deepseek-v4-flash" gives "deepseek"; a model
// name without a slash gives an empty provider.
std::string dc_provider(const std::string& model) {
  const auto slash = model.find('/');
  return slash == std::string::npos ? std::string() : model.substr(0, slash);
}

// The fields every record carries, at the gateway's defaults.
Json dc_record_tail(Json record) {
  // These assignments overwrite, so a record's own `error_type` has to be set after this call, as
  // `dc_unparsable_record` does. The provider stays blank here, and the log entry derives it from
  // the model name.
  record["provider"] = "";
  record["api_type"] = "";
  record["error_type"] = "";
  record["http_status"] = nullptr;
  record["provider_error"] = "";
  record["usage"] = Json::object();
  record["cost_usd"] = nullptr;
  record["retry_count"] = 0;
  record["attempt_count"] = 1;
  return record;
}

Json dc_used_record(const llm::LLMCallResult& r) {
  return dc_record_tail(Json{{"used", true}, {"model", r.model}, {"latency_ms", r.latency_ms}});
}

// Leaves `error_type` empty, so `_classify_llm_failure` has to judge such a record by the words in
// its `degraded_reason`.
Json dc_degraded_record(const llm::LLMCallResult& r) {
  Json record{{"used", false},
              {"degraded_reason", r.degraded_reason.empty() ? std::string("llm_degraded") : r.degraded_reason},
              {"model", r.model}};
  record = dc_record_tail(std::move(record));
  record["latency_ms"] = r.latency_ms;
  return record;
}

// For a call that did answer, but without a usable JSON object. Setting `error_type` places it in
// the class `response_format`.
Json dc_unparsable_record(const llm::LLMCallResult& r) {
  Json record = dc_degraded_record(r);
  record["degraded_reason"] = "llm_invalid_json";
  record["error_type"] = "llm_invalid_json";
  return record;
}

struct DcCall {
  // Holds the answer only while `failed` is empty; otherwise it is still default-constructed, so
  // callers test `failed` first.
  llm::LLMCallResult result;
  std::optional<Json> failed;  // the gateway itself failed: its record
};

DcCall dc_call(const std::string& system_prompt, const std::string& user_prompt, double temperature, int max_tokens,
               const std::string& model_override) {
  llm::AgentCallOptions options;
  options.temperature = temperature;
  options.max_tokens = max_tokens;
  // Applies to one call; an optimise run may make two.
  options.timeout_s = 90;
  // Asks for a JSON object, yet the answer is still treated as free text and goes through
  // `_extract_json_object_from_text`.
  options.response_format = Json{{"type", "json_object"}};
  // Accepted by the gateway and without effect there: the role's model answers.
  if (!model_override.empty()) options.model_override = model_override;
  DcCall call;
  try {
    call.result = llm::call_agent_llm(llm::ROLE_STRATEGY_DEVELOPER, system_prompt, user_prompt, options);
  } catch (const std::exception& e) {
    // The gateway promises not to throw; should it, the rule-based result stands.
    call.failed =
        Json{{"used", false},           {"degraded_reason", std::string("llm_import_failed:") + typeid(e).name()},
             {"usage", Json::object()}, {"cost_usd", nullptr},
             {"retry_count", 0},        {"attempt_count", 1}};
  }
  return call;
}

}  // namespace

// The model is empty when the role resolves to nothing, when its model text is blank or when the
// lookup throws; `configured` is false in all three cases.
Json _strategy_developer_binding() {
  std::string model;
  try {
    if (auto record = llm::resolve_agent_model(llm::ROLE_STRATEGY_DEVELOPER))
      model = base::trim(base::json_text(base::json_at(*record, "model")));
  } catch (const std::exception&) {
    model.clear();  // an unreadable role table binds nothing
  }
  return Json{{"role", std::string(llm::ROLE_STRATEGY_DEVELOPER)},
              {"model", model},
              {"provider", dc_provider(model)},
              {"configured", !model.empty()}};
}

std::string _normalize_temp_model(std::string_view text) { return base::trim(text); }

// Joins runs of white space into one space and cuts by characters, not bytes. The marker counts
// towards the limit: at 120, a longer text keeps 117 characters plus "...". `max_chars` must be at
// least 3, because the subtraction is unsigned.
std::string collapse_and_cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (dc_space(c)) {
      gap = true;
      continue;
    }
    // The space is written only when another character follows, which drops white space at both
    // ends: "  a \n b " becomes "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  if (base::utf8_length(out) <= max_chars) return out;
  return base::utf8_truncate(out, max_chars - 3) + "...";
}

// Only the name, the first 180 characters of the document and the inferred engine depend on the
// input; the rules, limits and parameters are fixed starting values. It serves as the base for the
// overlay and as the seed of the second optimise attempt.
Json _heuristic_optimize_strategy_custom_draft(const std::string& name, const std::string& document) {
  return Json{{"strategy_name", base::trim(name)},
              {"market_hypothesis", base::utf8_truncate(document, 180)},
              {"entry_rule", "signal_confirmed_and_spread_safe"},
              {"exit_rule", "exit_optimizer_or_sl_tp"},
              {"risk_constraints", {{"max_position_size", 0.1}, {"max_open_positions", 1}, {"min_confidence", 70}}},
              {"base_engine", _infer_base_engine_from_doc(document)},
              {"params",
               {{"timeframe", core::to_text(core::Timeframe::m5)},
                {"risk_multiplier", 1.0},
                {"sl_multiplier", 1.0},
                {"tp_multiplier", 1.0}}}};
}

Json _heuristic_evaluate_strategy_custom_draft(const std::string& document, const Json& optimized) {
  // One point per six characters, held between 40 and 100: 240 characters or fewer give 40, 360
  // give 60, and 600 or more give 100.
  const long long completeness =
      std::clamp<long long>(static_cast<long long>(base::utf8_length(document)) / 6, 40, 100);
  const std::string lowered = base::to_lower(document);
  // A plain substring test on the lowered text, so "Stop-Loss" counts through "loss".
  bool names_risk = false;
  for (const char* word : {"风控", "止损", "风险", "loss", "risk"})
    if (lowered.find(word) != std::string::npos) names_risk = true;
  // The two tests cannot both hold, so their order does not matter. A text naming risk reaches
  // `normal` at 420 characters (70), any text under 330 characters (below 55) is `high`, and the
  // rest stays `medium`.
  std::string exposure = "medium";
  if (names_risk && completeness >= 70) exposure = "normal";
  if (completeness < 55) exposure = "high";
  const bool has_draft = optimized.is_object() && !optimized.empty();
  // Length alone does not pass: a 600-character text without a risk word still needs improvement,
  // while one with such a word passes from 360 characters.
  const bool pass = names_risk && completeness >= 60;
  return Json{{"score",
               {{"executability", std::min<long long>(completeness + (has_draft ? 10 : 0), 95)},
                {"robustness", std::min<long long>(completeness, 90)},
                {"risk_control", names_risk ? 78 : 52}}},
              {"riskExposure", exposure},
              {"verdict", pass ? "pass" : "needs_improve"},
              {"advice", pass ? "结构可执行，建议进入生成闸门" : "建议补充风控阈值与出场边界后再生成策略"}};
}

// Returns an empty object for anything unusable, which callers read as no answer; a literal `{}`
// is therefore treated the same way.
Json _extract_json_object_from_text(std::string_view text_in) {
  std::string text = base::trim(text_in);
  if (text.empty()) return Json::object();
  // Strips a code fence only when the text begins with one, then the lower-case tag "json" if
  // present. The closing fence is removed only at the very end of the text, which the earlier trim
  // has made reachable.
  if (text.rfind("```", 0) == 0) {
    text.erase(0, 3);
    if (text.rfind("json", 0) == 0) text.erase(0, 4);
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text.erase(text.size() - 3);
    text = base::trim(text);
  }
  // Text that parses as a whole is final: an array such as [{"a":1}] gives an empty object, and
  // the object inside it is not searched for.
  if (auto whole = base::parse_json(text)) return whole->is_object() ? *whole : Json::object();
  // Handles prose around the object by taking the first opening to the last closing brace:
  // `Result: {"a":1} done` gives {"a":1}. Two separate objects in the text make a span that does
  // not parse, and the result is empty.
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) return Json::object();
  auto span = base::parse_json(std::string_view(text).substr(first, last - first + 1));
  return span && span->is_object() ? *span : Json::object();
}

std::pair<Json, Json> _llm_optimize_strategy_custom_draft(const std::string& name, const std::string& document,
                                                          const std::string& temp_model) {
  const DcCall first =
      dc_call(kDcOptimizePrompt, base::dump_pretty(Json{{"name", name}, {"document", document}}), 0.2, 700, temp_model);
  // An exception from the gateway ends the attempt at once; only a degraded or unparsable answer
  // leads to the second try.
  if (first.failed) return {Json::object(), *first.failed};
  if (!first.result.degraded) {
    Json answer = _extract_json_object_from_text(first.result.content);
    if (!answer.empty()) return {answer, dc_used_record(first.result)};
  }
  // The second try sends less: at most 520 characters of the document, plus the heuristic draft as
  // a skeleton to fill in, with a lower temperature and a smaller token limit.
  const Json seed{{"name", name},
                  {"document_summary", collapse_and_cut(document, 520)},
                  {"heuristic_seed", _heuristic_optimize_strategy_custom_draft(name, document)}};
  const DcCall second =
      dc_call(kDcNarrowPrompt, base::dump_pretty(seed), 0.1, 520, temp_model.empty() ? kDcRetryModel : temp_model);
  if (second.failed) return {Json::object(), *second.failed};
  if (!second.result.degraded) {
    Json answer = _extract_json_object_from_text(second.result.content);
    if (!answer.empty()) return {answer, dc_used_record(second.result)};
  }
  // With no usable answer, a call that replied with unreadable text is reported before a degraded
  // one, and the first call before the second. If the first was unreadable and the second timed
  // out, the record says `llm_invalid_json`; if both degraded, the second call's reason is kept.
  if (!first.result.degraded) return {Json::object(), dc_unparsable_record(first.result)};
  if (!second.result.degraded) return {Json::object(), dc_unparsable_record(second.result)};
  return {Json::object(), dc_degraded_record(second.result)};
}

// Makes a single attempt, without the narrowed retry of the optimise step. A draft that is not an
// object is sent as an empty one.
std::pair<Json, Json> _llm_evaluate_strategy_custom_draft(const std::string& name, const std::string& document,
                                                          const Json& optimized, const std::string& temp_model) {
  const Json message{
      {"name", name}, {"document", document}, {"optimized", optimized.is_object() ? optimized : Json::object()}};
  const DcCall call = dc_call(kDcEvaluatePrompt, base::dump_pretty(message), 0.2, 700, temp_model);
  if (call.failed) return {Json::object(), *call.failed};
  if (call.result.degraded) return {Json::object(), dc_degraded_record(call.result)};
  Json answer = _extract_json_object_from_text(call.result.content);
  if (answer.empty()) return {Json::object(), dc_unparsable_record(call.result)};
  return {answer, dc_used_record(call.result)};
}

std::string _classify_llm_failure(const Json& record) {
  const std::string error_type = base::to_lower(base::trim(base::json_text(base::json_at(record, "error_type"))));
  const std::string reason = base::to_lower(base::trim(base::json_text(base::json_at(record, "degraded_reason"))));
  // The explicit error type wins; the reason text is searched only when there is none. The order
  // of the tests decides mixed texts: "provider timeout" is a `timeout`, since that word is tested
  // before "provider". The record `dc_call` builds for an exception has no error type and becomes
  // `runtime_import` through its reason.
  if (error_type.empty() || error_type == "none") {
    const auto has = [&](const char* w) { return reason.find(w) != std::string::npos; };
    if (has("invalid_json")) return "response_format";
    if (has("import_failed")) return "runtime_import";
    if (has("timeout")) return "timeout";
    if (has("api key") || has("api_key")) return "credential";
    if (has("provider")) return "provider_config";
    return "fallback";
  }
  if (error_type == "auth_error" || error_type == "api_key_missing" || error_type == "permission_error")
    return "credential";
  if (error_type == "base_url_missing" || error_type == "endpoint_not_found" || error_type == "provider_not_found")
    return "provider_config";
  if (error_type == "http_error" || error_type == "provider_server_error") return "provider_runtime";
  if (error_type == "llm_invalid_json") return "response_format";
  return error_type;  // timeout, connection_error, rate_limit and any other keep their word
}

Json _build_strategy_call_log_entry(std::string_view stage, const Json& developer_agent, const Json& llm_meta,
                                    const std::string& temp_model, std::string_view prompt_summary,
                                    std::string_view prompt_scope) {
  const auto field = [](const Json& m, std::string_view key) {
    return base::trim(base::json_text(base::json_at(m, key)));
  };
  std::string role = field(developer_agent, "role");
  if (role.empty()) role = std::string(llm::ROLE_STRATEGY_DEVELOPER);
  const std::string configured = field(developer_agent, "model");
  // The model named in the call record comes first, then the temporary one, then the configured
  // one.
  std::string effective = field(llm_meta, "model");
  if (effective.empty()) effective = temp_model;
  if (effective.empty()) effective = configured;
  // Falls back to the prefix of the effective model before the role's own provider, so a temporary
  // model from elsewhere is not logged under the configured provider.
  std::string provider = field(llm_meta, "provider");
  if (provider.empty()) provider = dc_provider(effective);
  if (provider.empty()) provider = field(developer_agent, "provider");
  const bool used = base::json_truthy(base::json_at(llm_meta, "used"));
  // Covers records that lack a key or hold null, so the log entry has a usable value for usage and
  // both counts.
  const auto or_default = [&](std::string_view key, Json fallback) {
    const Json& v = base::json_at(llm_meta, key);
    return v.is_null() ? fallback : v;
  };
  const Json latency = base::json_at(llm_meta, "latency_ms");
  return Json{{"stage", stage},
              {"role", role},
              {"configuredModel", configured},
              {"tempModel", temp_model},
              {"effectiveModel", effective},
              {"provider", provider},
              {"apiType", field(llm_meta, "api_type")},
              {"usedLlm", used},
              {"degradedReason", field(llm_meta, "degraded_reason")},
              {"failureClass", used ? std::string() : _classify_llm_failure(llm_meta)},
              {"errorType", field(llm_meta, "error_type")},
              {"httpStatus", base::json_at(llm_meta, "http_status")},
              {"providerError", field(llm_meta, "provider_error")},
              {"latencyMs", latency.is_number() ? latency : Json(0)},
              {"usage", or_default("usage", Json::object())},
              {"costUsd", base::json_at(llm_meta, "cost_usd")},
              {"retryCount", or_default("retry_count", 0)},
              {"attemptCount", or_default("attempt_count", 1)},
              {"promptSummary", collapse_and_cut(prompt_summary, 120)},
              {"promptScope", prompt_scope},
              {"ts", base::fmt_local_iso_offset(base::now())}};
}

// An absent optional leaves the stored block as it is, so each step can update its own part
// without wiping the others.
Json _merge_strategy_workflow_meta(const Json& existing, const std::optional<Json>& developer_agent,
                                   const std::string& temp_model, const std::optional<Json>& optimize_llm,
                                   const std::optional<Json>& evaluate_llm, const std::optional<Json>& generate_llm,
                                   const Json& call_logs) {
  Json meta = existing.is_object() ? existing : Json::object();
  if (developer_agent) meta["developerAgent"] = *developer_agent;
  // An empty temporary model keeps the one already stored; the key is created empty only when it
  // was missing.
  if (!temp_model.empty())
    meta["tempModel"] = temp_model;
  else if (!meta.contains("tempModel"))
    meta["tempModel"] = "";
  if (optimize_llm) meta["optimizeLlm"] = *optimize_llm;
  if (evaluate_llm) meta["evaluateLlm"] = *evaluate_llm;
  if (generate_llm) meta["generateLlm"] = *generate_llm;
  // New entries go in front of the stored ones, so cutting the tail at the limit drops the oldest.
  // With 2 new entries and a full list, the last 2 stored ones go.
  Json logs = Json::array();
  if (call_logs.is_array())
    for (const Json& e : call_logs)
      if (e.is_object()) logs.push_back(e);
  if (const Json* old = base::json_find(existing, "callLogs"); old && old->is_array())
    for (const Json& e : *old) logs.push_back(e);
  if (logs.size() > kStrategyCustomCallLogLimit) logs.erase(logs.begin() + kStrategyCustomCallLogLimit, logs.end());
  meta["callLogs"] = logs;
  return meta;
}

// Starts from the heuristic draft and takes over only the known fields, so extra keys in the
// model's answer are dropped. An empty text falls back to the heuristic value.
Json overlay_optimized_draft(const Json& heuristic, const Json& model) {
  Json draft = heuristic;
  const auto model_text = [&](std::string_view key) { return base::json_text(base::json_at(model, key)); };
  std::string name = base::trim(model_text("strategy_name"));
  draft["strategy_name"] = name.empty() ? base::trim(base::json_text(base::json_at(heuristic, "strategy_name"))) : name;
  for (const char* key : {"market_hypothesis", "entry_rule", "exit_rule"}) {
    const std::string v = model_text(key);
    draft[key] = v.empty() ? base::json_text(base::json_at(heuristic, key)) : v;
  }
  std::string engine = model_text("base_engine");
  if (engine.empty()) engine = base::json_text(base::json_at(heuristic, "base_engine"));
  draft["base_engine"] = engine.empty() ? std::string("ema_macd") : engine;
  for (const char* key : {"params", "risk_constraints"}) {
    const Json* v = base::json_find(model, key);
    // Taken whole, not merged: if the model's `params` lacks `timeframe`, the heuristic one is not
    // carried over. A value that is not an object leaves the heuristic map in place.
    if (v && v->is_object()) draft[key] = *v;
  }
  return draft;
}

Json overlay_evaluation(const Json& heuristic, const Json& model) {
  Json evaluation = heuristic;
  // The score map is also replaced whole, so a model score with one entry leaves just that entry.
  if (const Json* score = base::json_find(model, "score"); score && score->is_object()) evaluation["score"] = *score;
  // Takes the model's text, then the heuristic's, then the fixed word, so all three fields end up
  // as strings.
  const auto pick = [&](const char* key, const char* fallback) {
    std::string v = base::json_text(base::json_at(model, key));
    if (v.empty()) v = base::json_text(base::json_at(heuristic, key));
    evaluation[key] = v.empty() ? std::string(fallback) : v;
  };
  pick("riskExposure", "medium");
  pick("verdict", "needs_improve");
  pick("advice", "");
  return evaluation;
}

}  // namespace pelmora::dashboard
