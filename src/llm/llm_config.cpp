/*
 * Works out which model a role uses, which provider record serves a model and which key goes with
 * it, from JSON settings, environment variables and built-in tables. Role records start from the
 * personas, or the built-in table when there are none, and take the bindings of
 * `agent_models.json` on top; provider records start from one system file and take
 * `custom_providers.json` on top. Both sets are rebuilt at each call, while the role list and the
 * system prompts are built once per process. Loading can change the disk: a damaged settings file
 * without a usable backup is moved aside.
 */
#include "llm/llm_config.hpp"

#include <algorithm>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "core/provider_keys.hpp"
#include "core/trading_context.hpp"

namespace pelmora::llm {

namespace {


constexpr std::size_t kSettingsMaxBytes = std::size_t{16 * 1024 * 1024};
// The last resort of the direct path, reached when neither a binding nor the role's record names a
// model.
constexpr std::string_view kDefaultRoleModel = "deepseek/deepseek-v4-pro";

struct BuiltinRole {
  std::string_view role, role_key, model, description;
};

// Row order is the order `all_roles()` returns. A row's model holds until a binding names another,
// and its provider is the text before the first slash.
const BuiltinRole kBuiltinRoles[] = {
    {ROLE_STRATEGY_DEVELOPER, "ai_strategy_developer", "deepseek/deepseek-v4-pro",
     "专用于策略定制、文章导入、多链接聚合与策略草稿编译。"},
    {ROLE_TREND_ANALYST, "trend_analyst", "deepseek/deepseek-v4-pro",
     "宏观方向指挥官。基于多时段技术数据 + 账户状态决策 LONG/SHORT/NEUTRAL。"},
    {ROLE_RISK_MANAGER, "risk_manager", "deepseek/deepseek-v4-pro",
     "信号二次验证。每个信号发出前做方向合理性检查、置信度校准、风险标记。"},
    {ROLE_M2_BRAIN, "m2_brain", "deepseek/deepseek-v4-flash", "多智能体聚合决策主脑。"},
    {ROLE_LOCAL_PATROL, "local_patrol", "omlx/Qwen3.5-4B-MLX-4bit", "本地轻量兜底巡查模型。"},
    {ROLE_TRAINER, "trainer", "deepseek/deepseek-v4-pro", "离线训练、复盘与参数建议模型。"},
};

// Environment keys by a word of the provider's address or name, in lookup order.
struct KeyVariable {
  std::string_view word;
  const char* variable;
};
// Order matters: `get_api_key` takes the first matching row whose variable is set, so an earlier
// word wins when a record matches several.
const KeyVariable kKeyVariables[] = {
    {"deepseek", "DEEPSEEK_API_KEY"}, {"openai", "OPENAI_API_KEY"},  {"anthropic", "ANTHROPIC_API_KEY"},
    {"claude", "ANTHROPIC_API_KEY"},  {"google", "GOOGLE_API_KEY"},  {"gemini", "GOOGLE_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
};
// The providers whose exact name has a key variable on the direct path.
const KeyVariable kDirectKeyVariables[] = {
    {"deepseek", "DEEPSEEK_API_KEY"}, {"openai", "OPENAI_API_KEY"}, {"anthropic", "ANTHROPIC_API_KEY"},
    {"google", "GOOGLE_API_KEY"},     {"minimax", "MINIMAX_API_KEY"},
};

// Built on first use and then fixed: the trading context is read once here, so a symbol changed
// later does not reach these prompts within the process. The transparent comparator lets callers
// look up by string_view without building a string.
const std::map<std::string, std::string, std::less<>>& system_prompts() {
  static const std::map<std::string, std::string, std::less<>> prompts = [] {
    const core::TradingContext ctx = core::get_trading_context();
    const std::string symbol = ctx.role_identity_cn();
    std::map<std::string, std::string, std::less<>> p;
    p[std::string(ROLE_STRATEGY_DEVELOPER)] =
        "你是一个面向 " + symbol +
        " 自动交易系统的 AI 策略开发师。你的任务是把自然语言需求、文章链接、市场上下文与策略目标，"
        "编译为结构化、可治理、可回测的策略草稿 JSON 对象（策略草稿 JSON 对象），必要时编写策略插件代码。"
        "只输出结构化结果，不做空泛解释。";
    p[std::string(ROLE_TREND_ANALYST)] = "You are a strategic macro commander for a " + ctx.role_identity_en() +
                                         " algorithmic trading system. You make directional decisions based on "
                                         "technical data. Always output valid JSON.";
    p[std::string(ROLE_RISK_MANAGER)] = "你是一个专业的" + symbol + "交易信号验证与风险管理专家。只返回JSON，不做解释。";
    p[std::string(ROLE_M2_BRAIN)] = "你是一位专业的量化交易策略师，负责深度分析策略参数调整建议。";
    p[std::string(ROLE_LOCAL_PATROL)] = "You are a local patrol agent checking system health and trade validity.";
    p[std::string(ROLE_TRAINER)] = "你是一位专业的量化交易策略师与培训师，负责生成和改进交易策略代码。";
    return p;
  }();
  return prompts;
}

// A number of a settings file: JSON numbers as they are, texts read as
// numbers; absent for anything else.
std::optional<Json> number_field(const Json& obj, std::string_view key) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return *v;
  if (v->is_string()) {
    if (auto n = base::number_from_text(base::trim(v->get<std::string>()))) {
      // Keeps whole numbers integral: the text "4096" becomes the integer 4096, while "4096.0"
      // contains a dot and stays floating, as does "0.7".
      if (auto whole = base::whole_part(*n); whole && static_cast<double>(*whole) == *n &&
                                               v->get<std::string>().find('.') == std::string::npos)
        return Json(*whole);
      return Json(*n);
    }
  }
  return std::nullopt;
}

bool is_zero(const Json& number) { return number.is_number() && number.get<double>() == 0.0; }

// Unlike `safe_load_json`, this tries no backup and leaves a bad file where it is; the persona is
// just skipped.
std::optional<Json> load_persona(const fs::path& path) {
  base::JsonLimits limits;
  limits.max_bytes = kSettingsMaxBytes;
  auto read = base::read_bounded_json(path, limits);
  if (!read.value) {
    base::log_warning("Failed to load persona file: " + path.string());
    return std::nullopt;
  }
  if (!read.value->is_object()) return std::nullopt;
  return std::move(*read.value);
}

// Persona records by role, in file-name order.
std::vector<std::pair<std::string, Json>> load_personas() {
  std::vector<std::pair<std::string, Json>> out;
  const fs::path dir = core::get_config_dir() / "personas";
  std::error_code ec;
  // A missing folder yields no personas, which makes `load_agent_models` fall back to the built-in
  // table.
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // Directory iteration has no defined order; sorting makes the winner among files that share a
  // role predictable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto record = load_persona(f);
    if (!record) continue;
    const std::string role = base::json_str(*record, "role");
    if (role.empty()) continue;  // a file without a role is no persona, silently
    (*record)["status"] = "ready";
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == role; });
    // The later file replaces the whole earlier record but keeps its position: if a.json and
    // b.json name the same role, b.json's content stands.
    if (it != out.end()) it->second = std::move(*record);
    else out.emplace_back(role, std::move(*record));
  }
  return out;
}

