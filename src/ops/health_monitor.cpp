/*
 * Runs a fixed series of checks once and turns their outcomes into log lines and an exit code. One
 * Monitor is handed from check to check; named pass/fail verdicts gather in it, and the closing
 * summary reads them back. A missing or silent daemon and an expired volatility cache are acted on
 * at once through auto_fix, yet the failed verdict stands for this run. The process check has to
 * come first, because the daemon-log checks run only when it did not ask for a restart. Those
 * checks share the stamped-line readers, which take just the end of a log.
 */
#include "ops/health_monitor.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/process_list.hpp"
#include "core/trading_types.hpp"
#include "ops/proc_stat.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWarnMark = "[WARN]\xEF\xB8\x8F";
constexpr std::uintmax_t kLogTailBytes = 2 * 1024 * 1024;
// Seconds added to an instant before it is formatted as UTC, which yields UTC+8 wall time whatever
// the host's time zone is.
constexpr double kUtc8 = 8 * 3600.0;
constexpr int kErrorBurst = 5;
// Compared with an age already cut to whole seconds, so a cache 600.9 s old counts as 600 and
// still passes; 601 is the first age that fails.
constexpr double kGarchMaxAgeS = 600.0;
constexpr double kUnresponsiveS = 180.0;

// State of one run. It holds references to the services and the output stream, so both must
// outlive it.
struct Monitor {
  const HealthMonitorServices& s;
  std::ostream& out;
  base::SysTime started = base::now();
  // Kept as a list, not a map, so the summary prints in the order the checks ran;
  // run_health_monitor also goes back into it to overturn the process verdict.
  std::vector<std::pair<std::string, bool>> verdicts;
  // Set after a restart has been requested, whatever its result; it keeps the daemon-log checks
  // from asking for a second one in the same run.
  bool restart_triggered = false;
  std::vector<std::string> error_detail;

  void log(const std::string& msg) {
    out << "[" << base::fmt_utc(base::from_epoch(base::to_epoch(started) + kUtc8), "%m-%d %H:%M") << "] [HEALTH] " << msg
        << "\n";
  }
  void verdict(const std::string& name, bool ok) { verdicts.emplace_back(name, ok); }
};

// Day part of the daily log's name. An instant of 20:30 UTC on 1 May becomes 04:30 on 2 May,
// giving "20240502" in 2024, so the file changes at midnight UTC+8 and not at local midnight.
std::string utc8_day(base::SysTime t) { return base::fmt_utc(base::from_epoch(base::to_epoch(t) + kUtc8), "%Y%m%d"); }

std::string log_tail(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A 5 MiB log is read from offset 3 MiB; one of 2 MiB or less from 0. The cut can land inside a
  // line, and the fragment left at the front is normally dropped later because it has no leading
  // stamp.
  const std::streamoff from = size > static_cast<std::streamoff>(kLogTailBytes) ? size - static_cast<std::streamoff>(kLogTailBytes) : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The instant a line's leading stamp names; absent for an unstamped line.
std::optional<double> line_stamp(const std::string& line, const std::string& mtime_day) {
  // The length test comes first so that the fixed positions 4 and 10 can be read. "2024-05-01
  // 09:30:00 ..." is rebuilt as "2024-05-01T09:30:00+08:00", which is 01:30 UTC.
  if (line.size() >= 19 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' && line[10] == ' ') {
    if (auto t = base::parse_iso(line.substr(0, 10) + "T" + line.substr(11, 8) + "+08:00")) return base::to_epoch(*t);
  }
  // This form carries no date, so the caller supplies one: "[09:30:00] ..." with day "2024-05-01"
  // becomes "2024-05-01T09:30:00". Without a day the line counts as unstamped.
  if (line.size() >= 10 && line[0] == '[' && line[3] == ':' && line[6] == ':' && line[9] == ']' && !mtime_day.empty()) {
    if (auto t = base::parse_iso(mtime_day + "T" + line.substr(1, 8), true)) return base::to_epoch(*t);
  }
  return std::nullopt;
}

std::vector<StampedLine> stamped_lines(const std::string& path) {
  std::vector<StampedLine> out;
  // The modification time supplies the day for time-only stamps. When it can't be had, for example
  // because the log does not exist, the result is empty and not an error.
  const auto mtime = base::file_mtime_epoch(path);
  if (!mtime) return out;
  const std::string day = base::fmt_local(base::from_epoch(*mtime), "%Y-%m-%d");
  for (auto& line : base::split(log_tail(path), '\n')) {
    // Splitting on the newline alone leaves the carriage return of a CRLF file at the end of each
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto t = line_stamp(line, day)) out.push_back({*t, std::move(line)});
  }
  return out;
}

