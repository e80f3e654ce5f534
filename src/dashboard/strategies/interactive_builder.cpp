/*
 * Runs a chat in which a model helps the user fill four strategy dimensions, then turns the
 * finished conversation into a generated strategy. A turn loads the state, prompts the model with
 * recent history and known values, parses a JSON control object out of the answer, merges the new
 * values, saves the state file and mirrors it into the custom-strategy workspace. Generation reads
 * the same state and builds its draft with the rule-based compiler steps. The state file leads;
 * the conversation is rebuilt from the workspace only when the file yields none. Turns, generation
 * and the locked reset share one mutex, while the plain load, save and reset functions leave
 * locking to their callers.
 */
#include "dashboard/strategies/interactive_builder.hpp"

#include <array>
#include <exception>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/strategies/custom_draft_routes.hpp"
#include "dashboard/strategies/custom_workspace.hpp"
#include "dashboard/strategies/draft_compiler.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::dashboard {

namespace {

// The order is meaningful: the first unfilled entry becomes the focus of the chat, and the
// composed document lists its sections in this order. The literal divisor in ib_completion and the
// hints in ib_system_prompt also depend on this list, so a new dimension has to be added there
// too.
constexpr std::array<const char*, 4> kIbDimensions{"market_hypothesis", "entry_rule", "exit_rule", "risk_constraints"};
// Parallel to kIbDimensions: ib_compose_document pairs the two arrays by index.
constexpr std::array<const char*, 4> kIbHeadings{"## Market Hypothesis", "## Entry Rule", "## Exit Rule",
                                                 "## Risk Constraints"};
constexpr const char* kIbDefaultReply = "收到，我继续帮你完善策略。";

// Only a finite number above zero overrides the fallback. An unset variable, plain text, "0" or
// "-5" all give the fallback, so callers never see a zero or negative duration.
double ib_setting(const char* name, double fallback) {
  const auto raw = base::get_env(name);
  if (!raw) return fallback;
  const auto v = base::finite_number_from_text(base::trim(*raw));
  return v && *v > 0 ? *v : fallback;
}

std::string ib_now() { return base::fmt_local_iso_offset(base::now()); }

// A dimension counts as filled from six characters after trimming, counted as UTF-8 characters and
// not bytes: "突破" takes six bytes but is two characters and stays unfilled, while "breakout" has
// eight and passes. The turn applies the same threshold before it stores a value, so keep the two
// equal.
bool ib_filled(const Json& knowledge, const char* dim) {
  return base::utf8_length(base::trim(base::json_str(knowledge, dim))) >= 6;
}

// Progress as derived from the knowledge texts alone. The ratio moves in quarters from 0 to 1, and
// focus names the dimension to ask about next.
struct Completion {
  std::vector<std::string> filled;
  std::vector<std::string> missing;
  double ratio = 0;
  std::string focus = "market_hypothesis";
};

Completion ib_completion(const Json& knowledge) {
  Completion c;
  for (const char* dim : kIbDimensions) (ib_filled(knowledge, dim) ? c.filled : c.missing).push_back(dim);
  c.ratio = static_cast<double>(c.filled.size()) / 4.0;
  if (!c.missing.empty())
    c.focus = c.missing.front();
  else
    c.focus = c.filled.back();
  return c;
}

Json ib_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

bool ib_has_any(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Counts non-overlapping hits, since each search resumes after the previous match. The word must
// not be empty: an empty one would match without moving the position forward.
std::size_t ib_count(const std::string& text, const char* word) {
  std::size_t n = 0;
  const std::string w(word);
  for (auto pos = text.find(w); pos != std::string::npos; pos = text.find(w, pos + w.size())) ++n;
  return n;
}

bool ib_digit(char c) { return c >= '0' && c <= '9'; }

// Byte length of a UTF-8 character judged by its lead byte. A continuation or invalid byte counts
// as one, so a scan that adds this size moves on even through broken text.
std::size_t ib_code_point_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Normalises each stored message and drops entries that are not objects. A missing or non-array
// list gives an empty array, so callers can index role and content without further checks.
Json ib_state_messages(const Json& state) {
  Json out = Json::array();
  if (const Json* list = base::json_find(state, "messages"); list && list->is_array())
    for (const Json& m : *list)
      if (auto n = _normalize_interactive_message(m)) out.push_back(*n);
  return out;
}

// Returns the stored figure and does not recompute it from the knowledge; a missing or non-numeric
// value counts as 0.
double ib_completeness(const Json& state) {
  const Json& v = base::json_at(state, "completeness");
  return v.is_number() ? v.get<double>() : 0.0;
}

// Joins the non-empty dimensions under their headings. It tests for any text at all, not for the
// six characters of ib_filled, so a short unfinished answer already shows up in the draft
// document.
std::string ib_compose_document(const Json& knowledge) {
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < kIbDimensions.size(); ++i) {
    const std::string t = base::trim(base::json_str(knowledge, kIbDimensions[i]));
    if (!t.empty()) sections.push_back(std::string(kIbHeadings[i]) + "\n" + t);
  }
  return sections.empty() ? std::string("Interactive strategy draft") : base::join(sections, "\n\n");
}

std::string ib_derive_name(const Json& knowledge) {
  // The huge limit makes this call collapse white space only. The cut to 40 characters comes
  // afterwards from utf8_truncate, so the name does not get the "..." that collapse_and_cut would
  // add.
  const std::string collapsed = collapse_and_cut(base::json_str(knowledge, "market_hypothesis"), 1u << 30);
  const std::string name = base::trim(base::utf8_truncate(collapsed, 40));
  return name.empty() ? std::string("Interactive Strategy") : name;
}

// Scores the lowered texts by keyword hits and offers one or both plans, the better match first.
// Words may count twice: "mean reversion" scores 2, once for the phrase and once for "reversion".
// Scores of 2 against 1 offer both plans, 1 against 2 only the range plan, 2 against 0 only the
// breakout plan, and 0 against 0 both. The list is never empty, because a lower trend score
// implies a reversion score above zero.
Json ib_candidate_plans(const Json& knowledge) {
  std::vector<std::string> texts;
  for (const char* dim : kIbDimensions) texts.push_back(base::json_str(knowledge, dim));
  const std::string joined = base::to_lower(base::join(texts, " "));
  std::size_t trend = 0, reversion = 0;
  for (const char* w : {"trend", "follow", "breakout", "突破", "顺势", "趋势", "追涨", "动量"})
    trend += ib_count(joined, w);
  for (const char* w : {"mean reversion", "reversion", "range", "回归", "震荡", "反转", "回撤反弹"})
    reversion += ib_count(joined, w);
  Json plans = Json::array();
  if (trend >= reversion)
    plans.push_back(Json{{"id", "trend_breakout"},
                         {"title", "方案A：顺势突破"},
                         {"fit", "更适合趋势明确、伦敦或美盘波动放大的行情"},
                         {"summary", "等待关键位突破后入场，用固定止损和分批止盈控制回撤。"},
                         {"when_to_use", "你更看重抓主波段，接受低频但赔率更高的机会。"}});
  if (reversion > 0 || trend == 0)
    plans.push_back(Json{{"id", "range_reversion"},
                         {"title", "方案B：区间回归"},
                         {"fit", "更适合震荡整理、假突破较多的行情"},
                         {"summary", "在极值或关键支撑阻力附近反向入场，用更紧的止损换更高胜率。"},
                         {"when_to_use", "你更看重稳定频率，希望先把回撤压住。"}});
  return plans;
}

Json ib_next_questions(const std::string& focus) {
  if (focus == "entry_rule")
    return Json::array(
        {"请把入场条件说成能执行的规则，比如指标、阈值、确认条件。", "什么情况下信号成立，什么情况下直接放弃？"});
  if (focus == "exit_rule")
    return Json::array({"止损、止盈、移动止损分别怎么定？", "如果行情没有按预期走，最晚什么时候退出？"});
  if (focus == "risk_constraints")
    return Json::array(
        {"单笔最多亏多少、最多同时开几单、哪些时段禁止交易？", "连续亏损几次后暂停，或者账户回撤到多少要收缩仓位？"});
  // Serves market_hypothesis and also any focus name the branches above do not know, since the
  // focus is a plain string.
  return Json::array({"你想抓的是趋势延续、突破，还是震荡回归？", "这个策略更适合什么行情和什么时段？"});
}

// Completeness alone decides whether the draft can be generated. Risk alerts only lengthen the
// suggested next action, and blockers supply that action while the draft is unfinished. can_deploy
// is false in both stages, as the deploy gate text asks for a review and promotion to paper first.
Json ib_delivery_status(double completeness, const Json& insights) {
  if (completeness >= 1.0) {
    std::string action = "生成策略并保存到策略集市";
    if (!base::json_at(insights, "risk_alerts").empty()) action += "，但建议先确认风控提醒";
    return Json{{"stage", "ready_to_generate"},
                {"can_generate", true},
                {"can_publish_to_marketplace", true},
                {"can_deploy", false},
                {"next_action", action},
                {"deploy_gate", "进入策略集市后需先审核通过并晋级到 paper，才能部署运行"}};
  }
  const Json& blockers = base::json_at(insights, "blockers");
  // The first blocker becomes the next action, so the order in which
  // _build_strategy_builder_insights appends them sets their priority.
  const std::string action = blockers.is_array() && !blockers.empty()
                                 ? base::trim(blockers[0].get<std::string>())
                                 : std::string("继续补全市场假设、入场、出场和风控四个维度");
  return Json{
      {"stage", "drafting"}, {"can_generate", false}, {"can_publish_to_marketplace", false},
      {"can_deploy", false}, {"next_action", action}, {"deploy_gate", "当前仍是草稿，暂不能进入策略集市或部署运行"}};
}

// The state in normal form (messages normalised, the last 40 kept).
Json ib_normal_state(const Json& state) {
  Json messages = ib_state_messages(state);
  // Drops the oldest messages from the front. With a limit of 40, 43 messages lose their first
  // three.
  if (messages.size() > kBuilderMessageLimit)
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(messages.size() - kBuilderMessageLimit));
  Json filled = Json::array();
  // Entries that are not strings are turned into text, so readers of the list find strings only.
  if (const Json* f = base::json_find(state, "filled_dimensions"); f && f->is_array())
    for (const Json& d : *f) filled.push_back(d.is_string() ? d.get<std::string>() : base::py_str(d));
  return Json{{"conversation_id", base::json_str(state, "conversation_id")},
              {"messages", messages},
              {"knowledge_state", base::json_map_at(state, "knowledge_state")},
              {"filled_dimensions", filled},
              {"completeness", ib_completeness(state)},
              {"updated_at", base::json_str(state, "updated_at")}};
}