// Lays a binding over a role record in place. Empty or absent fields leave the record's own value,
// so a binding may carry nothing but a model.
void apply_binding(Json& record, const Json& binding) {
  const std::string model = base::trim(base::json_str(binding, "model"));
  if (!model.empty()) record["model"] = model;
  const std::string status = base::json_str(binding, "status");
  if (!status.empty()) record["status"] = status;
  if (auto t = number_field(binding, "temperature")) record["temperature"] = *t;
  // A zero token limit counts as not set and keeps the earlier limit, whereas a zero temperature
  // is a real setting and is taken above.
  if (auto m = number_field(binding, "max_tokens"); m && !is_zero(*m)) record["max_tokens"] = *m;
  if (auto s = number_field(binding, "timeout_sec")) record["timeout_sec"] = *s;
  // The description only fills a gap; one from a persona or the built-in table is kept.
  if (!record.contains("description")) {
    if (const Json* d = base::json_find(binding, "description")) record["description"] = *d;
  }
  if (const Json* k = base::json_find_set(binding, "api_key_configured")) record["api_key_configured"] = *k;
}

std::string lower(std::string_view s) { return base::to_lower(s); }

// Exact, case-sensitive match on the provider name, with no look at its address; null when the
// name has no row.
const char* direct_key_variable(std::string_view provider) {
  for (const auto& row : kDirectKeyVariables)
    if (row.word == provider) return row.variable;
  return nullptr;
}

}  // namespace

const std::vector<std::string>& all_roles() {
  static const std::vector<std::string> roles = [] {
    std::vector<std::string> r;
    for (const auto& b : kBuiltinRoles) r.emplace_back(b.role);
    return r;
  }();
  return roles;
}

