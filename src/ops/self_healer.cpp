/*
 * Runs one repair pass over the daemon log: it takes the error lines added since the last pass,
 * has a local LLM or, failing that, a cloud LLM name a cause and an action, and carries the action
 * out if the table knows it. Two files link the passes: the cursor marks how far the log was read,
 * and the healing history feeds the hourly restart limit. The cursor moves before the diagnosis,
 * so a pass that fails later does not hand out the same lines again. Failing to read the log or to
 * write either file throws.
 */
#include "ops/self_healer.hpp"

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/json_utils.hpp"
#include "base/lenient_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/data_layer.hpp"
#include "llm/llm_call.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

namespace {

// Serves both directions, to_text and parse_healing_action, and holds the words
// build_healing_prompt offers the model; a new action needs a row here and a line there.
constexpr std::array<std::pair<HealingAction, std::string_view>, 4> kActionWords = {{
    {HealingAction::restart_daemon, "RESTART_DAEMON"},
    {HealingAction::clear_config_cache, "CLEAR_CONFIG_CACHE"},
    {HealingAction::clear_db_locks, "CLEAR_DB_LOCKS"},
    {HealingAction::nothing, "NOTHING"},
}};

constexpr const char* kLocalDefaultUrl = "http://127.0.0.1:8002/v1/chat/completions";
constexpr const char* kLocalDefaultModel = "Qwen3.5-4B-MLX-4bit";
constexpr double kLocalTimeoutS = 15.0;
constexpr std::size_t kReplyMaxBytes = 1024 * 1024;
constexpr std::size_t kDiagnosisMaxBytes = 64 * 1024;
constexpr const char* kPatrol = "Local_Patrol";
constexpr const char* kCloudRole = "本地巡查(兜底)";

fs::path cursor_path() { return core::data_dir() / "self_healer_cursor.txt"; }
fs::path history_path() { return core::data_dir() / "healing_history.json"; }

std::string stamp() { return base::fmt_local(base::now(), "%Y-%m-%d %H:%M:%S"); }

bool marks_error(const std::string& line) {
  for (std::string_view m : {"[ERROR]", "[CRITICAL]", "Traceback", "Exception"})
    if (line.find(m) != std::string::npos) return true;
  return false;
}

// A missing, unreadable, negative or non-numeric cursor counts as 0, which makes the next read
// start at the beginning of the log.
std::uintmax_t read_cursor() {
  auto text = base::read_text_capped(cursor_path(), 64);
  if (!text) return 0;
  auto n = base::integer_from_text(base::trim(*text));
  return n && *n > 0 ? static_cast<std::uintmax_t>(*n) : 0;
}

Json read_history() {
  auto r = base::read_bounded_json(history_path());
  // An unreadable history starts a new list.
  if (r.value && r.value->is_array()) return *r.value;
  return Json::array();
}

void publish(const std::vector<core::BlackboardEntry>& entries, const std::string& log_text = {}) {
  try {
    auto& board = core::global_blackboard();
    board.update_many(entries);
    if (!log_text.empty()) board.add_log(kPatrol, "HEAL", log_text);
  } catch (const std::exception& e) {
    // The blackboard is a view for others; a failed publish changes no repair.
    base::log_warning_once(std::string("[self_healer] blackboard not updated: ") + e.what());
  }
}

// The config and lock repairs count as restarts too, since run_self_healer restarts the daemon
// after either of them.
bool restarts_with(HealingAction a) { return a != HealingAction::nothing; }

// Works from the action word and the epoch seconds in each record. Words outside the table do not
// parse and are not counted, and a record without a timestamp reads as 0 and so falls outside the
// hour.
int restarts_in_last_hour(const Json& history) {
  const double since = base::now_epoch() - 3600.0;
  int n = 0;
  for (const auto& rec : history) {
    if (!rec.is_object()) continue;
    const auto a = parse_healing_action(base::json_text_or(rec, "action"));
    if (a && restarts_with(*a) && base::json_num(rec, "timestamp", 0.0) >= since) ++n;
  }
  return n;
}

// The app settings copied aside, then emptied; the copy keeps them recoverable.
void reset_app_config(std::ostream& out) {
  const fs::path cfg = core::get_app_config_path();
  std::error_code ec;
  if (!fs::exists(cfg, ec)) return;
  const fs::path backup = cfg.parent_path() / ("app_config.json.corrupted." + base::fmt_local(base::now(), "%Y%m%d_%H%M%S"));
  fs::copy_file(cfg, backup, fs::copy_options::overwrite_existing, ec);
  // Without a backup the settings must not be emptied, as they would then be lost.
  if (ec) {
    out << "Config backup failed, settings left as they are: " << ec.message() << "\n";
    return;
  }
  if (!base::atomic_write_text(cfg, "{}")) out << "Config reset failed: " << cfg.string() << "\n";
  core::refresh_config_cache();
}

void checkpoint_state_db(std::ostream& out) {
  const fs::path db_path = core::agent_state_db_path();
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    // TRUNCATE moves the content of the write-ahead log into the database and cuts the log file to
    // zero bytes; the busy timeout gives other connections up to 10 seconds to release their
    // locks.
    if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
      out << "Checkpoint failed: " << sqlite3_errmsg(db) << "\n";
  } else {
    out << "Checkpoint failed: " << (db ? sqlite3_errmsg(db) : "cannot open") << "\n";
  }
  // Needed after a failed open too, since SQLite usually hands out a handle then as well; closing
  // a null handle does nothing.
  sqlite3_close(db);
}

