// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/status/trading_safety.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/system_messages.hpp"
#include "ops/startup_gate.hpp"

namespace pelmora::dashboard {

namespace {

// The registry slot is the patrol's identity: start and stop both look it up by this text, so the
// two must go on using the same constant.
constexpr const char* kPatrolSlot = "_TRADING_SAFETY_PATROL_THREAD";
constexpr const char* kPatrolThread = "gui-trading-safety-patrol";

// One row per mode: `mode` is the lookup key, `label` and `summary` go into the status block,
// `tone` and `title` become the colour and title of the journal message.
struct ModeText {
  std::string_view mode, label, summary, tone, title;
};
constexpr ModeText kModes[] = {
    {"FULL_TRADING", "全功能交易", "桥接链路可信，允许新开仓、平仓、止损止盈维护与状态同步。", "success",
     "交易能力已恢复为全功能"},
    {"MANAGE_ONLY", "仅管理已有持仓", "禁止新开仓，但保留已有持仓的平仓、止损止盈维护与状态同步。", "warning",
     "交易能力降级为仅管理已有持仓"},
    {"SAFE_OBSERVE", "只读观察", "只保留日志、监控、告警与配置查看，不下发交易指令。", "warning",
     "交易能力降级为只读观察"},
    // The mode of a daemon that is not running (stopped by hand, not yet
    // started, ended): the way on is Start, which runs the start-up checks
    // and names what to repair when one fails.
    {"BOOTSTRAP_REPAIR", "已停止", "交易运行时未启动：点击「启动」开始交易，启动前会先检查终端与桥接。", "danger",
     "交易运行已停止"},
};

// Returns a pointer into the constant table, which stays valid for the whole run, or nullptr for a
// mode without a row. Both callers test for that and put substitute texts in its place.
const ModeText* mode_text(std::string_view mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return &m;
  return nullptr;
}

Json issue(std::string_view code, const std::string& message) { return Json{{"code", code}, {"message", message}}; }

// An age that is not known stays absent and reaches the page as null rather than as 0, which would
// read as a fresh file. A known one is cut for display, 12.34 to 12.3.
std::optional<double> one_decimal(std::optional<double> v) {
  if (!v) return std::nullopt;
  return base::round_half_even(*v, 1);
}

// `mu` guards both the signature and the hooks, which different threads may touch.
struct SafetyState {
  std::mutex mu;
  std::string last_signature;
  PatrolHooks hooks;
};
SafetyState& safety_state() {
  // Allocated once and never freed, so a patrol thread still running while the process destroys
  // its statics finds a living mutex.
  static SafetyState* s = new SafetyState();
  return *s;
}

}  // namespace

Json _trading_permissions_for_mode(std::string_view runtime_mode) {
  return ops::permissions_for_runtime_mode(runtime_mode);
}

Json _build_trading_safety_payload(const TradingSafetyInputs& in) {
  const fs::path report = runtime_folders().data_dir / "inbox" / "execution_report.json";
  std::optional<fs::path> status_file;
  std::error_code ec;
  // A path that does not exist is treated like no path: the freshness check gets none and the
  // payload shows an empty file name. The overload with `ec` keeps a failing file system from
  // throwing here.
  if (in.terminal_status_file && fs::exists(*in.terminal_status_file, ec)) status_file = in.terminal_status_file;
  const ops::BridgeFreshness fresh = ops::bridge_freshness(status_file, report);
  // One signal out of the four is enough to count an open position as manageable.
  const bool management_ok = fresh.heartbeat_ok || fresh.report_ok || in.bridge_ok || in.mt5_online;

  Json issues = Json::array();
  if (!in.daemon_running) issues.push_back(issue("DAEMON_OFFLINE", "交易运行时未启动，点击「启动」开始交易。"));
  if (!in.mt5_online) issues.push_back(issue("MT5_OFFLINE", "MT5 未在线，新开仓能力保持关闭。"));
  if (!in.bridge_ok) issues.push_back(issue("BRIDGE_NOT_READY", "桥接链路未完全就绪，只保留安全能力。"));
  // A refusal counts only while the daemon runs, so a text left from its last cycle adds no second
  // issue to DAEMON_OFFLINE.
  const bool daemon_refuses = in.daemon_running && !in.daemon_entry_refusal.empty();
  if (daemon_refuses)
    issues.push_back(issue("DAEMON_REFUSES_ENTRIES",
                           "交易运行时拒绝新开仓（" + in.daemon_entry_refusal + "），新开仓能力保持关闭。"));
  if (in.position_open && !management_ok)
    issues.push_back(issue("POSITION_PROTECTION_UNCERTAIN", "已有持仓保护信号不可信，只保留只读观察。"));

  // The first matching branch decides. With the daemon and terminal up, the bridge down and a
  // position open, `management_ok` holds through `mt5_online` and the mode is MANAGE_ONLY; without
  // the position the same inputs stay at SAFE_OBSERVE.
  std::string_view mode = "SAFE_OBSERVE";
  if (!in.daemon_running)
    mode = "BOOTSTRAP_REPAIR";
  else if (in.mt5_online && in.bridge_ok && !daemon_refuses)
    mode = "FULL_TRADING";
  else if (in.position_open && management_ok)
    mode = "MANAGE_ONLY";
  const ModeText* text = mode_text(mode);

  Json health = Json::object();
  health["heartbeatOk"] = fresh.heartbeat_ok;
  health["heartbeatAgeSec"] = base::json_or_null(one_decimal(fresh.heartbeat_age));
  health["executionReportOk"] = fresh.report_ok;
  health["executionReportAgeSec"] = base::json_or_null(one_decimal(fresh.report_age));
  health["terminalStatusFile"] = status_file ? status_file->string() : std::string();
  health["executionReportFile"] = report.string();
  health["positionOpen"] = in.position_open;

  Json out = Json::object();
  out["runtimeMode"] = mode;
  out["modeLabel"] = text ? text->label : mode;
  out["summary"] = text ? text->summary : "";
  // The same condition as the FULL_TRADING branch above, so the two must change together.
  out["autoRestoreEligible"] = in.daemon_running && in.mt5_online && in.bridge_ok && !daemon_refuses;
  out["permissions"] = _trading_permissions_for_mode(mode);
  out["issues"] = issues;
  out["bridgeHealth"] = health;
  return out;
}

void _record_trading_safety_transition(const Json& trading_safety) {
  if (!trading_safety.is_object() || trading_safety.empty()) return;
  const std::string mode = base::json_text_or(trading_safety, "runtimeMode");
  if (mode.empty()) return;
  std::vector<std::string> codes, messages;
  if (const Json* list = base::json_find(trading_safety, "issues"); list && list->is_array())
    for (const auto& i : *list) {
      const std::string code = base::trim(base::json_text_or(i, "code"));
      if (!code.empty()) codes.push_back(code);
      const std::string message = base::trim(base::json_text_or(i, "message"));
      if (!message.empty()) messages.push_back(message);
    }
  // The caps bound the signature and the message text. The codes keep more entries than the
  // messages, so a fourth issue still changes the signature although its text is left out of the
  // description.
  if (codes.size() > 6) codes.resize(6);
  if (messages.size() > 3) messages.resize(3);
  const Json* health = base::json_find(trading_safety, "bridgeHealth");
  const bool open = health && base::json_bool(*health, "positionOpen");
  const bool restore = base::json_bool(trading_safety, "autoRestoreEligible");
  // For example "MANAGE_ONLY|BRIDGE_NOT_READY|open|hold". File ages and message texts take no
  // part; otherwise the growing heartbeat age would journal an entry on nearly every build.
  const std::string signature =
      mode + "|" + base::join(codes, ",") + "|" + (open ? "open" : "flat") + "|" + (restore ? "restore" : "hold");
  {
    // Comparing and storing happen under one lock, so two threads with the same block journal it
    // once. The lock ends with this scope, before the message is written.
    auto& st = safety_state();
    std::lock_guard lk(st.mu);
    if (signature == st.last_signature) return;
    st.last_signature = signature;  // remembered first: a lost message is not retried
  }
  const ModeText* text = mode_text(mode);
  std::string desc = base::join(messages, "；");
  if (desc.empty()) desc = base::json_text_or(trading_safety, "summary");
  if (desc.empty()) desc = mode;
  SystemMessage m;
  m.kind = "runtime_guard";
  m.title = text ? std::string(text->title) : std::string("交易能力状态变化");
  m.desc = desc;
  m.color = text ? std::string(text->tone) : std::string("warning");
  m.source = "trading_safety";
  m.metadata = Json{{"tradingSafety", trading_safety}};
  record_system_message(m);
}

void set_trading_safety_patrol_hooks(PatrolHooks hooks) {
  auto& st = safety_state();
  std::lock_guard lk(st.mu);
  st.hooks = std::move(hooks);
}

// The wait comes first, so the first round runs one interval after the start, and a stop during
// the wait ends the loop without another round.
void _trading_safety_patrol_loop(const std::function<bool(double)>& wait_stopped, double interval_sec) {
  while (!wait_stopped(interval_sec)) {
    // The hooks are copied under the lock and run outside it. A hook that reached
    // `_record_trading_safety_transition` on this thread would otherwise lock the same
    // non-recursive mutex twice.
    PatrolHooks hooks;
    {
      auto& st = safety_state();
      std::lock_guard lk(st.mu);
      hooks = st.hooks;
    }
    // Each hook has its own try block: a failing status refresh neither skips the observability
    // refresh nor ends the patrol.
    try {
      if (hooks.schedule_status_refresh) hooks.schedule_status_refresh();
    } catch (...) {
      base::log(base::LogLevel::debug, "Trading safety patrol failed to schedule status refresh");
    }
    try {
      if (hooks.schedule_observability_refresh) hooks.schedule_observability_refresh();
    } catch (...) {
      base::log(base::LogLevel::debug, "Trading safety patrol failed to schedule runtime observability refresh");
    }
  }
}

bool _ensure_trading_safety_patrol_thread(double interval_sec) {
  // The interval is captured by value because the thread's function outlives this call.
  return base::ThreadRegistry::instance().ensure_singleton(
      kPatrolSlot, kPatrolThread, [interval_sec](base::StopEvent& stop) {
        _trading_safety_patrol_loop([&stop](double seconds) { return stop.wait_for(seconds); }, interval_sec);
      });
}

// Only signals the stop and does not wait for the thread to end. An empty slot means there is
// nothing to stop.
void stop_trading_safety_patrol() {
  if (auto t = base::ThreadRegistry::instance().slot(kPatrolSlot)) t->stop_event().set();
}

// A real signature contains at least a mode, so it never equals the cleared one and the next valid
// block is journalled even if nothing changed.
void reset_trading_safety_signature() {
  auto& st = safety_state();
  std::lock_guard lk(st.mu);
  st.last_signature.clear();
}

}  // namespace pelmora::dashboard