// A role without a built-in prompt gives an empty string rather than an error.
std::string role_system_prompt(std::string_view role) {
  const auto& prompts = system_prompts();
  auto it = prompts.find(role);
  return it == prompts.end() ? std::string() : it->second;
}

std::optional<Json> builtin_role_record(std::string_view role) {
  for (const auto& b : kBuiltinRoles) {
    if (b.role != role) continue;
    return Json{{"role", b.role}, {"role_key", b.role_key}, {"description", b.description},
                {"model", b.model},  {"status", "ready"}};
  }
  return std::nullopt;
}

fs::path agent_models_path() { return core::get_config_dir() / "agent_models.json"; }
fs::path llm_providers_path() { return core::get_config_dir() / "llm_providers.json"; }
fs::path custom_providers_path() { return core::get_config_dir() / "custom_providers.json"; }
fs::path legacy_providers_path() { return core::get_llm_config_dir() / "openclaw.json"; }

// Three outcomes for callers to tell apart: nullopt when there is no file, the parsed value when
// it or its backup can be read, and an empty object when both fail. The last also passes an
// is_object() check, so it reads as a file without entries.
std::optional<Json> safe_load_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  base::JsonLimits limits;
  limits.max_bytes = kSettingsMaxBytes;
  auto read = base::read_bounded_json(path, limits);
  // The file can vanish between the existence check above and the read; that counts as absent, not
  // as corrupt.
  if (read.fault == base::JsonFault::missing) return std::nullopt;
  if (read.value) return std::move(*read.value);
  base::log_error("Corrupted config file: " + path.string() + " \xE2\x80\x94 " + read.error);
  fs::path bak = path;
  bak += ".bak";
  if (fs::exists(bak, ec)) {
    auto backup = base::read_bounded_json(bak, limits);
    if (backup.value) {
      base::log_warning("Recovering from backup: " + path.string());
      // The damaged file stays in place here, so later loads come through the backup again until
      // the file is rewritten.
      return std::move(*backup.value);
    }
  }
  // The epoch second in the name keeps copies set aside at different times apart. Once the rename
  // succeeds, the next load finds no file and returns nullopt.
  fs::path aside = path;
  aside += ".corrupted_" + std::to_string(base::now_epoch_s());
  fs::rename(path, aside, ec);
  if (!ec) base::log_warning("Renamed corrupted file to " + aside.string());
  return Json::object();
}

Json load_agent_models() {
  Json records = Json::object();
  for (auto& [role, record] : load_personas()) records[role] = std::move(record);
  // A single usable persona is enough to leave the built-in table out; a built-in role without a
  // persona then appears only if a binding names it.
  if (records.empty()) {
    for (const auto& b : kBuiltinRoles) records[std::string(b.role)] = *builtin_role_record(b.role);
  }
  try {
    auto bindings = safe_load_json(agent_models_path());
    // A damaged file arrives as an empty object, fails the array test and leaves the base records
    // unchanged.
    if (!bindings || !bindings->is_array()) return records;
    for (const Json& binding : *bindings) {
      if (!binding.is_object()) continue;
      const std::string role = base::trim(base::json_str(binding, "role"));
      if (role.empty()) continue;
      // The starting record is the one gathered so far, else the built-in row, else a bare role.
      // With two bindings for one role the second is laid over the result of the first, so its
      // non-empty fields win.
      Json record;
      if (records.contains(role)) record = records[role];
      else if (auto b = builtin_role_record(role)) record = std::move(*b);
      else record = Json{{"role", role}};
      apply_binding(record, binding);
      records[role] = std::move(record);
    }
  } catch (const std::exception& e) {
    // The bindings applied so far stand; the rest of the file is skipped.
    base::log_warning(std::string("agent_models.json not fully applied: ") + e.what());
  }
  return records;
}

std::optional<Json> resolve_agent_model(std::string_view role) {
  Json records = load_agent_models();
  auto it = records.find(std::string(role));
  if (it == records.end()) return std::nullopt;
  return *it;
}

