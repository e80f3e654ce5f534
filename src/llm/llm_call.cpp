/*
 * Sends prompts to language-model providers over HTTP and returns the reply text. A role resolves
 * to a model, and the model to a provider record with address, key and API style; the request then
 * goes through exchange, and reply_text picks out the answer. call_agent_llm reports failures as
 * degraded results, while call_llm and the direct path throw LlmError; on both routes the key is
 * scrubbed from exchange errors. Metrics, governance text and the model sync flag are
 * process-wide, each behind its own mutex. The sync is started before a role is looked up, so
 * newly offered models can have a binding by then.
 */
#include "llm/llm_call.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/provider_keys.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::llm {

namespace {


// Caps the download as well as the JSON parse in exchange, so an oversized reply ends as an error
// instead of filling memory.
constexpr std::size_t kMaxReplyBytes = std::size_t{8 * 1024 * 1024};
// Limits the list of single calls only; the per-provider counters keep counting after old entries
// drop out.
constexpr std::size_t kMetricRing = 1000;
constexpr std::size_t kMetricErrorChars = 200;
constexpr double kDefaultTemperature = 0.5;
constexpr int kDefaultMaxTokens = 2000;
constexpr int kDefaultTimeoutS = 120;
// The direct path asks for shorter replies than call_agent_llm, whose own fallback is
// kDefaultMaxTokens.
constexpr int kDirectMaxTokens = 600;
constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Marks the bindings that auto_sync_available_models writes itself. Entries whose role starts with
// it are dropped and rebuilt when the sync writes, so a hand-made role must not use this prefix.
constexpr std::string_view kSyntheticPrefix = "_available_";
constexpr std::string_view kDeepseekDefaultBaseUrl = "https://api.deepseek.com";
constexpr std::string_view kLocalModelDefaultBaseUrl = "http://127.0.0.1:8000";

enum class ApiStyle { openai, anthropic };

// Both openai names share one style, so either is sent as a chat completion. An unknown name gives
// nullopt, which call_agent_llm reports as unsupported before anything is sent.
std::optional<ApiStyle> api_style_from_text(std::string_view api) {
  if (api == "openai-responses" || api == "openai-completions") return ApiStyle::openai;
  if (api == "anthropic-messages") return ApiStyle::anthropic;
  return std::nullopt;
}

// Request paths are appended with a leading slash, so a base ending in "/v1//" is cut to "/v1" to
// avoid doubled slashes.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A failed exchange; its text is the error (keys not yet scrubbed).
class ExchangeError : public std::runtime_error {
 public:
  explicit ExchangeError(const std::string& what, bool unreachable = false)
      : std::runtime_error(what), unreachable_(unreachable) {}
  // True for a timeout, a failed connection or a refused address. An HTTP error status or an
  // unreadable reply leaves it false, because the provider did answer.
  bool unreachable() const { return unreachable_; }

 private:
  bool unreachable_;
};

// The provider's address is one a key must not go to (link-local or
// unspecified); nothing was sent.
class DestinationRefused : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};

// Sends one JSON request without following redirects, and only to an address
// that may receive a key; the parsed reply, or ExchangeError with the reason.
Json exchange(const std::string& url, std::vector<std::pair<std::string, std::string>> headers, const Json& body,
              double timeout_s, bool low_speed_limit = false) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = base::dump_line(body);
  request.timeout_s = timeout_s;
  // A redirect could carry the key header to a host the settings never named, so a 3xx status is
  // turned into an error further down.
  request.follow_redirects = false;
  request.max_body_bytes = kMaxReplyBytes;
  request.destination = base::DestinationPolicy::keyed_service();
  if (low_speed_limit) {
    // Fewer than one byte a second over the time left (at least a second)
    // ends the exchange as a timeout.
    request.low_speed_bytes = 1;
    request.low_speed_time_s = std::max(1L, static_cast<long>(timeout_s));
  }
  base::HttpResponse response = base::http_request(request);
  // Checked before transport_ok so that a refusal keeps its own type; call_agent_llm relies on
  // that type to leave it out of the metrics.
  if (response.destination_refused) throw DestinationRefused(response.error, true);
  if (!response.transport_ok) {
    if (response.timed_out)
      throw ExchangeError("timeout after " + base::shortest_repr(timeout_s) + "s (" + response.error + ")", true);
    // Only a failed connect counts as unreachable here; a transfer that broke later may already
    // have reached the provider.
    throw ExchangeError(response.error, response.connect_failed);
  }
  if (response.status >= 300 && response.status < 400)
    throw ExchangeError("HTTP " + std::to_string(response.status) + ": redirect not followed");
  if (!response.ok())
    throw ExchangeError("HTTP " + std::to_string(response.status) + ": " +
                        base::utf8_truncate(response.body, kMetricErrorChars));
  base::JsonLimits limits;
  limits.max_bytes = kMaxReplyBytes;
  base::BoundedJson parsed = base::parse_bounded_json(response.body, limits);
  if (!parsed.value) throw ExchangeError("unreadable reply: " + parsed.error);
  return std::move(*parsed.value);
}

