/*
 * Patrols the trading setup once: check functions turn files, the process list, SQLite rows and
 * the learning services into verdict strings, and repairs follow from those strings.
 * run_health_watchdog collects the verdicts, watchdog_actions maps them to a list of action names
 * without duplicates, and a dispatch loop calls the matching heal function. The text "OK" marks a
 * passed check, while other verdicts start with a code that the mapping matches by key, prefix or
 * substring, so changing a code can change which repair runs. State between runs lives on disk
 * (pid file, bridge files, database, logs), not in memory.
 */
#include "ops/health_watchdog.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <set>
#include <system_error>

#include "bridge/ea_files.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/process_list.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWarn = "[WARN]\xEF\xB8\x8F ";
// Handed to the bounded reader as max_bytes, so an advisor file may hold up to 4194304 bytes.
constexpr std::size_t kAdvisorFileBytes = 4 * 1024 * 1024;
// heal_clear_orphan deletes these rows. position_ticket is the one state_ticket reads, so once it
// is gone the next sync check sees ticket 0, meaning no recorded position.
const std::vector<std::string> kPositionKeys = {"position_open",  "position_side", "position_ticket", "position_entry",
                                                "position_price", "position_sl",   "position_tp",     "position_vol"};

// A blank PELMORA_LOGS_DIR counts as unset. A failure to create the folder lands in ec instead of
// being thrown, so logging does not abort a patrol for that reason.
fs::path watchdog_logs_dir() {
  fs::path dir = core::logs_dir();
  if (auto over = base::get_env_nonblank("PELMORA_LOGS_DIR")) dir = base::trim(*over);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path bridge() { return core::terminal_bridge_dir(); }

// Writes the same line to the stream and to the log file. The flush makes a line visible before a
// slow step such as a ping wait or a restart.
void log(std::ostream& out, const std::string& msg) {
  const std::string line = "[" + base::fmt_local(base::now(), "%Y-%m-%d %H:%M:%S") + "] " + msg;
  out << line << "\n";
  out.flush();
  base::append_text(watchdog_logs_dir() / "keep_alive.log", line + "\n");  // a failed append is ignored
}

// Rounds down to whole seconds, so 120.9 becomes 120 and does not exceed a limit of 120. A
// modification time in the future is raised to 0, and an age that cannot be read is also 0, which
// is why the callers test for the file first.
long long whole_age(const fs::path& p) {
  const auto age = base::file_age_seconds(p);
  return age ? static_cast<long long>(std::floor(std::max(0.0, *age))) : 0;
}

std::string pct(double v) { return base::format_fixed(v, 2); }

// Yields a value for a JSON object alone; unreadable input, arrays and scalars all give nullopt,
// so callers can look up keys without testing the type again.
std::optional<Json> read_advisor_file(const fs::path& p) {
  base::JsonLimits limits;
  limits.max_bytes = kAdvisorFileBytes;
  base::LenientOptions decode;
  auto r = base::read_bounded_json(p, limits, decode);
  if (r.value && r.value->is_object()) return r.value;
  return std::nullopt;
}

// One SQLite connection to the trader state with the watchdog's settings.
struct StateDb {
  sqlite3* db = nullptr;
  StateDb() {
    const fs::path path = core::agent_state_db_path();
    if (!fs::exists(path)) throw std::runtime_error("no such database: " + path.string());
    // Without SQLITE_OPEN_CREATE, a path that vanishes after the existence test is an error, not a
    // new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error(db ? sqlite3_errmsg(db) : "cannot open " + path.string());
    sqlite3_busy_timeout(db, 10000);
    exec("PRAGMA journal_mode=WAL");
  }
  ~StateDb() { sqlite3_close(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // Returns nullopt both for a missing row and for a stored NULL; a failed statement throws.
  std::optional<std::string> value_of(const std::string& key) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM state_kv WHERE key = ?", -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    // SQLITE_TRANSIENT makes SQLite take its own copy of the key text.
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> v;
    const int rc = sqlite3_step(st);
    // The text belongs to the statement, so it is copied into v before sqlite3_finalize frees it.
    if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return v;
  }
  void delete_keys(const std::vector<std::string>& keys) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here
    // under the busy timeout and not between two deletes. The transaction lets other connections
    // see the keys go together.
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "DELETE FROM state_kv WHERE key = ?", -1, &st, nullptr) != SQLITE_OK) {
      exec("ROLLBACK");
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    for (const auto& k : keys) {
      sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A stepped statement must be reset before the next key can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
  }
};

// Ticket 0 stands for "no position recorded" and covers a missing row, NULL and blank text. Text
// that is not a number throws, and check_position_sync turns that into a SYNC_CHECK_ERROR verdict.
long long state_ticket() {
  StateDb db;
  const auto v = db.value_of("position_ticket");
  if (!v || base::trim(*v).empty()) return 0;
  const auto n = base::number_from_text(base::trim(*v));
  // Infinity and NaN are refused here because converting them to an integer is undefined.
  if (!n || !std::isfinite(*n)) throw std::runtime_error("position_ticket is not a number: " + *v);
  return static_cast<long long>(*n);
}

// The random suffix keeps two pings made in the same millisecond apart. The id names both the
// request and the answer file, which is how heal_ping_ea pairs them.
std::string ping_id() { return "ping_" + std::to_string(base::now_epoch_ms()) + "_" + base::random_uuid4().substr(0, 6); }

std::string ping_request(const std::string& id) {
  // The advisor's reader expects the default separators ", " and ": ".
  return "{\"signal_id\": " + Json(id).dump() + ", \"action\": \"PING\", \"symbol\": \"XAUUSD\", \"timeframe\": \"M5\", \"count\": 1}";
}

bool pong_answers(const Json& pong) {
  if (base::json_text_or(pong, "status") == "pong") return true;
  const Json* t = base::json_find(pong, "terminal");
  return t && !base::json_blank(t) && !base::json_text(*t).empty();
}

}  // namespace

