/*
 * Runs the macro analysis on a background worker or once in the calling thread, and records the
 * outcome in a status file. The route and the watchdog both start the worker through
 * `spawn_macro_refresh`, which writes a `running` record that the worker later replaces with its
 * final one. Reading the status also repairs it, so a `running` record whose worker is found dead
 * turns into `failed`. The analysis has to be installed before a run starts; otherwise that run
 * ends as `failed`.
 */
#include "dashboard/server/macro_refresh.hpp"

#include <unistd.h>

#include <cmath>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/env.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/data_layer.hpp"
#include "dashboard/server/dashboard_files.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "dashboard/status/live_status.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::dashboard {

namespace {

constexpr const char* kRefreshThread = "macro-refresh-worker";
constexpr const char* kRefreshSlot = "_MACRO_REFRESH_THREAD";
constexpr const char* kRunning = "running";

// Guards the installed analysis. Runners copy it under this lock and call the copy after releasing
// it, so a long analysis does not block `set_macro_analysis`.
std::mutex& mr_mu() {
  static std::mutex m;
  return m;
}
// Held across the check for a running refresh and the start of a new one,
// so simultaneous requests start one refresh and the others see it running.
std::mutex& mr_spawn_mu() {
  static std::mutex m;
  return m;
}
std::function<void(bool, const std::string&)>& mr_analysis() {
  static std::function<void(bool, const std::string&)> f;
  return f;
}

fs::path mr_status_path() { return core::get_logs_dir() / "macro_refresh_status.json"; }
fs::path mr_pid_path() { return core::get_logs_dir() / "macro_refresh.pid"; }

// Local time without offset, with microseconds.
std::string mr_now_text() {
  const base::SysTime t = base::now();
  const double e = base::to_epoch(t);
  // A fraction of 0.25 gives 250000 and prints as `.250000`; the modulo keeps the number within
  // six digits.
  const unsigned micros = static_cast<unsigned>(std::llround((e - std::floor(e)) * 1e6) % 1000000);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06u", micros);
  return base::fmt_local_iso(base::from_epoch(std::floor(e))) + frac;
}

void mr_write(const Json& payload) {
  try {
    write_json_atomic(mr_status_path(), payload);
  } catch (const std::exception& e) {
    // Status writes never fail the caller.
    base::log_warning(std::string("[macro] status write failed: ") + e.what());
  }
}

// 0 stands for "no pid": a missing field gives it, and so does a pid stored as text.
long long mr_pid_of(const Json& m) {
  const Json* p = base::json_find(m, "pid");
  return p && p->is_number_integer() ? p->get<long long>() : 0;
}

}  // namespace

// A run already under way keeps the copy it took; the new function serves later runs.
void set_macro_analysis(std::function<void(bool, const std::string&)> run) {
  std::lock_guard<std::mutex> lock(mr_mu());
  mr_analysis() = std::move(run);
}

Json read_macro_refresh_status() {
  const base::BoundedJson read = base::read_bounded_json(mr_status_path());
  if (!read.value || !read.value->is_object()) return Json::object();
  Json data = *read.value;
  if (base::to_lower(base::json_text_or(data, "status")) != kRunning) return data;
  auto& reg = base::ThreadRegistry::instance();
  if (reg.find_alive(kRefreshThread)) return data;
  // A message already on record wins; the fallback fills in only a missing or empty one.
  auto keep_or = [&](const char* fallback) {
    if (base::json_text_or(data, "message").empty()) data["message"] = fallback;
  };
  // The slot is still set though no worker is alive, so a refresh of this process ended without
  // clearing it. The pid test below could not show that, since such a refresh records this
  // process's own pid, which is still running.
  if (reg.slot(kRefreshSlot)) {
    data["status"] = "failed";
    data["finished_at"] = mr_now_text();
    keep_or("宏观刷新线程已退出");
    reg.clear_slot(kRefreshSlot);
    mr_write(data);
    return data;
  }
  const long long pid = mr_pid_of(data);
  // Reached when this process holds no worker: the record may come from another process or an
  // earlier start. Without a positive pid there is nothing to test, and the record stays
  // `running`.
  if (pid > 0 && !_is_pid_alive(static_cast<pid_t>(pid))) {
    data["status"] = "failed";
    data["finished_at"] = mr_now_text();
    keep_or("宏观刷新任务已退出");
    data["stale_pid"] = pid;
    // With an error code, `remove` reports a failure there instead of throwing, so the repaired
    // status is still written.
    std::error_code ec;
    fs::remove(mr_pid_path(), ec);
    mr_write(data);
  }
  return data;
}