// Merges `custom` into `base` in place. Models are matched by id and replaced whole, not field by
// field: base models a and b with custom models b and c give a, the custom b, then c. Base entries
// without an id are dropped by such a merge.
void deep_merge_provider(Json& base, const Json& custom) {
  for (auto it = custom.begin(); it != custom.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "_name") continue;
    if (key == "models" && value.is_array() && base.contains("models") && base["models"].is_array()) {
      Json merged = Json::array();
      for (const Json& m : base["models"])
        if (m.is_object() && m.contains("id")) merged.push_back(m);
      for (const Json& m : value) {
        if (!m.is_object() || !m.contains("id")) continue;
        // Both loops admit only entries with an id, which the const lookup x["id"] relies on.
        auto same = std::find_if(merged.begin(), merged.end(), [&](const Json& x) { return x["id"] == m["id"]; });
        if (same != merged.end()) *same = m;
        else merged.push_back(m);
      }
      base["models"] = std::move(merged);
    } else if (key == "apiKey") {
      // A blank key, the placeholder test key or a text containing "YOUR_" in any letter case does
      // not displace the key already in the base record.
      const std::string k = value.is_string() ? base::trim(value.get<std::string>()) : std::string();
      if (!k.empty() && k != kPlaceholderTestKey && base::to_upper(k).find("YOUR_") == std::string::npos)
        base["apiKey"] = value;
    } else if (base::json_truthy(value)) {
      // Falsy values are skipped, so a custom file can replace a base field but not clear it.
      base[key] = value;
    }
  }
}

Json load_llm_providers() {
  Json providers = Json::object();
  std::error_code ec;
  fs::path system_file;
  // Only the first file that exists is used. If it turns out damaged or lists no providers, the
  // later candidates are not tried.
  for (const fs::path& candidate :
       {llm_providers_path(), core::code_root() / "llm_providers.json", legacy_providers_path()}) {
    if (fs::exists(candidate, ec)) {
      system_file = candidate;
      break;
    }
  }
  if (!system_file.empty()) {
    auto doc = safe_load_json(system_file);
    if (doc && doc->is_object()) {
      const Json* list = base::json_find(*doc, "providers");
      // Two layouts are accepted: "providers" at the top level, or nested under "models".
      if (!list || !list->is_object()) {
        const Json* models = base::json_find(*doc, "models");
        list = models ? base::json_find(*models, "providers") : nullptr;
      }
      if (list && list->is_object()) {
        for (auto it = list->begin(); it != list->end(); ++it) {
          if (!it.value().is_object()) continue;
          Json record = it.value();
          // The map key overrides any "_name" in the file; `get_api_key` later matches key
          // variables against this name.
          record["_name"] = it.key();
          providers[it.key()] = std::move(record);
        }
      }
    }
  }
  auto custom = safe_load_json(custom_providers_path());
  if (custom && custom->is_object()) {
    if (const Json* list = base::json_find(*custom, "providers"); list && list->is_object()) {
      for (auto it = list->begin(); it != list->end(); ++it) {
        if (!it.value().is_object()) continue;
        if (providers.contains(it.key())) {
          deep_merge_provider(providers[it.key()], it.value());
        } else {
          Json record = it.value();
          record["_name"] = it.key();
          providers[it.key()] = std::move(record);
        }
      }
    }
    // Runs after the merge, so an override's pricing replaces that of either file. Nothing but
    // "pricing" is read from an override.
    if (const Json* overrides = base::json_find(*custom, "overrides"); overrides && overrides->is_object()) {
      for (auto it = overrides->begin(); it != overrides->end(); ++it) {
        if (!it.value().is_object()) continue;
        // An override for an unknown provider creates a record holding its name and, if given, its
        // pricing, but no address or key.
        if (!providers.contains(it.key())) providers[it.key()] = Json{{"_name", it.key()}};
        if (const Json* pricing = base::json_find(it.value(), "pricing"); pricing && pricing->is_object())
          providers[it.key()]["pricing"] = *pricing;
      }
    }
  }
  return providers;
}

// Splits at the first slash only: "a/b/c" gives provider "a" and model "b/c". Without a slash
// provider and record stay unset; with an unlisted provider only the record does.
ProviderForModel resolve_provider_for_model(std::string_view model_id) {
  ProviderForModel out;
  const auto slash = model_id.find('/');
  if (slash == std::string_view::npos) {
    out.model = std::string(model_id);
    return out;
  }
  out.provider = std::string(model_id.substr(0, slash));
  out.model = std::string(model_id.substr(slash + 1));
  Json providers = load_llm_providers();
  if (auto it = providers.find(*out.provider); it != providers.end()) out.record = *it;
  return out;
}

// The record's own key comes before the environment, the reverse of `get_provider_api_key`. An
// empty result means no key was found.
std::string get_api_key(const Json& provider_record) {
  const std::string own = base::json_str(provider_record, "apiKey");
  if (!own.empty()) return own;
  const std::string url = lower(base::json_str(provider_record, "baseUrl"));
  const std::string name = lower(base::json_str(provider_record, "_name"));
  for (const auto& row : kKeyVariables) {
    // The address matches by substring, the name only in full. A record named "minimax" whose
    // address contains "openai" therefore tries OPENAI_API_KEY before MINIMAX_API_KEY.
    if (url.find(row.word) == std::string::npos && name != row.word) continue;
    if (auto v = base::get_env(row.variable); v && !v->empty()) return *v;
  }
  return "";
}

