/*
 * Turns a table of named jobs into timed runs with a recorded outcome. A task passes from
 * `consumer_tasks` to `TaskScheduler::run_task`, then to `TaskExecutor::execute`, which starts
 * this same executable with `--job` or calls the function here, and `log_result` stores what came
 * back. In the child, `task_scheduler_tool_main` calls `run_job` and prints one marked JSON line,
 * which `attempt_in_child` reads from the pipe. The last completion times in `state_` decide what
 * is due, so a run must be logged before the next pass can skip it. The daemon repeats that pass
 * under a lock file until it is interrupted.
 */
#include "control/consume/task_scheduler.hpp"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <thread>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/interrupt.hpp"
#include "base/named_thread.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "control/consume/analytics_engine.hpp"
#include "control/consume/clean_inbox.hpp"
#include "control/consume/quality_monitor.hpp"
#include "control/consume/report_generator.hpp"
#include "control/insight_sync.hpp"

namespace pelmora::control::consume {

namespace {

// Both ends of the pipe depend on this text: the child prints it before its result and the parent
// searches for it, so ordinary job output may precede it.
constexpr const char* kResultMark = "@@task_result ";
constexpr double kKillGraceSec = 2.0;
constexpr std::size_t kMaxOutputChars = 2000;

fs::path history_path() { return scheduler_dir() / "task_history.ndjson"; }
fs::path state_path() { return scheduler_dir() / "task_state.json"; }
fs::path lock_path() { return scheduler_dir() / "scheduler.lock"; }

Json fresh_state() {
  return Json{{"last_runs", Json::object()}, {"next_runs", Json::object()}, {"failures", Json::object()},
              {"total_runs", Json::object()}};
}

// Zero is accepted and selects runs inside this process; -5, 90000 or text that is no integer
// falls back to 300.
long long task_timeout() {
  const auto text = base::get_env_nonblank("CONSUMER_TASK_TIMEOUT_SEC");
  if (!text) return 300;
  const auto n = base::integer_from_text(*text);
  return n && *n >= 0 && *n <= 86400 ? *n : 300;
}

// An attempt run as a child: its last marked line carries the result.
struct Attempt {
  bool ok = false;
  std::string output;
  std::string error;
};

// The marked line decides the outcome, not the exit code, because a job that fails in an orderly
// way still exits with 0. The code is reported only when no usable line arrived, as after a crash.
Attempt attempt_in_child(const Task& task) {
  base::SpawnOptions o;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  base::Child child = base::popen(task.command, o);
  try {
    const auto done = child.communicate(static_cast<double>(task.timeout_sec));
    // Searching from the end makes the last mark win, even if the job printed the same text
    // earlier.
    const auto at = done.out.rfind(kResultMark);
    if (at != std::string::npos) {
      const auto line = done.out.substr(at + std::string_view(kResultMark).size());
      const auto parsed = base::parse_json(line.substr(0, line.find('\n')));
      if (parsed && parsed->is_object())
        return {base::json_bool(*parsed, "ok"), base::json_str(*parsed, "output"), base::json_str(*parsed, "error")};
    }
    // Keeps the end of the error stream, where the cause of a crash usually stands: of 1200 bytes,
    // those from 700 on.
    const std::string tail = base::trim(done.err.size() > 500 ? done.err.substr(done.err.size() - 500) : done.err);
    return {false, "", "Task process ended with code " + std::to_string(done.returncode) + (tail.empty() ? "" : ": " + tail)};
  } catch (const base::SubprocessTimeout&) {
    child.terminate();
    // The monotonic clock keeps the grace period at two seconds even if the system time is changed
    // meanwhile.
    const double until = base::monotonic() + kKillGraceSec;
    while (!child.poll() && base::monotonic() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Polls once more because the child may have ended during the last sleep; after a kill, the
    // wait collects it so that no zombie process stays behind.
    if (!child.poll()) {
      child.kill();
      child.wait();
    }
    return {false, "", "Task timed out after " + std::to_string(task.timeout_sec) + "s"};
  }
}

// Serves tasks with a time-out but no command. The shared pointer keeps the packaged job alive for
// a worker that is still running after this function has returned.
Attempt attempt_on_worker(const Task& task) {
  auto job = std::make_shared<std::packaged_task<std::string()>>(task.func);
  auto future = job->get_future();
  // A thread cannot be stopped: a job that overruns finishes on its worker by
  // itself. A registered background thread: the process's end, seeing it
  // alive, leaves without running the exit's destructors under it.
  base::ThreadRegistry::instance().start("consume-task", [job](base::StopEvent&) { (*job)(); });
  // Returning here does not block on the job: a future taken from a packaged task, unlike one from
  // `std::async`, does not wait when destroyed.
  if (future.wait_for(std::chrono::seconds(task.timeout_sec)) != std::future_status::ready)
    return {false, "", "Task timed out after " + std::to_string(task.timeout_sec) + "s"};
  // An exception thrown by the job on its worker is stored in the future and rethrown by `get`, so
  // it becomes a failed attempt here.
  try {
    return {true, future.get(), ""};
  } catch (const std::exception& e) {
    return {false, "", e.what()};
  }
}

std::string task_line(std::string_view text) { return base::utf8_truncate(text, kMaxOutputChars); }

}  // namespace

Json TaskResult::to_json() const {
  return Json{{"task_name", task_name},       {"started_at", started_at}, {"completed_at", completed_at},
              {"duration_sec", duration_sec}, {"success", success},       {"output", output},
              {"error", error},               {"retries", retries}};
}

TaskResult TaskExecutor::execute(const Task& task) const {
  TaskResult r;
  r.task_name = task.name;
  r.started_at = base::fmt_iso_utc(base::now());
  const double started = base::monotonic();
  // `max_retries` counts all attempts, the first included: 3 means three in total, and 0 still
  // gives one.
  const int attempts = task.retry_on_fail ? std::max(1, task.max_retries) : 1;
  for (int i = 0; i < attempts; ++i) {
    Attempt a;
    if (task.timeout_sec > 0) {
      a = task.command.empty() ? attempt_on_worker(task) : attempt_in_child(task);
    } else {
      try {
        a = {true, task.func ? task.func() : std::string(), ""};
      } catch (const std::exception& e) {
        a = {false, "", e.what()};
      }
    }
    // Success wipes the error of earlier attempts but keeps `retries`, the number of failed ones:
    // success at the third attempt leaves 2, three failures leave 3.
    if (a.ok) {
      r.success = true;
      r.output = task_line(a.output);
      r.error.clear();
      break;
    }
    r.error = a.error;
    r.retries = i + 1;
    print_line("[Scheduler] " + task.name + ": attempt " + std::to_string(i + 1) + " failed: " + a.error);
    // A daemon asked to stop tries no further.
    if (base::InterruptGuard::requested()) break;
    // The wait doubles with each failure and is left out after the last attempt, when nothing
    // follows it.
    if (task.timeout_sec <= 0 && i + 1 < attempts) base::sleep_for(std::pow(2.0, i));
  }
  r.completed_at = base::fmt_iso_utc(base::now());
  // Covers all attempts and the waits between them, not just the last one.
  r.duration_sec = base::round_half_even(base::monotonic() - started, 3);
  return r;
}

// The returned text becomes the `output` of the result; an exception becomes its `error` and makes
// the attempt count as failed.
std::string run_job(const std::string& name) {
  if (name == "clean_task") return "Cleaned " + std::to_string(clean_inbox().cleaned) + " events";
  if (name == "analytics_task") {
    AnalyticsEngine& engine = get_engine();
    const Json report = engine.run_batch_analysis();
    engine.save_report(report, "scheduled");
    return "Analytics report: " + std::to_string(base::json_int(report, "total_events")) + " events, PnL $" +
           base::format_fixed(base::json_num(report, "total_pnl"), 2);
  }
  if (name == "report_daily") {
    std::vector<std::string> paths;
    const Json outputs = generate_all();
    // The values are the written paths, so the summary lists them without depending on the key
    // names.
    for (const auto& [k, v] : outputs.items()) paths.push_back(v.get<std::string>());
    return "Generated: " + base::join(paths, ", ");
  }
  if (name == "export_task") return "Exported CSV: " + generate_csv_export().string();
  if (name == "quality_check") {
    const Json report = generate_quality_report();
    save_quality_report(report);
    const std::string status = base::json_str(report, "status", "UNKNOWN");
    return "Quality: " + (status.empty() ? std::string("UNKNOWN") : status) + ", Score " +
           base::py_str(report.value("overall_score", Json(0)));
  }
  if (name == "strategy_sync") {
    try {
      const Json params = sync_params();
      // Runs only after the parameters were synced: if that throws, alerts are not checked in this
      // run.
      const auto alerts = check_risk_alerts();
      if (!alerts.empty()) process_alerts(alerts);
      return "Strategy sync: applied=" + base::py_str(params.value("applied", Json(false))) +
             ", alerts=" + std::to_string(alerts.size());
    } catch (const std::exception& e) {
      // A failed sync is reported in the output; the run still counts as done.
      return std::string("Strategy sync failed: ") + e.what();
    }
  }
  throw std::invalid_argument("Unknown task: " + name);
}

// Each task gets both forms of its job, and the time-out picks one: positive uses `command`, 0
// uses `func`. Table order is also run order, so within one pass cleaning comes before the
// analysis. The intervals are seconds: 43200 runs `report_daily` every twelve hours.
std::vector<Task> consumer_tasks(const fs::path& program) {
  const long long timeout = task_timeout();
  std::vector<Task> tasks;
  for (const auto& [name, interval] : std::vector<std::pair<std::string, long long>>{{"clean_task", 3600},
                                                                                    {"analytics_task", 300},
                                                                                    {"report_daily", 43200},
                                                                                    {"export_task", 86400},
                                                                                    {"quality_check", 600},
                                                                                    {"strategy_sync", 300}}) {
    Task t;
    t.name = name;
    // Captures a copy of the name, since the table it comes from is gone once the loop ends.
    t.func = [n = name] { return run_job(n); };
    // The second element fills the slot of the tool's own name, which `task_scheduler_tool_main`
    // skips by reading from index 1.
    t.command = {program.string(), "task_scheduler.tool", "--job", name};
    t.interval_sec = interval;
    t.timeout_sec = timeout;
    tasks.push_back(std::move(t));
  }
  return tasks;
}

fs::path scheduler_dir() { return consumer_logs_dir() / "scheduler"; }

// Accepts the file as a whole or not at all: one unknown key or a section that is no object
// discards everything, and then every enabled task is due. Sections absent from the file stay as
// empty objects, so later code can index them unchecked.
Json load_scheduler_state() {
  const auto read = base::read_view_json(state_path(), std::uintmax_t{16} << 20);
  if (!read || !read->is_object()) return fresh_state();
  Json state = fresh_state();
  for (const auto& [k, v] : read->items()) {
    if (!state.contains(k) || !v.is_object()) return fresh_state();
    state[k] = v;
  }
  return state;
}

// The file is read only here; afterwards the copy in memory is the one consulted and written back.
TaskScheduler::TaskScheduler(std::vector<Task> tasks) : tasks_(std::move(tasks)), state_(load_scheduler_state()) {}

TaskResult TaskScheduler::run_task(const std::string& name) {
  const auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.name == name; });
  if (it == tasks_.end()) {
    TaskResult r;
    r.task_name = name;
    // `started_at` stays empty, which is how the tool recognises a task that never ran.
    r.error = "Unknown task: " + name;
    return r;
  }
  print_line("[Scheduler] Running task: " + name);
  const TaskResult r = TaskExecutor().execute(*it);
  log_result(r);
  print_line("[Scheduler] " + name + ": " + (r.success ? "SUCCESS" : "FAILED") + " (" +
             base::format_fixed(r.duration_sec, 2) + "s)");
  return r;
}