// The reply text at choices[0].message.content or content[0].text.
std::string reply_text(const Json& reply, ApiStyle style) {
  // Only the first choice or content block is read. A missing, empty or non-list field, or text
  // that is null or of another type, falls through to the throw at the end; an empty string is
  // accepted as a reply.
  const Json* list = base::json_find(reply, style == ApiStyle::openai ? "choices" : "content");
  if (list && list->is_array() && !list->empty()) {
    const Json& first = (*list)[0];
    const Json* text = nullptr;
    if (style == ApiStyle::openai) {
      const Json* message = base::json_find(first, "message");
      text = message ? base::json_find(*message, "content") : nullptr;
    } else {
      text = base::json_find(first, "text");
    }
    if (text && text->is_string()) return text->get<std::string>();
  }
  throw ExchangeError(style == ApiStyle::openai ? "unexpected reply: no choices[0].message.content"
                                                : "unexpected reply: no content[0].text");
}

struct ModelRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Json body;
};

// max_tokens and temperature are passed as Json so that a number taken from the role's record goes
// out as it was stored, integer or decimal.
ModelRequest openai_request(const std::string& base_url, const std::string& key, const std::string& model,
                            const std::string& system_prompt, const std::string& user_prompt, const Json& max_tokens,
                            const Json& temperature, const std::optional<Json>& response_format) {
  ModelRequest r;
  r.url = base_url + "/chat/completions";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  r.body = Json{{"model", model},
                {"messages", Json::array({Json{{"role", "system"}, {"content", system_prompt}},
                                          Json{{"role", "user"}, {"content", user_prompt}}})},
                {"max_tokens", max_tokens},
                {"temperature", temperature}};
  if (response_format) r.body["response_format"] = *response_format;
  return r;
}

// This style carries the system prompt as a top-level field instead of a message and sends the key
// in x-api-key. It takes no response_format, so that option of call_agent_llm has no effect here.
ModelRequest anthropic_request(const std::string& base_url, const std::string& key, const std::string& model,
                               const std::string& system_prompt, const std::string& user_prompt,
                               const Json& max_tokens, const Json& temperature) {
  ModelRequest r;
  r.url = base_url + "/messages";
  r.headers = {{"Content-Type", "application/json"},
               {"x-api-key", key},
               {"anthropic-version", std::string(kAnthropicVersion)}};
  r.body = Json{{"model", model},
                {"system", system_prompt},
                {"messages", Json::array({Json{{"role", "user"}, {"content", user_prompt}}})},
                {"max_tokens", max_tokens},
                {"temperature", temperature}};
  return r;
}

// ---- metrics ----

struct ProviderCounters {
  long long success = 0;
  long long failed = 0;
  // Sums the latency of successes and failures alike, because get_llm_metrics divides it by all
  // calls of the provider.
  long long total_ms = 0;
};

// mu guards both containers. record_metric updates them under one lock, so a reader finds the
// counters and the ring in step.
struct Metrics {
  std::mutex mu;
  std::deque<CallMetric> ring;
  std::vector<std::pair<std::string, ProviderCounters>> providers;  // first-seen order
};

Metrics& metrics() {
  static Metrics m;
  return m;
}

void record_metric(CallMetric entry) {
  Metrics& m = metrics();
  std::lock_guard lk(m.mu);
  auto it = std::find_if(m.providers.begin(), m.providers.end(), [&](const auto& p) { return p.first == entry.provider; });
  if (it == m.providers.end()) it = m.providers.insert(m.providers.end(), {entry.provider, ProviderCounters{}});
  (entry.success ? it->second.success : it->second.failed) += 1;
  // The fraction is cut off before adding: a call of 812.7 ms adds 812, so the average can come
  // out up to 1 ms low.
  it->second.total_ms += static_cast<long long>(entry.latency_ms);
  // The entry is moved last, because the lines above still read its provider, success and latency.
  m.ring.push_back(std::move(entry));
  while (m.ring.size() > kMetricRing) m.ring.pop_front();
}

