#pragma once
// The role-routed model call: the one road by which the engine's advisers
// reach a language model.
//
// `call_agent_llm` resolves a role to its bound model, the model's provider
// and the provider's key (llm_config.hpp), sends one request in the
// provider's API style (OpenAI-compatible chat completions, or the Anthropic
// Messages API) within the time-out, and returns an LLMCallResult. It never
// throws: every failure is a degraded result with its reason. Requests follow
// no redirect (a 3xx answer is a failed call, so a key never reaches another
// host) and read at most 8 MiB of reply, parsed by the bounded reader. A key
// never appears in a log line, a metric, a reason or an exception: texts are
// scrubbed to the masked key first.
//
// `call_llm` is the text-returning wrapper: the role's built-in system prompt
// when the caller gives none, the managed governance text appended (read once
// per process from `system_secrets.cache.json` of the application folder),
// and an LlmError on a degraded result.
//
// Per process: a ring of the last 1000 call metrics with per-provider
// counters, and the model sync that keeps `config/agent_models.json`
// supplied with one synthetic binding per offered model.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::llm {

class LlmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LLMCallResult {
  std::string content;     // reply text, trimmed; empty when degraded
  std::string model;       // "provider/model" used; empty when degraded
  double latency_ms = 0;   // one decimal on success; 0 when nothing was sent
  bool degraded = false;
  std::string degraded_reason;  // only when degraded
  // Degraded because the provider could not be reached in time: the exchange
  // ran out its time (or the deadline had passed before it began), or no
  // connection could be made.
  bool unreachable = false;
  Json to_json() const;
};

struct AgentCallOptions {
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  std::optional<int> timeout_s;            // whole seconds
  std::optional<Json> response_format;     // OpenAI styles only
  // A deadline on the engine's monotonic clock (base::monotonic seconds) for
  // the whole call: the exchange gets the time left as its limit, with a
  // low-speed limit, so a provider that never answers or trickles bytes
  // cannot hold the caller past it. A deadline already passed sends nothing.
  std::optional<double> deadline;
  // Accepted from callers that name a model, and without effect: the role's
  // bound model is always used.
  std::optional<std::string> model_override;
};

// One call in `role`; never throws.
LLMCallResult call_agent_llm(std::string_view role, const std::string& system_prompt, const std::string& user_prompt,
                             const AgentCallOptions& options = {});

struct LlmOptions {
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  std::optional<int> timeout_s;
  std::optional<std::string> system_prompt;
  std::optional<std::string> model_override;  // "provider/model"; the direct path only
};

// The unified call `call_llm` goes through (call_agent_llm, or a test's).
using AgentCall = std::function<LLMCallResult(std::string_view role, const std::string& system_prompt,
                                              const std::string& user_prompt, const AgentCallOptions& options)>;

// The reply text of one call in `role`; throws LlmError with the degraded
// reason. Only when the unified call itself throws does the direct path run
// (DeepSeek or the local server, with the built-in prompt only).
std::string call_llm(std::string_view role, const std::string& prompt, const LlmOptions& options = {});
std::string call_llm_with(const AgentCall& unified, std::string_view role, const std::string& prompt,
                          const LlmOptions& options = {});

// One direct chat-completions request to DeepSeek at its address setting
// (`deepseek_base_url` of the application configuration, the public service
// by default) + "/v1/chat/completions": a "system" and a "user" message,
// bearer key, no retry, no redirect. Returns the reply's
// choices[0].message.content, trimmed; throws LlmError on a transport
// failure, a time-out, an error status or a reply without that text (the
// key scrubbed from the text).
std::string deepseek_chat_completion(const std::string& key, const std::string& model,
                                     const std::string& system_prompt, const std::string& user_prompt,
                                     double temperature, int max_tokens, double timeout_s);

// The system prompt `call_llm` sends: the given (else the role's built-in)
// prompt, followed by "\n\n[CLOUD_MANAGED_GOVERNANCE]\n" and the governance
// text when there is one.
std::string governed_system_prompt(std::string_view role, const std::optional<std::string>& system_prompt);
// The governance text (`core_prompt_constraints` of the cached document),
// read once per process; empty without the cache.
const std::string& governance_text();
// Test seam: forgets the governance text read.
void forget_governance_text();

// ---- metrics ----

struct CallMetric {
  double ts = 0;          // epoch seconds
  std::string provider;
  std::string model;      // without the provider part
  bool success = false;
  double latency_ms = 0;  // one decimal
  std::string error;      // at most 200 characters, empty on success
};
// {total_calls, providers, recent_failures, overall_success_rate, buffer_size}
Json get_llm_metrics();
// Test seam: empties the ring and the counters.
void reset_llm_metrics();

// [{role, model, status, api_key_configured, provider}] for every role.
Json get_agent_model_info();

// ---- model sync ----

// Adds a synthetic binding for every newly offered model to
// `agent_models.json`; the number of new ids (0: nothing written).
int auto_sync_available_models();
// The sync, once per process (the first call or configuration access).
void ensure_model_sync();
// The sync again in this process (after a provider save).
void resync_available_models();
// Test seam: the next ensure_model_sync runs the sync again.
void forget_model_sync();

// ---- circuit breaker (no call path consults it) ----

class CircuitBreaker {
 public:
  explicit CircuitBreaker(int threshold = 5, double recovery_s = 300.0) : threshold_(threshold), recovery_s_(recovery_s) {}
  void record_failure();
  void record_success();
  bool is_open();
  int failures() const { return failures_; }

 private:
  int threshold_;
  double recovery_s_;
  int failures_ = 0;
  double last_failure_ = 0;
  bool open_ = false;
};
CircuitBreaker& get_circuit_breaker();

// The role router's command line (`llm_router.tool [role] [prompt]`; the
// tool's path first in `args`): prints "Role: ", "Model: " (the role's model
// of the direct path) and, after a call that answered, "Response: "; a
// failed call prints no response line, its reason on standard error, and
// returns 1.
int llm_router_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::llm