// Picks the repair by issue name and logs how it went. Nothing is returned and no verdict is
// changed, so a caller records its failure itself, and a successful repair still leaves this run
// failed.
void auto_fix(Monitor& m, const std::string& issue) {
  m.log("=== 自动修复: " + issue + " ===");
  if (issue == "NO_PROCESS" || issue == "PROCESS_HUNG" || issue == "UNRESPONSIVE") {
    m.log("  重启 daemon...");
    const DaemonRestart r = restart_daemon(m.s.starter, m.s.stop_grace_s);
    // Tested before the restarted flag, so that a deliberate skip is logged with its reason and
    // not as a failure.
    if (r.skipped) m.log(std::string("  ") + kWarnMark + "daemon 重启已跳过: " + *r.skipped);
    else if (!r.restarted) m.log("  [FAIL] daemon 重启失败: " + r.error);
    else m.log("  [OK] daemon 重启已触发");
  } else if (issue == "STALE") {
    m.log("  强制刷新 GARCH...");
    try {
      // An unset refresh function takes the same path as one that throws: the catch below logs it
      // and the remaining checks go on.
      if (!m.s.refresh_volatility) throw std::runtime_error("the volatility estimate is not built into this program");
      const Json v = m.s.refresh_volatility();
      m.log("  [OK] GARCH刷新: " + base::json_text_or(v, "regime") + " vol_ratio=" +
            (v.contains("vol_ratio") ? base::py_str(v["vol_ratio"]) : "None"));
    } catch (const std::exception& e) {
      m.log(std::string("  [FAIL] GARCH刷新失败: ") + e.what());
    }
  }
}

void check_daemon_process(Monitor& m) {
  m.log("=== 进程检查 ===");
  std::vector<core::ProcessInfo> daemons;
  if (auto list = core::read_process_list())
    for (auto& p : *list)
      if (!p.ended && p.pid != ::getpid() && is_daemon_role_command_line(p.args)) daemons.push_back(std::move(p));
  if (daemons.empty()) {
    m.log(std::string(kWarnMark) + "进程不存在，需要启动");
    m.verdict("process", false);
    auto_fix(m, "NO_PROCESS");
    m.restart_triggered = true;
    return;
  }
  // With several matches only the first is described; the verdict depends just on there being one.
  const auto& d = daemons.front();
  std::string line = "  PID=" + std::to_string(d.pid);
  if (auto st = read_proc_stat(d.pid)) {
    // Average over the process's whole life, not the current load: 30 s of CPU in 600 s of age
    // gives 5.0%. An age of zero would divide by zero and is shown as 0.
    const double cpu = st->age_s > 0 ? st->cpu_s / st->age_s * 100.0 : 0.0;
    line += " CPU=" + base::format_fixed(cpu, 1) + "% MEM=" + base::format_fixed(st->rss_mb, 1) + "MB started=" +
            base::fmt_local(base::from_epoch(base::now_epoch() - st->age_s), "%H:%M:%S");
  }
  m.log(line);
  m.verdict("process", true);
}

