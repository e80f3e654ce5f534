#pragma once
// Runs the consumer's recurring jobs on fixed intervals: cleaning the event
// inbox, the batch analysis, the reports, the CSV export, the quality check
// and the server insight sync. Each run goes through an executor with a
// time-out and retries, is appended to `logs/scheduler/task_history.ndjson`
// and updates `logs/scheduler/task_state.json` (one line), so intervals
// survive a restart.
//
// With a positive time-out every attempt runs as a child process of the
// executable (`task_scheduler.tool --job <task>`), which is stopped at the
// time-out (SIGTERM, then SIGKILL after 2 s) and recorded "Task timed out
// after <n>s"; the next attempt follows at once. Every failed attempt prints
// "[Scheduler] <task>: attempt <i> failed: <error>"; a daemon asked to stop
// makes no further attempt. Without a time-out the job
// runs in this process and a failed attempt waits 1 s, then 2 s. The time-out
// comes from CONSUMER_TASK_TIMEOUT_SEC (whole seconds, default 300).
//
// The daemon takes `logs/scheduler/scheduler.lock`: a second daemon on the
// same folder is refused. It ends on SIGTERM or SIGINT after the task under
// way.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "control/consume/consumer_files.hpp"

namespace pelmora::control::consume {

struct Task {
  std::string name;
  std::function<std::string()> func;  // the job in this process
  std::vector<std::string> command;   // the job as a child process (used with a positive time-out)
  long long interval_sec = 0;
  bool enabled = true;
  long long timeout_sec = 300;
  bool retry_on_fail = true;
  int max_retries = 3;
};

struct TaskResult {
  std::string task_name;
  std::string started_at;
  std::string completed_at;
  double duration_sec = 0.0;
  bool success = false;
  std::string output;
  std::string error;
  int retries = 0;
  Json to_json() const;
};

class TaskExecutor {
 public:
  TaskResult execute(const Task& task) const;
};

// The six consumer jobs in table order, each with its interval; `program`
// is the executable that runs a job as a child.
std::vector<Task> consumer_tasks(const fs::path& program);
// One job run in this process, by name (the child's side); throws on failure
// and std::invalid_argument for an unknown name.
std::string run_job(const std::string& name);

class TaskScheduler {
 public:
  explicit TaskScheduler(std::vector<Task> tasks);
  // An unknown name gives {task_name, error "Unknown task: <name>"}, neither
  // logged nor counted.
  TaskResult run_task(const std::string& name);
  std::vector<TaskResult> check_and_run_due_tasks(const std::function<bool()>& stop = {});
  Json get_status() const;
  const Json& state() const { return state_; }

 private:
  void log_result(const TaskResult& r);
  std::vector<Task> tasks_;
  Json state_;
};

fs::path scheduler_dir();  // logs/scheduler
Json load_scheduler_state();

// `task_scheduler` tool: --run TASK, --status, --daemon; none: one pass.
int task_scheduler_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control::consume
