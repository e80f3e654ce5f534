#include "dashboard/server/chat_routes.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <regex>
#include <string>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/lang_manager.hpp"
#include "core/provider_keys.hpp"
#include "dashboard/server/daemon_control.hpp"
#include "dashboard/strategies/interactive_builder.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "llm/llm_call.hpp"
#include "ops/chat_command.hpp"
#include "positions/terminal_view.hpp"
#include "risk/rule_engine.hpp"

namespace pelmora::dashboard {

namespace {

namespace fs = std::filesystem;

constexpr const char* kChatSystemPrompt =
    "你是量化交易系统的AI助手,名叫 Caskelt 智能体,专业、机智,略带幽默。"
    "你可以回答关于黄金交易和系统当前状态的问题。请简短回答。";

std::string clock_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string chat_key() {
  if (auto env = base::get_env("DEEPSEEK_API_KEY"); env && !base::trim(*env).empty()) return base::trim(*env);
  const Json cfg = core::load_app_config();
  const Json* v = base::json_find(cfg, "DEEPSEEK_API_KEY");
  return v && v->is_string() ? base::trim(v->get<std::string>()) : std::string();
}

// How long the model may take: `chat_model_timeout_sec` of the settings, a
// positive number of seconds, else 15.
double chat_timeout_seconds() {
  constexpr double kDefault = 15.0;
  const Json cfg = core::load_app_config();
  const Json* v = base::json_find(cfg, "chat_model_timeout_sec");
  const std::optional<double> n = v ? base::json_to_number(*v, false) : std::nullopt;
  return n && std::isfinite(*n) && *n > 0.0 ? std::min(*n, 600.0) : kDefault;
}

// Writes the per-trade risk limit (percent) of the risk rules, other keys
// kept, with the clamp rule's threshold following it, so a plan above the
// new limit is clamped to it; false with the reason (in the page's
// language) when it could not.
bool write_max_risk(double pct, std::string& why, const std::string& lang) {
  const auto path = core::get_config_dir() / "risk_governor_rules.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    why = core::in_language(lang, "msg.chat.noRulesFile", {}, "风控规则文件不存在");
    return false;
  }
  const std::string malformed = core::in_language(lang, "msg.chat.rulesFileMalformed", {}, "风控规则文件格式不对");
  const auto done = core::update_settings_file(
      path, core::read_settings_strict,
      [pct, &malformed](std::optional<Json>& content) {
        if (!content || !content->is_object()) throw std::runtime_error(malformed);
        risk::set_per_trade_risk_limit(*content, pct);
        return true;
      },
      core::kSettingsFileMode);
  if (!done.written()) why = done.error.empty() ? core::in_language(lang, "msg.chat.writeFailed", {}, "写入失败") : done.error;
  return done.written();
}

struct ChatReply {
  std::string text;
  std::optional<bool> applied;
};

// The chat command rules in force: the storage root's own copy when there is
// one, else the installation's (in a development run, the shipped copy in
// the source tree's resources).
fs::path chat_rules_file() {
  std::error_code ec;
  const fs::path own = ops::chat_command_rules_path(core::get_storage_root());
  if (fs::is_regular_file(own, ec)) return own;
  const fs::path installed = ops::chat_command_rules_path(core::code_root());
  if (!core::is_installed_build() && !fs::is_regular_file(installed, ec))
    return ops::chat_command_rules_path(core::code_root() / "resources");
  return installed;
}

// A reply's text in the page's language: `chinese` as the chat writes it, or
// its English form `msg.<key>` (see core::in_language).
std::string reply_in(const std::string& lang, const std::string& key, const Json& values, std::string chinese) {
  return core::in_language(lang, "msg." + key, values, std::move(chinese));
}

std::string refusal_text(const std::string& reason, const std::string& lang) {
  if (reason == "RULE_NOT_FOUND") return reply_in(lang, "chat.ruleNotFound", {}, "还没有配置这条指令的规则");
  if (reason == "APPROVAL_REQUIRED") return reply_in(lang, "chat.approvalRequired", {}, "这条指令需要审批");
  if (reason == "VALUE_OUT_OF_RANGE") return reply_in(lang, "chat.valueOutOfRange", {}, "数值超出允许范围");
  if (reason == "VALUE_NOT_ALLOWED") return reply_in(lang, "chat.valueNotAllowed", {}, "这个取值不在允许列表里");
  return reason;
}

// A command other than the per-trade risk and the stop, through its rule.
ChatReply ruled_command_reply(const ops::ChatCommand& cmd, const std::string& lang) {
  const std::string shown = ops::chat_value_text(cmd.value);
  const auto not_done = [&](const std::string& why) {
    return ChatReply{reply_in(lang, "chat.commandNotDone", Json{{"intent", cmd.intent}, {"value", shown}, {"why", why}},
                              "老板,指令 " + cmd.intent + " = " + shown + " 没有执行:" + why + ",什么都没改。"),
                     false};
  };
  Json result;
  try {
    const Json rules = ops::load_chat_command_rules(chat_rules_file());
    const ops::ChatTargetFiles files{core::get_config_dir() / "risk_governor_rules.json",
                                     core::code_root() / "ops" / "release_gates.json", core::runtime_state_path(""),
                                     core::get_logs_dir() / "chat_tuning_audit.ndjson"};
    result = ops::apply_command_rule(rules, cmd, ops::ChatCaller{"operator", "dashboard", "", true}, files);
  } catch (const std::exception& e) {
    return not_done(e.what());
  }
  if (base::json_find(result, "ok") && result["ok"] == true)
    return ChatReply{reply_in(lang, "chat.commandDone", Json{{"intent", cmd.intent}, {"value", shown}},
                              "好的老板,执行指令: " + cmd.intent + " = " + shown + " [LIVE]"),
                     true};
  return not_done(refusal_text(base::json_text_or(result, "reason"), lang));
}

std::optional<ChatReply> command_reply(const std::string& text, const std::string& lang) {
  std::optional<ops::ChatCommand> cmd;
  try {
    cmd = ops::parse_command(text);
  } catch (const std::exception& e) {
    // A text the pattern search cannot take is no command; the keywords and
    // the model still answer it.
    base::log_warning_once(std::string("[chat] command parse failed: ") + e.what());
    return std::nullopt;
  }
  if (!cmd) return std::nullopt;
  if (cmd->intent == "SET_MAX_RISK_PER_TRADE") {
    std::string why;
    const std::string value = ops::chat_value_text(cmd->value);
    if (write_max_risk(cmd->value.get<double>(), why, lang))
      return ChatReply{reply_in(lang, "chat.riskSet", Json{{"value", value}},
                                "收到老板!已经把单笔风险调整到 " + value + "% 啦![LIVE] 冲冲冲!"),
                       true};
    return ChatReply{reply_in(lang, "chat.riskNotSet", Json{{"why", why}}, "老板,单笔风险没有改动:" + why), false};
  }
  if (cmd->intent == "EMERGENCY_STOP") {
    const Json r = daemon_control()->stop_gateway();
    const Json* ok = base::json_find(r, "success");
    if (ok && ok->is_boolean() && ok->get<bool>())
      return ChatReply{reply_in(lang, "chat.stopped", {}, "[ALERT] 紧急刹车!我已经把交易网关停了!老板放心!"), true};
    const std::string why = base::json_text_or(r, "message", base::json_text_or(r, "error"));
    return ChatReply{reply_in(lang, "chat.notStopped", Json{{"why", why}}, "老板,交易网关没有停下:" + why), false};
  }
  return ruled_command_reply(*cmd, lang);
}

// Sets the risk level with its profile through the risk panel's own save
// (the panel's other values kept), so the pipeline reads it as any panel
// change.
ChatReply risk_level_reply(const char* level, std::string done, const std::string& lang) {
  const Json view = base::json_map_at(get_params(), "params");
  const Json profile = _risk_profile_for_level(level);
  Json body = Json::object();
  body["risk_level"] = level;
  for (auto it = profile.begin(); it != profile.end(); ++it) body[it.key()] = it.value();
  body["human_in_the_loop"] = base::json_at(view, "human_in_the_loop");
  body["account_total_loss_stop_pct"] = base::json_at(view, "account_total_loss_stop_pct");
  const Json saved = save_params(body);
  if (base::json_find(saved, "success") && saved["success"] == true) return ChatReply{std::move(done), true};
  const std::string why = base::json_text_or(saved, "error", reply_in(lang, "chat.saveFailed", {}, "保存失败"));
  return ChatReply{reply_in(lang, "chat.riskLevelNotChanged", Json{{"why", why}}, "老板,风控模式没有改动:" + why),
                   false};
}

// A keyword of the chat, in Chinese or in English (a whole word, any case).
bool says(const std::string& text, std::initializer_list<const char*> chinese, const char* english) {
  for (const char* w : chinese)
    if (text.find(w) != std::string::npos) return true;
  if (!english) return false;
  const std::regex word(std::string("\\b(?:") + english + ")\\b", std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(text, word);
}

std::optional<ChatReply> keyword_reply(const std::string& text, const std::string& lang) {
  if (says(text, {"行情", "看看"}, "price|quote|market")) {
    const bridge::HubPrice p = positions::get_price();
    const auto show = [](const std::optional<double>& v) { return v ? base::shortest_repr(*v) : std::string("--"); };
    return ChatReply{reply_in(lang, "chat.price", Json{{"bid", show(p.bid)}, {"spread", show(p.spread)}},
                              "正在盯盘呢!当前黄金价格 " + show(p.bid) + ",点差 " + show(p.spread) + ",随时准备出击![CUT]"),
                     {}};
  }
  if (says(text, {"降低仓位", "保守"}, "conservative|reduce (?:the )?position"))
    return risk_level_reply("conservative",
                            reply_in(lang, "chat.conservative", {},
                                     "没问题,我已经把风控调到【保守模式】啦!安全第一![SHIELD]\uFE0F"),
                            lang);
  if (says(text, {"激进"}, "aggressive"))
    return risk_level_reply(
        "aggressive", reply_in(lang, "chat.aggressive", {}, "收到!风控已调至【激进模式】!今天我们要大赚一笔![MONEY]"),
        lang);
  // A lone "干" is part of too many everyday words (干嘛, 干净) to raise the
  // risk level on; the reply asks for the plain word instead.
  if (says(text, {"干"}, nullptr))
    return ChatReply{
        reply_in(lang, "chat.sayAggressive", {}, "老板,风控模式没有改动:要切换到激进模式,请直接说「激进」。"), false};
  return std::nullopt;
}

HttpResponse chat(const HttpRequest& r) {
  const Json body = r.json && r.json->is_object() ? *r.json : Json::object();
  const Json* t = base::json_find(body, "text");
  const std::string text = t && t->is_string() ? t->get<std::string>() : std::string();
  if (base::trim(base::json_text_or(body, "mode")) == "strategy_builder")
    return HttpResponse::json(_process_strategy_builder_turn(text, base::trim(base::json_text_or(body, "conversation_id")),
                                                             _interactive_message_kind(text, "text")));
  // The page's language: the replies come in it (Chinese unless it is English).
  const std::string lang = base::json_text_or(body, "lang");
  if (text.empty())
    return HttpResponse::json(Json{{"success", false}, {"reply", reply_in(lang, "chat.empty", {}, "咕噜咕噜...")}});
  std::optional<ChatReply> reply = command_reply(text, lang);
  if (!reply) reply = keyword_reply(text, lang);
  if (!reply) {
    const std::string key = chat_key();
    if (key.empty()) {
      reply = ChatReply{
          reply_in(lang, "chat.noKey", {}, "咕噜咕噜... 老板,我没有配置大模型 API Key 呢,请先在配置中设置 DEEPSEEK_API_KEY!"),
          {}};
    } else {
      try {
        reply = ChatReply{llm::deepseek_chat_completion(key, "deepseek-v4-flash", kChatSystemPrompt, text, 0.7, 500,
                                                        chat_timeout_seconds()),
                          {}};
      } catch (const std::exception& e) {
        reply = ChatReply{reply_in(lang, "chat.modelFailed", Json{{"error", e.what()}}, std::string("调用大模型失败啦:") + e.what()),
                          {}};
      }
    }
  }
  Json out{{"success", true}, {"reply", reply->text}, {"timestamp", clock_now()}};
  if (reply->applied) out["applied"] = *reply->applied;
  return HttpResponse::json(out);
}

}  // namespace

void mount_chat_routes(Router& router) { router.post("/api/chat", chat, BodyShape::object, RouteRun::blocking); }

}  // namespace pelmora::dashboard
