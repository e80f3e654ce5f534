/*
 * Runs two console programs around language-model calls. The first fetches a live gold quote,
 * takes the first listed position, asks a local model for one action word and, on a close, writes
 * a report file into the bridge folder. The second picks the latest closed trades from the trading
 * ledger, joins them with the evidence in the decision ledger, asks a model to review each and
 * writes one HTML page. Failed model calls do not stop either: the first falls back to holding,
 * the second to a template text.
 */
#include "maintenance/exit_agent.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <sstream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "maintenance/console_tools.hpp"

namespace pelmora::maintenance {

namespace {

constexpr std::string_view kDefaultLocalModelUrl = "http://127.0.0.1:8000";
constexpr std::string_view kDefaultLocalModel = "Qwen3.5-4B-MLX-4bit";
// The reply is uppercased before this word is searched for, so it must stay in capitals. The
// prompt spells it out separately and has to change with it.
constexpr std::string_view kTrailWord = "TRAIL";
// Shown for a trade whose signal has no evidence list in the decision ledger.
constexpr std::string_view kDefaultEvidence = "趋势跟踪策略";

double num(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find(obj, key);
  // The blank test must also answer true for a missing key, because the next line dereferences the
  // pointer.
  if (base::json_blank(v)) return fallback;
  return base::json_to_number(*v, false).value_or(fallback);
}

// A rounded figure in its shortest form ("320.0").
std::string fig(double x, int digits) { return base::shortest_repr(base::round_half_even(x, digits)); }

// Gives the value as it stands in the status file, for display in the prompt; null counts as
// missing. The calculations use num() instead.
std::string position_field(const Json& obj, std::string_view key, const Json& fallback) {
  const Json* v = base::json_find(obj, key);
  return base::py_str(v && !v->is_null() ? *v : fallback);
}

// The side defaults to a buy; any side other than a buy reads as a sell.
bool is_buy(const Json& position) {
  const Json* side = base::json_find(position, "side");
  if (!side || side->is_null()) return true;
  // Decides which side of the quote closes the position, so each profit and distance figure
  // depends on it.
  return core::side_field(position, "side") == core::Side::buy;
}

// A missing status file, a missing or empty list and a first entry that is not an object all give
// the same empty answer, which decide_exit() reports as no position.
std::optional<Json> first_position() {
  const auto status = read_positions();
  if (!status) return std::nullopt;
  const Json& positions = base::json_at(*status, "positions");
  if (!positions.is_array() || positions.empty() || !positions[0].is_object()) return std::nullopt;
  // Returned as a copy, since the status map it lies in ends with this function.
  return positions[0];
}

std::optional<double> price_field(const Json& entry, std::string_view key) {
  const Json* v = base::json_find(entry, key);
  return v ? base::json_to_number(*v, false) : std::nullopt;
}

// Keeps the ticket's JSON type as it was read, with 0 for a missing or null one.
Json ticket_of(const Json& position) {
  const Json* t = base::json_find(position, "ticket");
  return t && !t->is_null() ? *t : Json(0);
}

}  // namespace

// Fetches the public quote and returns bid first, then ask; callers unpack the pair by position. A
// failed request, an unexpected shape or a missing side gives an empty result instead of a
// half-filled quote.
std::optional<std::pair<double, double>> exit_agent_price() {
  base::HttpRequest req;
  req.url = core::service_base_url("public_quote_base_url", core::kDefaultPublicQuoteBaseUrl) + core::kPublicQuotePath;
  req.headers = {{"User-Agent", "Mozilla/5.0"}};
  req.timeout_s = 5.0;
  // 4 << 20 is 4194304 bytes, the most that is accepted as an answer.
  req.max_body_bytes = 4 << 20;
  const auto resp = base::http_request(req);
  if (!resp.ok()) return std::nullopt;
  const auto parsed = base::parse_bounded_json(resp.body);
  if (!parsed.value || !parsed.value->is_array() || parsed.value->empty()) return std::nullopt;
  const Json& first = (*parsed.value)[0];
  const Json& profiles = base::json_at(first, "spreadProfilePrices");
  std::optional<double> bid, ask;
  // A non-empty profile list decides alone: if its first entry lacks a side, the result is empty
  // and the bids and asks below are not tried.
  if (profiles.is_array() && !profiles.empty()) {
    bid = price_field(profiles[0], "bid");
    ask = price_field(profiles[0], "ask");
  } else {
    const Json& bids = base::json_at(first, "bids");
    const Json& asks = base::json_at(first, "asks");
    if (bids.is_array() && !bids.empty()) bid = price_field(bids[0], "price");
    if (asks.is_array() && !asks.empty()) ask = price_field(asks[0], "price");
  }
  // Both sides are needed, because a buy is valued at the bid, a sell at the ask, and the prompt
  // shows the spread.
  if (!bid || !ask) return std::nullopt;
  return std::make_pair(*bid, *ask);
}

std::string format_exit_prompt(const Json& position, double bid, double ask) {
  const double entry = num(position, "entry", 0.0), sl = num(position, "sl", 0.0), tp = num(position, "tp", 0.0);
  const double volume = num(position, "volume", 0.01);
  const bool buy = is_buy(position);
  // Profit in price terms at the side that would close the trade. A buy from 2300.00 with a bid of
  // 2303.20 has moved 3.20, which the factor of 100 used below turns into 320.0 points, or about
  // $3.2 at volume 0.01.
  const double move = buy ? bid - entry : entry - ask;
  const double to_tp = (buy ? tp - ask : bid - tp) * 100.0;
  // Distance left to the stop in points, negative once the price is past it. For a buy with a bid
  // of 2303.20 and a stop at 2295.00 it is 820.0.
  const double to_sl = (buy ? bid - sl : sl - ask) * 100.0;
  // Share of the way from entry to target already covered: 3.20 of 10.00 gives 32.0. The floor of
  // 0.001 keeps the divisor positive when the target equals the entry.
  const double coverage = move / std::max(buy ? tp - entry : entry - tp, 0.001) * 100.0;
  // Taken from the shared enum texts, as decide_exit() does when it searches the reply, so the
  // words asked for and the words matched stay the same.
  const std::string buy_word(core::to_text(core::Side::buy));
  const std::string close_word(core::to_text(core::Action::close));
  const std::string hold_word(core::to_text(core::Action::hold));
  // Stored fields are printed as they came and computed ones rounded. The last lines ask for a
  // bare action word because decide_exit() looks for nothing else in the reply.
  return "你是黄金交易平仓决策Agent。持仓信息：\n\n"
         "Ticket: #" +
         position_field(position, "ticket", 0) +
         "\n"
         "方向: " +
         position_field(position, "side", buy_word) +
         "\n"
         "开仓价: " +
         position_field(position, "entry", 0) +
         "\n"
         "当前报价: bid=" +
         base::shortest_repr(bid) + " ask=" + base::shortest_repr(ask) +
         "\n"
         "浮动盈亏: " +
         fig(move * 100.0, 1) + "点 (约$" + fig(move * 100.0 * volume, 2) +
         ")\n"
         "止损: " +
         position_field(position, "sl", 0) + " (距离" + fig(to_sl, 1) +
         "点)\n"
         "止盈: " +
         position_field(position, "tp", 0) + " (距离" + fig(to_tp, 1) +
         "点)\n"
         "TP覆盖: " +
         fig(coverage, 1) +
         "%\n"
         "点差: " +
         fig((ask - bid) * 100.0, 1) +
         "\n\n"
         "请决定：\n"
         "- " +
         close_word + " = 平仓（止损/止盈/锁定利润/风险过大）\n- " + hold_word +
         " = 持仓（趋势仍在/未到目标/风险可控）\n"
         "- TRAIL = 移动止损\n\n"
         "直接输出一个词：" +
         close_word + " / " + hold_word +
         " / TRAIL\n"
         "不要解释，不要理由，只要动作词。";
}

// Sends one completion request and returns the trimmed answer. Failures come back as text starting
// with "[ERROR:" rather than as exceptions; decide_exit() tests for exactly that prefix, so every
// error return has to keep it.
std::string call_local_model(const std::string& prompt, double timeout_s) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = core::service_base_url("local_model_base_url", kDefaultLocalModelUrl) + "/v1/completions";
  req.headers = {{"Content-Type", "application/json"}};
  // Without a key in the environment the request goes out with no Authorization header at all.
  if (auto key = base::get_env_nonblank("OMLX_API_KEY"))
    req.headers.emplace_back("Authorization", "Bearer " + base::trim(*key));
  std::string model(kDefaultLocalModel);
  const Json config = core::load_app_config();
  // An absent or empty name in the configuration keeps the default model.
  if (const std::string m = base::json_text_or(config, "local_model_name"); !m.empty()) model = m;
  req.body = base::dump_line(Json{{"model", model}, {"prompt", prompt}, {"max_tokens", 200}, {"temperature", 0.3}});
  req.timeout_s = timeout_s;
  req.max_body_bytes = 4 << 20;
  req.destination = base::DestinationPolicy::keyed_service();  // the key goes only where a key may go
  const auto resp = base::http_request(req);
  // Checked before the status, which carries no meaning when no response arrived.
  if (!resp.transport_ok) return "[ERROR: " + resp.error + "]";
  if (!resp.ok()) return "[ERROR: HTTP " + std::to_string(resp.status) + "]";
  const auto parsed = base::parse_bounded_json(resp.body);
  if (!parsed.value || !parsed.value->is_object()) return "[ERROR: " + parsed.error + "]";
  const Json& choices = base::json_at(*parsed.value, "choices");
  if (!choices.is_array() || choices.empty()) return "[ERROR: no choices in the answer]";
  // An empty answer is passed on as it is; it holds no action word, so the decision becomes hold.
  return base::trim(base::json_text_or(choices[0], "text"));
}