Json metric_to_json(const CallMetric& e) {
  return Json{{"ts", e.ts},           {"provider", e.provider},     {"model", e.model},
              {"success", e.success}, {"latency_ms", e.latency_ms}, {"error", e.error}};
}

// Gives 0 instead of dividing by zero when there are no calls yet, as right after
// reset_llm_metrics.
double ratio(double part, double whole, int digits) {
  return whole > 0 ? base::round_half_even(part / whole, digits) : 0.0;
}

// The latency stays 0 for results decided before anything was sent.
LLMCallResult degraded(std::string reason, double latency_ms = 0) {
  LLMCallResult r;
  r.degraded = true;
  r.degraded_reason = std::move(reason);
  r.latency_ms = latency_ms;
  return r;
}

std::string provider_text(const std::optional<std::string>& provider) { return provider ? *provider : "None"; }

// ---- governance ----

struct Governance {
  std::mutex mu;
  // nullopt means not read yet, while an empty string means read with nothing to add. The
  // difference keeps a missing cache file from being looked up again on every call.
  std::optional<std::string> text;
};

Governance& governance() {
  static Governance g;
  return g;
}

std::string read_governance_text() {
  const fs::path cache = core::get_app_dir() / "system_secrets.cache.json";
  base::JsonLimits limits;
  limits.max_bytes = std::size_t{4 * 1024 * 1024};
  auto read = base::read_bounded_json(cache, limits);
  if (!read.value) {
    // Without the cached document the governance text is empty.
    if (read.fault != base::JsonFault::missing)
      base::log_warning_once("governance cache unreadable, no governance text: " + read.error);
    return "";
  }
  const Json* text = base::json_find(*read.value, "core_prompt_constraints");
  return (text && text->is_string()) ? text->get<std::string>() : std::string();
}

// ---- direct path ----

std::string direct_call(const std::string& url, const std::string& key, const std::string& model,
                        const std::string& system_prompt, const std::string& prompt, const LlmOptions& options) {
  const Json temperature = options.temperature ? Json(*options.temperature) : Json(kDefaultTemperature);
  const Json max_tokens = options.max_tokens ? Json(*options.max_tokens) : Json(kDirectMaxTokens);
  const int timeout = options.timeout_s.value_or(kDefaultTimeoutS);
  ModelRequest r;
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  r.body = Json{{"model", model},
                {"messages", Json::array({Json{{"role", "system"}, {"content", system_prompt}},
                                          Json{{"role", "user"}, {"content", prompt}}})},
                {"max_tokens", max_tokens},
                {"temperature", temperature}};
  try {
    return base::trim(reply_text(exchange(r.url, r.headers, r.body, timeout), ApiStyle::openai));
  } catch (const ExchangeError& e) {
    throw LlmError(scrub_key(e.what(), key));
  }
}