// Passes at once when no rollback journal lies beside the database. Otherwise SQLite is made to
// open and read the database, and the result is logged.
void check_db_lock(Monitor& m) {
  m.log("=== DB锁检查 ===");
  const fs::path db_path = core::agent_state_db_path();
  // SQLite names its rollback journal after the database file with "-journal" appended, so the
  // suffix goes on the full file name.
  const fs::path journal = db_path.string() + "-journal";
  std::error_code ec;
  if (!fs::exists(journal, ec)) {
    m.log("  [OK] 无残留文件");
    m.verdict("db_lock", true);
    return;
  }
  m.log(std::string("  ") + kWarnMark + "DB journal 残留: " +
        std::to_string(static_cast<long long>(base::file_age_seconds(journal).value_or(0))) + "秒前");
  m.log("  交由 SQLite 打开数据库并回滚未完成事务");
  sqlite3* db = nullptr;
  std::string result;
  // Opened without the create flag: a missing database is then an error, where creating one would
  // put an empty file in its place. SQLite opens lazily, so the rollback happens at the first
  // read, which is the quick_check below.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // Waits up to 10 seconds for a lock held by another connection before giving up.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK) {
      // A sound database yields the single row "ok"; otherwise there is one row per problem, and
      // they are joined with "; ".
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (!result.empty()) result += "; ";
        result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
    // No row at all means that preparing or stepping failed. The message belongs to the
    // connection, so it has to be fetched before the close.
    if (result.empty()) result = sqlite3_errmsg(db);
  } else {
    result = db ? sqlite3_errmsg(db) : "cannot open";
  }
  // Needed after a failed open too, since SQLite usually hands back a handle even then; closing a
  // null one does nothing. The statement is finalized earlier because an unfinished one would keep
  // the connection open.
  sqlite3_close(db);
  if (result == "ok") m.log(std::string("  [OK] quick_check=ok, journal ") + (fs::exists(journal, ec) ? "仍在" : "已由 SQLite 处理"));
  else m.log("  [FAIL] quick_check: " + result);
  // The code stays: a leftover journal is reported, and the next run confirms.
  m.verdict("db_lock", false);
}

void check_ea_bridge(Monitor& m) {
  m.log("=== EA Bridge 检查 ===");
  const fs::path common = core::get_mt5_dir();
  bool ok = true;
  // Climbs from the MT5 folder to the nearest ancestor called drive_c and handles only that one.
  // The two conditions end the climb at the root or at an exhausted relative path. If there is no
  // such ancestor, no link is examined and the verdict passes.
  for (fs::path p = common; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.filename() != "drive_c") continue;
    const fs::path link = p / "Program Files/MetaTrader 5/MQL5/Files/Common";
    std::error_code ec;
    if (fs::is_symlink(link, ec)) {
      m.log("  [OK] symlink 正常: MQL5 → " + fs::read_symlink(link, ec).string());
    } else {
      m.log(std::string("  ") + kWarnMark + "MQL5 Common 不是 symlink，修复");
      // Only an empty folder gives way; a folder with files stays and the step fails.
      if (fs::exists(link, ec)) fs::remove(link, ec);
      // Each step runs only if the one before left ec clear, so the test after the chain sees the
      // first failure, whichever step it came from.
      if (!ec) {
        fs::create_directories(link.parent_path(), ec);
        if (!ec) fs::create_directory_symlink(common, link, ec);
      }
      if (ec) {
        m.log("  [FAIL] symlink 修复失败: " + ec.message());
        ok = false;
      } else {
        m.log("  [OK] symlink 已重建");
      }
    }
    break;
  }
  // The age of the terminal's status file is only logged; the verdict below depends on the link
  // alone.
  const fs::path status = core::terminal_bridge_dir() / "terminal_status.json";
  if (auto age = base::file_age_seconds(status))
    m.log("  [OK] MT5 数据活跃: " + std::to_string(static_cast<long long>(*age)) + "秒前更新");
  else
    m.log(std::string("  ") + kWarnMark + "terminal_status.json 不存在");
  m.verdict("ea_bridge", ok);
}

void check_garch_freshness(Monitor& m) {
  m.log("=== GARCH 数据新鲜度 ===");
  const fs::path cache = core::logs_dir() / "garch_volatility_cache.json";
  std::error_code ec;
  if (!fs::exists(cache, ec)) {
    m.log(std::string("  ") + kWarnMark + "GARCH缓存文件不存在");
    m.verdict("garch", false);
    return;
  }
  try {
    const auto doc = base::read_bounded_json(cache);
    if (!doc.value || !doc.value->is_object()) throw std::runtime_error(doc.error.empty() ? "not a JSON object" : doc.error);
    const std::string updated = base::json_text_or(*doc.value, "updated_at");
    // Date and time are cut out at fixed positions up to character 19, so a shorter text is
    // refused before substr. The character between them is ignored, which lets both "T" and a
    // space through.
    if (updated.size() < 19) throw std::runtime_error("updated_at missing");
    const auto t = base::parse_iso(updated.substr(0, 10) + "T" + updated.substr(11, 8) + "+08:00");
    if (!t) throw std::runtime_error("updated_at is not a time: " + updated);
    const long long age = static_cast<long long>(base::now_epoch() - base::to_epoch(*t));
    m.log("  GARCH: " + base::json_text_or(*doc.value, "regime") + " vol_ratio=" +
          ((*doc.value).contains("vol_ratio") ? base::py_str((*doc.value)["vol_ratio"]) : "None") + " age=" +
          std::to_string(age) + "秒");
    if (age > kGarchMaxAgeS) {
      m.log(std::string("  ") + kWarnMark + "GARCH缓存过期(" + std::to_string(age) + "s)，强制刷新");
      // Recorded before the refresh is tried, so this run reports the expired cache even if the
      // refresh succeeds.
      m.verdict("garch", false);
      auto_fix(m, "STALE");
      return;
    }
    m.verdict("garch", true);
  } catch (const std::exception& e) {
    m.log(std::string("  ") + kWarnMark + "GARCH解析失败: " + e.what());
    m.verdict("garch", false);
  }
}

