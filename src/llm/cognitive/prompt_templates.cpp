/*
 * Turns a role or template name into finished prompt text. The engine reads the symbol's identity
 * and the persona files once at construction; render then picks a raw text, lays the call's values
 * over the identity and has fill_placeholders do the substitution. Schema and model settings come
 * from the same persona records. One engine is shared by the process through a holder whose mutex
 * covers creation and removal; the engine's query methods are const and only read what the
 * constructor stored.
 */
#include "llm/cognitive/prompt_templates.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_context.hpp"

namespace pelmora::llm::cognitive {

namespace {

// Braces are syntax in these texts: a literal one has to be doubled, or fill_placeholders rejects
// the whole prompt. The names symbol and asset_name are supplied by the engine itself, so these
// prompts need no values from the caller.
const std::map<std::string, std::string, std::less<>>& role_prompts() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"trend_analyst",
       "You are a strategic macro commander for a {asset_name} ({symbol}) algorithmic trading system. You make "
       "directional decisions based on technical data. Always output valid JSON."},
      {"risk_manager", "你是一个专业的{symbol}交易信号验证与风险管理专家。只返回JSON，不做解释。"},
      {"m2_brain", "你是一位专业的量化交易策略师，负责深度分析策略参数调整建议。"},
      {"trainer", "你是一位专业的量化交易策略师与培训师，负责生成和改进交易策略代码。当前交易品种: {symbol} ({asset_name})"},
      {"local_patrol",
       "You are a local patrol agent checking system health and trade validity for {symbol} ({asset_name}). Output "
       "valid JSON only."},
  };
  return table;
}

// Besides the symbol's identity these texts need values from the caller, such as session_data or
// signal_data. render looks here last, so a persona prompt or a role prompt of the same name wins.
const std::map<std::string, std::string, std::less<>>& specialised_templates() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"market_interpreter",
       "You are the Real-time Market Interpreter for a {asset_name} ({symbol}) algorithmic trading system. Your job "
       "is to produce a structured JSON interpretation of the current market state using ONLY the provided data.\n"
       "\n## Current Market Data\n{session_data}\n"
       "\n## Instructions\n"
       "1. Classify the market structure: trending, ranging, transition or extreme.\n"
       "2. Identify the dominant direction and its strength.\n"
       "3. Detect pullback phases.\n"
       "4. Give execution advice as buy and sell multipliers.\n"
       "\nOutput JSON with: structure, direction, strength, pullback_phase, buy_multiplier, sell_multiplier, "
       "execution_advice, risk_flags"},
      {"commander",
       "You are the Commander (Macro Strategic Agent) for a {asset_name} ({symbol}) algorithmic trading system.\n"
       "\n## Regime Context\n{regime_context}\n"
       "\n## Multi-Session Analysis\n{session_analysis}\n"
       "\n## Macro Correlation\n{correlation_section}\n"
       "\n## Position Context\n{position_context}\n"
       "\n## Direction Rules\n{direction_rules}\n"
       "\nOutput JSON with: direction (LONG/SHORT/NEUTRAL), confidence (0.0-1.0), probability (0.0-1.0), phase "
       "(FRESH/DEGRADED), reason, conviction, timeframe, risk_appetite, macro_regime, key_levels"},
      {"verifier",
       "你是一个专业的{symbol}交易信号验证专家。\n"
       "\n## 待验证信号\n{signal_data}\n"
       "\n## 市场特征\n{market_features}\n"
       "\n请逐项检查：RSI超买超卖、ADX趋势强度、连续亏损风险、spread异常。\n"
       "输出JSON: verified(bool), confidence_adjustment(float), risk_flags(list), recommendation(str)"},
      {"morning_briefing",
       "Generate a daily trading briefing for {asset_name} ({symbol}).\n"
       "\n## Yesterday's Performance\n{yesterday_stats}\n"
       "\n## Current Market State\n{market_state}\n"
       "\n## Today's Outlook\nProvide: expected_range, key_levels, session_notes, risk_alerts"},
  };
  return table;
}

// Explicit ASCII ranges keep the test independent of the locale and well defined for negative char
// values, as UTF-8 bytes can be.
bool placeholder_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The mutex protects the pointer, not the use of the engine behind it.
struct EngineHolder {
  std::mutex mutex;
  std::unique_ptr<PromptTemplateEngine> engine;
};
EngineHolder& engine_holder() {
  static EngineHolder holder;
  return holder;
}

}  // namespace

