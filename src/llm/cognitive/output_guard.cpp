/*
 * Wraps calls to a language model with checks before and after them. The guarded call first asks a
 * process-wide circuit breaker whether the provider is blocked, then calls the model, extracts and
 * validates JSON when a schema is given, and retries with the error added to the prompt. Success
 * and thrown errors are reported back to the breaker, which keeps its failure times per provider.
 * When the attempts run out, the caller gets a degraded result with a reason instead of an
 * exception. A separate input check, which the guarded call does not run itself, tells a caller
 * whether the required data is present.
 */
#include "llm/cognitive/output_guard.hpp"

#include <algorithm>
#include <iostream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"

namespace pelmora::llm::cognitive {

namespace {

// Fields a role needs when the caller of validate_llm_input passes no list. A role that is not in
// this table then requires nothing, and its input passes.
const std::map<std::string, std::vector<std::string>, std::less<>>& guard_required_fields() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"macro_direction", {"session_data", "current_regime"}},
      {"market_interpreter", {"session_data", "structure_snapshot"}},
      {"llm_verifier", {"regime", "signal_side", "signal_confidence"}},
      {"strategy_developer", {"document"}},
  };
  return table;
}

// An empty path, the initial state, means that blocked calls are reported on standard error
// without a log file.
std::filesystem::path& guard_log_path() {
  static std::filesystem::path path;
  return path;
}

Json text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// The type name a reason text shows for a value.
std::string guard_type_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  // Must come before the general number test, which is also true for integers: 1 gives "int", 1.5
  // gives "float".
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "float";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}


// An absent or non-numeric field reads as 0, so the consistency checks treat a missing confidence
// like a stated 0.
double number_or_zero(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  if (!v || !v->is_number()) return 0.0;
  return v->get<double>();
}

}  // namespace

// ---- breaker ----

void CircuitBreaker::record_success(const std::string& provider) {
  // One success forgets the earlier failures and closes the breaker, so failures add up only while
  // no success comes between them.
  failures_.erase(provider);
  open_since_.erase(provider);
}

void CircuitBreaker::record_failure(const std::string& provider) {
  const double now = base::now_epoch();
  auto& times = failures_[provider];
  times.push_back(now);
  // Keeps a sliding window: failures older than kWindowS stop counting, while the one just added
  // stays because its age is 0.
  std::erase_if(times, [&](double t) { return now - t > kWindowS; });
  // Every failure recorded at or above the threshold writes the time again, so the recovery period
  // runs from the latest one.
  if (static_cast<int>(times.size()) >= kThreshold) open_since_[provider] = now;
}

bool CircuitBreaker::is_open(const std::string& provider) {
  auto it = open_since_.find(provider);
  if (it == open_since_.end()) return false;
  // The recovery period is checked lazily here, which is why asking can change state. The failure
  // times are dropped together with the open mark, so the provider starts from a count of zero and
  // needs kThreshold new failures to be blocked again.
  if (base::now_epoch() - it->second > kRecoveryS) {
    open_since_.erase(it);
    failures_.erase(provider);
    return false;
  }
  return true;
}

Json CircuitBreaker::status() const {
  Json failures = Json::object();
  // Old times are pruned only when a failure is recorded, so this count can include some that have
  // already left the window.
  for (const auto& [name, times] : failures_) failures[name] = times.size();
  Json open = Json::object();
  for (const auto& [name, since] : open_since_) open[name] = since;
  return Json{{"failures", failures}, {"open", open}};
}

void CircuitBreaker::reset() {
  failures_.clear();
  open_since_.clear();
}

CircuitBreaker& get_circuit_breaker() {
  static CircuitBreaker breaker;
  return breaker;
}

// ---- extraction and checks ----

std::optional<std::string> extract_json_block(std::string_view text) {
  // Text between the first two fences is returned trimmed, without a check that it is JSON; the
  // parser decides that later. An optional "json" tag in any letter case is skipped. Without a
  // closing fence the bracket scan below takes over.
  if (auto open = text.find("```"); open != std::string_view::npos) {
    std::size_t body = open + 3;
    if (base::starts_with_ci(text.substr(body), "json")) body += 4;
    if (auto close = text.find("```", body); close != std::string_view::npos)
      return base::trim(text.substr(body, close - body));
  }
  const std::string trimmed = base::trim(text);
  // Outside a fence the answer must begin with a bracket: prose in front of the JSON gives no
  // block, while text after it is cut off.
  if (trimmed.empty() || (trimmed[0] != '{' && trimmed[0] != '[')) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    // Skips the character after a backslash, so an escaped quote does not end the string.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // Both bracket kinds share one depth counter, so mismatched pairs are left for the parser to
      // reject. For {"a":"}"} done, the brace inside the string is ignored and the scan returns
      // {"a":"}"}. If the depth does not return to 0, as in a truncated answer, there is no block.
      if (--depth == 0) return trimmed.substr(0, i + 1);
    }
  }
  return std::nullopt;
}