// Alive means that the pid from the file appears in the process list as not ended. An unreadable
// process list leads to DAEMON_DEAD too.
std::string check_daemon() {
  const fs::path pid_file = core::gold_trader_pid_path();
  if (!fs::exists(pid_file)) return "DAEMON_DEAD:no_pid_file";
  auto text = base::read_text_capped(pid_file, 64);
  const auto n = text ? base::integer_from_text(base::trim(*text)) : std::nullopt;
  // The upper bound, 1073741823, keeps the later cast to pid_t in range. Unparsable text, zero and
  // negative numbers count as a dead daemon.
  if (!n || *n <= 0 || *n > 0x3fffffff) return "DAEMON_DEAD";
  auto list = core::read_process_list();
  if (list)
    for (const auto& p : *list)
      if (p.pid == static_cast<pid_t>(*n) && !p.ended) return "OK";
  return "DAEMON_DEAD";
}

// Takes the log's modification time as a sign of life, which catches a daemon whose process exists
// but has stopped writing. An age of 300 passes, and 301 gives "DAEMON_STALE:301s".
std::string check_daemon_stale() {
  const fs::path log = core::gold_trader_daemon_log_path();
  if (!fs::exists(log)) return "DAEMON_STALE:no_log";
  const long long age = whole_age(log);
  return age > 300 ? "DAEMON_STALE:" + std::to_string(age) + "s" : "OK";
}

// Judges the advisor by how recently terminal_status.json was modified, not by its content; 120
// seconds still passes.
std::string check_ea_health() {
  const fs::path status = bridge() / "terminal_status.json";
  if (!fs::exists(status)) return "EA_NO_STATUS";
  const long long age = whole_age(status);
  return age > 120 ? "EA_STALE:" + std::to_string(age) + "s" : "OK";
}

std::string check_market_snapshot_freshness(double max_age_s) {
  const fs::path snap = bridge() / "market_snapshot.json";
  if (!fs::exists(snap)) return "MARKET_SNAPSHOT_MISSING";
  const long long age = whole_age(snap);
  return age > max_age_s ? "MARKET_SNAPSHOT_STALE:" + std::to_string(age) + "s" : "OK";
}