DaemonRestart restart(const SelfHealerServices& s, std::ostream& out) {
  DaemonRestart r = restart_daemon(s.starter, s.stop_grace_s);
  if (r.skipped) out << "Restart skipped: " << *r.skipped << "\n";
  else if (r.restarted) out << "Daemon restarted, PID=" << *r.started << "\n";
  else out << "Daemon restart failed: " << r.error << "\n";
  return r;
}

}  // namespace

std::string_view to_text(HealingAction a) {
  for (const auto& [k, w] : kActionWords)
    if (k == a) return w;
  return "NOTHING";
}

std::optional<HealingAction> parse_healing_action(std::string_view text) {
  for (const auto& [k, w] : kActionWords)
    if (w == text) return k;
  return std::nullopt;
}

std::string read_new_errors() {
  const fs::path log = core::gold_trader_daemon_log_path();
  std::error_code ec;
  if (!fs::exists(log, ec)) return {};
  std::uintmax_t cursor = read_cursor();
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec) throw std::runtime_error("cannot read " + log.string() + ": " + ec.message());
  // A log shorter than the cursor was truncated or replaced, so it is read from the start. With
  // cursor 1000, a size of 1500 reads 500 bytes and a size of 300 reads all 300.
  if (size < cursor) cursor = 0;
  std::string bytes;
  if (size > cursor) {
    std::ifstream in(log, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + log.string());
    in.seekg(static_cast<std::streamoff>(cursor));
    bytes.resize(static_cast<std::size_t>(size - cursor));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The log can shrink between the size check and the read; gcount cuts off the zero bytes that
    // were not filled.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  // Stores the measured size, so lines appended since then belong to the next pass. A failed write
  // throws, because with the old cursor the same errors could trigger another repair on the next
  // pass.
  if (!base::atomic_write_text(cursor_path(), std::to_string(size)))
    throw std::runtime_error("cannot write " + cursor_path().string());

  std::vector<std::string> lines = base::split(base::decode_utf8_lossy(bytes, base::BadUtf8::drop), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line break ends a line
  std::vector<bool> take(lines.size(), false);
  // Marks each hit with two lines before and four after: a hit at index 10 takes 8 to 14, one at
  // index 1 starts at 0, where i - 2 would wrap around as unsigned. Overlapping windows merge,
  // since they only set flags.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!marks_error(lines[i])) continue;
    const std::size_t from = i >= 2 ? i - 2 : 0;
    const std::size_t to = std::min(lines.size(), i + 5);
    for (std::size_t j = from; j < to; ++j) take[j] = true;
  }
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (take[i] && seen.insert(lines[i]).second) kept.push_back(lines[i]);
  return base::join(kept, "\n");
}