// Looks in the environment first, then in the provider record, then in the application settings,
// and returns the first non-empty key.
std::string get_provider_api_key(std::string_view provider_name) {
  const char* variable = direct_key_variable(provider_name);
  if (variable) {
    if (auto v = base::get_env(variable); v && !v->empty()) return *v;
  }
  Json providers = load_llm_providers();
  if (auto it = providers.find(std::string(provider_name)); it != providers.end()) {
    const std::string own = base::json_str(*it, "apiKey");
    if (!own.empty()) return own;
  }
  try {
    const Json settings = core::load_app_config();
    std::vector<std::string> names;
    if (variable) names.emplace_back(variable);
    // Gives providers without a table row a name too: "omlx" looks up OMLX_API_KEY. For "deepseek"
    // both names are the same.
    names.push_back(base::to_upper(provider_name) + "_API_KEY");
    for (const auto& n : names) {
      const std::string v = base::json_str(settings, n);
      if (!v.empty()) return v;
    }
  } catch (const std::exception& e) {
    // Unreadable settings hold no key; the caller reports the missing key.
    base::log_warning_once(std::string("app_config.json unreadable for provider keys: ") + e.what());
  }
  return "";
}

namespace {
std::string bound_model_for_direct_path(std::string_view role) {
  // The first binding with a model, read plainly: the file as it is, no recovery.
  std::optional<Json> bindings;
  try {
    // The strict reader is used so that this lookup itself does not set off the backup and rename
    // steps of `safe_load_json`; the fallback through `resolve_agent_model` below still can.
    bindings = core::read_settings_strict(agent_models_path());
  } catch (const std::exception&) {
    // A damaged binding file names no model here; the role records decide.
  }
  if (bindings && bindings->is_array()) {
    for (const Json& b : *bindings) {
      if (!b.is_object() || base::json_str(b, "role") != role) continue;
      const std::string model = base::trim(base::json_str(b, "model"));
      // The first matching binding with a model wins here, while `load_agent_models` lets a later
      // one override it.
      if (!model.empty()) return model;
    }
  }
  if (auto record = resolve_agent_model(role)) {
    const std::string model = base::json_str(*record, "model");
    if (!model.empty()) return model;
  }
  return std::string(kDefaultRoleModel);
}
}  // namespace

std::string resolve_role_model(std::string_view role) {
  if (role == ROLE_TRAINER) return resolve_trainer_model();
  return bound_model_for_direct_path(role);
}

std::string resolve_trainer_model() {
  // TRAINER_MODEL outranks every binding, but for the trainer role alone; an empty value counts as
  // unset.
  if (auto v = base::get_env("TRAINER_MODEL"); v && !v->empty()) return *v;
  return bound_model_for_direct_path(ROLE_TRAINER);
}

std::string mask_key(std::string_view key) {
  if (key.empty()) return "";
  // Characters, not bytes: a key is text.
  const std::size_t n = base::utf8_length(key);
  const std::string head = base::utf8_truncate(key, 4);
  // Showing both ends needs more than eight characters, so that head and tail cannot overlap:
  // "abcdefghijkl" becomes "abcd****ijkl", while "abcdefgh" becomes "abcd****".
  if (n <= 8) return head + "****";
  std::string tail(key);
  std::size_t cut = tail.size();
  for (int i = 0; i < 4 && cut > 0; ++i) {
    // Each round steps back one byte, then over UTF-8 continuation bytes (10xxxxxx), so the tail
    // starts on a character boundary.
    do --cut;
    while (cut > 0 && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80);
  }
  return head + "****" + tail.substr(cut);
}

std::string scrub_key(std::string text, std::string_view key) {
  // An empty key would match at every position, and the loop below would keep inserting text
  // without end.
  if (key.empty()) return text;
  std::string masked = mask_key(key);
  // The mask of a key of up to four characters still contains it: "abc" masks to "abc****". Plain
  // asterisks are used instead.
  if (masked.find(key) != std::string::npos) masked = "****";
  // The search resumes after the inserted mask, so replaced text is not scanned again.
  for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + masked.size()))
    text.replace(pos, key.size(), masked);
  return text;
}

}  // namespace pelmora::llm