// Compares the one ticket in the trader state with the tickets the terminal reports, in both
// directions. Exceptions from the file or the database become a verdict, so the remaining checks
// still run.
std::string check_position_sync() {
  try {
    const fs::path status = bridge() / "terminal_status.json";
    if (!fs::exists(status)) return "EA_NO_STATUS:skip_auto_heal";
    const long long age = whole_age(status);
    // This limit is tighter than the 120 seconds of check_ea_health: a status 90 seconds old
    // passes there but stops the comparison here. The returned text does not contain ORPHAN, so
    // old data cannot lead to deleted position keys.
    if (age > 60) return "EA_DATA_STALE:" + std::to_string(age) + "s:skip_auto_heal";
    const auto doc = read_advisor_file(status);
    if (!doc) throw std::runtime_error("terminal_status.json is not readable JSON");
    // The array keeps the terminal's order and any duplicates for the message, while the set
    // serves the lookup.
    Json tickets = Json::array();
    std::set<long long> terminal;
    if (const Json* ps = base::json_find(*doc, "positions"); ps && ps->is_array()) {
      for (const auto& p : *ps) {
        if (!p.is_object()) continue;
        const auto t = base::json_to_number(base::json_at(p, "ticket"), false);
        // 9.0e15 lies just below 2^53 (9007199254740992), the range in which a double holds each
        // whole number exactly, so an accepted ticket survives the conversion unchanged.
        if (!t || !std::isfinite(*t) || std::fabs(*t) > 9.0e15) continue;
        tickets.push_back(static_cast<long long>(*t));
        terminal.insert(static_cast<long long>(*t));
      }
    }
    const long long db = state_ticket();
    // With 111 in the database and 222 and 333 in the terminal, the verdict is an orphan with
    // db=111. A missing or empty positions list makes any recorded ticket an orphan.
    if (db != 0 && !terminal.count(db))
      return "ORPHAN_POSITION:db=" + std::to_string(db) + " mt5=" + base::py_repr(tickets);
    // The opposite case is reported but maps to no action in watchdog_actions.
    if (db == 0 && !terminal.empty()) return "MISSING_POSITION:mt5=" + base::py_repr(tickets);
    return "OK";
  } catch (const std::exception& e) {
    return std::string("SYNC_CHECK_ERROR:") + e.what();
  }
}

namespace {

// The defaults describe a cycle without findings, so a result lacking closure_coverage_pct reads
// as 100 percent closure.
struct CycleFigures {
  long long anomalies = 0;
  long long critical = 0;
  double closure = 100.0;
};

// Each list entry counts as an anomaly, even one that is not an object; severity is compared
// without regard to case. Three entries, one of them "CRITICAL", give anomalies 3 and critical 1.
CycleFigures figures_of(const Json& cycle) {
  CycleFigures f;
  if (const Json* list = base::json_find(cycle, "anomalies"); list && list->is_array()) {
    for (const auto& a : *list) {
      ++f.anomalies;
      if (a.is_object() && base::to_lower(base::json_text_or(a, "severity")) == "critical") ++f.critical;
    }
  }
  if (const Json* c = base::json_find(cycle, "closure_coverage_pct"))
    if (auto v = base::json_to_number(*c, false)) f.closure = *v;
  return f;
}

}  // namespace

// Calls the repair cycle itself, so this check may already recover records. Critical findings take
// precedence: two critical among five anomalies give LEARNING_GAP with critical=2, and the total
// is left out.
std::string check_learning_integrity(const WatchdogServices& s) {
  try {
    // Calling an empty std::function would throw a generic error; this test puts a readable reason
    // into the verdict.
    if (!s.repair_cycle) throw std::runtime_error("the learning repair cycle is not built into this program");
    const CycleFigures f = figures_of(s.repair_cycle());
    if (f.critical > 0) return "LEARNING_GAP:critical=" + std::to_string(f.critical) + ":closure=" + pct(f.closure) + "%";
    if (f.anomalies > 0) return "LEARNING_WARN:anomalies=" + std::to_string(f.anomalies) + ":closure=" + pct(f.closure) + "%";
    return "OK";
  } catch (const std::exception& e) {
    return std::string("LEARNING_AUDIT_ERROR:") + e.what();
  }
}