// Combines quote, position and model reply into one decision record. The quote comes first, so
// without it the result is ERROR even if no position is open. Hold is the starting value and
// remains when the model fails or names neither other action.
Json decide_exit() {
  const auto price = exit_agent_price();
  if (!price) return Json{{"action", "ERROR"}, {"reason", "无法获取价格"}};
  const auto position = first_position();
  if (!position) return Json{{"action", "NO_POSITION"}};
  const auto [bid, ask] = *price;
  const std::string raw = call_local_model(format_exit_prompt(*position, bid, ask));
  // Remembered separately because the error text is uppercased along with normal replies: a
  // message such as "connection closed" could then contain the close word and end a position.
  const bool failed = raw.rfind("[ERROR:", 0) == 0;
  const std::string reply = base::to_upper(base::trim(raw));
  const std::string close_word(core::to_text(core::Action::close));
  std::string action(core::to_text(core::Action::hold));
  // The close word is looked for first, so a reply naming both close and TRAIL counts as a close.
  if (!failed && reply.find(close_word) != std::string::npos) {
    action = close_word;
  } else if (!failed && reply.find(kTrailWord) != std::string::npos) {
    action = kTrailWord;
  }
  Json decision = {{"action", action},
                   {"reason", "模型决策: " + base::utf8_truncate(reply, 50)},
                   {"position", *position},
                   {"price", {{"bid", bid}, {"ask", ask}}}};
  // Only a hold carries this figure, and the tool's main reads it only for a hold. It values the
  // position at the closing side, like the prompt: a sell from 2300.00 with the ask at 2297.50
  // gives 250.0.
  if (action == core::to_text(core::Action::hold)) {
    const double entry = num(*position, "entry", 0.0);
    decision["pnl_points"] = base::round_half_even((is_buy(*position) ? bid - entry : entry - ask) * 100.0, 1);
  }
  return decision;
}

