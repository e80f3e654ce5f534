/*
 * Turns log tails and journals into the dashboard's risk and message feeds. The latest risk block
 * is found by scanning log lines backwards, given a category and a timestamp, and answered only
 * while fresh; its result sits in a mutex-guarded cache keyed by the file's name, modification
 * time and size. Block and final-reject events share one decorator that computes age and
 * freshness. The alert and message feeds read their journals anew on each call, skip lines that
 * are not JSON objects, and sort by time, newest first.
 */
#include "dashboard/status/risk_feeds.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/log_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

// The cached payload carries `ageSec` and `fresh` as computed when it was read, so this limit
// bounds how far they lag behind the clock even when the file does not change.
constexpr double kRiskBlockCacheSec = 3.0;
constexpr std::string_view kBlockMarker = "RiskManager BLOCKED:";

// One row of the reason table: a reason that starts with one of the prefixes gets the row's code,
// label and summary. The views point at string literals, so rows must not be filled from temporary
// strings.
struct Category {
  std::vector<std::string_view> prefixes;
  std::string_view code, label, summary;
};
// Rows are tried from top to bottom and the first match wins, so a new prefix that extends an
// existing one must be placed above it.
const std::vector<Category>& categories() {
  static const std::vector<Category> table{
      {{"CONTEXT_ARB_dozuza_session_block"}, "SESSION_WINDOW", "会话时段约束", "欧美重叠时段被会话规则拦截"},
      {{"CONTEXT_ARB_dozuza_session_matrix_block"}, "SESSION_MATRIX", "时段矩阵风控", "命中时段分层矩阵的阻断条件"},
      {{"CONTEXT_ARB_dozuza_regime_block"}, "REGIME_GUARD", "行情结构约束", "当前结构与策略偏好不匹配"},
      {{"PERF_GATE_session_rule_blocked"}, "PERFORMANCE_GATE", "性能门控", "命中性能门控规则，策略暂缓执行"},
      {{"LOW_CONFIDENCE"}, "CONFIDENCE_GATE", "置信门槛", "置信度低于当前执行门槛"},
      {{"KILL_SWITCH", "LOSS_LIMIT", "DAILY_LOSS_LIMIT"}, "TERMINAL_RISK", "终局风控", "触发账户级终局风险保护"},
      {{"WIDE_SPREAD", "MAX_POSITIONS"}, "MARKET_GUARD", "市场保护", "点差或仓位限制触发保护"},
      {{"DYNAMIC_COOLDOWN"}, "COOLDOWN", "动态冷却", "距离上次平仓过近，处于冷却期"},
      {{"BOLLINGER_", "RSI_"}, "TECH_FILTER", "技术过滤", "命中技术过滤条件"},
  };
  return table;
}

// Reasons containing one of these describe a plain hold, not a risk block, and are left out of the
// blocker list.
constexpr std::string_view kNonRiskHoldMarkers[] = {"AGGREGATED_HOLD_LOW_NET_SCORE",
                                                    "AGGREGATED_HOLD_NO_ACTIONABLE_SIGNAL"};

// Result of the last block scan together with the identity of the file it came from. `mu` guards
// every field, including the capture path, which can be changed while the scan runs on another
// thread.
struct RiskBlockCache {
  std::mutex mu;
  bool filled = false;
  double ts = 0.0;
  std::string file;
  double mtime = 0.0;
  long long size = 0;
  Json value;
  fs::path console_capture = "/tmp/gold_trader.log";
};
RiskBlockCache& risk_cache() {
  static RiskBlockCache* c = new RiskBlockCache();
  return *c;
}

// The console capture lies in a folder every local account may write: only
// a regular file of our own user counts.
bool is_own_regular_file(const fs::path& p) {
  // lstat looks at the path itself, so a symbolic link fails the regular-file test even when its
  // target is a file of our own.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// A failed stat gives {0, 0}. Nanoseconds are kept as a fraction, so two writes within the same
// second can still be told apart.
std::pair<double, long long> stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0.0, 0};
  return {static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
          static_cast<long long>(st.st_size)};
}