// Runs a repair cycle of its own and does not reuse the one from check_learning_integrity. Success
// reads TRAINING_READY, not "OK", so code that tests for "OK" has to treat this key separately.
std::string check_training_gate(const WatchdogServices& s) {
  try {
    if (!s.repair_cycle || !s.training_gate) throw std::runtime_error("the training gate is not built into this program");
    const Json gate = s.training_gate(s.repair_cycle());
    const double closure = base::json_num(gate, "closure_coverage_pct", 0.0);
    const double recovered = base::json_num(gate, "recovered_closed_ratio_pct", 0.0);
    if (base::json_bool(gate, "ready_for_training"))
      return "TRAINING_READY:closure=" + pct(closure) + "%:recovered=" + pct(recovered) + "%";
    std::vector<std::string> reasons;
    if (const Json* r = base::json_find(gate, "blocked_reasons"); r && r->is_array())
      for (const auto& x : *r) reasons.push_back(base::json_text(x));
    return "TRAINING_BLOCKED:closure=" + pct(closure) + "%:critical=" +
           std::to_string(base::json_int(gate, "critical_anomalies", 0)) + ":recovered=" + pct(recovered) +
           "%:reasons=" + (reasons.empty() ? std::string("unknown") : base::join(reasons, ","));
  } catch (const std::exception& e) {
    return std::string("TRAINING_GATE_ERROR:") + e.what();
  }
}

std::vector<std::string> watchdog_actions(const std::vector<WatchdogVerdict>& verdicts) {
  // The set merges requests, so a dead daemon with a stale log asks for one RESTART_DAEMON.
  std::set<std::string> wanted;
  for (const auto& v : verdicts) {
    if (v.verdict == "OK") continue;
    if (v.key == "daemon" || v.key == "daemon_stale") wanted.insert("RESTART_DAEMON");
    if (v.key == "position_sync" && v.verdict.find("ORPHAN") != std::string::npos) wanted.insert("CLEAR_ORPHAN");
    if (v.key == "ea_health") wanted.insert("RESTART_EA");
    if (v.key == "market_snapshot") wanted.insert("ALERT_MARKET_SNAPSHOT");
    // LEARNING_AUDIT_ERROR shares the prefix, so a failed audit asks for recovery as well.
    if (v.key == "learning_integrity" && v.verdict.rfind("LEARNING_", 0) == 0) wanted.insert("RECOVER_LEARNING");
    // A ready gate gets past the "OK" test above, so its prefix is excluded here.
    // TRAINING_GATE_ERROR blocks just as TRAINING_BLOCKED does.
    if (v.key == "training_gate" && v.verdict.rfind("TRAINING_READY", 0) != 0) wanted.insert("BLOCK_TRAINING");
  }
  std::vector<std::string> out;
  // This list sets the order, since the set would sort by name. An action inserted above but
  // absent here is dropped.
  for (const char* a : {"RESTART_DAEMON", "CLEAR_ORPHAN", "RESTART_EA", "ALERT_MARKET_SNAPSHOT", "RECOVER_LEARNING",
                        "BLOCK_TRAINING"})
    if (wanted.count(a)) out.push_back(a);
  return out;
}