// The history is appended first: if that throws, the state is untouched and the task stays due. If
// the state file cannot be written, memory is already updated, so this process still keeps the
// interval.
void TaskScheduler::log_result(const TaskResult& r) {
  fs::create_directories(scheduler_dir());
  if (!base::append_journal_text(history_path(), base::dump_line(r.to_json()) + "\n"))
    throw std::runtime_error("cannot append to " + history_path().string());
  // Failed runs move this time too, so a failing task waits its full interval, counted from the
  // end of the run.
  state_["last_runs"][r.task_name] = r.completed_at;
  state_["total_runs"][r.task_name] = base::json_int(state_["total_runs"], r.task_name, 0) + 1;
  // Counts failed runs in a row: fail, fail, success gives 1, 2, 0.
  state_["failures"][r.task_name] = r.success ? 0 : base::json_int(state_["failures"], r.task_name, 0) + 1;
  if (!base::atomic_write_text(state_path(), base::dump_line(state_)))
    throw std::runtime_error("cannot write " + state_path().string());
}

std::vector<TaskResult> TaskScheduler::check_and_run_due_tasks(const std::function<bool()>& stop) {
  std::vector<TaskResult> out;
  // Taken once per pass, so a long task does not make later ones due within the same pass.
  const SysTime now = base::now();
  for (const auto& t : tasks_) {
    if (!t.enabled) continue;
    if (stop && stop()) break;
    const Json* last = base::json_find(state_["last_runs"], t.name);
    // A time that is absent or unreadable makes the task due. With an interval of 300, a last run
    // at 12:00:00 is skipped at 12:04:59 and repeated at 12:05:00.
    const auto at = last && last->is_string() ? base::parse_iso(last->get_ref<const std::string&>()) : std::nullopt;
    if (at && now < *at + std::chrono::seconds(t.interval_sec)) continue;
    out.push_back(run_task(t.name));
  }
  return out;
}