// The action words in the text must match kActionWords exactly, since parse_healing_action
// compares without trimming or case folding. Only the log context is capped; the instructions
// after it are kept whole.
std::string build_healing_prompt(std::string_view context) {
  std::string p;
  p += "\n你是黄金算法交易系统的自愈引擎（Auto-Repair）。\n";
  p += "请阅读以下近期错误日志，诊断根因，并给出标准修复动作。\n";
  p += "\n可用动作：\n";
  p += "1. \"RESTART_DAEMON\" — 进程卡死/内存泄漏/管道僵死 或 连续多次同类异常\n";
  p += "2. \"CLEAR_CONFIG_CACHE\" — 错误提到 \"terminal_status.json not found\" / MT5路径故障 / config 解析失败\n";
  p += "3. \"CLEAR_DB_LOCKS\" — 错误为 \"OperationalError: database is locked\" 或 SQLite 锁竞争\n";
  p += "4. \"NOTHING\" — 正常业务拦截（如 \"RiskManager BLOCKED\"/\"Agent宏观定调\"/\"COUNTERTREND\"）或无害警告\n";
  p += "\n判断规则：\n";
  p += "- Traceback + 进程异常 → RESTART_DAEMON\n";
  p += "- MT5/路径/config 相关 → CLEAR_CONFIG_CACHE\n";
  p += "- 数据库锁 → CLEAR_DB_LOCKS\n";
  p += "- 业务拦截/风控驳回/正常回调 → NOTHING\n";
  p += "\n近期错误日志：\n";
  p += base::utf8_truncate(context, kPromptContextChars);
  p += "\n\n请严格输出此 JSON 格式（不要包含其他文字）：\n";
  p += "{{\n  \"rca\": \"根因分析（一句话中文）\",\n  \"action\": \"RESTART_DAEMON|CLEAR_CONFIG_CACHE|CLEAR_DB_LOCKS|NOTHING\"\n}}\n";
  return p;
}

std::optional<Json> diagnosis_object(std::string_view reply) {
  // A diagnosis is one small object; a longer reply is none.
  if (base::trim(reply).empty() || reply.size() > kDiagnosisMaxBytes) return std::nullopt;
  base::JsonLimits limits;
  limits.max_bytes = kDiagnosisMaxBytes;
  limits.max_depth = 16;
  limits.max_object_keys = 256;
  // A reply that parses whole but is no object, such as an array, ends here without a diagnosis.
  // Only one that does not parse whole, such as an object with prose around it, goes on to
  // extract_json_block.
  if (auto whole = base::parse_bounded_json(base::trim(reply), limits); whole.value)
    return whole.value->is_object() ? whole.value : std::nullopt;
  try {
    Json v = base::extract_json_block(reply);
    if (v.is_object()) return v;
  } catch (const std::invalid_argument&) {
    // A reply without JSON is no diagnosis; the caller says so.
  }
  return std::nullopt;
}

// Returns the reply text, or an empty string for a failed request or an unusable reply, which the
// caller takes as the sign to ask the cloud LLM.
std::string ask_local_llm(const std::string& prompt, std::ostream& out) {
  const Json cfg = core::load_app_config();
  const std::string url = core::service_base_url("local_patrol_llm_url", kLocalDefaultUrl);
  const std::string model = base::json_text_or(cfg, "local_patrol_llm_model", kLocalDefaultModel);
  const std::string token = base::trim(base::json_text_or(cfg, "local_patrol_llm_token"));
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout_s = kLocalTimeoutS;
  // With redirects off, the log excerpt and the bearer token go only to the configured url.
  req.follow_redirects = false;
  req.max_body_bytes = kReplyMaxBytes;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  body["temperature"] = 0.1;
  req.body = base::dump_line(body);
  std::string error;
  const base::HttpResponse resp = base::http_request(req);
  if (!resp.transport_ok) {
    error = resp.error;
  } else if (!resp.ok()) {
    error = "HTTP " + std::to_string(resp.status);
  } else {
    const auto parsed = base::parse_bounded_json(resp.body);
    if (!parsed.value || !parsed.value->is_object()) {
      error = "reply is not a JSON object";
    } else {
      const Json* choices = base::json_find(*parsed.value, "choices");
      if (!choices || !choices->is_array() || choices->empty()) return {};
      const Json& first = (*choices)[0];
      if (first.is_object() && first.contains("message") && first["message"].is_object())
        return base::json_text_or(first["message"], "content");
      return {};
    }
  }
  out << "Local oMLX LLM failed (is oMLX server running on port 8002?): " << error << "\n";
  return {};
}

SelfHealerServices default_self_healer_services() {
  SelfHealerServices s;
  s.cloud_llm = [](const std::string& prompt) {
    llm::LlmOptions o;
    o.temperature = 0.1;
    o.max_tokens = 500;
    o.timeout_s = 60;
    return llm::call_llm(kCloudRole, prompt, o);
  };
  s.starter = real_daemon_starter();
  return s;
}