// Serves call_llm_with after unified has thrown. The providers deepseek and omlx are called
// straight from here; for other providers unified gets a second attempt, and an exception from
// that one goes on to the caller.
std::string direct_path(std::string_view role, const std::string& prompt, const LlmOptions& options,
                        const AgentCall& unified) {
  const std::string model_id = options.model_override ? *options.model_override : resolve_role_model(role);
  const auto slash = model_id.find('/');
  if (model_id.empty() || slash == std::string::npos) throw LlmError("Invalid model: " + model_id);
  const std::string provider = model_id.substr(0, slash);
  const std::string model_name = model_id.substr(slash + 1);
  // The name sent is what follows the last slash, while the provider ends at the first:
  // "deepseek/org/chat-x" gives provider "deepseek", model_name "org/chat-x" and wire_model
  // "chat-x".
  const std::string wire_model = model_name.substr(model_name.rfind('/') == std::string::npos ? 0 : model_name.rfind('/') + 1);

  if (provider == "deepseek" || provider == "omlx") {
    const Json providers = load_llm_providers();
    const Json record = providers.contains(provider) ? providers[provider] : Json::object();
    std::string key = get_api_key(record);
    // The key from the provider's record wins; this second source is asked only when the record
    // gives none.
    if (key.empty()) key = get_provider_api_key(provider);
    const std::string base_url = without_trailing_slashes(base::json_str(record, "baseUrl"));
    if (provider == "deepseek" && key.empty()) throw LlmError("DEEPSEEK_API_KEY not configured");
    if (!base_url.empty()) {
      // Only omlx can arrive here without a key, since deepseek has thrown above. A configured
      // address needs a key, whereas the local default further down is called even with an empty
      // one.
      if (key.empty()) throw LlmError("Provider config missing baseUrl or apiKey for direct call");
      // A configured baseUrl must already contain any version segment, because only the default
      // addresses below get "/v1" added.
      return direct_call(base_url + "/chat/completions", key, wire_model, role_system_prompt(role), prompt, options);
    }
    if (provider == "deepseek") {
      const std::string endpoint = core::service_base_url("deepseek_base_url", kDeepseekDefaultBaseUrl);
      return direct_call(endpoint + "/v1/chat/completions", key, wire_model, role_system_prompt(ROLE_TRAINER), prompt,
                         options);
    }
    const std::string local = core::service_base_url("local_model_base_url", kLocalModelDefaultBaseUrl);
    return direct_call(local + "/v1/chat/completions", key, wire_model, role_system_prompt(ROLE_LOCAL_PATROL), prompt,
                       options);
  }
  AgentCallOptions again{options.temperature, options.max_tokens, options.timeout_s, std::nullopt};
  LLMCallResult result = unified(role, governed_system_prompt(role, options.system_prompt), prompt, again);
  if (result.degraded) throw LlmError(result.degraded_reason.empty() ? "LLM degraded" : result.degraded_reason);
  return result.content;
}

// ---- model sync ----

struct SyncState {
  std::mutex mu;
  bool done = false;
};

SyncState& sync_state() {
  static SyncState s;
  return s;
}

// A model entry may be a bare string or an object with a string id. Anything else gives "", which
// offered_model_ids leaves out of its result.
std::string model_id_of(const Json& model) {
  if (model.is_string()) return base::trim(model.get<std::string>());
  if (model.is_object()) {
    const Json* id = base::json_find(model, "id");
    if (id && id->is_string()) return base::trim(id->get<std::string>());
  }
  return "";
}

// provider -> models of the two provider files, merged by id.
std::vector<std::string> offered_model_ids() {
  std::vector<std::pair<std::string, std::vector<Json>>> providers;
  // The order matters: when both files list the same provider and model id, the entry from the
  // second file replaces the one from the first.
  for (const fs::path& file : {llm_providers_path(), custom_providers_path()}) {
    std::optional<Json> doc;
    try {
      doc = core::read_settings_strict(file);
    } catch (const std::exception&) {
      continue;  // a file that does not parse offers nothing to the sync
    }
    if (!doc || !doc->is_object()) continue;
    const Json* list = base::json_find(*doc, "providers");
    if (!list || !list->is_object()) continue;
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (!it.value().is_object()) continue;
      auto slot = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.first == it.key(); });
      if (slot == providers.end()) slot = providers.insert(providers.end(), {it.key(), {}});
      const Json* models = base::json_find(it.value(), "models");
      if (!models || !models->is_array()) continue;
      for (const Json& m : *models) {
        const std::string id = model_id_of(m);
        // Entries without an id never match, so they cannot overwrite one another; they drop out
        // when the ids are collected.
        auto same = std::find_if(slot->second.begin(), slot->second.end(),
                                 [&](const Json& x) { return !id.empty() && model_id_of(x) == id; });
        if (same != slot->second.end()) *same = m;
        else slot->second.push_back(m);
      }
    }
  }
  std::vector<std::string> ids;
  for (const auto& [name, models] : providers)
    for (const Json& m : models)
      if (const std::string id = model_id_of(m); !id.empty()) ids.push_back(name + "/" + id);
  // unique only removes neighbours, so the sort must come first. Equal ids can survive the merge:
  // provider "a/b" with model "c" and provider "a" with model "b/c" both give "a/b/c".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// The reason is written only for a degraded result. The unreachable flag is not written, so code
// that needs it must read the struct.
Json LLMCallResult::to_json() const {
  Json j{{"content", content}, {"model", model}, {"latency_ms", latency_ms}, {"degraded", degraded}};
  if (degraded) j["degraded_reason"] = degraded_reason;
  return j;
}