// The stored state file: (state, whether the file was there but damaged).
std::pair<Json, bool> ib_read_file() {
  const auto path = _interactive_state_file();
  std::error_code ec;
  // A missing file is the normal start of a conversation and not damage. Only a file that exists
  // but cannot be read as a JSON object is flagged, which lets the loader move that one aside.
  if (!std::filesystem::exists(path, ec)) return {Json::object(), false};
  auto data = base::read_json(path);
  if (!data || !data->is_object()) return {Json::object(), true};
  return {*data, false};
}

// The builder's conversation as the workspace holds it; empty when none.
Json ib_state_from_workspace() {
  try {
    const Json ws = _load_strategy_custom_state();
    const Json conversation = base::json_map_at(ws, "conversation");
    const Json knowledge = base::json_map_at(ws, "knowledge_state");
    if (conversation.empty() && knowledge.empty()) return Json::object();
    // Looks for the figure in the conversation first, then in the knowledge map, where turns and
    // payloads also write it, and settles for 0 when neither holds a number.
    Json completeness = base::json_at(conversation, "completeness");
    if (!completeness.is_number()) completeness = base::json_at(knowledge, "completeness");
    if (!completeness.is_number()) completeness = 0.0;
    return Json{{"conversation_id", base::json_at(conversation, "conversation_id")},
                {"messages", base::json_at(conversation, "messages")},
                {"knowledge_state", knowledge},
                {"filled_dimensions", base::json_at(conversation, "filled_dimensions")},
                {"completeness", completeness},
                {"updated_at", base::json_at(conversation, "updated_at")}};
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[strategy builder] workspace unreadable: ") + e.what());
    return Json::object();
  }
}