HealerPass run_self_healer(const SelfHealerServices& services, std::ostream& out) {
  HealerPass pass;
  out << "[" << stamp() << "] Running Self-Healing Engine...\n";
  const std::string errors = read_new_errors();
  if (errors.empty()) {
    out << "System is healthy. No new errors detected.\n";
    publish({{kPatrol, "status", "HEALTHY"}, {kPatrol, "last_updated", base::now_epoch()}});
    return pass;
  }
  out << "Errors detected! Calling LLM Agent for diagnosis...\n";
  const std::string prompt = build_healing_prompt(errors);
  std::optional<Json> diagnosis;
  // An empty local reply and one without a JSON object lead to the cloud alike. A missing
  // cloud_llm counts as an empty result, and a standard exception from it is printed, not passed
  // on.
  if (const std::string local = ask_local_llm(prompt, out); !local.empty()) diagnosis = diagnosis_object(local);
  if (!diagnosis) {
    out << "Falling back to Cloud LLM...\n";
    try {
      const std::string cloud = services.cloud_llm ? services.cloud_llm(prompt) : std::string();
      if (cloud.empty()) out << "Cloud LLM fallback failed: empty result\n";
      else diagnosis = diagnosis_object(cloud);
    } catch (const std::exception& e) {
      out << "Cloud LLM fallback failed: " << e.what() << "\n";
    }
  }
  if (!diagnosis || !diagnosis->contains("action")) {
    out << "Invalid JSON returned by LLM.\n";
    pass.outcome = HealerOutcome::invalid_reply;
    return pass;
  }
  pass.action = base::json_text((*diagnosis)["action"]);
  pass.rca = diagnosis->contains("rca") ? base::json_text((*diagnosis)["rca"]) : "Unknown";
  out << "Diagnosis: " << pass.rca << "\n";
  out << "Prescribed Action: " << pass.action << "\n";
  const auto action = parse_healing_action(pass.action);
  // NOTHING ends the pass before the blackboard and the history are touched. An unknown word gives
  // an absent action, which does not equal nothing, so it goes on to be recorded as refused.
  if (action == HealingAction::nothing) {
    pass.outcome = HealerOutcome::nothing;
    return pass;
  }
  publish({{kPatrol, "rca", pass.rca},
           {kPatrol, "action", pass.action},
           {kPatrol, "status", "HEALING"},
           {kPatrol, "last_updated", base::now_epoch()}},
          "[ALERT] 触发自愈: " + pass.rca + " -> 执行: " + pass.action);

  Json history = read_history();
  out << "[" << stamp() << "] Executing Healing Action: " << pass.action << "\n";
  // The absent action is ruled out first because the last branch dereferences it. The limit is
  // checked before any repair, so once it is reached the settings and the database are left alone
  // as well as the daemon.
  if (!action) {
    out << "Unknown or NOTHING action: " << pass.action << "\n";
    base::log_warning_once("[self_healer] refused an action outside the table: " + base::utf8_truncate(pass.action, 80));
    pass.outcome = HealerOutcome::refused;
  } else if (restarts_in_last_hour(history) >= kRestartsPerHour) {
    out << "Restart limit reached (" << kRestartsPerHour << " per hour); diagnosis recorded only\n";
    pass.outcome = HealerOutcome::restart_limited;
  } else {
    // The repair comes before the restart so the new daemon starts from the reset settings or the
    // checkpointed database.
    if (*action == HealingAction::clear_config_cache) reset_app_config(out);
    if (*action == HealingAction::clear_db_locks) checkpoint_state_db(out);
    pass.restart = restart(services, out);
    pass.outcome = HealerOutcome::healed;
  }

  // Refused and limited diagnoses are recorded as well as healed ones. Records are appended and
  // trimmed from the front; kHealingHistoryKeep must not be below kRestartsPerHour, or the hourly
  // count could never reach the limit.
  const base::SysTime now = base::now();
  history.push_back(Json{{"timestamp", base::to_epoch(now)},
                         {"date", base::fmt_local_iso_micros(now)},
                         {"rca", pass.rca},
                         {"action", pass.action}});
  while (history.size() > kHealingHistoryKeep) history.erase(history.begin());
  // A failed write throws, since a repair missing from the history would not count towards the
  // hourly limit.
  if (!base::atomic_write_text(history_path(), base::dump_pretty(history, 2, true)))
    throw std::runtime_error("cannot write " + history_path().string());
  return pass;
}

}  // namespace pelmora::ops