// A bare local time of day on the local date of `anchor`, a day earlier
// when that instant lies after the anchor.
std::optional<double> time_of_day_before(std::string_view text, double anchor) {
  auto secs = _parse_hms_seconds(text);
  if (!secs) return std::nullopt;
  const auto a = static_cast<std::time_t>(std::floor(anchor));
  std::tm tm{};
  localtime_r(&a, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  // The whole time of day goes into the seconds field; mktime carries values beyond 59 into
  // minutes and hours, so 3605 on an ordinary day means 01:00:05.
  tm.tm_sec = static_cast<int>(*secs);
  // -1 lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  double at = static_cast<double>(std::mktime(&tm));
  // With an anchor at 00:00:10, the text 23:59:58 would land almost a day ahead, so it belongs to
  // the previous date. The fields are filled again because mktime has normalised them, and a day
  // of 0 rolls back into the previous month.
  if (at > anchor) {
    tm = std::tm{};
    localtime_r(&a, &tm);
    tm.tm_mday -= 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = static_cast<int>(*secs);
    tm.tm_isdst = -1;
    at = static_cast<double>(std::mktime(&tm));
  }
  return at;
}

std::string local_hms(double ts) { return base::fmt_local(base::from_epoch(ts), "%H:%M:%S"); }

}  // namespace

// Adds the timing fields to a copy of the payload; a non-object payload starts from an empty
// object. A stamp that cannot be parsed or is not positive gives eventTs 0, a null age and `fresh`
// false.
Json _decorate_decision_hall_event(const Json& payload, const Json& ts_value) {
  Json out = payload.is_object() ? payload : Json::object();
  const auto ts = _parse_timestamp_value(ts_value);
  if (ts && *ts > 0.0) {
    // A stamp ahead of the clock is reported with age 0 instead of a negative one.
    const double age = std::max(0.0, base::now_epoch() - *ts);
    out["eventTs"] = static_cast<long long>(std::floor(*ts));
    out["ageSec"] = base::round_half_even(age, 3);
    out["fresh"] = age <= kDecisionHallEventMaxAgeSec;
  } else {
    out["eventTs"] = 0;
    out["ageSec"] = nullptr;
    out["fresh"] = false;
  }
  out["maxAgeSec"] = static_cast<long long>(kDecisionHallEventMaxAgeSec);
  return out;
}

// Matching looks at the start of the trimmed reason only: "DAILY_LOSS_LIMIT hit" maps to
// TERMINAL_RISK, while "hit DAILY_LOSS_LIMIT" ends as UNKNOWN.
Json _map_risk_block_reason(std::string_view raw_reason) {
  const std::string reason = base::trim(raw_reason);
  for (const auto& c : categories())
    for (auto prefix : c.prefixes)
      if (reason.starts_with(prefix))
        return Json{{"categoryCode", c.code}, {"categoryLabel", c.label}, {"summary", c.summary}};
  return Json{{"categoryCode", "UNKNOWN"}, {"categoryLabel", "未分类"}, {"summary", "未匹配到已知阻断类型"}};
}

// The answer when there is no fresh block. It has the same keys as a real event, so a consumer can
// read each field without testing for it.
Json _default_risk_block_payload() {
  return Json{{"exists", false},
              {"rawReason", ""},
              {"categoryCode", "NONE"},
              {"categoryLabel", "无阻断"},
              {"summary", ""},
              {"time", ""},
              {"line", ""},
              {"eventTs", 0},
              {"ageSec", nullptr},
              {"fresh", false},
              {"maxAgeSec", static_cast<long long>(kDecisionHallEventMaxAgeSec)}};
}

