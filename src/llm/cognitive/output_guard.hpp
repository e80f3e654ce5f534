#pragma once
// A toolkit around model calls: a per-provider circuit breaker, the JSON
// object in a reply found by bracket counting, schema and plausibility checks
// of a parsed reply, a guard that refuses a call when required market data is
// missing, and a wrapper that runs any text-returning call with these checks
// and retries.
//
// Nothing on the trading path goes through it; the role-routed call
// (llm_call.hpp) has its own road. Everything here lives in process memory;
// only the data guard appends its violation lines to a log file when one is
// set. The toolkit expects one calling thread per process.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::llm::cognitive {

// Per provider: failures within the last 600 s; five of them open the
// provider's circuit for 300 s. Times are wall-clock epoch seconds.
class CircuitBreaker {
 public:
  static constexpr int kThreshold = 5;
  static constexpr double kWindowS = 600.0;
  static constexpr double kRecoveryS = 300.0;

  void record_success(const std::string& provider);
  void record_failure(const std::string& provider);
  // False without an open mark; a mark older than the recovery time is
  // forgotten with the failures.
  bool is_open(const std::string& provider);
  // {failures: provider -> remembered failures, open: provider -> epoch s}
  Json status() const;
  void reset();

 private:
  std::map<std::string, std::vector<double>> failures_;
  std::map<std::string, double> open_since_;
};
CircuitBreaker& get_circuit_breaker();

// The JSON text of a reply: the trimmed body of the first ``` fence
// (optionally marked json, any case) that has a closing fence; else, when the
// trimmed text starts with '{' or '[', the prefix that closes the first
// bracket (brackets inside string literals do not count; a backslash skips
// the next character). Absent otherwise.
std::optional<std::string> extract_json_block(std::string_view text);

struct OutputCheck {
  bool valid = false;
  std::optional<Json> parsed;
  std::string reason;  // "OK", "NO_JSON_FOUND", "JSON_PARSE_ERROR: ...", "NOT_A_DICT",
                       // "MISSING_FIELDS: [...]", "TYPE_ERRORS: [...]"
};
// Checks a reply against a schema {required: [keys], properties: key ->
// {type: "number" | "string" | "boolean" | other}}; without a schema only the
// extraction and the object form are checked.
OutputCheck validate_json_output(std::string_view response_text, const std::optional<Json>& expected_schema = std::nullopt);

// Plausibility warnings for a parsed reply of the role label ("trend_analyst"
// or "commander"; "risk_manager" or "verifier"); none for other labels.
std::vector<std::string> check_semantic_consistency(const Json& parsed, std::string_view role);

// Where the data guard appends its violation lines (empty: nowhere).
void set_data_guard_log_path(const std::filesystem::path& path);

struct InputCheck {
  bool valid = true;
  std::vector<std::string> missing;  // "<field>=None", "<field>=empty", "<field>='unknown'"
};
// The data guard: the required fields are `required_fields` when not empty,
// else the role label's own list. A missing field writes the violation to
// standard error and to the guard log.
InputCheck validate_llm_input(std::string_view role, const Json& data, std::string_view caller = "unknown",
                              const std::vector<std::string>& required_fields = {});

struct GuardedResult {
  bool ok = false;
  std::string content;
  std::optional<Json> parsed;
  std::vector<std::string> warnings;
  bool degraded = false;
  std::string degraded_reason;
  Json to_json() const;
};
// A text-returning call (role, prompt, further named values); may throw.
using TextCall = std::function<std::string(const std::string& role, const std::string& prompt, const Json& extra)>;
// Runs the call up to max_retries + 1 times, unless the provider's circuit is
// open. A raised error counts as a provider failure and waits 1 s times the
// attempt number (on the engine clock) before the next; an invalid reply is
// retried with a hint appended to the prompt.
GuardedResult safe_call_llm_with_guard(const TextCall& call_fn, const std::string& provider, const std::string& role,
                                       const std::string& prompt, const std::optional<Json>& output_schema = std::nullopt,
                                       int max_retries = 2, const Json& extra = Json::object());

}  // namespace pelmora::llm::cognitive
