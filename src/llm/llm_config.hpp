#pragma once
// Language-model configuration: the agent roles and the model each is bound
// to, the providers that serve the models, and the keys they use.
//
// Read here, anew on every call (nothing is cached, so a change made in the
// dashboard applies to the next call in every process):
//   - `config/personas/*.json`: role records supplied with the installation;
//   - `config/agent_models.json`: the role bindings (an array of objects);
//   - `config/llm_providers.json` (else `llm_providers.json` of the code
//     folder, else the outside agent gateway's `openclaw.json`): the system
//     providers, with `config/custom_providers.json` laid over them;
//   - the provider key variables of the environment and `app_config.json`.
// A settings file that is damaged is served from its `.bak` when that parses,
// else moved aside as `<file>.corrupted_<epoch>` and read as an empty object
// (`safe_load_json`). Nothing here throws for bad settings.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::llm {

namespace fs = std::filesystem;

// ---- roles ----

inline constexpr std::string_view ROLE_STRATEGY_DEVELOPER = "AI 策略开发师";
inline constexpr std::string_view ROLE_TREND_ANALYST = "趋势分析师";
inline constexpr std::string_view ROLE_RISK_MANAGER = "风险管理员";
inline constexpr std::string_view ROLE_M2_BRAIN = "M2 决策主脑";
inline constexpr std::string_view ROLE_LOCAL_PATROL = "本地巡查(兜底)";
inline constexpr std::string_view ROLE_TRAINER = "离线训练师";
// The six built-in roles in their listing order.
const std::vector<std::string>& all_roles();

// The built-in system prompt of a role (empty for a role without one). The
// prompts name the active trading symbol, fixed for the life of the process
// when first asked.
std::string role_system_prompt(std::string_view role);

// The built-in record of a role ({role, role_key, description, model,
// status "ready"}), absent for a role that is not built in.
std::optional<Json> builtin_role_record(std::string_view role);

// Role name -> role record: personas (or the built-in records when none
// loads), with the bindings of `agent_models.json` applied field by field in
// file order. An ordered map (listing order) as a JSON object.
Json load_agent_models();
// The record of one role, absent when none.
std::optional<Json> resolve_agent_model(std::string_view role);

// ---- providers ----

// Provider name -> provider record (with `_name`), as a JSON object in file
// order: the chosen system file, then the custom providers and overrides.
Json load_llm_providers();

struct ProviderForModel {
  std::optional<std::string> provider;  // absent for an id without "/"
  std::string model;                    // the part after the first "/"
  std::optional<Json> record;           // absent when no provider has that name
};
ProviderForModel resolve_provider_for_model(std::string_view model_id);

// ---- keys ----

// The record's `apiKey`, else the environment key its `baseUrl` or `_name`
// points at; empty when none.
std::string get_api_key(const Json& provider_record);
// The key of the direct call path: the environment variable of the exact
// provider name, the record's `apiKey`, then `app_config.json`.
std::string get_provider_api_key(std::string_view provider_name);
// "provider/model" of a role for the direct call path.
std::string resolve_role_model(std::string_view role);
std::string resolve_trainer_model();

// The masked form of a key: empty for an empty key; the first 4 characters
// and "****" for a key of at most 8 characters; else the first 4, "****" and
// the last 4.
std::string mask_key(std::string_view key);
// `text` with every occurrence of `key` replaced by its masked form ("****"
// when the key is so short that its masked form would still show it whole).
// Every text that leaves the gateway (logs, errors, answers) passes here.
std::string scrub_key(std::string text, std::string_view key);

// ---- files ----

// The settings files of the gateway (the configuration folder of the
// storage root).
std::filesystem::path agent_models_path();
std::filesystem::path llm_providers_path();
std::filesystem::path custom_providers_path();
// `openclaw.json` of the LLM configuration folder (it may not exist).
std::filesystem::path legacy_providers_path();

// Damage recovery of a settings file: absent when missing; a file that
// cannot be read or parsed is logged, served from a parsing `.bak`, else
// moved aside as `<file>.corrupted_<epoch seconds>` and read as {}.
std::optional<Json> safe_load_json(const std::filesystem::path& path);

// The placeholder key a custom provider record may not install.
inline constexpr std::string_view kPlaceholderTestKey = "sk-test";

// Lays a custom provider record over a system one (models merged by id, a
// key only when it is a real one, other non-empty values replacing).
void deep_merge_provider(Json& base, const Json& custom);

}  // namespace pelmora::llm