void finish_macro_refresh_status(const std::string& status, const std::string& message, long long pid,
                                 const Json& extra) {
  // Building on the stored record keeps fields such as `started_at`. If the read itself turns the
  // record to `failed`, the lines below overwrite that status and message.
  Json data = read_macro_refresh_status();
  data["status"] = status;
  data["message"] = message;
  data["pid"] = pid ? pid : mr_pid_of(data);
  data["finished_at"] = mr_now_text();
  // Applied last, so a key in `extra` replaces a field of the same name set above, `status`
  // included.
  for (const auto& [k, v] : extra.items()) data[k] = v;
  // The pid file goes first: whoever reads the final status finds no
  // run's pid left behind it.
  if (mr_pid_of(data) > 0) {
    std::error_code ec;
    fs::remove(mr_pid_path(), ec);
  }
  mr_write(data);
}

std::tuple<bool, std::string, long long> spawn_macro_refresh(bool force) {
  const long long me = static_cast<long long>(::getpid());
  auto& reg = base::ThreadRegistry::instance();
  std::lock_guard<std::mutex> spawning(mr_spawn_mu());
  if (reg.find_alive(kRefreshThread)) {
    const Json st = read_macro_refresh_status();
    // `mr_now_text` writes local time without an offset, so it must be read back as local or the
    // elapsed time would be off by the zone's offset.
    const auto started = base::parse_iso(base::json_text_or(st, "started_at"), /*naive_is_local=*/true);
    if (!started) return {false, "宏观刷新任务正在运行", me};
    // The clamp covers a clock set back since the start. The cast drops the fraction: 149.9 s
    // counts as 149 and still reads as running, while 150 gives the time-out message. Neither case
    // stops the worker or starts a second one.
    const long long elapsed = static_cast<long long>(std::max(0.0, base::now_epoch() - base::to_epoch(*started)));
    if (elapsed >= kMacroRefreshTimeoutS)
      return {false, "宏观刷新线程已超时 " + std::to_string(elapsed) + "s，已阻止重复拉起", me};
    return {false, "宏观刷新任务正在运行（已运行 " + std::to_string(elapsed) + "s）", me};
  }
  if (auto h = reg.slot(kRefreshSlot); h && h->alive()) return {false, "宏观刷新任务正在运行", me};
  // The pid file and the `running` record are written before the thread starts; written
  // afterwards, they could overwrite the final status of a worker that finishes quickly.
  base::atomic_write_text(mr_pid_path(), std::to_string(me));
  const std::string started_msg = "宏观方向强制刷新已触发";
  mr_write(Json{{"status", kRunning}, {"force", force}, {"pid", me}, {"started_at", mr_now_text()}, {"message", started_msg}});
  // A live handle has returned above, so this can only drop a leftover one.
  reg.clear_slot(kRefreshSlot);
  const bool started = reg.ensure_singleton(kRefreshSlot, kRefreshThread, [force, me](base::StopEvent&) {
    std::function<void(bool, const std::string&)> run;
    {
      std::lock_guard<std::mutex> lock(mr_mu());
      run = mr_analysis();
    }
    try {
      // Throwing here sends a missing analysis down the same path as a failed one, so the record
      // does not stay `running`.
      if (!run) throw std::runtime_error("macro analysis is not available in this process");
      run(force, "hourly");
      finish_macro_refresh_status("completed", "宏观方向刷新完成", me, Json{{"force", force}});
    } catch (const std::exception& e) {
      finish_macro_refresh_status("failed", std::string("宏观方向刷新失败: ") + e.what(), me, Json{{"force", force}});
    }
    base::ThreadRegistry::instance().clear_slot(kRefreshSlot);
  });
  if (!started) return {false, "宏观刷新任务正在运行", me};
  return {true, started_msg, me};
}