// Scans outside the lock and takes it only to copy the capture path, to test the cache and to
// store the result, so a slow read does not block the setters below.
Json _read_latest_risk_block_event() {
  auto& cache = risk_cache();
  fs::path capture;
  {
    std::lock_guard lk(cache.mu);
    capture = cache.console_capture;
  }
  std::vector<fs::path> files{runtime_folders().logs_dir / ("gold_trader." + base::local_day(base::now()) + ".log")};
  if (!capture.empty() && is_own_regular_file(capture)) files.push_back(capture);

  std::optional<std::string> block_line;
  fs::path block_file;
  double block_mtime = 0.0;
  long long block_size = 0;
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    // Taken before the lines are read: a line appended during the read changes the size, so the
    // next call misses the cache and reads again.
    const auto [mtime, size] = stat_of(file);
    {
      std::lock_guard lk(cache.mu);
      if (cache.filled && cache.file == file.string() && cache.mtime == mtime && cache.size == size &&
          base::monotonic() - cache.ts < kRiskBlockCacheSec)
        return cache.value;
    }
    const auto lines = _read_tail_lines(file);
    // Runs from the last line back, so the first hit is the newest block in this file.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->find(kBlockMarker) == std::string::npos) continue;
      block_line = *it;
      block_file = file;
      block_mtime = mtime;
      block_size = size;
      break;
    }
  }
  Json record = _default_risk_block_payload();
  if (block_line) {
    // For "[12:00:05] RiskManager BLOCKED: LOW_CONFIDENCE 0.41 [x]" the reason becomes
    // "LOW_CONFIDENCE 0.41", cut at the first " [", and the time text below becomes "12:00:05".
    // The marker is known to be present, since only lines holding it are kept.
    std::string reason = base::trim(block_line->substr(block_line->find(kBlockMarker) + kBlockMarker.size()));
    if (auto cut = reason.find(" ["); cut != std::string::npos) reason = base::trim(reason.substr(0, cut));
    std::string time_text;
    if (!block_line->empty() && block_line->front() == '[') {
      const auto close = block_line->find(']');
      if (close != std::string::npos) time_text = block_line->substr(1, close - 1);
    }
    Json ts_value = nullptr;
    // A full timestamp is used as it is. A bare time of day has no date, so it is placed at or
    // before the file's modification time, which was set by a write no earlier than the line
    // itself.
    if (auto parsed = _parse_timestamp_value(Json(time_text)))
      ts_value = *parsed;
    else if (auto at = time_of_day_before(time_text, block_mtime))
      ts_value = *at;
    Json block = Json{{"exists", true}, {"rawReason", reason}};
    const Json category = _map_risk_block_reason(reason);
    for (auto it = category.begin(); it != category.end(); ++it) block[it.key()] = it.value();
    block["time"] = time_text;
    block["line"] = *block_line;
    block = _decorate_decision_hall_event(block, ts_value);
    // A block past the maximum age leaves the default payload in place, so `exists` is false even
    // though a line was found.
    if (base::json_bool(block, "fresh")) record = std::move(block);
  }
  std::lock_guard lk(cache.mu);
  cache.filled = true;
  cache.ts = base::monotonic();
  // Without a block the name stays empty and matches no file, so the next call reads the logs
  // again.
  cache.file = block_line ? block_file.string() : std::string();
  cache.mtime = block_mtime;
  cache.size = block_size;
  cache.value = record;
  return record;
}

// An empty object stands for no event, whether the state has no reject, holds one of another type,
// or holds one that is no longer fresh.
Json _get_fresh_final_reject_event(const Json& state) {
  const Json* last = base::json_find(state, "last_final_reject");
  if (!last || !last->is_object() || last->empty()) return Json::object();
  const Json* ts = base::json_find(*last, "ts");
  Json out = _decorate_decision_hall_event(*last, ts ? *ts : Json());
  return base::json_bool(out, "fresh") ? out : Json::object();
}