// Runs its stages in order and stops at the first that fails: extraction, parsing, object test,
// required fields, types. The reason names that stage; within the last two, all offending fields
// are gathered first so that one retry can address them together.
OutputCheck validate_json_output(std::string_view response_text, const std::optional<Json>& expected_schema) {
  OutputCheck out;
  const std::optional<std::string> block = extract_json_block(response_text);
  if (!block) {
    out.reason = "NO_JSON_FOUND";
    return out;
  }
  base::BoundedJson parsed = base::parse_bounded_json(*block);
  if (!parsed.value) {
    out.reason = "JSON_PARSE_ERROR: " + parsed.error;
    return out;
  }
  if (!parsed.value->is_object()) {
    out.reason = "NOT_A_DICT";
    return out;
  }
  // Stored before the schema checks, so a result that fails on fields or types still carries the
  // parsed object; callers must look at valid too.
  out.parsed = std::move(*parsed.value);
  const Json& obj = *out.parsed;
  if (expected_schema && expected_schema->is_object()) {
    std::vector<std::string> missing;
    if (const Json* req = base::json_find(*expected_schema, "required"); req && req->is_array())
      for (const Json& k : *req)
        if (k.is_string() && !obj.contains(k.get<std::string>())) missing.push_back(k.get<std::string>());
    if (!missing.empty()) {
      out.reason = "MISSING_FIELDS: " + base::py_repr(text_list(missing));
      return out;
    }
    std::vector<std::string> type_errors;
    if (const Json* props = base::json_find(*expected_schema, "properties"); props && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        const Json* value = base::json_find(obj, it.key());
        // An absent property is no type error, since only the required list decides whether it
        // must exist. A confidence of "0.8" in quotes, declared as number, gives
        // "confidence:expected_number,got_str". Declared types other than number, string and
        // boolean are not checked, nor are nested schemas.
        if (!value || !it.value().is_object()) continue;
        const std::string type = base::json_str(it.value(), "type");
        if (type == "number" && (!value->is_number()))
          type_errors.push_back(it.key() + ":expected_number,got_" + guard_type_name(*value));
        else if (type == "string" && !value->is_string())
          type_errors.push_back(it.key() + ":expected_string,got_" + guard_type_name(*value));
        else if (type == "boolean" && !value->is_boolean())
          type_errors.push_back(it.key() + ":expected_bool,got_" + guard_type_name(*value));
      }
    }
    if (!type_errors.empty()) {
      out.reason = "TYPE_ERRORS: " + base::py_repr(text_list(type_errors));
      return out;
    }
  }
  out.valid = true;
  out.reason = "OK";
  return out;
}

// Looks for values that are well-formed but contradict each other. The result is advisory: the
// guarded call attaches the warnings and still succeeds. Roles outside the two groups below get no
// checks.
std::vector<std::string> check_semantic_consistency(const Json& parsed, std::string_view role) {
  std::vector<std::string> warnings;
  if (!parsed.is_object()) return warnings;
  if (role == "trend_analyst" || role == "commander") {
    const std::string direction = base::json_upper_or(parsed, "direction", "");
    if (direction != "LONG" && direction != "SHORT" && direction != "NEUTRAL")
      warnings.push_back("Invalid direction: " + direction);
    const double confidence = number_or_zero(parsed, "confidence");
    if (confidence < 0 || confidence > 1)
      warnings.push_back("Confidence out of range: " + base::shortest_repr(confidence));
    if (confidence > 0.8 && direction == "NEUTRAL")
      warnings.push_back("High confidence on NEUTRAL \xE2\x80\x94 inconsistency");
    // Confidence 0.9 with probability 0.5 differs by 0.4 and warns. A missing probability counts
    // as 0, so a confidence of 0.6 alone warns as well.
    if (std::abs(confidence - number_or_zero(parsed, "probability")) > 0.3)
      warnings.push_back("Confidence-probability gap > 0.3");
  } else if (role == "risk_manager" || role == "verifier") {
    const std::string level = base::json_upper_or(parsed, "risk_level", "");
    const std::string recommendation = base::json_upper_or(parsed, "recommendation", "");
    // A high risk must come with a recommendation that stops the trade: BLOCK,
    // or the hold action.
    const bool stops = recommendation == "BLOCK" || core::action_from_text(recommendation) == core::Action::hold;
    // The recommendation matters only at these two levels; with any other level, or none, no
    // warning is added.
    if ((level == "HIGH" || level == "CRITICAL") && !stops)
      warnings.push_back("HIGH risk but recommendation=" + recommendation);
  }
  return warnings;
}

// ---- data guard ----

void set_data_guard_log_path(const std::filesystem::path& path) { guard_log_path() = path; }