// Returns a short review of one trade. The symbol, side, result and evidence texts are prepared
// before the model call because the fallback text uses them as well.
std::string ask_audit_review(const Json& trade) {
  const std::string symbol = base::json_text_or(trade, "symbol", "XAUUSD");
  const bool buy = core::side_field(trade, "side") == core::Side::buy;
  const std::string side_text = buy ? "看多 (" + std::string(core::to_text(core::Side::buy)) + ")"
                                    : "看空 (" + std::string(core::to_text(core::Side::sell)) + ")";
  const Json pnl_value = trade.contains("pnl") ? trade["pnl"] : Json(0);
  const double pnl = base::json_to_number(pnl_value, false).value_or(0.0);
  std::string pnl_number = base::py_str(pnl_value);
  // The sign is written in front of the dollar symbol, so the number's own minus has to go: -12.5
  // becomes "-$12.5" and not "-$-12.5".
  if (pnl <= 0 && !pnl_number.empty() && pnl_number[0] == '-') pnl_number.erase(0, 1);
  const std::string pnl_text = (pnl > 0 ? "+$" : "-$") + pnl_number;
  std::vector<std::string> evidence;
  for (const auto& e : base::json_at(trade, "evidence")) evidence.push_back(base::json_text(e));
  const std::string joined = base::join(evidence, ", ");
  const std::string prompt =
      "\n    请作为一名资深的黄金交易风控官，分析并复盘以下这笔交易：\n"
      "    交易品种: " +
      symbol +
      "\n"
      "    交易方向: " +
      side_text +
      "\n"
      "    最终盈亏: " +
      pnl_text +
      "\n"
      "    系统决策证据: " +
      joined +
      "\n"
      "    \n"
      "    请用专业、简练的口吻写一段复盘分析（约 100 "
      "字），说明系统是如何捕捉信号的，以及这笔交易在风控和策略上的执行亮点。\n"
      "    如果是盈利，请点出策略的有效性；如果是亏损，请点出风控的保护作用。\n";
  try {
    llm::LlmOptions options;
    options.temperature = 0.7;
    options.max_tokens = 500;
    const std::string reply = base::trim(llm::call_llm(llm::ROLE_TREND_ANALYST, prompt, options));
    // Sends an empty reply down the same path as a failed call, so the card never ends up without
    // a review.
    if (reply.empty()) throw std::runtime_error("empty reply");
    return reply;
  } catch (const std::exception& e) {
    std::cout << "AI 调用失败: " << e.what() << "\n";
    return "本次交易执行了 " + symbol + " 的" + side_text + "策略。系统捕捉到了 " + joined +
           " 的信号组合。在波动率受控的前提下，实现了 " + pnl_text +
           " 的收益，验证了 AI 决策链在微观结构捕捉上的有效性。";
  }
}