// Trims, drops blanks and plain holds, and keeps the first of equal texts in input order: "A ",
// "A" and "B" give "A", "B". Input other than an array gives an empty list.
Json _normalize_blocker_reasons(const Json& raw_items) {
  Json out = Json::array();
  if (!raw_items.is_array()) return out;
  std::vector<std::string> seen;
  for (const auto& item : raw_items) {
    const std::string text = base::trim(base::json_text(item));
    if (text.empty()) continue;
    bool plain_hold = false;
    for (auto marker : kNonRiskHoldMarkers) plain_hold |= text.find(marker) != std::string::npos;
    if (plain_hold || std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(text);
    out.push_back(text);
  }
  return out;
}

// Gathers risk events and file repairs in two separate try blocks, so an exception in the ledger
// is logged and the repairs are still read; what was gathered before it stays in the answer.
Json _alerts_payload() {
  std::vector<Json> alerts;
  const double now = base::now_epoch();
  try {
    const fs::path ledger = runtime_folders().logs_dir / "risk_events.ndjson";
    std::error_code ec;
    if (fs::exists(ledger, ec)) {
      auto lines = _read_tail_lines(ledger, 50000, 50);
      // Keeps the last 20 lines, which are the newest in an append-only ledger; skipped lines are
      // not made up from older ones.
      if (lines.size() > 20) lines.erase(lines.begin(), lines.end() - 20);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (base::trim(*it).empty()) continue;
        auto record = base::parse_json(*it);
        if (!record || !record->is_object()) continue;
        const Json* raw_ts = base::json_find(*record, "timestamp");
        // A missing or null timestamp is accepted and shown with the current time, but one of
        // another type, such as text, drops the record.
        if (raw_ts && !raw_ts->is_null() && !raw_ts->is_number()) continue;
        const double stamp = raw_ts && raw_ts->is_number() ? raw_ts->get<double>() : 0.0;
        const double ts = stamp != 0.0 ? stamp : now;
        const std::string type = base::json_text_or(*record, "event_type", "UNKNOWN");
        const std::string reason = base::json_text_or(*record, "reason");
        Json alert = Json::object();
        // The running index keeps ids distinct within one answer when several records share a
        // timestamp.
        alert["id"] = "alert_" + (raw_ts && raw_ts->is_number() ? base::py_str(*raw_ts) : std::string("0")) + "_" +
                      std::to_string(alerts.size());
        if (type == "RISK_INTERCEPT") {
          alert["type"] = "风控拦截";
          alert["desc"] = reason.empty() ? "阻止了高风险操作" : reason;
          alert["color"] = "warning";
        } else if (type == "FORCE_CLOSE") {
          alert["type"] = "强制平仓";
          alert["desc"] = "触发强平,票号: " + base::json_text_or(*record, "ticket", "N/A");
          alert["color"] = "danger";
        } else if (type == "M2_REVIEW") {
          alert["type"] = "人工复核";
          alert["desc"] = "挂起信号,原因: " + (reason.empty() ? std::string("需要人工确认") : reason);
          alert["color"] = "primary";
        } else {
          alert["type"] = "系统告警";
          // Without a reason the whole record is shown, so an unfamiliar event type still tells
          // the reader something.
          alert["desc"] = reason.empty() ? base::dump_line(*record) : reason;
          alert["color"] = "warning";
        }
        alert["time"] = local_hms(ts);
        alert["ts"] = ts;
        alert["kind"] = "risk_event";
        alerts.push_back(std::move(alert));
      }
    }
  } catch (const std::exception& e) {
    base::log_warning(std::string("Error reading alerts: ") + e.what());
  }
  try {
    fs::path journal = _file_repair_events_file();
    // The freshest existing candidate replaces the default path; when there is none, the default
    // is tested for existence below.
    if (auto freshest = _resolve_freshest_existing_file(_file_repair_event_candidates())) journal = *freshest;
    std::error_code ec;
    if (fs::exists(journal, ec)) {
      auto lines = _read_tail_lines(journal, 30000, 30);
      if (lines.size() > 10) lines.erase(lines.begin(), lines.end() - 10);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto record = base::parse_json(*it);
        if (!record || !record->is_object()) continue;
        const Json* raw_ts = base::json_find(*record, "timestamp");
        // Unlike in the risk ledger, a timestamp that is not a number keeps the record and falls
        // back to the current time.
        const double stamp = raw_ts && raw_ts->is_number() ? raw_ts->get<double>() : 0.0;
        const double ts = stamp != 0.0 ? stamp : now;
        std::string name = base::json_text_or(*record, "filename");
        // Older fields give way in order: `filename` first, then the last component of `file`, so
        // "state/agent.json" gives "agent.json", then a fixed name.
        if (name.empty()) name = fs::path(base::json_text_or(*record, "file")).filename().string();
        if (name.empty()) name = "unknown.json";
        std::string desc = "检测到配置/状态文件损坏，系统已自动恢复 `" + name + "`";
        if (!base::json_text_or(*record, "backup_path").empty()) desc += "，已备份损坏原文件";
        desc += "。 原因: " + base::json_text_or(*record, "reason", "invalid_json");
        Json alert = Json::object();
        alert["id"] = "repair_" + std::to_string(static_cast<long long>(std::floor(ts))) + "_" + name;
        alert["type"] = "自动修复";
        alert["time"] = local_hms(ts);
        alert["desc"] = desc;
        alert["color"] = "warning";
        alert["ts"] = ts;
        alert["kind"] = "file_repair";
        alerts.push_back(std::move(alert));
      }
    }
  } catch (const std::exception& e) {
    base::log_warning(std::string("Error reading file repair alerts: ") + e.what());
  }
  // The comparison reads `ts` as a number from const objects, so each alert must have it set.
  // Stability keeps risk events ahead of repairs with the same time.
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const Json& a, const Json& b) { return a["ts"].get<double>() > b["ts"].get<double>(); });
  Json list = Json::array();
  for (auto& a : alerts) list.push_back(std::move(a));
  return Json{{"success", true}, {"alerts", list}};
}