Json TaskScheduler::get_status() const {
  Json tasks = Json::object();
  for (const auto& t : tasks_) {
    const std::string last = base::json_str(state_["last_runs"], t.name);
    std::string next = "due now";
    if (!last.empty()) {
      const auto at = base::parse_iso(last);
      // May lie in the past, which means the task is due at the next pass.
      next = at ? base::fmt_iso_utc(*at + std::chrono::seconds(t.interval_sec)) : "unknown";
    }
    tasks[t.name] = Json{{"enabled", t.enabled},
                         {"interval_sec", t.interval_sec},
                         {"last_run", last},
                         {"next_run", next},
                         {"failures", base::json_int(state_["failures"], t.name, 0)},
                         {"total_runs", base::json_int(state_["total_runs"], t.name, 0)}};
  }
  return Json{{"running", false}, {"tasks", tasks}};
}

namespace {

// On Linux this link names the running binary whatever the working directory or the way it was
// called, so children run the same program.
fs::path this_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the running executable");
  return exe;
}

int run_daemon(TaskScheduler& scheduler, std::size_t task_count) {
  // The lock file lives in this folder, so the folder must exist first.
  fs::create_directories(scheduler_dir());
  const int lock = base::try_hold_exclusive(lock_path());
  if (lock < 0) {
    std::cerr << "Scheduler already running (lock held: " << lock_path().string() << ")\n";
    return 1;
  }
  base::InterruptGuard guard;
  print_line("Starting scheduler daemon...");
  print_line("[Scheduler] Starting scheduler with " + std::to_string(task_count) + " tasks");
  const auto stopped = [] { return base::InterruptGuard::requested(); };
  while (!stopped()) {
    // Catches per pass: an error, such as a history that cannot be written, ends that pass but not
    // the daemon.
    try {
      scheduler.check_and_run_due_tasks(stopped);
    } catch (const std::exception& e) {
      print_line(std::string("[Scheduler] Error in loop: ") + e.what());
    }
    // Splits the pause of about a minute into short waits so that a stop request is noticed
    // quickly.
    for (int i = 0; i < 60 && !stopped(); ++i) base::wait_unless_interrupted(1.0);
  }
  print_line("[Scheduler] Stopped");
  base::release_held_lock(lock);
  return 0;
}

}  // namespace