// Builds the audit page from the two ledgers. A missing trading ledger prints a notice and returns
// normally; a folder or page that cannot be written throws, which the tool's main turns into exit
// code 1.
void generate_audit_report() {
  // The engine's ledgers live in the storage root, and so does the page.
  const fs::path root = core::get_storage_root();
  const fs::path reports = root / "website" / "reports";
  fs::create_directories(reports);
  const fs::path ledger = core::get_logs_dir() / "trading_ledger.ndjson";
  const auto text = base::read_text(ledger);
  if (!text) {
    std::cout << "未找到交易账本，无法生成报告。\n";
    return;
  }
  std::vector<Json> rows;
  {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = base::parse_bounded_json(line);
      // Blank, damaged and non-object lines are skipped, so one bad line does not cost the whole
      // report.
      if (parsed.value && parsed.value->is_object()) rows.push_back(std::move(*parsed.value));
    }
  }
  std::vector<Json> taken;
  const std::string close_word(core::to_text(core::Action::close));
  // Walks from the end of the ledger, where the latest appended rows are, and stops at five. The
  // cards therefore run from newest to oldest.
  for (auto it = rows.rbegin(); it != rows.rend() && taken.size() < 5; ++it) {
    // A row qualifies by its close action or by a non-zero result, so a close that broke even is
    // included too.
    if (base::json_text_or(*it, "action") == close_word || num(*it, "pnl", 0.0) != 0.0) taken.push_back(*it);
  }
  std::map<std::string, Json> traces;
  // Without a decision ledger the map stays empty and the cards show the default evidence.
  if (auto decisions = base::read_text(core::get_logs_dir() / "decision_ledger.ndjson")) {
    std::istringstream in(*decisions);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = base::parse_bounded_json(line);
      if (!parsed.value || !parsed.value->is_object()) continue;
      if (base::json_text_or(*parsed.value, "category") != "signal_envelope") continue;
      const Json& signal = base::json_at(base::json_at(*parsed.value, "payload"), "signal");
      // A later envelope with the same signal id replaces the earlier one, so the last recorded
      // trace counts.
      traces[base::json_text_or(signal, "signal_id")] = base::json_at(signal, "trace");
    }
  }
  std::string cards;
  for (const auto& row : taken) {
    Json evidence = Json::array({kDefaultEvidence});
    if (auto t = traces.find(base::json_text_or(row, "signal_id")); t != traces.end()) {
      const Json& ev = base::json_at(t->second, "evidence");
      // Any array replaces the default, even an empty one, which leaves the card without tags.
      if (ev.is_array()) evidence = ev;
    }
    Json trade = {{"side", base::json_at(row, "side")},
                  {"pnl", row.contains("pnl") ? row["pnl"] : Json(0)},
                  {"evidence", evidence},
                  {"symbol", base::json_text_or(row, "symbol", "XAUUSD")}};
    // One model call per card, made one after another, so the run time grows with the number of
    // trades, up to five.
    const std::string review = ask_audit_review(trade);
    // Sixteen characters of an ISO stamp reach to the minute: YYYY-MM-DDTHH:MM, with the T then
    // turned into a space. A shorter or empty value is kept whole.
    std::string ts = base::json_text_or(row, "ts").substr(0, 16);
    std::replace(ts.begin(), ts.end(), 'T', ' ');
    const double pnl = num(row, "pnl", 0.0);
    std::string tags;
    // Evidence, ledger fields and the model's review are escaped, because a "<" in them would
    // otherwise be read as markup.
    for (const auto& e : evidence) tags += "<span class=\"tag\">" + base::html_escape(base::json_text(e)) + "</span>";
    cards += "<div class=\"audit-card\"><div class=\"meta\">TS: " + base::html_escape(ts) +
             " | ACTION: " + base::html_escape(base::json_text_or(row, "side")) +
             "</div>"
             "<div class=\"pnl-badge " +
             std::string(pnl > 0 ? "profit" : "loss") + "\">" + (pnl > 0 ? "+" : "") + base::format_fixed(pnl, 2) +
             " USD</div>"
             "<div class=\"review\"><strong>AI 复盘建议：</strong><br>" +
             base::html_escape(review) +
             "</div>"
             "<div class=\"evidence-tags\">" +
             tags + "</div></div>\n";
  }
  // The page is written even when no trade qualified; it then holds just the header and footer.
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>AI 交易审计报告</title><style>\n"
      ":root { --bg: #020617; --card: #0f172a; --gold: #d4a017; --profit: #22c55e; --loss: #ef4444; "
      "--text: #f8fafc; --text-dim: #94a3b8; }\n"
      "body { background: var(--bg); color: var(--text); font-family: 'Inter', system-ui, sans-serif; padding: 40px; "
      "line-height: 1.6; }\n"
      ".header { border-left: 4px solid var(--gold); padding-left: 16px; margin-bottom: 32px; }\n"
      ".audit-card { background: var(--card); border-radius: 12px; padding: 20px; margin-bottom: 20px; "
      "border-left: 3px solid rgba(212, 160, 23, 0.4); }\n"
      ".meta { font-family: monospace; color: var(--text-dim); }\n"
      ".pnl-badge { font-weight: bold; font-size: 18px; }\n.pnl-badge.profit { color: var(--profit); }\n"
      ".pnl-badge.loss { color: var(--loss); }\n.review { margin: 12px 0; }\n"
      ".tag { display: inline-block; font-size: 12px; color: var(--gold); border: 1px solid var(--gold); "
      "border-radius: 4px; padding: 2px 8px; margin: 0 6px 6px 0; }\n"
      ".footer { text-align: center; color: var(--text-dim); font-size: 12px; margin-top: 40px; }\n"
      "</style></head><body>\n<div class=\"header\"><h1>AI 交易审计报告</h1><div>生成的日期: " +
      base::fmt_local(base::now(), "%Y-%m-%d %H:%M:%S") + " | 引擎版本: Pelmora engine</div></div>\n" + cards +
      "<div class=\"footer\">Pelmora — AI trading "
      "audit<br>本报告由大模型自动生成，仅供技术复盘参考，不构成投资建议。</div>\n"
      "</body></html>\n";
  // The file name is fixed, so each successful run replaces the previous page.
  const fs::path out = reports / "daily_audit.html";
  if (!base::atomic_write_text(out, page)) throw std::runtime_error("cannot write " + out.string());
  std::cout << "报告已成功生成: " << out.string() << "\n";
}