Json _system_messages_payload(long long limit) {
  // 0 asks for the default of 80; other values are clamped, so -5 becomes 1 and 500 becomes 200.
  if (limit == 0) limit = 80;
  limit = std::clamp<long long>(limit, 1, 200);
  const auto n = static_cast<std::size_t>(limit);
  std::vector<Json> messages;
  fs::path journal = _system_messages_file();
  if (auto freshest = _resolve_freshest_existing_file(_system_message_candidates())) journal = *freshest;
  std::error_code ec;
  const bool exists = fs::exists(journal, ec);
  try {
    if (exists) {
      auto lines = _read_tail_lines(journal, 120000, std::max<std::size_t>(80, 2 * n));
      if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
      const double now = base::now_epoch();
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto record = base::parse_json(*it);
        if (!record || !record->is_object()) continue;
        const Json* raw_ts = base::json_find(*record, "timestamp");
        const double stamp = raw_ts && raw_ts->is_number() ? raw_ts->get<double>() : 0.0;
        const double ts = stamp != 0.0 ? stamp : now;
        Json m = Json::object();
        // The stamp is in milliseconds, so 1700000000.5 as the first message gives
        // "sys_1700000000500_0".
        m["id"] = "sys_" + std::to_string(static_cast<long long>(std::floor(ts * 1000.0))) + "_" +
                  std::to_string(messages.size());
        m["kind"] = base::json_text_or(*record, "kind", "system");
        m["title"] = base::json_text_or(*record, "title", "系统消息");
        m["desc"] = base::json_text_or(*record, "desc");
        m["color"] = base::json_text_or(*record, "color", "primary");
        m["source"] = base::json_text_or(*record, "source", "system");
        const Json* meta = base::json_find(*record, "metadata");
        m["metadata"] = meta && meta->is_object() ? *meta : Json::object();
        m["ts"] = ts;
        m["time"] = local_hms(ts);
        messages.push_back(std::move(m));
      }
    }
  } catch (...) {
    // A failed read stops the reading; what was gathered is answered.
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Json& a, const Json& b) { return a["ts"].get<double>() > b["ts"].get<double>(); });
  if (messages.size() > n) messages.resize(n);
  long long publish = 0, rollback = 0, templ = 0, repair = 0;
  Json list = Json::array();
  for (auto& m : messages) {
    // Read before the message is moved into the list. Kinds outside these four counters add to the
    // total only, and the counts cover just the messages answered, not the whole journal.
    const std::string kind = m["kind"];
    publish += kind == "publish";
    rollback += kind == "rollback";
    templ += kind == "template" || kind == "template_hot_update";
    repair += kind == "file_repair";
    list.push_back(std::move(m));
  }
  return Json{{"success", true},
              {"messages", list},
              {"source", exists ? journal.string() : std::string()},
              {"summary",
               {{"total", static_cast<long long>(list.size())},
                {"publishCount", publish},
                {"rollbackCount", rollback},
                {"templateCount", templ},
                {"repairCount", repair}}}};
}

// Takes effect from the next scan; an empty path leaves only the day's log to read.
void set_console_capture_log(const fs::path& path) {
  auto& c = risk_cache();
  std::lock_guard lk(c.mu);
  c.console_capture = path;
}

// Clearing `filled` alone forces a miss, so the old time and size may stay. The capture path is a
// setting and is kept.
void reset_risk_block_cache() {
  auto& c = risk_cache();
  std::lock_guard lk(c.mu);
  c.filled = false;
  c.file.clear();
  c.value = Json();
}

}  // namespace pelmora::dashboard