// Writes a request into to_ea and polls from_ea for the answer with the same id. A failed write
// returns false, which callers treat like silence from the advisor.
bool heal_ping_ea(const WatchdogServices& s, std::ostream& out) {
  const std::string id = ping_id();
  const fs::path request = bridge() / "to_ea" / (id + ".request.json");
  const fs::path pong = bridge() / "from_ea" / (id + ".pong.json");
  try {
    if (!bridge::publish_new_request_text(request.parent_path(), id, ping_request(id)))
      throw std::runtime_error("cannot write " + request.string());
  } catch (const std::exception& e) {
    log(out, std::string("[heal_ping_ea] 写入 ping 请求失败: ") + e.what());
    return false;
  }
  // With the defaults, 10.0 / 0.1 gives 100 polls; the lower bound guarantees one look even for a
  // very short timeout.
  const int polls = std::max(1, static_cast<int>(std::lround(s.ping_timeout_s / s.ping_poll_s)));
  std::error_code ec;
  for (int i = 0; i < polls; ++i) {
    if (fs::exists(pong, ec)) {
      // A half-written answer is read again on the next poll.
      if (auto doc = read_advisor_file(pong); doc && pong_answers(*doc)) {
        fs::remove(pong, ec);
        fs::remove(request, ec);
        log(out, "[heal_ping_ea] EA 响应正常 [OK]");
        return true;
      }
    }
    base::sleep_for(s.ping_poll_s);
  }
  // Withdraws the unanswered request and any unusable answer so that neither stays behind in the
  // bridge folders.
  fs::remove(request, ec);
  fs::remove(pong, ec);
  log(out, "[heal_ping_ea] EA 无响应（" + base::shortest_repr(s.ping_timeout_s) + "s），将触发重启");
  return false;
}

bool heal_restart_daemon(const WatchdogServices& s, std::ostream& out) {
  const fs::path lock_path = watchdog_logs_dir() / "heal_restart.lock";
  const int fd = base::try_hold_exclusive(lock_path);
  // A negative descriptor means another holder when the lock file exists. If the file could not be
  // created at all, the restart goes on without a lock, hence the conditional release at the end.
  if (fd < 0 && fs::exists(lock_path)) {
    log(out, "heal_restart_daemon: another watchdog is already restarting, skipping");
    return false;
  }
  log(out, "执行自愈: 重启 daemon");
  std::error_code ec;
  // The trader's own lock file is removed before the restart. fs::remove returns true when
  // something was deleted, so the message appears just in that case.
  if (fs::remove(core::logs_dir() / "gold_trader.lock", ec)) log(out, "清理了 stale lock 文件");
  const DaemonRestart r = restart_daemon(s.starter, s.stop_grace_s);
  bool ok = false;
  if (r.skipped) {
    log(out, std::string(kWarn) + "daemon 重启已跳过: " +
                 (*r.skipped == "manual_stop" ? "用户手动停止 (.daemon_manual_stop.json)" : "kill switch 已开启"));
  } else if (!r.restarted) {
    log(out, std::string(kWarn) + "daemon 重启失败: " + r.error);
  } else {
    // Gives the new daemon time to write its pid file, whose readability decides success below.
    // The lock stays held during this wait.
    base::sleep_for(s.restart_settle_s);
    if (auto pid = base::read_text_capped(core::gold_trader_pid_path(), 64)) {
      log(out, "daemon 重启成功，PID=" + base::trim(*pid));
      ok = true;
    } else {
      log(out, std::string(kWarn) + "daemon 重启后 PID 文件未生成，请检查");
    }
  }
  if (fd >= 0) base::release_held_lock(fd);
  return ok;
}

// A database failure is logged and not thrown, so the actions after this one still run.
void heal_clear_orphan(std::ostream& out) {
  log(out, "执行自愈: 清理孤儿持仓状态");
  try {
    StateDb db;
    db.delete_keys(kPositionKeys);
    log(out, "孤儿持仓状态已从 SQLite 清除，系统将在下一轮自动恢复信号轮询");
  } catch (const std::exception& e) {
    log(out, std::string("清理孤儿持仓失败: ") + e.what());
  }
}