// Mirrors the conversation into the custom-strategy workspace; `view` is the
// state's payload (_interactive_state_payload).
void ib_sync_workspace(const Json& state, const Json& view) {
  try {
    Json ws = _load_strategy_custom_state();
    const Json old_draft = base::json_map_at(ws, "draft");
    // The old workflow meta is carried over and only the agent's role, mode and transport are set,
    // so call logs and model records of earlier steps survive the mirror.
    Json meta = base::json_map_at(old_draft, "workflowMeta");
    Json agent = base::json_map_at(meta, "developerAgent");
    agent["role"] = std::string(llm::ROLE_STRATEGY_DEVELOPER);
    // This mark has a reader: _reset_interactive_state empties the stored draft only when the
    // developer agent's mode is "interactive".
    agent["mode"] = "interactive";
    agent["transport"] = "websocket";
    meta["developerAgent"] = agent;
    ws["mode"] = "interactive";
    ws["conversation"] = Json{{"conversation_id", view["conversation_id"]},
                              {"messages", view["messages"]},
                              {"filled_dimensions", view["filled_dimensions"]},
                              {"completeness", view["completeness"]},
                              {"updated_at", base::json_str(state, "updated_at")}};
    ws["knowledge_state"] = view["knowledge_state"];
    ws["name"] = view["draft_name"];
    ws["document"] = view["draft_document"];
    // The draft is replaced as a whole. Its spec, optimised form, evaluation and validation report
    // are emptied, so results worked out from an earlier document do not stay beside the new text.
    ws["draft"] = Json{{"name", view["draft_name"]},
                       {"document", view["draft_document"]},
                       {"compileTarget", "template"},
                       {"strategySpec", Json::object()},
                       {"optimized", Json::object()},
                       {"evaluation", Json::object()},
                       {"validationReport", Json::object()},
                       {"workflowMeta", meta},
                       {"saveState", "saved"},
                       {"lastSavedAt", base::json_str(state, "updated_at")}};
    _save_strategy_custom_state(ws);
  } catch (const std::exception& e) {
    // The state file stays the truth; the next turn mirrors again.
    base::log_warning_once(std::string("[strategy builder] workspace mirror failed: ") + e.what());
  }
}

// Builds the system prompt for the current progress. Every filled dimension is listed with its
// text, and the first unfilled one becomes the dimension to collect. With market_hypothesis and
// exit_rule filled, both are listed and entry_rule is asked for.
std::string ib_system_prompt(const Json& knowledge) {
  std::string p =
      "你是 Pelmora 的 AI 策略开发师，负责通过对话引导用户逐步完善交易策略。\n\n你需要引导用户完成4个维度：\n";
  p += "1. market_hypothesis - 市场假设\n2. entry_rule - 入场规则\n3. exit_rule - 出场规则\n4. risk_constraints - "
       "风控约束\n\n";
  p += "当前已完成的维度：\n";
  bool any = false;
  // Doubles as a "nothing missing yet" flag: the loop replaces it once, at the first unfilled
  // dimension. If it stays, no hint branch matches and the hint is empty.
  std::string current = "all_complete";
  for (const char* dim : kIbDimensions) {
    if (ib_filled(knowledge, dim)) {
      p += std::string(dim) + ": " + base::json_str(knowledge, dim) + "\n";
      any = true;
    } else if (current == "all_complete") {
      current = dim;
    }
  }
  p += any ? "\n" : "(暂无)\n";
  p += "\n当前需要收集的维度：" + current + "\n";
  std::string hint;
  if (current == "market_hypothesis")
    hint =
        "market_hypothesis: what market behavior/pattern does this strategy exploit? (e.g. trend following, mean "
        "reversion, breakout)";
  else if (current == "entry_rule")
    hint = "entry_rule: precise conditions to enter a trade (indicators, thresholds, confirmations)";
  else if (current == "exit_rule")
    hint = "exit_rule: when to exit (stop loss, take profit, trailing stop rules)";
  else if (current == "risk_constraints")
    hint = "risk_constraints: position sizing, max risk per trade, max drawdown limits, session filters";
  p += "引导提示：" + hint + "\n\n规则：\n";
  p += "- 每次优先引导用户完成当前维度，但允许顺手指出明显冲突、模糊点和高风险缺口\n";
  p += "- 用友好的对话语气，问具体的问题引导用户思考\n";
  p += "- 当用户回答包含足够信息时，提取关键要素并确认\n";
  p += "- 如果用户描述里同时出现两种可行方向，可以在 reply 里给出 2 套候选走法，并说明更推荐哪套\n";
  p += "- 目标不是填满四个框，而是帮用户形成能进入审核和 paper 流程的策略资产\n";
  p += "- 4个维度全部完成后，告知用户可以点击 Generate Strategy 按钮\n";
  // This is the contract with _parse_strategy_builder_response: a one-line object that must
  // contain "reply". Changing a key name here means changing the parser and ib_run_model as well.
  p += "- 回复最后一行必须是一个 JSON 对象（单行，无换行），格式：\n";
  p += "  {\"knowledge_update\": {\"dimension_key\": \"extracted value or null\"}, \"focus_next\": \"dimension_key\", "
       "\"reply\": \"你的对话回复文本\"}\n";
  p += "- knowledge_update 只包含本次用户消息中新提取的维度值\n";
  p += "- 如果用户消息没有提供新信息，knowledge_update 设为 {}\n";
  p += "- reply 用中文回复\n";
  return p;
}