void check_position_state(Monitor& m) {
  m.log("=== 持仓状态检查 ===");
  try {
    Json state = Json::object();
    // A missing state file is not a failure: the object stays empty and its fields print as None.
    // A file that is there but is not a JSON object fails the check.
    if (fs::exists(core::agent_state_path())) {
      auto doc = base::read_bounded_json(core::agent_state_path());
      if (!doc.value || !doc.value->is_object()) throw std::runtime_error("agent_state.json: " + doc.error);
      state = *doc.value;
    }
    auto field = [&](const char* k) { return state.contains(k) ? base::py_str(state[k]) : std::string("None"); };
    m.log("  持仓: " + field("position_open") + " " + field("position_side") + " @" + field("position_entry"));
    const fs::path status = core::terminal_bridge_dir() / "terminal_status.json";
    std::string bid = "None", ask = "None";
    base::LenientOptions decode;
    // Prices are extra information, so when this read gives no object bid and ask stay None and
    // the verdict is unaffected.
    if (auto doc = base::read_bounded_json(status, base::JsonLimits{4 * 1024 * 1024}, decode); doc.value && doc.value->is_object()) {
      if (doc.value->contains("bid")) bid = base::py_str((*doc.value)["bid"]);
      if (doc.value->contains("ask")) ask = base::py_str((*doc.value)["ask"]);
    }
    const auto age = base::file_age_seconds(status);
    m.log("  价格: " + bid + "/" + ask + " source=ea age=" + (age ? std::to_string(static_cast<long long>(*age)) : "None") + "s");
    m.verdict("position", true);
  } catch (const std::exception& e) {
    m.log(std::string("  [FAIL] 状态读取失败: ") + e.what());
    m.verdict("position", false);
  }
}

void check_signal_activity(Monitor& m, const fs::path& daily) {
  m.log("=== 信号活跃度检查 ===");
  std::error_code ec;
  if (!fs::exists(daily, ec)) {
    m.log("  无日志文件");
  } else {
    const std::string hold(core::to_text(core::Action::hold));
    int n = 0;
    for (const auto& l : recent_log_lines(daily.string(), 600, base::now_epoch()))
      if (l.text.find("Signal:") != std::string::npos || l.text.find(hold) != std::string::npos) ++n;
    m.log("  10分钟内信号扫描: " + std::to_string(n) + " 条");
  }
  m.verdict("signals", true);
}

// Returns its result without recording it, because the caller also has to restart the daemon and
// correct the process verdict. A missing log, or one with no stamped line, gives no evidence of a
// hang and passes.
bool check_daemon_responsiveness(Monitor& m, const fs::path& daemon_log) {
  m.log("=== 响应性检查 ===");
  std::error_code ec;
  if (!fs::exists(daemon_log, ec)) return true;
  const double now = base::now_epoch();
  const auto recent = recent_log_lines(daemon_log.string(), 300, now);
  long long errors = 0;
  for (const auto& l : recent) errors += l.text.find("ERROR") != std::string::npos;
  m.log("  最近5分钟日志: " + std::to_string(recent.size()) + " 条，ERROR: " + std::to_string(errors) + " 条");
  const auto last = last_stamped_line(daemon_log.string());
  if (!last) return true;
  const long long age = static_cast<long long>(now - last->epoch);
  m.log("  最后日志: " + last->text.substr(0, std::min<std::size_t>(19, last->text.size())) + " (" + std::to_string(age) + "秒前)");
  if (age > kUnresponsiveS) {
    m.log(std::string(kWarnMark) + "最后日志超过3分钟，进程可能卡住");
    return false;
  }
  return true;
}

