/*
 * Serves three command-line jobs around an external agent tool and the log directory. The morning
 * briefing sums up the previous day's ledger, has the agent write a text and pushes it to two
 * channels. The review job finds waiting review requests, starts the agent's cron job for a fresh
 * one and records the count in a state file. The pusher reads the trader's log for a strong
 * opening signal and queues one message. The jobs share no memory, only files, and report their
 * failures mostly as lines on the given stream.
 */
#include "maintenance/agent_notify.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <iostream>
#include <regex>
#include <sstream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::maintenance {

namespace {

// Seconds; a newest request younger than this starts the agent at once, an older one is left to
// the scheduled run.
constexpr double kFreshReviewS = 300.0;
// Seconds between two pushed signals, which makes 30 minutes.
constexpr double kPushPauseS = 1800.0;
// A fraction, compared after the percentage in the log has been divided by 100.
constexpr double kPushMinConfidence = 0.8;

fs::path notify_logs_dir() { return core::get_logs_dir(); }

std::string local_date(base::SysTime t) { return base::fmt_local(t, "%Y-%m-%d"); }
std::string local_minute(base::SysTime t) { return base::fmt_local(t, "%Y-%m-%d %H:%M"); }
std::string local_clock(base::SysTime t) { return base::fmt_local(t, "%H:%M:%S"); }
// Notices carry the local wall time with a fixed "+08:00" behind it.
std::string notice_stamp() { return base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%S") + "+08:00"; }

// A file that cannot be read gives no lines, so a missing ledger looks like an empty one to the
// callers. Kept lines are not trimmed.
std::vector<std::string> non_blank_lines(const fs::path& path) {
  std::vector<std::string> lines;
  const auto text = base::read_text(path);
  if (!text) return lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!base::trim(line).empty()) lines.push_back(line);
  }
  return lines;
}

// Gives nothing for a line that is broken or not an object, so a damaged ledger line costs only
// itself.
std::optional<Json> json_line(const std::string& line) {
  auto parsed = base::parse_bounded_json(line);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return std::move(parsed.value);
}

// The fallback serves both a blank field and one that cannot be turned into a number.
double number_or(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find(obj, key);
  if (base::json_blank(v)) return fallback;
  return base::json_to_number(*v, false).value_or(fallback);
}

// The agent tool and the environment it runs in.
struct AgentTool {
  // Stays a bare name until locate_agent_tool finds a path; it also appears in messages, even when
  // nothing was found.
  std::string program = "openclaw";
  // run_agent_tool passes a pointer to this map, so the AgentTool has to live until the run ends.
  base::EnvMap env;
  std::optional<fs::path> resolved;  // absent when no such program was found
};