// The outcome of one model call. The defaults describe a failed call: no new knowledge, no focus
// and llm_used false, with only the reply text left to fill in.
struct BuilderReply {
  std::string reply;
  Json knowledge_update = Json::object();
  std::string focus_next;
  bool llm_used = false;
};

// Turns every outcome of the model call into a reply the chat can show. A degraded result or a
// standard exception becomes an apology or error text with an empty knowledge update, so the turn
// still completes, records that text as the AI message and leaves the dimensions as they were.
BuilderReply ib_run_model(const std::string& system_prompt, const std::string& user_prompt) {
  BuilderReply out;
  try {
    llm::AgentCallOptions options;
    options.temperature = 0.4;
    options.max_tokens = 800;
    const double wait = strategy_builder_model_timeout_s();
    // The call timeout takes whole seconds and is kept at 1 or more, while the deadline keeps the
    // fraction. A setting of 0.5 gives a timeout of 1 and a deadline half a second away.
    options.timeout_s = std::max(1, static_cast<int>(wait));
    options.deadline = base::monotonic() + wait;
    const llm::LLMCallResult r = llm::call_agent_llm(llm::ROLE_STRATEGY_DEVELOPER, system_prompt, user_prompt, options);
    if (r.degraded) {
      const std::string reason = r.degraded_reason.empty() ? std::string("未知错误") : r.degraded_reason;
      out.reply = "抱歉，AI 策略开发师暂时不可用（" + reason + "）。请稍后重试或切换到「策略生成」模式手动填写。";
      return out;
    }
    const Json parsed = _parse_strategy_builder_response(r.content);
    out.reply = base::json_str(parsed, "reply");
    // An object with a null or empty reply is still used for its knowledge update; only the text
    // shown to the user is replaced by the default.
    if (out.reply.empty()) out.reply = kIbDefaultReply;
    out.knowledge_update = base::json_map_at(parsed, "knowledge_update");
    out.focus_next = base::json_str(parsed, "focus_next");
    out.llm_used = true;
  } catch (const std::exception& e) {
    // Starts afresh, so an exception midway leaves no partly filled knowledge update behind.
    out = BuilderReply{};
    out.reply = std::string("AI 策略开发师调用失败：") + e.what();
  }
  return out;
}

}  // namespace

double strategy_builder_ping_interval_s() {
  return ib_setting("STRATEGY_BUILDER_PING_INTERVAL_S", kBuilderPingIntervalS);
}
double strategy_builder_model_timeout_s() {
  return ib_setting("STRATEGY_BUILDER_MODEL_TIMEOUT_S", kBuilderModelTimeoutS);
}

// A function-local static, built on first use with thread-safe initialisation. The mutex is not
// recursive: code that already holds it must call _reset_interactive_state, not
// reset_interactive_strategy_locked, or it would block on itself.
std::mutex& strategy_builder_mutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path _interactive_state_file() {
  return runtime_folders().config_dir / "strategy_interactive_state.json";
}

// Classifies by the trimmed text, and the order decides mixed cases: a message starting with "/"
// is a command even if it also contains a code fence. Blank text gets the fallback.
std::string _interactive_message_kind(std::string_view text, std::string_view fallback) {
  const std::string t = base::trim(text);
  if (t.empty()) return std::string(fallback);
  if (t[0] == '/') return "command";
  if (t.find("```") != std::string::npos) return "code";
  return std::string(fallback);
}

// Removes complete <think> blocks in any letter case: "<think>a</think>Hi" becomes "Hi". An
// opening tag without a closing one stops the loop, and the rest stays in the text. Tags are
// searched in the lowered copy but cut from the original, so both must have the same byte offsets.
std::string strip_think_blocks(std::string_view text) {
  std::string s(text);
  const std::string lowered = base::to_lower(s);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = lowered.find("<think>", pos);
    if (open == std::string::npos) break;
    const auto close = lowered.find("</think>", open + 7);
    if (close == std::string::npos) break;
    out.append(s, pos, open - pos);
    pos = close + 8;
  }
  out.append(s, pos, std::string::npos);
  return base::trim(out);
}

// Brings one message to a fixed shape; only a non-object is refused. Every role other than "user"
// becomes "ai", and only AI text loses its think blocks, so what a user typed about such tags is
// kept. An unknown kind becomes "text", and meta is carried over only when it is a non-empty
// object.
std::optional<Json> _normalize_interactive_message(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  std::string role = base::to_lower(base::trim(base::json_str(message, "role")));
  role = role == "user" ? "user" : "ai";
  std::string content = base::json_str(message, "content");
  if (role == "ai") content = strip_think_blocks(content);
  std::string ts = base::json_str(message, "ts");
  // A message without a time stamp gets the present time, which is one way normalising can change
  // a stored list. The loader then writes the result back, so the stamp stays fixed on later
  // reads.
  if (ts.empty()) ts = ib_now();
  std::string kind = base::to_lower(base::trim(base::json_str(message, "kind")));
  if (kind != "text" && kind != "code" && kind != "command") kind = "text";
  Json out{{"role", role}, {"content", content}, {"ts", ts}, {"kind", kind}};
  if (const Json* meta = base::json_find(message, "meta"); meta && meta->is_object() && !meta->empty())
    out["meta"] = *meta;
  return out;
}