// A list passed by the caller replaces the role's table entry instead of adding to it. All fields
// are examined before the result is formed, so the message names every gap at once.
InputCheck validate_llm_input(std::string_view role, const Json& data, std::string_view caller,
                              const std::vector<std::string>& required_fields) {
  std::vector<std::string> fields = required_fields;
  if (fields.empty()) {
    const auto& table = guard_required_fields();
    if (auto it = table.find(role); it != table.end()) fields = it->second;
  }
  InputCheck out;
  for (const auto& field : fields) {
    // Data that is not an object makes each required field count as missing.
    const Json* v = data.is_object() ? base::json_find(data, field) : nullptr;
    if (!v || v->is_null()) out.missing.push_back(field + "=None");
    else if ((v->is_array() || v->is_object() || v->is_string()) && v->empty())
      out.missing.push_back(field + "=empty");
    else if (v->is_string() && v->get<std::string>().empty()) out.missing.push_back(field + "=empty");
    else if (v->is_string()) {
      // Placeholder words count as missing in any letter case, so "unknown" blocks the call just
      // as an absent field does. Numbers and booleans pass whatever their value: 0 and false count
      // as present.
      const std::string upper = base::to_upper(v->get<std::string>());
      if (upper == "UNKNOWN" || upper == "NONE") out.missing.push_back(field + "=" + base::py_repr(*v));
    }
  }
  if (out.missing.empty()) return out;
  out.valid = false;
  const std::string message = "[LLM_DATA_GUARD] BLOCKED " + std::string(role) + " call from " + std::string(caller) +
                              ": missing required data fields=" + base::py_repr(text_list(out.missing)) +
                              ". LLM call skipped \xE2\x80\x94 using fallback instead.";
  std::cerr << message << std::endl;
  if (const auto& path = guard_log_path(); !path.empty()) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // A guard log that cannot be written is ignored: the line went to
    // standard error already.
    (void)base::append_text(path, base::fmt_local_iso(base::now()) + " " + message + "\n");
  }
  return out;
}

// ---- guarded call ----

Json GuardedResult::to_json() const {
  return Json{{"ok", ok},
              {"content", content},
              {"parsed", parsed ? *parsed : Json(nullptr)},
              {"warnings", text_list(warnings)},
              {"degraded", degraded},
              {"degraded_reason", degraded_reason}};
}

// An open breaker returns at once without calling the model. Otherwise each attempt ends in a
// thrown error, an accepted reply or a rejected one. Only a thrown error counts against the
// provider; a rejected reply leaves the breaker untouched. The breaker is not asked again between
// attempts, so a call that has started uses up its retries even if it opens meanwhile.
GuardedResult safe_call_llm_with_guard(const TextCall& call_fn, const std::string& provider, const std::string& role,
                                       const std::string& prompt, const std::optional<Json>& output_schema,
                                       int max_retries, const Json& extra) {
  GuardedResult out;
  CircuitBreaker& breaker = get_circuit_breaker();
  if (breaker.is_open(provider)) {
    out.degraded = true;
    out.degraded_reason = "CIRCUIT_OPEN:" + provider;
    return out;
  }
  // max_retries counts the calls after the first: 2 gives three attempts, and a negative value
  // still gives one.
  const int attempts = std::max(0, max_retries) + 1;
  std::string current = prompt;
  std::string last_reason;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::string text;
    try {
      text = call_fn(role, current, extra);
    } catch (const std::exception& e) {
      last_reason = e.what();
      breaker.record_failure(provider);
      // The wait grows with the attempt number, 1.0 and then 2.0 for three attempts, and is left
      // out after the last, when no call follows. The prompt stays as it was, since there is no
      // reply to correct.
      if (attempt < attempts) base::sleep_for(1.0 * attempt);
      continue;
    }
    // Without a schema there is nothing to validate, so whatever text came back is accepted, even
    // an empty one.
    if (!output_schema) {
      breaker.record_success(provider);
      out.ok = true;
      out.content = std::move(text);
      return out;
    }
    OutputCheck check = validate_json_output(text, output_schema);
    // An empty object can pass validation when the schema requires no field, but it is of no use
    // to the caller, so it is retried as EMPTY_OBJECT.
    if (check.valid && check.parsed && !check.parsed->empty()) {
      out.warnings = check_semantic_consistency(*check.parsed, role);
      breaker.record_success(provider);
      out.ok = true;
      out.content = std::move(text);
      out.parsed = std::move(check.parsed);
      return out;
    }
    last_reason = check.valid ? std::string("EMPTY_OBJECT") : check.reason;
    // The notes accumulate: after two rejected replies the third prompt holds the original text
    // and both reasons.
    if (attempt < attempts)
      current += "\n\n[Previous response was invalid: " + last_reason +
                 ". Please output valid JSON matching the schema.]";
  }
  // Only the reason of the last attempt is kept, be it an exception text or a validation code.
  // Content and parsed stay unset, so a rejected reply is not passed on.
  out.degraded = true;
  out.degraded_reason = "ALL_RETRIES_FAILED: " + last_reason;
  return out;
}

}  // namespace pelmora::llm::cognitive