// Prints the decision and, for a close, records it for the bridge. No position exits quietly with
// 0, while a missing quote exits with 1.
int exit_optimizer_agent_tool_main(const std::vector<std::string>&) {
  const Json decision = decide_exit();
  const std::string action = base::json_text_or(decision, "action");
  const std::string reason = base::json_text_or(decision, "reason");
  if (action == "NO_POSITION") {
    std::cout << "无持仓，静默退出\n";
    return 0;
  }
  if (action == "ERROR") {
    std::cout << "错误: " << reason << "\n";
    return 1;
  }
  if (action == core::to_text(core::Action::hold)) {
    std::cout << action << " | 浮盈" << base::shortest_repr(base::json_num(decision, "pnl_points")) << "点\n";
    return 0;
  }
  std::cout << action << " | " << reason << "\n";
  // A TRAIL decision ends here with its printed line; the report file is written for a close
  // alone.
  if (action != core::to_text(core::Action::close)) return 0;
  // The id serves as the signal id in the record and as the stem of the file name, so the two can
  // be matched.
  const std::string id = "agent_close_" + std::to_string(base::now_epoch_s());
  const Json record = {{"signal_id", id},
                       {"action", core::to_text(core::Action::close)},
                       {"status", core::to_text(core::ReportStatus::agent_decision)},
                       {"reason", reason},
                       {"ticket", ticket_of(base::json_at(decision, "position"))}};
  const fs::path dir = core::bridge_from_ea_dir();
  std::error_code ec;
  // The error-code form does not throw; a folder that could not be made shows up as a failed write
  // just below.
  fs::create_directories(dir, ec);
  const fs::path file = dir / (id + ".report.json");
  if (base::atomic_write_text(file, base::dump_line(record, true))) {
    std::cout << "已写入平仓信号: " << file.filename().string() << "\n";
  } else {
    std::cout << "写入平仓信号失败: cannot write " << file.string() << "\n";
  }
  return 0;
}

// Turns exceptions from the report into a line on stderr and exit code 1, so none leaves the tool.
int generate_ai_audit_tool_main(const std::vector<std::string>&) {
  try {
    generate_audit_report();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "generate_ai_audit: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::maintenance