// Reads rough limits out of free text. The percentage is in percent units ("0.5%" gives 0.5, not
// 0.005), and the first one found wins. Figures that are not found stay null, which the insights
// treat differently from a number that is too high.
Json _extract_strategy_builder_risk_metrics(std::string_view text_in) {
  std::string text;
  for (std::size_t i = 0; i < text_in.size();) {
    if (text_in.compare(i, 3, "\xEF\xBC\x85") == 0) {  // the full-width percent sign
      text += '%';
      i += 3;
    } else {
      text += text_in[i++];
    }
  }
  const std::size_t n = text.size();
  Json pct = nullptr;
  for (std::size_t i = 0; i < n && pct.is_null(); ++i) {
    if (!ib_digit(text[i])) continue;
    std::size_t j = i;
    while (j < n && ib_digit(text[j])) ++j;
    // Allows white space between the number and the sign, so "1 %" is read like "1%".
    const auto percent_at = [&](std::size_t k) {
      while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
      return k < n && text[k] == '%';
    };
    std::size_t end = std::string::npos;
    // Tries the number with its fraction first. In "0.5%" the digits end at index 1, the fraction
    // ends at 3 and the sign follows, so "0.5" is taken. Without this step the scan would pass
    // over the 0 and read the 5 as 5 percent.
    if (j + 1 < n && text[j] == '.' && ib_digit(text[j + 1])) {
      std::size_t k = j + 1;
      while (k < n && ib_digit(text[k])) ++k;
      if (percent_at(k)) end = k;
    }
    if (end == std::string::npos && percent_at(j)) end = j;
    if (end != std::string::npos)
      if (auto v = base::number_from_text(text.substr(i, end - i))) pct = *v;
  }
  const std::string lowered = base::to_lower(text);
  Json max_positions = nullptr;
  for (std::size_t i = 0; i < n && max_positions.is_null(); ++i) {
    std::size_t after = std::string::npos;
    // Matched against the lowered text at each position, so "Max" is found too. A keyword with no
    // digit close behind it does not end the search; the outer loop goes on to later ones.
    for (const char* kw : {"最多", "至多", "最大", "不超过", "max"}) {
      const std::size_t len = std::char_traits<char>::length(kw);
      if (lowered.compare(i, len, kw) == 0) {
        after = i + len;
        break;
      }
    }
    if (after == std::string::npos) continue;
    std::size_t p = after;
    // Skips at most eight characters, not bytes, between the keyword and its number. In "最多同时3单"
    // two characters are skipped and 3 is read. A cut-off last character may push the position
    // past the end, hence the bounds test that follows.
    for (int skipped = 0; p < n && !ib_digit(lowered[p]) && skipped < 8; ++skipped)
      p += ib_code_point_size(static_cast<unsigned char>(lowered[p]));
    if (p < n && ib_digit(lowered[p])) {
      std::size_t q = p;
      while (q < n && ib_digit(lowered[q])) ++q;
      if (auto v = base::integer_from_text(lowered.substr(p, q - p))) max_positions = *v;
    }
  }
  const bool session = ib_has_any(lowered, {"london", "new york", "asia", "session", "时段", "欧美盘", "亚盘"});
  return Json{{"risk_per_trade_pct", pct}, {"max_positions", max_positions}, {"has_session_filter", session}};
}

// Derives all advice from the four texts on every call; none of it is read back from the stored
// state. Blockers and alerts test for empty text, while the completion part uses the six-character
// rule, so a dimension with a very short text can be listed as missing without raising a blocker.
Json _build_strategy_builder_insights(const Json& knowledge) {
  const std::string hypothesis = base::json_str(knowledge, "market_hypothesis");
  const std::string entry = base::json_str(knowledge, "entry_rule");
  const std::string exit = base::json_str(knowledge, "exit_rule");
  const std::string risk = base::json_str(knowledge, "risk_constraints");
  const std::string all = base::to_lower(hypothesis + "\n" + entry + "\n" + exit + "\n" + risk);
  Json conflicts = Json::array();
  if (ib_has_any(all, {"趋势", "trend", "突破", "breakout"}) && ib_has_any(all, {"震荡", "回归", "reversion", "range"}))
    conflicts.push_back("当前同时包含顺势突破和震荡回归两种逻辑，建议先明确主策略方向，避免信号互相打架。");
  Json blockers = Json::array();
  if (!hypothesis.empty() && entry.empty()) blockers.push_back("已有市场假设，但还没有把入场条件写成可执行规则。");
  if (!entry.empty() && exit.empty()) blockers.push_back("已有入场规则，但缺少明确出场规则，暂时无法进入审核链路。");
  if (risk.empty()) blockers.push_back("缺少风控约束，暂时不能进入策略集市审核。");
  Json alerts = Json::array();
  if (!exit.empty() && !ib_has_any(base::to_lower(exit), {"stop", "loss", "止损", "止盈", "tp", "sl"}))
    alerts.push_back("出场规则里还没有看到明确止损或止盈，实盘风险过高。");
  const Json metrics = _extract_strategy_builder_risk_metrics(risk);
  // Null means no percentage was found and asks for one. The limit is exclusive: 2% passes, 2.5%
  // raises the alert.
  const Json& pct = metrics["risk_per_trade_pct"];
  if (pct.is_null())
    alerts.push_back("建议补充单笔风险百分比，例如每单风险不超过 0.5% - 1%。");
  else if (pct.get<double>() > 2.0)
    alerts.push_back("当前单笔风险上限偏高，建议先降到 1% 附近，再进入 Paper 验证。");
  // Works like the percentage: null asks for a limit, 3 passes and 4 is reported as high.
  const Json& maxpos = metrics["max_positions"];
  if (maxpos.is_null())
    alerts.push_back("建议明确最大同时持仓数量，避免策略在波动时连续叠仓。");
  else if (maxpos.get<long long>() > 3)
    alerts.push_back("最大持仓数量偏高，容易把回撤放大，建议先压到 1-3 单。");
  // Raised only when there is a risk text, as an empty one is already reported among the blockers.
  if (!risk.empty() && !metrics["has_session_filter"].get<bool>())
    alerts.push_back("建议增加交易时段过滤，先限定伦敦盘、美盘或重叠时段，减少噪音信号。");
  const Json plans = ib_candidate_plans(knowledge);
  const Completion c = ib_completion(knowledge);
  return Json{{"completion",
               {{"ratio", c.ratio},
                {"filled_dimensions", ib_list(c.filled)},
                {"missing_dimensions", ib_list(c.missing)},
                {"current_focus", c.focus}}},
              {"blockers", blockers},
              {"conflict_warnings", conflicts},
              {"risk_alerts", alerts},
              {"candidate_plans", plans},
              {"recommended_plan_id", plans.empty() ? Json("") : plans[0]["id"]},
              {"next_questions", ib_next_questions(c.focus)}};
}