// Returns the first hit in path order. Empty entries are skipped and not taken as the current
// directory, and directories are ruled out because they can pass the X_OK test too.
std::optional<fs::path> find_on_path(const std::string& name, const std::string& path) {
  for (const auto& dir : base::split(path, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

// Works out the program and its search path from the inherited PATH, an optional file that names
// the program, and two fixed places. It does not throw when the tool is missing: `resolved` stays
// empty and run_agent_tool raises the error.
AgentTool locate_agent_tool(std::ostream& out) {
  AgentTool tool;
  tool.env = base::current_environment();
  std::string path = tool.env.count("PATH") ? tool.env["PATH"] : "/usr/local/bin:/usr/bin:/bin";
  const fs::path home = base::home_dir();
  const fs::path bin_file = home / "Library" / "Application Support" / "Caskelt" / "openclaw_bin_path.txt";
  try {
    if (fs::exists(bin_file)) {
      const auto text = base::read_text_capped(bin_file, 64 * 1024);
      // Caught just below, so an unreadable file leads to a message and the search goes on with
      // the default name.
      if (!text) throw std::runtime_error("cannot read " + bin_file.string());
      tool.program = base::trim(*text);
      // Puts the named program's own directory ahead of the inherited path, so the search below
      // covers it as well.
      path = fs::path(tool.program).parent_path().string() + ":" + path;
    }
  } catch (const std::exception& e) {
    out << "Failed to read openclaw bin path: " << e.what() << "\n";
  }
  const std::string npm = base::get_env_nonblank("OPENCLAW_NPM_GLOBAL").value_or((home / ".npm-global").string());
  // The final order is the npm directory, the Homebrew one, the directory from the file if there
  // was one, then the inherited path.
  path = fs::path(npm).string() + ":/opt/homebrew/bin:" + path;
  // The child gets the same extended path that the search uses, so programs it starts by name are
  // looked up in these places too.
  tool.env["PATH"] = path;
  // A name with a slash is a path and is tested directly instead of being searched for.
  if (tool.program.find('/') != std::string::npos) {
    if (::access(tool.program.c_str(), X_OK) == 0) tool.resolved = fs::path(tool.program);
  }
  // A match on the path replaces the program named in the file, even one that was found
  // executable. The file's choice stands only when the search finds no "openclaw".
  if (auto found = find_on_path("openclaw", path)) {
    tool.program = found->string();
    tool.resolved = *found;
  }
  return tool;
}

// Runs the agent tool with `args`; throws when it cannot be started or
// outlives `timeout`.
base::CompletedProcess run_agent_tool(AgentTool& tool, const std::vector<std::string>& args,
                                      std::optional<double> timeout = std::nullopt) {
  // Raised here and not in locate_agent_tool, so each caller's own catch block reports the missing
  // tool like any other failed run.
  if (!tool.resolved) throw std::runtime_error("[Errno 2] No such file or directory: '" + tool.program + "'");
  // The arguments stay separate elements, so a prompt with line breaks and quotes needs no
  // escaping here.
  std::vector<std::string> argv{tool.resolved->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnOptions o;
  o.env = &tool.env;
  // With no input to read, the tool cannot sit waiting for an answer from a terminal.
  o.in = base::Stdio::null();
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = timeout;
  return base::run(argv, o);
}

struct YesterdayTally {
  int trades = 0;
  int wins = 0;
  double total = 0.0;
};

// Prefers the recorded result and works one out from the prices only when it is zero or missing. A
// buy from 2400 to 2405 with volume 0.1 gives 5 * 100 * 0.1 = 50; a sell at the same prices gives
// -50.
double ledger_row_pnl(const Json& row) {
  double pnl = number_or(row, "pnl", 0.0);
  if (pnl != 0.0) return pnl;
  const double entry = number_or(row, "entry", 0.0);
  const double exit = number_or(row, "exit", 0.0);
  const double volume = number_or(row, "volume", 0.0);
  // Without both prices and a volume there is nothing to compute; the zero returned makes
  // tally_yesterday leave the row out.
  if (entry > 0 && exit > 0 && volume > 0) {
    const auto side = core::side_field(row, "side");
    if (side == core::Side::buy) return (exit - entry) * 100.0 * volume;
    if (side == core::Side::sell) return (entry - exit) * 100.0 * volume;
  }
  return pnl;
}

// Decides by the local date, so a row stamped 17:00Z belongs to the next day on a machine at
// +08:00.
bool counts_for_day(const Json& row, const std::string& day) {
  std::string ts = base::json_text_or(row, "ts");
  // Rewrites a trailing Z as an explicit zero offset before parsing, so the time is read as UTC.
  if (!ts.empty() && ts.back() == 'Z') ts = ts.substr(0, ts.size() - 1) + "+00:00";
  if (const auto t = base::parse_iso(ts, false)) return local_date(*t) == day;
  // When the time cannot be parsed, the row still counts if its raw text contains the day.
  return base::json_text_or(row, "ts").find(day) != std::string::npos;
}

YesterdayTally tally_yesterday(const std::string& day) {
  YesterdayTally t;
  for (const auto& line : non_blank_lines(notify_logs_dir() / "trading_ledger.ndjson")) {
    const auto row = json_line(line);
    if (!row || !counts_for_day(*row, day)) continue;
    const double pnl = ledger_row_pnl(*row);
    // Results up to 0.01 either way are not trades. This drops rows that carry no result, which
    // would otherwise lower the win rate.
    if (std::abs(pnl) <= 0.01) continue;
    t.total += pnl;
    ++t.trades;
    if (pnl > 0) ++t.wins;
  }
  return t;
}

// Returns a warning when the signal ledger shows acted-on signals for the day but no trade was
// tallied, and an empty string otherwise. The Chinese text gives the signal count and the recovery
// command to run.
std::string data_gap_warning(const std::string& day, int trades) {
  const fs::path signals = notify_logs_dir() / "signal_ledger.ndjson";
  std::error_code ec;
  if (!fs::exists(signals, ec) || fs::file_size(signals, ec) == 0) return "";
  int count = 0;
  for (const auto& line : non_blank_lines(signals)) {
    const auto row = json_line(line);
    if (!row) continue;
    std::string ts = base::json_text_or(*row, "ts");
    if (ts.empty()) ts = base::json_text_or(*row, "timestamp");
    // The day is matched as text in the stamp, without the conversion to local time that
    // counts_for_day makes.
    if (ts.find(day) == std::string::npos) continue;
    const auto action = core::action_field(*row, "action");
    if (action != core::Action::open && action != core::Action::close) continue;
    const std::string result = base::json_text_or(*row, "result");
    // These two results mark signals that do not count as acted on, so they cannot point to a gap.
    if (result == "GENERATED" || result == "N/A") continue;
    ++count;
  }
  if (count == 0 || trades > 0) return "";
  return "[WARN]️ 数据警告：昨日 signal_ledger 有 " + std::to_string(count) +
         " 个交易信号，但 trading_ledger 无成交记录（可能存在写入断层）。建议运行: PMR_SUBPROCESS=1 PelmoraEngine "
         "recover_ledger_from_snapshots.tool --date " +
         day;
}

void push_briefing(AgentTool& tool, const char* name, const char* channel, const char* target_env,
                   const std::string& text, std::ostream& out) {
  // Every failure ends in this block as a printed line, so a channel without a target or with a
  // failed run does not stop the next one.
  try {
    const auto target = base::get_env_nonblank(target_env);
    if (!target) throw std::runtime_error(std::string("no target configured (") + target_env + ")");
    const auto r =
        run_agent_tool(tool, {"message", "send", "--channel", channel, "--target", *target, "--message", text});
    out << name << " Push Output: " << r.out << "\n";
  } catch (const std::exception& e) {
    out << "Failed to push to " << name << ": " << e.what() << "\n";
  }
}

// The atomic write is meant to keep a reader from seeing half a notice. A failed write is only
// printed, and the caller is not told.
void write_notice(const fs::path& path, const Json& notice, const char* done, const char* failed, std::ostream& out) {
  if (base::atomic_write_text(path, base::dump_line(notice))) {
    out << "[review_notify] " << done << ": " << path.filename().string() << "\n";
  } else {
    out << "[review_notify] " << failed << ": cannot write " << path.string() << "\n";
  }
}

// Shows "?" for a missing or null field, so a message is still built from an incomplete request.
std::string field_or_mark(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && !v->is_null() ? base::py_str(*v) : "?";
}

// Like field_or_mark, but a missing price reads "0".
std::string number_field(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && !v->is_null() ? base::py_str(*v) : "0";
}

}  // namespace

// Picks the agent's words out of the tool's output: the "text" of the first entry in
// result.payloads. When the JSON is missing, broken or shaped otherwise, the whole output is
// returned, so the briefing is not lost.
std::string agent_reply_text(const std::string& output, std::ostream& out) {
  const auto brace = output.find('{');
  if (brace == std::string::npos) return output;
  // Parsing starts at the first brace, which skips any plain lines the tool printed before its
  // JSON.
  const auto parsed = base::parse_bounded_json(std::string_view(output).substr(brace));
  if (!parsed.value) {
    out << "Failed to parse JSON: " << parsed.error << "\n";
    return output;
  }
  const Json& payloads = base::json_at(base::json_at(*parsed.value, "result"), "payloads");
  if (payloads.is_array() && !payloads.empty() && payloads[0].is_object()) {
    const std::string text = base::json_text_or(payloads[0], "text");
    if (!text.empty()) return text;
  }
  return output;
}

// Gathers the figures, builds the prompt, has the agent answer it, then stores and pushes the
// answer. The return value is the prompt and not the briefing, whether or not the agent could be
// run.
std::string generate_morning_briefing(std::ostream& out) {
  const auto now = base::now();
  // The local date 24 hours back; the tally and the gap warning both work on this one string.
  const std::string yesterday = local_date(now - std::chrono::hours(24));
  const YesterdayTally t = tally_yesterday(yesterday);
  // Days without trades show 0.0 instead of dividing by zero; 3 wins in 4 trades show 75.0.
  const double win_rate = t.trades > 0 ? static_cast<double>(t.wins) / t.trades * 100.0 : 0.0;
  const std::string warning = data_gap_warning(yesterday, t.trades);
  std::string regime = "UNKNOWN";
  double multiplier = 1.0;
  // A cache that is missing or unreadable leaves "UNKNOWN" and 1.0 in the prompt, so the briefing
  // does not depend on it.
  if (auto cache = base::read_bounded_json(notify_logs_dir() / "garch_volatility_cache.json");
      cache.value && cache.value->is_object()) {
    regime = base::json_text_or(*cache.value, "regime", "UNKNOWN");
    multiplier = number_or(*cache.value, "multiplier", 1.0);
  }
  // Asks, in Chinese, for a morning briefing of at most 150 characters with a report on the day
  // before and parameter advice for the open. The warning adds nothing when it is empty.
  const std::string prompt =
      "\n请作为黄金量化交易系统的 AI 助理（Caskelt Agent），生成一份今天的早间简报（Morning Briefing）。\n"
      "时间：" +
      local_minute(now) +
      "\n"
      "昨日交易统计：共交易 " +
      std::to_string(t.trades) + " 笔，胜率 " + base::format_fixed(win_rate, 1) + "%，总盈亏 " +
      base::format_fixed(t.total, 2) +
      " 美元。\n"
      "今日早盘波动率状态：" +
      regime + " (乘数: " + base::format_fixed(multiplier, 2) + ")。\n" + warning +
      "\n\n"
      "请用专业、机智、带有数字伴侣关怀感的语气，向老板汇报昨晚的战况，并给出今天开盘的参数建议（例如是否需要调宽网格或"
      "采取"
      "保守模式）。字数控制在 150 字以内。\n";
  out << "=== M2 Morning Briefing Prompt ===\n" << prompt << "\n";

  AgentTool tool = locate_agent_tool(out);
  out << "Calling OpenClaw Agent using " << tool.program << "...\n";
  std::string reply;
  try {
    // The --json option makes the tool answer in the form agent_reply_text looks for. No timeout
    // is given, so the job waits for the agent to finish.
    const auto r =
        run_agent_tool(tool, {"agent", "--session-id", "gold-morning-briefing", "--message", prompt, "--json"});
    reply = agent_reply_text(r.out, out);
    out << "OpenClaw Output:\n" << reply << "\n";
    if (!r.err.empty()) out << "OpenClaw Error:\n" << r.err << "\n";
  } catch (const std::exception& e) {
    out << "Failed to call openclaw agent: " << e.what() << "\n";
    // Leaves before the file is written and the channels are called, so the last good briefing
    // stays in place.
    return prompt;
  }
  // Reads the clock again, as the agent run may have taken a while since `now` was set.
  const std::string briefing = "时间: " + local_minute(base::now()) + "\n\n" + reply;
  // A failed write is reported but does not stop the push, which uses the text in memory.
  if (!base::atomic_write_text(notify_logs_dir() / "morning_briefing_latest.md", briefing)) {
    out << "Failed to write " << (notify_logs_dir() / "morning_briefing_latest.md").string() << "\n";
  }
  out << "Pushing to Feishu...\n";
  push_briefing(tool, "Feishu", "feishu", "OPENCLAW_FEISHU_TARGET", briefing, out);
  out << "Pushing to QQ...\n";
  push_briefing(tool, "QQ", "qqbot", "OPENCLAW_QQ_TARGET", briefing, out);
  return prompt;
}

// Collects the readable review requests, newest first, and adds the file name and age to each in
// memory only. review_notify_run relies on that order when it takes the front entry.
std::vector<Json> get_pending_signals() {
  std::vector<Json> found;
  const fs::path dir = notify_logs_dir() / "review_pending";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return found;
  // Taken from the file system's own clock, because modification times can only be subtracted from
  // a time on the same clock.
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::pair<fs::file_time_type, Json>> rows;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The suffix test leaves out other files in the directory, and the regular-file test leaves
    // out subdirectories.
    if (!entry.is_regular_file(ec) || !name.ends_with(".review.json")) continue;
    auto read = base::read_bounded_json(entry.path());
    if (!read.value || !read.value->is_object()) continue;  // unreadable requests are skipped
    const auto mtime = fs::last_write_time(entry.path(), ec);
    // The file may have been removed since it was read; without a time it can be neither aged nor
    // sorted.
    if (ec) continue;
    Json sig = std::move(*read.value);
    sig["_file"] = name;
    sig["_age_secs"] = std::chrono::duration<double>(now - mtime).count();
    rows.emplace_back(mtime, std::move(sig));
  }
  // Compares the times alone; the pair's default order would fall back to comparing the JSON on
  // equal times.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& r : rows) found.push_back(std::move(r.second));
  return found;
}

// Writes the Chinese review request from one entry of get_pending_signals. Confidence is stored as
// a fraction, so 0.82 is shown as 82.0%. The closing lines name the two files, built from the
// signal's id, through which the agent approves or rejects.
std::string build_notify_message(const Json& sig) {
  const Json& ind = base::json_at(sig, "indicators");
  // An entry without the added age shows 0.0 minutes.
  const double age_min = number_or(sig, "_age_secs", 0.0) / 60.0;
  return "[BELL] 【需要Agent拍板】信号复核请求\n\n"
         "[TIME] 到期时间：" +
         base::format_fixed(age_min, 1) +
         "分钟前\n\n"
         "[LIST] 信号详情：\n"
         "  操作：" +
         field_or_mark(sig, "action") + " " + field_or_mark(sig, "side") +
         "\n"
         "  置信度：" +
         base::format_fixed(number_or(sig, "confidence", 0.0) * 100.0, 1) +
         "%\n"
         "  格局：" +
         field_or_mark(sig, "regime") +
         "\n"
         "  入场：" +
         number_field(sig, "entry") +
         "\n"
         "  止损：" +
         number_field(sig, "sl") +
         "\n"
         "  止盈：" +
         number_field(sig, "tp") +
         "\n\n"
         "[STATS] 技术指标：\n"
         "  RSI=" +
         field_or_mark(ind, "rsi14") + " | ADX=" + field_or_mark(ind, "adx") +
         "\n"
         "  EMA9=" +
         field_or_mark(ind, "ema9") + " | EMA21=" + field_or_mark(ind, "ema21") +
         "\n\n"
         "[WARN]️ 请立即决策：\n"
         "Approve → 写入 logs/review_pending/approve/" +
         base::json_text_or(sig, "signal_id") +
         ".json\n"
         "Reject  → 写入 logs/review_pending/reject/" +
         base::json_text_or(sig, "signal_id") + ".json";
}

// Sends one message to an agent session over HTTP and returns true only when the gateway confirms
// it. All failures, from connecting to a bad status, are thrown inside the block and end as one
// printed line and false.
bool notify_via_gateway(const std::string& session_key, const std::string& message, std::ostream& out) {
  try {
    std::string token = base::get_env("OPENCLAW_GATEWAY_TOKEN").value_or("");
    // The environment wins over the token file, which is read only when the variable is unset or
    // empty.
    if (token.empty()) {
      if (auto text = base::read_text_capped(fs::path(base::home_dir()) / ".openclaw" / "gateway.token", 64 * 1024)) {
        token = base::trim(*text);
      }
    }
    const std::string host = base::get_env_nonblank("OPENCLAW_GATEWAY_HOST").value_or("127.0.0.1:18789");
    base::HttpRequest req;
    req.method = "POST";
    req.url = "http://" + host + "/";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = base::dump_line(
        Json{{"method", "session.send"}, {"params", {{"sessionKey", session_key}, {"message", message}}}});
    req.timeout_s = 5.0;
    req.max_body_bytes = 1 << 20;
    const auto resp = base::http_request(req);
    // Tested before the status, because without a completed transfer there is no status to judge.
    if (!resp.transport_ok) throw std::runtime_error(resp.error);
    if (!resp.ok()) throw std::runtime_error("HTTP " + std::to_string(resp.status));
    const auto answer = base::parse_bounded_json(resp.body);
    // A success status is not enough: the body must be a JSON object whose "ok" is true.
    return answer.value && answer.value->is_object() && base::json_bool(*answer.value, "ok");
  } catch (const std::exception& e) {
    out << "[review_notify] Gateway通知失败: " << e.what() << "\n";
    return false;
  }
}

// Leaves two files for the agent to pick up and sends nothing itself. Failed writes show only on
// the stream; the return value is true either way.
bool notify_via_qq(const std::string& message, std::ostream& out) {
  const fs::path logs = notify_logs_dir();
  const std::string stamp = notice_stamp();
  // The name carries the time in whole seconds, so notices pile up side by side, but two within
  // one second share a file.
  write_notice(logs / ("review_notify_" + std::to_string(base::now_epoch_s()) + ".json"),
               Json{{"type", "review_pending"}, {"message", message}, {"timestamp", stamp}}, "已写入通知",
               "写入通知文件失败", out);
  // A fixed name, so this file holds just the latest request.
  write_notice(logs / "agent_review_trigger.json",
               Json{{"type", "URGENT_REVIEW"}, {"message", message}, {"timestamp", stamp}, {"notify_via", "qq"}},
               "已写入触发文件", "写入触发文件失败", out);
  out << "[review_notify] 通知已就绪，等待 Agent 处理\n";
  return true;
}

// Starts the agent's cron job ahead of its schedule. The signal is not passed along, so the job
// has to find the pending request by itself.
bool spawn_review_agent(const Json&, std::ostream& out) {
  try {
    AgentTool tool = locate_agent_tool(out);
    const std::string job = base::get_env_nonblank("OPENCLAW_REVIEW_JOB_ID").value_or("gold-signal-review");
    // Limited to 10 s; a longer run throws and is reported as a failed trigger.
    const auto r = run_agent_tool(tool, {"cron", "run", job}, 10.0);
    out << "[review_notify] cron立即触发: exit=" << r.returncode << "\n";
    if (!r.out.empty()) out << "  stdout: " << base::utf8_truncate(r.out, 100) << "\n";
    if (!r.err.empty()) out << "  stderr: " << base::utf8_truncate(r.err, 100) << "\n";
    return r.returncode == 0;
  } catch (const std::exception& e) {
    out << "[review_notify] cron触发失败: " << e.what() << "\n";
    return false;
  }
}

void review_notify_run(std::ostream& out) {
  const auto pending = get_pending_signals();
  if (pending.empty()) {
    // Returns before the state file is touched, so the values of the last run with requests remain
    // there.
    out << "[review_notify] 无待复核信号\n";
    return;
  }
  out << "[review_notify] 发现 " << pending.size() << " 条待复核信号\n";
  const Json& newest = pending.front();
  const double age = number_or(newest, "_age_secs", 0.0);
  // A request aged 299 s starts the agent and one aged 300 s does not. Only the newest is looked
  // at, however many are waiting.
  if (age < kFreshReviewS) {
    out << "\n[review_notify] 立即触发 Agent 决策...\n";
    spawn_review_agent(newest, out);
  } else {
    // Whole minutes, rounded down: 754 s is shown as 12.0.
    out << "[review_notify] 信号过老(" << base::format_fixed(std::floor(age / 60.0), 1) << "分钟)，等待cron处理\n";
  }
  const fs::path state_path = notify_logs_dir() / ".agent_state.json";
  Json state = Json::object();
  // The existing state is loaded first so that keys belonging to others survive the rewrite. An
  // unreadable file starts over with an empty object.
  if (auto read = base::read_bounded_json(state_path); read.value && read.value->is_object()) state = *read.value;
  state["review_pending_count"] = pending.size();
  // Stored as null when the request has no id, so the key is there in either case.
  const Json* latest = base::json_find(newest, "signal_id");
  state["review_pending_latest"] = latest ? *latest : Json(nullptr);
  state["review_pending_updated"] = notice_stamp();
  if (!base::atomic_write_text(state_path, base::dump_pretty(state, 2, true))) {
    out << "[review_notify] cannot write " << state_path.string() << "\n";
  }
}

bool run_text_notify(const std::string& message, std::ostream& out) {
  // Creates the log directory first, as the notices are written straight into it; this overload
  // throws if that fails.
  fs::create_directories(notify_logs_dir());
  return notify_via_qq(message, out);
}

// Reads the end of a log and returns the signals of the last `minutes`, newest first, which
// signal_pusher_run needs to pick the latest. An unreadable log gives an empty list.
std::vector<PushedSignal> parse_recent_signals(const fs::path& log_path, int minutes) {
  std::vector<PushedSignal> found;
  const auto text = base::read_text(log_path);
  if (!text) return found;
  std::deque<std::string> tail;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    // Keeps only the last 200 lines while reading, so older signals are not seen even if they fall
    // within the time window.
    if (tail.size() > 200) tail.pop_front();
  }
  const std::string open_word(core::to_text(core::Action::open));
  const std::string hold_word(core::to_text(core::Action::hold));
  // Built from the words in core, so the pattern follows the names used there. Group 2 captures
  // the side and takes part only when an opening signal matched.
  const std::regex action_re("Signal: (" + open_word + "\\s+(" + std::string(core::to_text(core::Side::buy)) + "|" +
                             std::string(core::to_text(core::Side::sell)) + ")|" + hold_word + ")");
  static const std::regex time_re(R"(\[(\d{2}):(\d{2}):(\d{2})\])");
  static const std::regex conf_re(R"(eff_conf=([0-9.]+)%)");
  static const std::regex regime_re(R"(\| ([A-Z_]+) \|)");
  static const std::regex price_re(R"(XAUUSD ([0-9.]+)/([0-9.]+))");
  const auto now = base::now();
  const std::string today = local_date(now);
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    const std::string& l = *it;
    if (l.find("Signal:") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(l, m, time_re)) continue;
    const std::string clock = m[1].str() + ":" + m[2].str() + ":" + m[3].str();
    // The log lines carry only a clock time, so the current local date is put in front to get a
    // full time. Lines older than the window are dropped: with 5 minutes at exactly 10:00:00,
    // 09:55:00 stays and 09:54:59 goes.
    const auto at = base::parse_iso(today + "T" + clock, true);
    if (!at || *at < now - std::chrono::minutes(minutes)) continue;
    if (!std::regex_search(l, m, action_re)) continue;
    PushedSignal s;
    // Must be read before the searches below, which reuse `m` and overwrite the side.
    if (m[2].matched) {
      s.action = core::Action::open;
      s.side = core::side_from_text(m[2].str()).value_or(core::Side::none);
    }
    s.time = clock;
    if (std::regex_search(l, m, conf_re)) {
      const auto c = base::number_from_text(m[1].str());
      // The pattern also admits text such as "1.2.3", which is why the conversion is checked.
      if (!c) continue;  // an unreadable field skips the line
      // Turns the percentage into a fraction: 82.5 becomes 0.825.
      s.confidence = *c / 100.0;
    }
    s.regime = "?";
    if (std::regex_search(l, m, regime_re)) {
      const auto regime = market::regime_from_text(m[1].str());
      // The pattern takes any upper-case word between bars, so the word must also be the exact
      // name of a known regime; otherwise "?" stays.
      if (regime && *regime != market::Regime::unknown && m[1].str() == to_text(*regime)) {
        s.regime = market::normalize_regime_label(m[1].str());
      }
    }
    s.price = std::regex_search(l, m, price_re) ? m[1].str() + "/" + m[2].str() : "?";
    found.push_back(std::move(s));
  }
  return found;
}