// One pass from left to right: inserted values are not scanned again, so braces inside session
// data do no harm. With symbol XAUUSD, "{symbol} {{x}}" becomes "XAUUSD {x}".
std::optional<std::string> fill_placeholders(const std::string& text, const Json& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      // A lone closing brace makes the text malformed; the part built so far is dropped, so no
      // caller sees a half-filled prompt.
      return std::nullopt;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    // This test has to come before the name scan, which would take the second brace for an empty
    // name and reject the text.
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && placeholder_char(text[end])) ++end;
    // Rejects an empty name, a text that ends inside the name, and any other character before the
    // closing brace, such as the colon in "{price:.2f}".
    if (end == i + 1 || end >= text.size() || text[end] != '}') return std::nullopt;
    const Json* v = base::json_find(values, std::string_view(text).substr(i + 1, end - i - 1));
    if (!v) return std::nullopt;
    out += v->is_string() ? v->get<std::string>() : base::py_str(*v);
    // Leaves the index on the closing brace; the loop's own increment steps past it.
    i = end;
  }
  return out;
}

// The identity is copied here, so an existing engine keeps the symbol it was built with.
PromptTemplateEngine::PromptTemplateEngine(const std::optional<std::filesystem::path>& persona_dir) {
  const core::TradingContext context = core::get_trading_context();
  variables_ = Json{{"symbol", context.symbol}, {"asset_name", context.asset_name},
                    {"display_name", context.display_name}};
  // With an error code, is_directory answers false instead of throwing, and the engine goes on
  // with the built-in texts alone.
  std::error_code ec;
  if (!persona_dir || !std::filesystem::is_directory(*persona_dir, ec)) return;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(*persona_dir, ec))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // Directory order is unspecified. Sorting makes the outcome repeatable when two files carry the
  // same role_key: the later path replaces the earlier one.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    base::BoundedJson read = base::read_bounded_json(file);
    // A persona that cannot be read is skipped: the built-in prompts stay.
    if (!read.value || !read.value->is_object()) continue;
    std::string key = base::json_str(*read.value, "role_key");
    if (key.empty()) key = file.stem().string();
    personas_[key] = std::move(*read.value);
  }
}

std::string PromptTemplateEngine::render(const std::string& template_name, const Json& values) const {
  std::string raw;
  if (auto it = personas_.find(template_name); it != personas_.end()) {
    // A persona without a usable system_prompt leaves the text empty and falls through to the
    // built-in tables, so a file may set only a schema or model settings.
    if (const Json* p = base::json_find(it->second, "system_prompt"); p && p->is_string()) raw = p->get<std::string>();
  }
  if (raw.empty()) {
    if (auto it = role_prompts().find(template_name); it != role_prompts().end()) raw = it->second;
    else if (auto t = specialised_templates().find(template_name); t != specialised_templates().end()) raw = t->second;
  }
  if (raw.empty()) return "";
  // Works on a copy, so the values of one call do not leak into the next.
  Json vars = variables_;
  if (values.is_object())
    for (auto it = values.begin(); it != values.end(); ++it) vars[it.key()] = it.value();
  // Filling is all or nothing: one missing value returns the raw text with even {symbol} left in
  // place.
  return fill_placeholders(raw, vars).value_or(raw);
}

std::optional<Json> PromptTemplateEngine::get_output_schema(const std::string& role_key) const {
  auto it = personas_.find(role_key);
  if (it == personas_.end()) return std::nullopt;
  const Json* schema = base::json_find(it->second, "output_schema");
  if (!schema || schema->is_null()) return std::nullopt;
  return *schema;
}

// Each setting is overridden on its own: a key that is missing or null in the persona keeps its
// default, and any other value is taken with the JSON type the file gave it.
Json PromptTemplateEngine::get_role_config(const std::string& role_key) const {
  Json config{{"model", ""}, {"temperature", 0.5}, {"max_tokens", 600}, {"timeout_sec", 30}};
  auto it = personas_.find(role_key);
  if (it == personas_.end()) return config;
  for (const char* key : {"model", "temperature", "max_tokens", "timeout_sec"})
    if (const Json* v = base::json_find(it->second, key); v && !v->is_null()) config[key] = *v;
  return config;
}

PromptTemplateEngine& get_template_engine(const std::optional<std::filesystem::path>& persona_dir) {
  EngineHolder& holder = engine_holder();
  // Held through construction, so two first calls at once cannot build two engines.
  std::lock_guard<std::mutex> g(holder.mutex);
  if (!holder.engine) {
    std::optional<std::filesystem::path> dir = persona_dir;
    // An explicit folder is passed on as it is; if it does not exist, config/personas is not tried
    // in its place.
    if (!dir) {
      std::error_code ec;
      const std::filesystem::path own = core::get_app_dir() / "config" / "personas";
      if (std::filesystem::is_directory(own, ec)) dir = own;
    }
    holder.engine = std::make_unique<PromptTemplateEngine>(dir);
  }
  return *holder.engine;
}

// Destroys the engine, so references obtained from get_template_engine before this call must not
// be used afterwards.
void forget_template_engine() {
  EngineHolder& holder = engine_holder();
  std::lock_guard<std::mutex> g(holder.mutex);
  holder.engine.reset();
}

}  // namespace pelmora::llm::cognitive