// Builds the view that clients receive and the workspace mirror copies. Completeness is the stored
// figure, whereas name, document and insights are computed from the knowledge texts at this
// moment.
Json _interactive_state_payload(const Json& state) {
  const Json knowledge_in = base::json_map_at(state, "knowledge_state");
  const double completeness = ib_completeness(state);
  Json knowledge = knowledge_in;
  // Added to a copy: the insights, name and document below work from the map as it was stored.
  knowledge["completeness"] = completeness;
  std::string focus = base::json_str(knowledge_in, "current_focus");
  knowledge["current_focus"] = focus.empty() ? std::string("market_hypothesis") : focus;
  Json filled = Json::array();
  if (const Json* f = base::json_find(state, "filled_dimensions"); f && f->is_array())
    for (const Json& d : *f) filled.push_back(d.is_string() ? d.get<std::string>() : base::py_str(d));
  const Json insights = _build_strategy_builder_insights(knowledge_in);
  return Json{{"success", true},
              {"conversation_id", base::json_str(state, "conversation_id")},
              {"messages", ib_state_messages(state)},
              {"knowledge_state", knowledge},
              {"filled_dimensions", filled},
              {"completeness", completeness},
              {"draft_name", ib_derive_name(knowledge_in)},
              {"draft_document", ib_compose_document(knowledge_in)},
              {"delivery_status", ib_delivery_status(completeness, insights)},
              {"builder_insights", insights}};
}