// Uses the caller's key and model as given, without role lookup, governance text or metrics. The
// address comes from the deepseek_base_url setting, not from a provider record, and a failed
// exchange is thrown as LlmError.
std::string deepseek_chat_completion(const std::string& key, const std::string& model,
                                     const std::string& system_prompt, const std::string& user_prompt,
                                     double temperature, int max_tokens, double timeout_s) {
  const std::string endpoint =
      without_trailing_slashes(core::service_base_url("deepseek_base_url", kDeepseekDefaultBaseUrl)) +
      "/v1/chat/completions";
  const Json body{{"model", model},
                  {"messages", Json::array({Json{{"role", "system"}, {"content", system_prompt}},
                                            Json{{"role", "user"}, {"content", user_prompt}}})},
                  {"temperature", temperature},
                  {"max_tokens", max_tokens}};
  try {
    return base::trim(reply_text(exchange(endpoint, {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                                          body, timeout_s),
                                 ApiStyle::openai));
  } catch (const ExchangeError& e) {
    throw LlmError(scrub_key(e.what(), key));
  }
}

LLMCallResult call_agent_llm(std::string_view role, const std::string& system_prompt, const std::string& user_prompt,
                             const AgentCallOptions& options) {
  // Declared outside the try so that the outer catch can scrub it too; it stays empty until the
  // provider record has been found.
  std::string key;
  try {
    // Must come before the role lookup: the sync may rewrite agent_models.json, and the lookup
    // should see the result.
    ensure_model_sync();
    const std::string role_name(role);
    const auto record = resolve_agent_model(role);
    if (!record) return degraded("Agent role '" + role_name + "' not configured");
    const std::string model_id = base::trim(base::json_str(*record, "model"));
    if (model_id.empty()) return degraded("No model assigned to role '" + role_name + "'");

    // Temperature, max_tokens and timeout follow the same precedence: the caller's option, then a
    // number in the role's record, then the built-in default. A record value of another type, such
    // as the text "0.7", is passed over.
    const Json* rt = base::json_find_set(*record, "temperature");
    const Json temperature = options.temperature ? Json(*options.temperature)
                             : (rt && rt->is_number()) ? *rt
                                                       : Json(kDefaultTemperature);
    const Json* rm = base::json_find_set(*record, "max_tokens");
    const Json max_tokens = options.max_tokens ? Json(*options.max_tokens)
                            : (rm && rm->is_number()) ? *rm
                                                      : Json(kDefaultMaxTokens);
    const Json* rs = base::json_find_set(*record, "timeout_sec");
    double timeout_s = options.timeout_s ? double(*options.timeout_s)
                       : (rs && rs->is_number()) ? rs->get<double>()
                                                 : double(kDefaultTimeoutS);

    const ProviderForModel target = resolve_provider_for_model(model_id);
    const std::string provider = provider_text(target.provider);
    if (!target.record)
      return degraded("Provider '" + provider + "' not found in llm_providers.json for model '" + model_id + "'");
    key = get_api_key(*target.record);
    if (key.empty())
      return degraded("API key not configured for provider '" + provider +
                      "' \xE2\x80\x94 set it in llm_providers.json or env " + base::to_upper(provider) + "_API_KEY");
    const std::string base_url = without_trailing_slashes(base::json_str(*target.record, "baseUrl"));
    if (base_url.empty()) return degraded("No baseUrl configured for provider '" + provider + "'");
    const Json* api_field = base::json_find_set(*target.record, "api");
    // A record without an api setting is handled in the openai style.
    const std::string api = api_field ? base::json_text(*api_field) : "openai-responses";
    const auto style = api_style_from_text(api);
    if (!style) return degraded("Unsupported API type '" + api + "' for provider '" + provider + "'");

    const ModelRequest request =
        *style == ApiStyle::openai
            ? openai_request(base_url, key, target.model, system_prompt, user_prompt, max_tokens, temperature,
                             options.response_format)
            : anthropic_request(base_url, key, target.model, system_prompt, user_prompt, max_tokens, temperature);

    CallMetric metric;
    metric.ts = base::now_epoch();
    metric.provider = provider;
    metric.model = target.model;
    const double start = base::monotonic();
    // The deadline is a point on the base::monotonic clock, like start, and can only shorten the
    // timeout: with 12 s left, a timeout of 120 s becomes 12 s.
    if (options.deadline) {
      const double left = *options.deadline - start;
      if (left <= 0) {
        LLMCallResult late = degraded("API call failed: deadline passed before sending");
        // Nothing was sent, so no metric is recorded, but the result is flagged like a provider
        // that could not be reached.
        late.unreachable = true;
        return late;
      }
      timeout_s = std::min(timeout_s, left);
    }
    try {
      // The limit on stalled transfers is switched on only when the caller set a deadline.
      const Json reply = exchange(request.url, request.headers, request.body, timeout_s, options.deadline.has_value());
      std::string content = base::trim(reply_text(reply, *style));
      const double latency = base::round_half_even((base::monotonic() - start) * 1000.0, 1);
      // Set only after reply_text has succeeded, so a 200 answer without the expected text is
      // counted as a failed call.
      metric.success = true;
      metric.latency_ms = latency;
      record_metric(std::move(metric));
      LLMCallResult ok;
      ok.content = std::move(content);
      // The result carries the full id including the provider, while the metric holds the bare
      // model name beside its provider field.
      ok.model = model_id;
      ok.latency_ms = latency;
      return ok;
    } catch (const std::exception& e) {
      const double elapsed = (base::monotonic() - start) * 1000.0;
      const std::string error = scrub_key(e.what(), key);
      // A refused address saw no request: nothing to count.
      if (dynamic_cast<const DestinationRefused*>(&e)) {
        LLMCallResult refused = degraded("API call failed: " + error);
        refused.unreachable = true;
        return refused;
      }
      metric.success = false;
      metric.latency_ms = base::round_half_even(elapsed, 1);
      // The metric keeps a shortened text to hold the ring small; the returned result carries the
      // whole scrubbed error.
      metric.error = base::utf8_truncate(error, kMetricErrorChars);
      record_metric(std::move(metric));
      LLMCallResult failed = degraded("API call failed: " + error, elapsed);
      // An exception of another type leaves the flag at its default, since it says nothing about
      // the connection.
      if (const auto* x = dynamic_cast<const ExchangeError*>(&e)) failed.unreachable = x->unreachable();
      return failed;
    }
  } catch (const std::exception& e) {
    // Settings that throw while being read still give a degraded result:
    // this call never raises.
    return degraded("API call failed: " + scrub_key(e.what(), key));
  }
}

std::string governed_system_prompt(std::string_view role, const std::optional<std::string>& system_prompt) {
  // The governance text is appended after this choice, so a prompt supplied by the caller gets it
  // just as the role's own prompt does. With an empty governance text the prompt stays as it is.
  std::string prompt = system_prompt ? *system_prompt : role_system_prompt(role);
  const std::string& text = governance_text();
  if (!text.empty()) prompt += "\n\n[CLOUD_MANAGED_GOVERNANCE]\n" + text;
  return prompt;
}

const std::string& governance_text() {
  Governance& g = governance();
  std::lock_guard lk(g.mu);
  // The file is read on first use and the text kept, even when empty. A changed cache file takes
  // effect only after forget_governance_text.
  if (!g.text) g.text = read_governance_text();
  return *g.text;
}

void forget_governance_text() {
  Governance& g = governance();
  std::lock_guard lk(g.mu);
  g.text.reset();
}

std::string call_llm(std::string_view role, const std::string& prompt, const LlmOptions& options) {
  return call_llm_with(call_agent_llm, role, prompt, options);
}

// A throw and a degraded result part ways here: a throw from unified leads to the direct path,
// while a degraded result is final and becomes LlmError. call_agent_llm reports its failures as
// degraded, so with it a missing key or a timeout is not tried again.
std::string call_llm_with(const AgentCall& unified, std::string_view role, const std::string& prompt,
                          const LlmOptions& options) {
  const std::string system_prompt = governed_system_prompt(role, options.system_prompt);
  LLMCallResult result;
  try {
    result = unified(role, system_prompt, prompt,
                     AgentCallOptions{options.temperature, options.max_tokens, options.timeout_s, std::nullopt});
  } catch (const std::exception& e) {
    // The unified call broke instead of answering: the direct path serves.
    base::log_warning("[llm] unified call raised, trying the direct path: " + std::string(e.what()));
    return direct_path(role, prompt, options, unified);
  }
  if (result.degraded) throw LlmError(result.degraded_reason.empty() ? "LLM degraded" : result.degraded_reason);
  return result.content;
}

Json get_llm_metrics() {
  Metrics& m = metrics();
  std::lock_guard lk(m.mu);
  long long total = 0, successes = 0;
  Json providers = Json::object();
  // Totals come from the counters and therefore cover all calls since the last reset, not just
  // those still in the ring.
  for (const auto& [name, c] : m.providers) {
    const long long calls = c.success + c.failed;
    total += calls;
    successes += c.success;
    providers[name] = Json{{"success", c.success},
                           {"failed", c.failed},
                           {"total_calls", calls},
                           {"avg_latency_ms", ratio(double(c.total_ms), double(calls), 1)},
                           {"error_rate", ratio(double(c.failed), double(calls), 3)}};
  }
  Json failures = Json::array();
  // Failures are sought among the last 100 calls only, then cut to the newest ten, listed oldest
  // first. With 250 calls in the ring the scan starts at index 150; if it finds 14 failures,
  // output starts at the fifth.
  const std::size_t from = m.ring.size() > 100 ? m.ring.size() - 100 : 0;
  // The pointers refer into the ring and stay valid because the lock is held until the function
  // returns.
  std::vector<const CallMetric*> failed;
  for (std::size_t i = from; i < m.ring.size(); ++i)
    if (!m.ring[i].success) failed.push_back(&m.ring[i]);
  for (std::size_t i = failed.size() > 10 ? failed.size() - 10 : 0; i < failed.size(); ++i)
    failures.push_back(metric_to_json(*failed[i]));
  return Json{{"total_calls", total},
              {"providers", providers},
              {"recent_failures", failures},
              {"overall_success_rate", ratio(double(successes), double(total), 3)},
              {"buffer_size", m.ring.size()}};
}

void reset_llm_metrics() {
  Metrics& m = metrics();
  std::lock_guard lk(m.mu);
  // Ring and counters are cleared under one lock; clearing only one would let buffer_size and
  // total_calls describe different periods.
  m.ring.clear();
  m.providers.clear();
}

Json get_agent_model_info() {
  ensure_model_sync();
  Json out = Json::array();
  const Json records = load_agent_models();
  for (auto it = records.begin(); it != records.end(); ++it) {
    const std::string model = base::json_str(it.value(), "model");
    const ProviderForModel target = resolve_provider_for_model(model);
    // "ready" means that the provider record was found and yields a key. No request is made, so it
    // does not show that the provider answers.
    const bool keyed = target.record && !get_api_key(*target.record).empty();
    out.push_back(Json{{"role", it.key()},
                       {"model", model},
                       {"status", keyed ? "ready" : "no_api_key"},
                       {"api_key_configured", keyed},
                       {"provider", target.provider.value_or("")}});
  }
  return out;
}

int auto_sync_available_models() {
  int added = 0;
  try {
    const std::vector<std::string> ids = offered_model_ids();
    // With no offered models the binding file is left alone, so synthetic entries already in it
    // stay.
    if (ids.empty()) return 0;
    auto update = core::update_settings_file(
        agent_models_path(),
        [](const fs::path& p) -> std::optional<Json> {
          try {
            return core::read_settings_strict(p);
          } catch (const std::exception&) {
            return std::nullopt;  // a damaged binding file counts as empty for the sync
          }
        },
        [&](std::optional<Json>& content) {
          const Json entries = (content && content->is_array()) ? *content : Json::array();
          // known holds the models of all entries, synthetic ones included, and decides what
          // counts as new. bound, filled further down, holds only the models of kept entries and
          // decides which ids need a synthetic binding.
          std::set<std::string> known;
          Json kept = Json::array();
          for (const Json& e : entries) {
            if (e.is_object()) known.insert(base::trim(base::json_str(e, "model")));
            const bool synthetic = e.is_object() && base::json_str(e, "role").rfind(kSyntheticPrefix, 0) == 0;
            // Entries that are not objects are kept as they are; only the sync's own entries are
            // left out, to be built again from the current ids.
            if (!synthetic) kept.push_back(e);
          }
          std::set<std::string> bound;
          for (const Json& e : kept)
            if (e.is_object()) bound.insert(base::trim(base::json_str(e, "model")));
          for (const std::string& id : ids) {
            // Example: a real role binds p/a, a synthetic entry holds p/b, and p/a, p/b and p/c
            // are offered. Only p/c counts as added; p/b is missing from bound, so it gets its
            // entry back along with p/c.
            if (!known.count(id)) ++added;
            if (bound.count(id)) continue;
            std::string role = std::string(kSyntheticPrefix) + id;
            // Only the part after the prefix is changed: "p/org/x" gives the role
            // "_available_p_org_x", while the model field keeps the id with its slashes.
            std::replace(role.begin() + kSyntheticPrefix.size(), role.end(), '/', '_');
            kept.push_back(Json{{"role", role}, {"model", id}, {"status", "ready"}, {"_synthetic", true}});
          }
          // Without a new id the rebuilt list is discarded. A synthetic entry whose model is no
          // longer offered therefore stays until a later sync adds something.
          if (added == 0) return false;
          content = std::move(kept);
          return true;
        },
        core::kSettingsFileMode, /*backup=*/false);
    if (!update.written()) return 0;  // documented: a failed sync ends silently
    base::log_info("[auto-sync] Added " + std::to_string(added) + " keyed provider model(s) to agent_models.json");
    return added;
  } catch (const std::exception&) {
    return 0;  // documented: a failed sync ends silently
  }
}

void ensure_model_sync() {
  SyncState& s = sync_state();
  {
    std::lock_guard lk(s.mu);
    if (s.done) return;
    // Set before the sync runs, and the lock is released before the file work. Other threads
    // therefore do not wait, but may read the bindings before the sync has finished; a failed sync
    // is not repeated by later calls.
    s.done = true;
  }
  auto_sync_available_models();
}

// Runs the sync whether or not it has run before. Setting the flag first spares the next
// ensure_model_sync a second run.
void resync_available_models() {
  {
    SyncState& s = sync_state();
    std::lock_guard lk(s.mu);
    s.done = true;
  }
  auto_sync_available_models();
}

// Does not sync by itself; the next ensure_model_sync does, for instance at the start of
// call_agent_llm.
void forget_model_sync() {
  SyncState& s = sync_state();
  std::lock_guard lk(s.mu);
  s.done = false;
}

void CircuitBreaker::record_failure() {
  ++failures_;
  // Updated on each failure, even while open, so a failure reported during the pause starts the
  // recovery time again.
  last_failure_ = base::monotonic();
  // The check on open_ limits the warning to the moment of opening; further failures only raise
  // the count.
  if (failures_ >= threshold_ && !open_) {
    open_ = true;
    base::log_warning("LLM CircuitBreaker OPEN after " + std::to_string(failures_) +
                      " consecutive failures \xE2\x80\x94 rejecting all calls for " +
                      base::py_str(Json(static_cast<long long>(recovery_s_))) + "s");
  }
}

// One success clears the whole count, so only failures in an unbroken row reach the threshold.
void CircuitBreaker::record_success() {
  failures_ = 0;
  open_ = false;
}

// Not a pure query: the first call after the recovery time closes the breaker and clears the
// count, so it then takes a full threshold of new failures to open it again. Without such a call
// or a success it stays open.
bool CircuitBreaker::is_open() {
  if (!open_) return false;
  if (base::monotonic() - last_failure_ > recovery_s_) {
    open_ = false;
    failures_ = 0;
    return false;
  }
  return true;
}

CircuitBreaker& get_circuit_breaker() {
  static CircuitBreaker breaker;
  return breaker;
}

int llm_router_tool_main(const std::vector<std::string>& args) {
  // args[0] is the tool's own path.
  const std::string role = args.size() > 1 ? args[1] : std::string(ROLE_TRAINER);
  const std::string prompt = args.size() > 2 ? args[2] : "Hello, what is your role?";
  std::cout << "Role: " << role << "\n";
  // Flushed before the call so that role and model are visible while the request is still waiting.
  std::cout << "Model: " << resolve_role_model(role) << "\n" << std::flush;
  try {
    // The response line only with a response: the call runs first.
    const std::string response = call_llm(role, prompt);
    std::cout << "Response: " << response << std::endl;
  } catch (const std::exception& e) {
    // Every error text of the gateway is scrubbed of keys already.
    std::cerr << "Error: " << e.what() << std::endl;
    // A failed call gives exit code 1 with the error on stderr, so stdout never holds a response
    // line without a response.
    return 1;
  }
  return 0;
}

}  // namespace pelmora::llm