// Gives the action and side for an opening signal and the hold word for anything else. The result
// is part of the pusher's duplicate key, so changing it makes an already pushed signal look new.
std::string signal_action_text(const PushedSignal& s) {
  if (s.action != core::Action::open) return std::string(core::to_text(core::Action::hold));
  return std::string(core::to_text(core::Action::open)) + " " + std::string(core::to_text(s.side));
}

// Builds the text that goes out to readers; confidence is shown as a whole percentage, and the
// direction appears in the heading as well as on its own line.
std::string format_qq_message(const PushedSignal& s) {
  const bool open = s.action == core::Action::open;
  const std::string direction(open ? core::to_text(s.side) : core::to_text(core::Action::hold));
  const std::string flag = "[" + direction + "]";
  return "[XAUUSD High Confidence Signal] " + flag + "\nTime: " + s.time + " | Regime: " + s.regime +
         "\nDirection: " + direction + "\nConfidence: " + base::format_fixed(s.confidence * 100.0, 0) +
         "%\nPrice: " + s.price + "\n\nFor reference only. Not investment advice.";
}

// Queues at most one message per run. The state file remembers the last push, and a signal is
// taken only if it opens a position, is confident enough, is not the one pushed last and comes
// after the pause.
void signal_pusher_run(std::ostream& out) {
  const fs::path logs = core::frozen_path::logs_dir();
  const fs::path state_path = logs / ".signal_push_state.json";
  // Starts with nulls and takes over only text values, so a damaged state file counts as no
  // earlier push.
  Json state = {{"last_push_time", nullptr}, {"last_signal_hash", nullptr}};
  if (auto read = base::read_bounded_json(state_path); read.value && read.value->is_object()) {
    for (const char* key : {"last_push_time", "last_signal_hash"}) {
      if (const Json* v = base::json_find(*read.value, key); v && v->is_string()) state[key] = *v;
    }
  }
  const auto now = base::now();
  const auto records = parse_recent_signals(logs / ("gold_trader." + base::fmt_local(now, "%Y%m%d") + ".log"), 5);
  // Stays empty when no earlier push is known, and the pause test below is then skipped.
  std::optional<double> since_last;
  if (state["last_push_time"].is_string()) {
    if (auto last = base::parse_iso(state["last_push_time"].get<std::string>(), true)) {
      since_last = std::chrono::duration<double>(now - *last).count();
    }
  }
  for (const auto& s : records) {
    if (s.action != core::Action::open) continue;
    if (s.confidence < kPushMinConfidence) continue;
    // A plain text key of action, log time and confidence, so two signals with equal terms at
    // different seconds count as different.
    const std::string hash = signal_action_text(s) + "_" + s.time + "_" + base::shortest_repr(s.confidence);
    // A signal stays within the 5-minute window over several runs, and this keeps it from being
    // queued again.
    if (state["last_signal_hash"] == hash) continue;
    // A later signal 1799 s after the last push is held back, one at 1800 s goes through.
    if (since_last && *since_last < kPushPauseS) continue;
    const std::string message = format_qq_message(s);
    // The message is written before the state. If it fails, the state still shows the old push and
    // the next run can try the signal again.
    if (!base::atomic_write_text(logs / ".pending_qq_push.txt", message)) {
      out << "[" << local_clock(now) << "] cannot write " << (logs / ".pending_qq_push.txt").string() << "\n";
      return;
    }
    out << "[" << local_clock(now) << "] QQ push queued: " << base::utf8_truncate(message, 50) << "...\n";
    // Written as local time, which is how parse_iso is told to read it at the next start.
    state["last_push_time"] = base::fmt_local_iso_micros(now);
    state["last_signal_hash"] = hash;
    base::atomic_write_json(state_path, state);
    out << "[" << local_clock(now) << "] [OK] Pushed signal: " << signal_action_text(s) << " @ "
        << base::format_fixed(s.confidence * 100.0, 0) << "%\n";
    return;
  }
  out << "[" << local_clock(now) << "] No high-confidence signal to push (checked " << records.size()
      << " recent signals)\n";
}

// The exit code is 0 even if the agent could not be reached; the outcome is in the printed lines.
int morning_briefing_tool_main(const std::vector<std::string>&) {
  generate_morning_briefing(std::cout);
  return 0;
}

int review_notify_tool_main(const std::vector<std::string>& argv) {
  // Needs at least one word after the option; "--text" alone runs the normal review job. The words
  // are joined with blanks, so a message may be given without quotes.
  if (argv.size() >= 3 && argv[1] == "--text") {
    std::vector<std::string> words(argv.begin() + 2, argv.end());
    run_text_notify(base::join(words, " "), std::cout);
  } else {
    review_notify_run(std::cout);
  }
  return 0;
}

// Returns 0 whether or not a signal was queued, so a scheduler cannot tell the two apart by the
// exit code.
int signal_pusher_tool_main(const std::vector<std::string>&) {
  signal_pusher_run(std::cout);
  return 0;
}

}  // namespace pelmora::maintenance