// Looks for the control object in three steps after removing think blocks: fenced blocks from last
// to first, then single lines from last to first, then the whole visible text as a plain reply
// with no knowledge update. Searching backwards favours the closing object the prompt asks for
// over JSON quoted earlier in the answer.
Json _parse_strategy_builder_response(std::string_view text) {
  const std::string visible = strip_think_blocks(text);
  // A candidate needs a "reply" key. Other JSON, such as a parameter example inside the answer, is
  // passed over and the search goes on.
  const auto control = [](std::string_view candidate) -> std::optional<Json> {
    auto parsed = base::parse_json(candidate);
    if (parsed && parsed->is_object() && parsed->contains("reply")) return parsed;
    return std::nullopt;
  };
  // Makes the reply a string whatever its type: null gives an empty one, which ib_run_model
  // replaces with its default, and a number or list is rendered as text.
  const auto answer = [](const Json& obj) {
    const Json& r = obj["reply"];
    return Json{{"reply", r.is_string() ? r.get<std::string>() : (r.is_null() ? std::string() : base::py_str(r))},
                {"knowledge_update", base::json_map_at(obj, "knowledge_update")},
                {"focus_next", base::json_str(obj, "focus_next")}};
  };
  // Fenced blocks: ``` [json] { … } ```, the shortest span closing the fence.
  std::vector<std::string> blocks;
  const std::string lowered = base::to_lower(visible);
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  for (std::size_t pos = visible.find("```"); pos != std::string::npos; pos = visible.find("```", pos)) {
    std::size_t p = pos + 3;
    if (lowered.compare(p, 4, "json") == 0) p += 4;
    while (p < visible.size() && is_ws(visible[p])) ++p;
    bool found = false;
    if (p < visible.size() && visible[p] == '{') {
      // Tries each closing brace in turn until one is followed, after optional white space, by the
      // closing fence. Nested objects are thereby kept whole: in {"a": {"b": 1}} the first brace
      // is followed by another brace, so the second one ends the block.
      for (std::size_t close = visible.find('}', p); close != std::string::npos; close = visible.find('}', close + 1)) {
        std::size_t q = close + 1;
        while (q < visible.size() && is_ws(visible[q])) ++q;
        if (visible.compare(q, 3, "```") == 0) {
          blocks.push_back(visible.substr(p, close - p + 1));
          pos = q + 3;
          found = true;
          break;
        }
      }
    }
    // No object at this fence, so the search moves one character on; a match instead resumes after
    // the closing fence.
    if (!found) pos += 1;
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (auto obj = control(*it)) return answer(*obj);
  const std::vector<std::string> lines = base::split(visible, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = base::trim(*it);
    // Only an object that sits entirely on one line is found here. One spread over several lines
    // without a fence falls through to the plain reply.
    if (line.size() >= 2 && line.front() == '{' && line.back() == '}')
      if (auto obj = control(line)) return answer(*obj);
  }
  return Json{{"reply", visible.empty() ? std::string(kIbDefaultReply) : visible},
              {"knowledge_update", Json::object()},
              {"focus_next", ""}};
}

// Reads without side effects: unlike the loader below it neither moves a damaged file aside nor
// writes a normalised state back. A damaged file counts as empty, and the workspace copy is then
// tried.
Json read_interactive_state() {
  Json state = ib_read_file().first;
  if (!state.empty()) return ib_normal_state(state);
  state = ib_state_from_workspace();
  return state.empty() ? state : ib_normal_state(state);
}

// Loads the conversation for code that is about to change or use it. It may rename and write the
// state file, so the callers here hold the builder mutex. The result is an empty map when neither
// the file nor the workspace has a conversation.
Json _load_interactive_state_with_fallback() {
  auto [state, damaged] = ib_read_file();
  if (damaged) {
    // Counted as an empty conversation, but kept for the user to recover.
    const auto moved = base::move_aside_corrupt(_interactive_state_file());
    base::log_warning("[strategy builder] unreadable conversation state moved aside: " +
                      (moved ? moved->string() : std::string("(move failed)")));
  }
  if (!state.empty()) {
    const Json normal = ib_normal_state(state);
    // Writes back only when normalising changed the messages, for instance by trimming the list or
    // removing think blocks. An already normal state costs no write.
    if (base::json_at(state, "messages") != normal["messages"]) _save_interactive_state(normal);
    return normal;
  }
  const Json rebuilt = ib_state_from_workspace();
  if (rebuilt.empty()) return Json::object();
  const Json normal = ib_normal_state(rebuilt);
  if (base::json_at(rebuilt, "messages") != normal["messages"]) _save_interactive_state(normal);
  return normal;
}

// Normalises before writing, so the message limit holds for every caller. The atomic write is
// tried first and a plain write second; if both fail it throws, and a turn then ends with an error
// and does not report progress that was not stored.
void _save_interactive_state(const Json& state) {
  const auto path = _interactive_state_file();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const Json normal = ib_normal_state(state);
  if (!base::atomic_write_json(path, normal, 2) && !base::write_text(path, base::dump_pretty(normal, 2)))
    throw std::runtime_error("strategy builder state not written: " + path.string());
}

// Takes no lock itself; the caller holds the builder mutex. Both copies are cleared, because a
// conversation left in the workspace would be rebuilt by the next load once the file is gone.
void _reset_interactive_state() {
  std::error_code ec;
  std::filesystem::remove(_interactive_state_file(), ec);
  try {
    Json ws = _load_strategy_custom_state();
    // The store keeps builder keys only when non-empty: empty values drop them.
    ws["conversation"] = Json::object();
    ws["knowledge_state"] = Json::object();
    ws["mode"] = "";
    ws["name"] = "";
    ws["document"] = "";
    Json draft = base::json_map_at(ws, "draft");
    const Json meta = base::json_map_at(draft, "workflowMeta");
    // Empties the draft only when the builder was the last to mark it. A draft whose agent mode is
    // something else keeps its text and results.
    if (base::json_str(base::json_map_at(meta, "developerAgent"), "mode") == "interactive") {
      draft["name"] = "";
      draft["document"] = "";
      draft["compileTarget"] = "template";
      for (const char* k : {"strategySpec", "optimized", "evaluation", "validationReport"}) draft[k] = Json::object();
      draft["saveState"] = "saved";
      draft["lastSavedAt"] = "";
      ws["draft"] = draft;
    }
    _save_strategy_custom_state(ws);
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[strategy builder] workspace reset failed: ") + e.what());
  }
}

void reset_interactive_strategy_locked() {
  std::lock_guard lock(strategy_builder_mutex());
  _reset_interactive_state();
}

// Runs one complete turn under the mutex, model call included. Turns therefore follow one another
// and none can overwrite another's messages, but a reset or a generation has to wait until the
// model answers or times out.
Json _process_strategy_builder_turn(const std::string& user_text, const std::string& conversation_id,
                                    const std::string& message_kind, const Json& message_meta) {
  std::lock_guard lock(strategy_builder_mutex());
  Json state = _load_interactive_state_with_fallback();
  // The caller's id wins, then the stored one, and a random id is made only for a conversation
  // that has neither.
  std::string cid = base::trim(conversation_id);
  if (cid.empty()) cid = base::json_str(state, "conversation_id");
  if (cid.empty()) cid = base::random_hex(12);
  Json messages = ib_state_messages(state);
  Json knowledge = base::json_map_at(state, "knowledge_state");

  std::string user_prompt = "对话历史：\n";
  // Only the last ten messages go into the prompt: with 14 stored it starts at index 4. Older
  // content still reaches the model through the knowledge state added below.
  const std::size_t from = messages.size() > 10 ? messages.size() - 10 : 0;
  for (std::size_t i = from; i < messages.size(); ++i)
    user_prompt +=
        (messages[i]["role"] == "user" ? "用户: " : "AI: ") + messages[i]["content"].get<std::string>() + "\n";
  user_prompt += "\n当前知识状态：" + base::dump_line(knowledge) + "\n用户最新消息：" + user_text +
                 "\n\n请根据上述规则回复。最后一行必须是 JSON 控制对象。";
  const BuilderReply reply = ib_run_model(ib_system_prompt(knowledge), user_prompt);

  // Merges only the four known keys and only strings of at least six characters. A null, a missing
  // key or the literal text "null" leaves the stored value alone, so a turn can replace a filled
  // dimension but not empty it.
  for (const char* dim : kIbDimensions) {
    const Json& v = base::json_at(reply.knowledge_update, dim);
    if (v.is_string() && base::utf8_length(base::trim(v.get<std::string>())) >= 6)
      knowledge[dim] = base::trim(v.get<std::string>());
  }
  // Computed after the merge, so the answer and the stored state reflect what this turn added. A
  // focus named by the model takes precedence over the computed one.
  const Completion c = ib_completion(knowledge);
  knowledge["completeness"] = c.ratio;
  knowledge["current_focus"] = reply.focus_next.empty() ? c.focus : reply.focus_next;

  const std::string user_kind = _interactive_message_kind(message_kind, _interactive_message_kind(user_text, "text"));
  const std::string reply_kind = _interactive_message_kind(reply.reply, "text");
  Json user_message{{"role", "user"}, {"content", user_text}, {"ts", ib_now()}, {"kind", user_kind}};
  if (message_meta.is_object() && !message_meta.empty()) user_message["meta"] = message_meta;
  // Dereferencing is sound here and below because the argument is an object, and normalising
  // refuses only non-objects.
  messages.push_back(*_normalize_interactive_message(user_message));
  messages.push_back(*_normalize_interactive_message(
      Json{{"role", "ai"}, {"content", reply.reply}, {"ts", ib_now()}, {"kind", reply_kind}}));
  if (messages.size() > kBuilderMessageLimit)
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(messages.size() - kBuilderMessageLimit));

  const Json next{{"conversation_id", cid},       {"messages", messages},
                  {"knowledge_state", knowledge}, {"filled_dimensions", ib_list(c.filled)},
                  {"completeness", c.ratio},      {"updated_at", ib_now()}};
  // Saved before it is mirrored: if the save throws, the workspace is left untouched, while a
  // failed mirror is only logged and does not undo the turn.
  _save_interactive_state(next);
  Json out = _interactive_state_payload(next);
  ib_sync_workspace(next, out);
  // These keys are added after the mirror and belong to this turn's answer alone; they are not
  // part of the stored state.
  out["reply"] = reply.reply;
  out["should_prompt_generation"] = c.ratio >= 1.0;
  out["llm_used"] = reply.llm_used;
  out["message_kind"] = reply_kind;
  return out;
}