// Triggers when the direction is degraded at any age, or when its age reaches 900 s: 899 does
// nothing, 900 starts a refresh. A payload without an `agent_direction_data` object is skipped.
void run_macro_watchdog_step(const Json& payload, double& last_trigger_ts) {
  const Json* dir = base::json_find(payload, "agent_direction_data");
  if (!dir || !dir->is_object()) return;
  // A missing or non-numeric age keeps this value, which lies past the stale threshold and so
  // counts as stale.
  double age = 999999.0;
  if (const Json* a = base::json_find(*dir, "macro_age_sec"); a && a->is_number()) age = a->get<double>();
  // Only a JSON `true` counts; 1 or "true" does not.
  auto truthy = [&](const char* k) {
    const Json* v = base::json_find(*dir, k);
    return v && v->is_boolean() && v->get<bool>();
  };
  const bool degraded = truthy("degraded") || truthy("macro_failure");
  // This read also repairs the record, so a refresh found dead does not hold the watchdog back.
  if (base::to_lower(base::json_text_or(read_macro_refresh_status(), "status")) == kRunning) return;
  const double now = base::now_epoch();
  // The gap binds degraded directions too: after a trigger at t, steps before t + 300 s return
  // here. The loop starts from 0.0, so its first step is not held back.
  if (now - last_trigger_ts < kMacroWatchdogMinGapS) return;
  if (!degraded && age < kMacroStaleAgeS) return;
  // A refused start leaves the time unchanged, so the next step may try again without waiting out
  // the gap.
  if (std::get<0>(spawn_macro_refresh(true))) last_trigger_ts = now;
}

void macro_watchdog_loop(base::StopEvent& stop) {
  double last = 0.0;
  while (!stop.is_set()) {
    try {
      run_macro_watchdog_step(*get_status(), last);
    } catch (const std::exception& e) {
      base::log_warning(std::string("[macro] watchdog step failed: ") + e.what());
    }
    // The wait is also the pause between steps; a stop request during it ends the loop.
    if (stop.wait_for(kMacroWatchdogIntervalS)) break;
  }
}

bool macro_force_from_env() { return base::get_env("FORCE_MACRO_REFRESH").value_or("") == "1"; }

std::string macro_trigger_reason() {
  try {
    // The board the macro-direction run writes its entry to.
    const auto read = positions::_get_runtime_blackboard()->read_file_namespace("Macro_Commander");
    if (read.ns && read.ns->is_object() && !base::json_text_or(*read.ns, "bias").empty() &&
        base::json_text_or(*read.ns, "status") == "DONE")
      return "hourly";
  } catch (const std::exception&) {
    // An unreadable blackboard counts as a cold start.
  }
  return "cold_start";
}

// Runs in the calling thread and writes only the end of the run to the status file, with no
// `running` record beforehand.
bool run_macro_once() {
  const bool force = macro_force_from_env();
  const long long me = static_cast<long long>(::getpid());
  std::function<void(bool, const std::string&)> run;
  {
    std::lock_guard<std::mutex> lock(mr_mu());
    run = mr_analysis();
  }
  try {
    if (!run) throw std::runtime_error("macro analysis is not available in this process");
    run(force, macro_trigger_reason());
    finish_macro_refresh_status("completed", "宏观方向刷新完成", me, Json{{"force", force}});
    return true;
  } catch (const std::exception& e) {
    finish_macro_refresh_status("failed", std::string("宏观方向刷新失败: ") + e.what(), me, Json{{"force", force}});
    base::log_warning(std::string("[macro] refresh failed: ") + e.what());
    return false;
  }
}

Json macro_refresh_answer() {
  try {
    const auto [ok, message, pid] = spawn_macro_refresh(true);
    // The status is read after the spawn, so a quick refresh may already show as finished here.
    // When a refresh is already running, `success` is false and `refresh_status` describes that
    // run.
    return Json{{"success", ok}, {"message", message}, {"pid", pid}, {"refresh_status", read_macro_refresh_status()}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"message", std::string("宏观方向刷新失败: ") + e.what()}};
  }
}

void mount_macro_routes(Router& router) {
  router.post("/api/macro/refresh", [](const HttpRequest&) { return HttpResponse::json(macro_refresh_answer()); },
              BodyShape::none, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