bool check_daemon_errors(Monitor& m, const fs::path& daemon_log, const fs::path& daily) {
  m.log("=== 错误率检查 ===");
  std::vector<std::pair<std::string, std::string>> hits;
  for (const fs::path& f : {daemon_log, daily}) {
    for (const auto& l : recent_log_lines(f.string(), 300, base::now_epoch()))
      if (l.text.find("ERROR") != std::string::npos || base::to_upper(l.text).find("FAILED") != std::string::npos)
        hits.emplace_back(f.filename().string(), l.text);
  }
  m.log("  5分钟内错误: " + std::to_string(hits.size()) + " 条");
  // Shows at most the last five: with 12 hits the loop starts at index 7. Hits are grouped by
  // file, daemon log first, so these are the newest of the daily log before any of the daemon log.
  const std::size_t from = hits.size() > 5 ? hits.size() - 5 : 0;
  for (std::size_t i = from; i < hits.size(); ++i) {
    m.log("    [" + hits[i].first + "] " + base::utf8_truncate(hits[i].second, 100));
    m.error_detail.push_back(hits[i].second);
  }
  if (static_cast<int>(hits.size()) >= kErrorBurst) {
    m.log(std::string(kWarnMark) + "错误率过高 (" + std::to_string(hits.size()) + " 条)");
    return false;
  }
  return true;
}

}  // namespace

std::vector<StampedLine> recent_log_lines(const std::string& log_path, double window_s, double now_epoch) {
  std::vector<StampedLine> all = stamped_lines(log_path);
  std::vector<StampedLine> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // Reads backwards and stops at the first line that is too old, which relies on stamps rising
    // through the file. With now 1000 and a window of 300, a line at 700 is kept and one at 699
    // ends the search.
    if (now_epoch - it->epoch > window_s) break;
    out.push_back(std::move(*it));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<StampedLine> last_stamped_line(const std::string& log_path) {
  auto all = stamped_lines(log_path);
  if (all.empty()) return std::nullopt;
  return all.back();
}

int run_health_monitor(const HealthMonitorServices& s, std::ostream& out) {
  Monitor m{s, out};
  const fs::path daemon_log = core::gold_trader_daemon_log_path();
  const fs::path daily = core::gold_trader_log_path(utc8_day(m.started));
  m.log("========= 系统健康自检 =========");
  check_daemon_process(m);
  check_db_lock(m);
  check_ea_bridge(m);
  check_garch_freshness(m);
  check_position_state(m);
  check_signal_activity(m, daily);
  bool responsive_ran = false;
  // When the process check has just asked for a restart, the log still ends with the old daemon's
  // lines; judging those could set off a second restart.
  if (!m.restart_triggered) {
    responsive_ran = true;
    const bool responsive = check_daemon_responsiveness(m, daemon_log);
    m.verdict("responsive", responsive);
    if (!responsive) {
      auto_fix(m, "UNRESPONSIVE");
      m.restart_triggered = true;
      // The process check passed because a process exists, but one that no longer writes its log
      // does not count as running.
      for (auto& [name, ok] : m.verdicts)
        if (name == "process") ok = false;
    }
    m.verdict("errors", check_daemon_errors(m, daemon_log, daily));
    if (!m.error_detail.empty()) m.verdict("error_detail", true);
  }
  bool healthy = true;
  // Only these verdicts decide the exit code; position, signals, errors and error_detail are
  // printed without affecting it.
  for (const auto& [name, ok] : m.verdicts)
    if ((name == "process" || name == "db_lock" || name == "ea_bridge" || name == "garch" ||
         (name == "responsive" && responsive_ran)) && !ok)
      healthy = false;
  m.log("========= 检查结果 =========");
  m.log(healthy ? "总体状态: [OK] 健康" : std::string("总体状态: ") + kWarnMark + "需关注");
  for (const auto& [name, ok] : m.verdicts) m.log(std::string("  ") + (ok ? "[OK] " : "[FAIL] ") + name);
  if (m.restart_triggered) m.log(std::string(kWarnMark) + "已触发自动修复，等待下次检查确认");
  return healthy ? 0 : 1;
}

}  // namespace pelmora::ops