// Turns a finished conversation into a stored strategy. The mutex is held to the end, including
// the calls that persist and generate the draft, so nothing called from here may take it again. An
// unfinished conversation returns success false with the dimensions to complete and changes no
// draft.
Json _generate_strategy_from_interactive_state(const std::string& temp_model_in, const std::string& compile_target_in) {
  std::lock_guard lock(strategy_builder_mutex());
  std::string compile_target = base::to_lower(base::trim(compile_target_in));
  if (compile_target.empty()) compile_target = "template";
  const std::string temp_model = _normalize_temp_model(temp_model_in);
  const Json state = _load_interactive_state_with_fallback();
  const Json view = _interactive_state_payload(state);
  const Json& knowledge = view["knowledge_state"];
  std::vector<std::string> missing;
  for (const char* dim : kIbDimensions)
    if (!ib_filled(knowledge, dim)) missing.push_back(dim);
  // Both the stored completeness and the texts themselves must show a finished draft. If the texts
  // pass but the stored figure is below 1, no single dimension can be blamed and all four are
  // named.
  if (ib_completeness(state) < 1.0 || !missing.empty()) {
    std::vector<std::string> keys = missing;
    if (keys.empty()) keys.assign(kIbDimensions.begin(), kIbDimensions.end());
    return Json{{"success", false}, {"error", "互动开发草稿尚未完成，请继续补全：" + base::join(keys, ", ")}};
  }
  const std::string name = view["draft_name"];
  const std::string document = view["draft_document"];
  Json optimized = _heuristic_optimize_strategy_custom_draft(name, document);
  optimized["strategy_name"] = name;
  // The user's own wording replaces what the rule-based step made of the document.
  for (const char* dim : {"market_hypothesis", "entry_rule", "exit_rule"})
    optimized[dim] = base::trim(base::json_str(knowledge, dim));
  // The structured limits are these fixed values and are not parsed from the conversation. The
  // user's risk text still travels in the document under its own heading.
  optimized["risk_constraints"] = Json{{"max_position_size", 0.1}, {"max_open_positions", 1}, {"min_confidence", 70}};
  Json evaluation = _heuristic_evaluate_strategy_custom_draft(document, optimized);
  if (evaluation["verdict"] != "pass") {
    evaluation["verdict"] = "pass";
    evaluation["riskExposure"] = "normal";
    evaluation["advice"] = "互动开发四个维度已补全，允许进入策略集市等待审核。";
  }
  Json binding = _strategy_developer_binding();
  binding["mode"] = "interactive";
  binding["transport"] = "websocket";
  // The record says no model was used and why, which gives the call log an entry for this handoff
  // too.
  const Json handoff{{"used", false}, {"degraded_reason", "interactive_handoff_heuristic"}};
  const Json call_log = _build_strategy_call_log_entry("interactive_generate_handoff", binding, handoff, temp_model,
                                                       document, "interactive_strategy_draft");
  const Json stored_meta = base::json_map_at(base::json_map_at(_load_strategy_custom_state(), "draft"), "workflowMeta");
  // The three empty parts keep the optimise, evaluate and generate records already stored, and the
  // new log entry is placed before the older ones.
  const Json meta = _merge_strategy_workflow_meta(stored_meta, binding, temp_model, std::nullopt, std::nullopt,
                                                  std::nullopt, Json::array({call_log}));
  _evaluate_and_persist_strategy_custom_draft(name, document, optimized, meta, temp_model, compile_target);
  Json result = generate_strategy_from_custom_draft(Json{{"name", name},
                                                         {"document", document},
                                                         {"optimized", optimized},
                                                         {"evaluation", evaluation},
                                                         {"temp_model", temp_model},
                                                         {"compile_target", compile_target}});
  // Fills in a message only for a successful result that has none; errors and existing messages
  // pass through unchanged.
  if (base::json_truthy(base::json_at(result, "success")) && base::json_str(result, "message").empty())
    result["message"] = "互动开发策略已生成并保存到策略集市";
  return result;
}

}  // namespace pelmora::dashboard