namespace {

// Runs the cycle again and logs what it recovered and what remains. The returned text serves a
// caller that wants the outcome; the patrol relies on the log line.
std::string heal_learning_integrity(const WatchdogServices& s, std::ostream& out) {
  try {
    if (!s.repair_cycle) throw std::runtime_error("the learning repair cycle is not built into this program");
    const Json cycle = s.repair_cycle();
    const CycleFigures f = figures_of(cycle);
    long long recovered = 0;
    if (const Json* r = base::json_find(cycle, "auto_recovered")) {
      // auto_recovered may be a list, whose length is the count, or a plain number.
      if (r->is_array()) recovered = static_cast<long long>(r->size());
      else if (auto n = base::json_to_number(*r, false)) recovered = static_cast<long long>(*n);
    }
    log(out, "[heal_learning_integrity] recovered=" + std::to_string(recovered) + " remaining_critical=" +
                 std::to_string(f.critical) + " total_anomalies=" + std::to_string(f.anomalies));
    return recovered > 0 ? "RECOVERED" : "NO_ACTION";
  } catch (const std::exception& e) {
    log(out, std::string("[heal_learning_integrity] failed: ") + e.what());
    return std::string("ERROR:") + e.what();
  }
}

}  // namespace

std::vector<WatchdogVerdict> run_health_watchdog(const WatchdogServices& s, std::ostream& out) {
  log(out, "=== 主动巡查开始 ===");
  // Braced initialisers are evaluated left to right, so the checks run in the order written. The
  // verdicts are taken before any repair and are returned unchanged afterwards.
  std::vector<WatchdogVerdict> verdicts = {
      {"daemon", check_daemon()},
      {"daemon_stale", check_daemon_stale()},
      {"ea_health", check_ea_health()},
      {"market_snapshot", check_market_snapshot_freshness()},
      {"position_sync", check_position_sync()},
      {"learning_integrity", check_learning_integrity(s)},
      {"training_gate", check_training_gate(s)},
  };
  for (const auto& v : verdicts) log(out, "  " + v.key + ": " + v.verdict);
  const auto actions = watchdog_actions(verdicts);
  // An empty list does not require each verdict to be "OK": TRAINING_READY, for example, asks for
  // nothing.
  if (actions.empty()) {
    log(out, "状态: 健康 [OK]");
    log(out, "=== 巡查结束 ===");
    return verdicts;
  }
  auto verdict_of = [&](const std::string& key) {
    for (const auto& v : verdicts)
      if (v.key == key) return v.verdict;
    return std::string();
  };
  for (const auto& a : actions) {
    if (a == "RESTART_DAEMON") {
      heal_restart_daemon(s, out);
    } else if (a == "CLEAR_ORPHAN") {
      heal_clear_orphan(out);
    } else if (a == "RESTART_EA") {
      // An old status file alone does not cause this restart; an answered ping shows that the
      // bridge works and leaves the daemon running.
      if (heal_ping_ea(s, out)) {
        log(out, "EA ping 成功，Bridge 通信正常，无需重启");
      } else {
        log(out, std::string(kWarn) + "EA 无响应，执行自动修复：重启 daemon");
        heal_restart_daemon(s, out);
      }
    } else if (a == "ALERT_MARKET_SNAPSHOT") {
      log(out, std::string(kWarn) + "行情快照异常: " + verdict_of("market_snapshot") + "，尝试 ping EA 诊断通信链路");
      // Sends its own ping even if RESTART_EA has just sent one, because a snapshot can be old
      // while the advisor still answers.
      if (heal_ping_ea(s, out)) {
        log(out, "EA ping 成功，行情快照异常可能由 EA 侧数据源引起，保持观察");
      } else {
        log(out, std::string(kWarn) + "EA 无响应 + 行情快照异常，执行自动修复：重启 daemon");
        heal_restart_daemon(s, out);
      }
    } else if (a == "RECOVER_LEARNING") {
      heal_learning_integrity(s, out);
    } else if (a == "BLOCK_TRAINING") {
      log(out, std::string(kWarn) + "训练门槛未满足，当前禁止进入 learner 训练阶段");
    }
  }
  log(out, "=== 巡查结束 ===");
  return verdicts;
}

int health_watchdog_main(const WatchdogServices& s, std::ostream& out) {
  run_health_watchdog(s, out);
  return 0;
}

}  // namespace pelmora::ops