int task_scheduler_tool_main(const std::vector<std::string>& args) {
  std::optional<std::string> run, job;
  bool status = false, daemon = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An option that lacks its value falls through to the error branch. If several modes are
    // given, the order of the checks below decides: job, run, status, daemon.
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--run" && has_value) run = args[++i];
    else if (args[i] == "--job" && has_value) job = args[++i];
    else if (args[i] == "--status") status = true;
    else if (args[i] == "--daemon") daemon = true;
    else {
      std::cerr << "task_scheduler: unknown or incomplete argument " << args[i] << "\n";
      return 2;
    }
  }
  // Handled before a scheduler is built, so the child neither loads nor writes the state;
  // recording the run is left to the parent.
  if (job) {
    // One attempt of a job, run by the scheduler as its child.
    Json result;
    try {
      result = Json{{"ok", true}, {"output", run_job(*job)}};
    } catch (const std::exception& e) {
      result = Json{{"ok", false}, {"error", e.what()}};
    }
    std::cout.flush();
    // The leading line break puts the mark on its own line even if the job left one unfinished.
    print_line("\n" + std::string(kResultMark) + base::dump_line(result));
    return 0;
  }
  try {
    const auto tasks = consumer_tasks(this_program());
    TaskScheduler scheduler(tasks);
    if (run) {
      const TaskResult r = scheduler.run_task(*run);
      if (r.started_at.empty()) {
        print_line(base::dump_pretty(Json{{"task_name", r.task_name}, {"error", r.error}}));
      } else {
        print_line(base::dump_pretty(r.to_json()));
      }
      // The exit code says only that the run was recorded or the name refused; whether the task
      // succeeded stands in the printed JSON.
      return 0;
    }
    if (status) {
      print_line(base::dump_pretty(scheduler.get_status()));
      return 0;
    }
    if (daemon) return run_daemon(scheduler, tasks.size());
    scheduler.check_and_run_due_tasks();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::control::consume
