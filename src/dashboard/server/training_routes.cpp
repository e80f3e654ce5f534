/*
 * Runs the training side of the dashboard: it starts and stops a detached trainer process, runs
 * the analysis and evolution jobs as child processes, and serves the status view with its HTTP
 * routes. The pid file and the training status record are the shared state: a start writes both, a
 * stop removes the first and updates the second, and a status build clears a running mark whose
 * trainer is gone. Process handling, the model list and the autopilot kick come in through
 * installable hooks, copied under one mutex and called outside it. Starts and that clearing share
 * a second mutex, while analysis and evolution each hold a single-flight flag.
 */
#include "dashboard/server/training_routes.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/governance_views.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/response_cache.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/training_store.hpp"

namespace pelmora::dashboard {

namespace {

constexpr const char* kTrainingStatusRefreshThread = "gui-training-status-refresh";
constexpr const char* kAutopilotOnMessage =
    "自动推进已开启：训练完成后会自动生成建议、自动修复阻断项，并自动推进到审批闸门前";
constexpr const char* kStoppedMessage = "训练已手动停止，自动推进同步停止";
// Matched byte for byte against the child's output by analysis_report, so this text has to agree
// with what the analysis child prints.
constexpr const char* kAnalysisReportMarker = "LLM 分析报告:";
constexpr const char* kNoAnalysisData = "暂无足够的数据供模型分析,请先运行回测训练。";
constexpr const char* kEvolutionFailed = "策略进化执行失败";
constexpr int kPlannedCombinations = 81;

// Guards the three hook slots below. Readers copy a hook out under this mutex and call the copy
// after releasing it; the mutex is not recursive, so a hook that came back into this code while it
// was held would deadlock. Where start_mutex is needed too, it is taken first.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
// Empty means that default_training_jobs() is used.
std::optional<TrainingJobs>& installed_jobs() {
  static std::optional<TrainingJobs> j;
  return j;
}
ModelCatalogue& model_catalogue() {
  static ModelCatalogue c;
  return c;
}
// Empty until install_training_autopilot_kick runs; kick_autopilot then does nothing.
std::function<void()>& autopilot_kick() {
  static std::function<void()> k;
  return k;
}

// Returns a copy, so a caller goes on with one consistent set of functions even if another set is
// installed meanwhile, and a job that runs for minutes does not hold the mutex.
TrainingJobs jobs() {
  std::lock_guard<std::mutex> g(hooks_mutex());
  return installed_jobs() ? *installed_jobs() : default_training_jobs();
}

// Both start_training and the status build call this first, before they take start_mutex, so the
// kick does not run with that mutex held.
void kick_autopilot() {
  std::function<void()> kick;
  {
    std::lock_guard<std::mutex> g(hooks_mutex());
    kick = autopilot_kick();
  }
  if (!kick) return;
  try {
    kick();
  } catch (const std::exception& e) {
    // A kick never fails its caller.
    base::log_warning_once(std::string("[training] autopilot kick failed: ") + e.what());
  }
}

// Starts are serialised within the process: the pid check and the spawn
// are one step for every caller here.
std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

// One job of each kind at a time.
std::atomic<bool>& analysis_running() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& evolution_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

AuxResponseCache& training_status_cache() {
  static AuxResponseCache c;
  return c;
}

// Keeps a missing file apart from an unusable one: `present` with no `pid` means that the file was
// read but its text is no valid pid. stop_training answers these two cases differently.
struct PidFile {
  bool present = false;
  std::optional<pid_t> pid;
  std::string text;
};

// Reads at most 64 bytes and keeps the trimmed text for error messages. "4242\n" gives pid 4242;
// "0", "-5" and "abc" leave `present` true and `pid` empty.
PidFile read_pid_file() {
  PidFile f;
  auto text = base::read_text_capped(training_pid_file(), 64);
  if (!text) return f;
  f.present = true;
  f.text = base::trim(*text);
  auto n = base::integer_from_text(f.text);
  // The range check comes before the cast, because a 32-bit pid_t would wrap: 4294967297 would
  // turn into 1. Zero and negative values are refused since kill() takes them as process groups.
  if (n && *n > 0 && *n < (1LL << 31)) f.pid = static_cast<pid_t>(*n);
  return f;
}

// A pid alone proves little, as the system reuses numbers after a process ends. The process behind
// it must also be recognised as a trainer; without a check function the answer is false.
bool pid_file_names_trainer(const TrainingJobs& j) {
  const PidFile f = read_pid_file();
  return f.pid && j.is_training_process && j.is_training_process(*f.pid);
}

// A body that is not an object yields an empty text, which callers treat the same as a field that
// was not given.
std::string training_body_text(const Json& body, const char* key) {
  return body.is_object() ? base::trim(base::json_text_or(body, key)) : std::string();
}

std::string trimmed_text_of(const std::string& s) { return base::trim(s); }

// The part of the analysis output after the first report marker, up to the
// next one.
std::string analysis_report(const std::string& out) {
  const std::string marker = kAnalysisReportMarker;
  const auto first = out.find(marker);
  // Output without a marker is handed back whole, so the caller still gets what the child printed.
  if (first == std::string::npos) return trimmed_text_of(out);
  const auto from = first + marker.size();
  const auto next = out.find(marker, from);
  return trimmed_text_of(out.substr(from, next == std::string::npos ? std::string::npos : next - from));
}

std::string timeout_error(double seconds) {
  return "job timed out after " + base::shortest_repr(seconds) + " s and was stopped";
}

// Clears a single-flight flag when the job ends, however it ends.
struct FlagRelease {
  // Refers to a function-local static, which outlives the request that holds this guard.
  std::atomic<bool>& flag;
  ~FlagRelease() { flag.store(false); }
};

// Used by analysis and evolution, which fall back to the default model when none is asked for.
// start_training falls back to the model in the status record instead.
std::string requested_model(const Json& body) {
  const std::string asked = training_body_text(body, "model");
  return checked_analysis_model(asked.empty() ? std::string(DEFAULT_ANALYSIS_MODEL) : asked);
}

// Compares in three steps: the path as text, then the file itself through fs::equivalent (which
// sees through links), then the file name in the first argument. A failing fs::equivalent reports
// through `ec` and counts as no match.
bool same_executable(const core::ProcessInfo& p) {
  const fs::path own = core::executable_path();
  std::error_code ec;
  if (!p.executable.empty()) {
    std::string exe = p.executable.string();
    // A replaced executable shows as "<path> (deleted)"; it is still ours.
    if (const auto cut = exe.rfind(" (deleted)"); cut != std::string::npos && cut + 10 == exe.size()) exe.resize(cut);
    if (fs::path(exe) == own || fs::equivalent(exe, own, ec)) return true;
  }
  // Reached when the executable path is unknown and also when it is known but did not match. Just
  // the file name is compared, so "./app" and "/opt/x/app" agree.
  return !p.args.empty() && fs::path(p.args[0]).filename() == own.filename();
}

}  // namespace

// Builds the job functions that work on real processes. They are grouped in one struct so that
// install_training_jobs can swap the whole set.
TrainingJobs default_training_jobs() {
  TrainingJobs j;
  j.spawn_training = [](const std::vector<std::string>& argv) {
    base::SpawnOptions o;
    // The trainer outlives the request that starts it and nobody here reads its output; an unread
    // pipe would fill up and block it.
    o.in = base::Stdio::null();
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    // Puts the trainer in a session of its own, so a terminal signal sent to the dashboard's
    // process group, such as Ctrl-C, does not reach it.
    o.new_session = true;
    base::Child child = base::popen(argv, o);
    // Read before `child` is moved into the waiting thread, which owns it from then on.
    const pid_t pid = child.pid();
    // The child is reaped when it ends, so its pid never lingers as a zombie.
    std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
    return pid;
  };
  j.run_job = [](const std::vector<std::string>& argv, double timeout_sec) {
    base::SpawnOptions o;
    o.in = base::Stdio::null();
    // Both streams are captured because callers build the report from stdout and the error text
    // from stderr.
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    // Past this limit the run ends in base::SubprocessTimeout, which the analysis and evolution
    // calls turn into an answer of their own.
    o.timeout = timeout_sec;
    return base::run(argv, o);
  };
  j.analysis_command = [](const std::string& model) {
    return std::vector<std::string>{core::executable_path().string(), "--auto", "--analyze", "--model", model};
  };
  j.evolution_command = [](const std::string& model) {
    return std::vector<std::string>{core::executable_path().string(), "--auto", "--model", model};
  };
  // Says yes when the pid is in the process list, has not ended, carries the argument "--train"
  // and runs this same executable. The dashboard's own pid is refused up front, so stop_training
  // cannot signal the dashboard itself. An unreadable process list counts as no.
  j.is_training_process = [](pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    auto list = core::read_process_list();
    if (!list) return false;
    for (const auto& p : *list) {
      if (p.pid != pid) continue;
      if (p.ended) return false;
      bool train = false;
      for (const auto& a : p.args) train = train || a == "--train";
      return train && same_executable(p);
    }
    return false;
  };
  // Signal 0 delivers nothing and just tests for existence. EPERM means that the process exists
  // but belongs to another user, so it counts as existing.
  j.process_exists = [](pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); };
  return j;
}

// Passing nullopt goes back to the default jobs. Work already under way keeps the copy it took.
void install_training_jobs(std::optional<TrainingJobs> j) {
  std::lock_guard<std::mutex> g(hooks_mutex());
  installed_jobs() = std::move(j);
}

void install_training_model_catalogue(ModelCatalogue catalogue) {
  std::lock_guard<std::mutex> g(hooks_mutex());
  model_catalogue() = std::move(catalogue);
}

void install_training_autopilot_kick(std::function<void()> kick) {
  std::lock_guard<std::mutex> g(hooks_mutex());
  autopilot_kick() = std::move(kick);
}

// Turns a requested name into one that may be put on a child's command line. The default passes
// without a lookup; another name must not start with '-' and must be known to the catalogue. A
// refused name, a missing catalogue or a lookup that throws gives the default model, not an error.
std::string checked_analysis_model(std::string_view requested) {
  const std::string model = _normalize_analysis_model(requested);
  if (model == DEFAULT_ANALYSIS_MODEL) return model;
  // A model travels as one element of a child's command line: a flag there
  // would change what the child does.
  if (model.front() == '-') return std::string(DEFAULT_ANALYSIS_MODEL);
  // Copied out so that the lookup below runs without hooks_mutex.
  ModelCatalogue catalogue;
  {
    std::lock_guard<std::mutex> g(hooks_mutex());
    catalogue = model_catalogue();
  }
  try {
    if (catalogue && catalogue(model)) return model;
  } catch (const std::exception& e) {
    // An unreadable catalogue knows no model but the default.
    base::log_warning_once(std::string("[training] model catalogue unreadable: ") + e.what());
  }
  return std::string(DEFAULT_ANALYSIS_MODEL);
}

// Read from the environment on each call, so a changed value applies to the next job. "90" gives
// 90 seconds; "0", "-5" and "abc" give the default.
double training_job_timeout_sec() {
  const auto text = base::get_env_nonblank("GUI_TRAINING_JOB_TIMEOUT_SEC");
  if (!text) return kTrainingJobTimeoutDefaultSec;
  const auto v = base::finite_number_from_text(base::trim(*text));
  return v && *v > 0.0 ? *v : kTrainingJobTimeoutDefaultSec;
}

Json get_training_datasets() {
  return Json{{"success", true},
              {"datasets", _get_training_dataset_presets()},
              {"defaultDataset", _default_training_dataset_label()}};
}

// Repairs a record that says a run is on while no trainer stands behind the pid file, for instance
// after a crash. Returns true when it rewrote the record. It takes start_mutex itself, so a caller
// must not already hold it.
bool settle_abandoned_training_status() {
  // Not while a start is between its spawn and its status write.
  std::lock_guard<std::mutex> serialised(start_mutex());
  Json record = _read_training_status_payload();
  if (!base::json_bool(record, "isTraining")) return false;
  if (pid_file_names_trainer(jobs())) return false;
  // Only the running mark, the error and the time change; progress and results stay as the trainer
  // left them.
  record["isTraining"] = false;
  record["autoPilotLastError"] = kTrainerDiedError;
  record["updatedAt"] = training_local_now();
  _write_training_status_payload(record);
  return true;
}

// Works in a fixed order: refuse if a trainer lives, ask the quality gate, choose model and
// dataset, spawn, write the pid file, then merge the start values into the status record. Until
// the spawn, a refusal leaves the pid file and the status record read here untouched by this code.
Json start_training(const Json& body) {
  kick_autopilot();
  // Held to the end of the call, so a second start waits and then finds the first one's pid, and
  // settle_abandoned_training_status cannot see the new state half written.
  std::lock_guard<std::mutex> serialised(start_mutex());
  const TrainingJobs j = jobs();
  if (pid_file_names_trainer(j)) return Json{{"success", false}, {"message", "Training already running"}};

  const evolution::TrainingServices& services = training_services_in_use();
  Json gate;
  try {
    // Thrown inside the try so that a missing service becomes an ordinary refusal: without a
    // working gate, no training starts.
    if (!services.evaluate_readiness) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
    gate = services.evaluate_readiness(true, Json(), "gui_backend");
    // A gate answer that is not an object becomes an empty one, which lacks "ready_for_training"
    // and therefore blocks the start.
    if (!gate.is_object()) gate = Json::object();
    if (!base::json_bool(gate, "ready_for_training")) {
      const fs::path output_dir = runtime_folders().data_dir / "offline";
      if (!services.write_blocked_status) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
      const fs::path status_file = services.write_blocked_status(output_dir, gate);
      const Json* reasons = base::json_find(gate, "blocked_reasons");
      return Json{{"success", false},
                  {"message", "Training blocked by quality gate"},
                  {"blockedReasons", reasons && reasons->is_array() ? *reasons : Json::array()},
                  {"qualityGate", gate},
                  {"statusFile", status_file.string()}};
    }
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"message", std::string("Training gate check failed: ") + e.what()}};
  }

  // Read once and used twice: it supplies the model and dataset when the body names none, and it
  // is the base onto which the new values are merged.
  Json previous = _read_training_status_payload();
  const std::string asked_model = training_body_text(body, "model");
  const std::string model =
      checked_analysis_model(asked_model.empty() ? base::json_text_or(previous, "analysisModel") : asked_model);
  const std::string asked_dataset = training_body_text(body, "dataset");
  const Json dataset =
      _resolve_training_dataset(asked_dataset.empty() ? base::json_text_or(previous, "activeDataset") : asked_dataset);
  // The dataset preset wins over this config, which fills in the symbol, interval or lookback days
  // that the preset lacks.
  const Json config = training_runtime_config();
  const std::string label = base::json_text_or(dataset, "label", _default_training_dataset_label());
  evolution::TrainingOptions options;
  options.symbol = base::json_text_or(dataset, "symbol", config["symbol"].get<std::string>());
  options.interval = base::json_text_or(dataset, "interval", config["interval"].get<std::string>());
  options.days = static_cast<int>(base::json_int(dataset, "lookbackDays", config["lookbackDays"].get<int>()));
  options.mode = evolution::TrainingMode::train;

  const std::vector<std::string> argv =
      services.child_command ? services.child_command(options) : evolution::training_child_command(options);
  const pid_t pid = j.spawn_training(argv);
  std::error_code ec;
  fs::create_directories(training_pid_file().parent_path(), ec);
  // Written in one atomic step, so a concurrent reader such as stop_training does not see half a
  // number. From here on this file is how the other calls find the trainer.
  if (!base::atomic_write_text(training_pid_file(), std::to_string(pid))) {
    throw std::runtime_error("cannot write " + training_pid_file().string());
  }

  // Starts from the config and overwrites it with the values that went into the command line, so
  // the record shows what this run really uses.
  Json engine = config;
  engine["symbol"] = options.symbol;
  engine["lookbackDays"] = options.days;
  engine["interval"] = options.interval;
  engine["datasetId"] = base::json_text_or(dataset, "id", "custom");
  const Json* reasons = base::json_find(gate, "blocked_reasons");
  const std::string now = training_local_now();
  // Resets the counters of the previous run and switches the autopilot on. The last error is
  // cleared too, as it may still hold the message of an abandoned run.
  const std::pair<const char*, Json> changes[] = {
      {"isTraining", true},
      {"progress", 0},
      {"currentBar", 0},
      {"totalBars", 0},
      {"currentEpoch", 0},
      {"totalEpochs", kPlannedCombinations},
      {"winRate", 0.0},
      {"pnl", 0.0},
      {"totalTrades", 0},
      {"activeDataset", label},
      {"activeModel", model},
      {"analysisModel", model},
      {"qualityGate", gate},
      {"readyForTraining", base::json_bool(gate, "ready_for_training")},
      {"blockedReasons", reasons && reasons->is_array() ? *reasons : Json::array()},
      {"qualitySnapshotId", base::json_text_or(gate, "snapshot_id")},
      {"qualitySnapshotAt", base::json_text_or(gate, "generated_at")},
      {"trainingEngine", engine},
      {"autoPilotEnabled", true},
      {"autoPilotStage", to_text(AutopilotStage::training_running)},
      {"autoPilotMessage", kAutopilotOnMessage},
      {"autoPilotLastActionAt", now},
      {"updatedAt", now},
      {"autoPilotLastError", ""},
  };
  // Merging by key keeps the fields not listed above, such as an earlier pnlHistory.
  for (const auto& [key, value] : changes) previous[key] = value;
  _write_training_status_payload(previous);
  return Json{{"success", true},
              {"message", "Training started"},
              {"pid", static_cast<long long>(pid)},
              {"analysisModel", model},
              {"activeDataset", label}};
}

// Signals a process only after it has been recognised as the trainer. Failures past the
// missing-file check come back as an answer with "error", not as an exception.
Json stop_training() {
  const TrainingJobs j = jobs();
  const PidFile f = read_pid_file();
  // No pid file means there is nothing to stop, which counts as success, so a repeated stop does
  // no harm.
  if (!f.present) return Json{{"success", true}, {"message", "Training not running"}};
  try {
    if (!f.pid) throw std::runtime_error("invalid literal for int() with base 10: '" + f.text + "'");
    const pid_t pid = *f.pid;
    const bool trainer = j.is_training_process && j.is_training_process(pid);
    if (!trainer) {
      // Separates two cases for a pid that is no trainer: if no such process exists, the answer is
      // an error and the file stays; if another process has the number, the file is removed and
      // the answer is success.
      if (!j.process_exists || !j.process_exists(pid)) {
        throw std::runtime_error("[Errno 3] No such process: " + std::to_string(pid));
      }
      // The recorded pid now belongs to another process: the trainer ended
      // long ago. That process is left alone; the stale file goes.
      fs::remove(training_pid_file());
      return Json{{"success", true}, {"message", "Training not running"}};
    }
    // SIGTERM asks the trainer to end, and the call does not wait for its exit. A failed kill
    // throws before the pid file or the record is touched.
    if (::kill(pid, SIGTERM) != 0) throw std::runtime_error(std::string("kill failed: ") + std::strerror(errno));
    fs::remove(training_pid_file());
    Json record = _read_training_status_payload();
    const std::string now = training_local_now();
    record["isTraining"] = false;
    // A stop by hand also switches the autopilot off; the next successful start_training switches
    // it on again.
    record["autoPilotEnabled"] = false;
    record["autoPilotStage"] = to_text(AutopilotStage::stopped);
    record["autoPilotMessage"] = kStoppedMessage;
    record["autoPilotLastActionAt"] = now;
    record["updatedAt"] = now;
    _write_training_status_payload(record);
    return Json{{"success", true}, {"message", "Training stopped"}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", e.what()}};
  }
}

// Runs the analysis child and waits for it, up to the job timeout. Exit code 0 gives the extracted
// report; another code gives stderr as the error, or a fixed text if stderr is empty, together
// with the raw output.
Json analyze_training(const Json& body) {
  const std::string model = requested_model(body);
  // exchange sets the flag and returns its old value in one step: of two simultaneous calls, one
  // sees false and goes on, the other sees true and is refused.
  if (analysis_running().exchange(true)) {
    return Json{{"success", false}, {"model", model}, {"error", "analysis already running"}};
  }
  // Has to come after the refusal above; a guard created earlier would clear the flag of the job
  // that is still running.
  FlagRelease release{analysis_running()};
  try {
    const TrainingJobs j = jobs();
    const base::CompletedProcess done = j.run_job(j.analysis_command(model), training_job_timeout_sec());
    if (done.returncode == 0) {
      return Json{{"success", true},
                  {"model", model},
                  {"report", analysis_report(done.out)},
                  {"timestamp", base::fmt_local(base::now(), "%Y-%m-%d %H:%M:%S")}};
    }
    const std::string err = trimmed_text_of(done.err);
    return Json{{"success", false},
                {"model", model},
                {"error", err.empty() ? std::string(kNoAnalysisData) : err},
                {"report", trimmed_text_of(done.out)}};
  } catch (const base::SubprocessTimeout& e) {
    // The output collected before the timeout is still returned, so partial work stays visible.
    return Json{{"success", false}, {"model", model}, {"error", timeout_error(e.seconds())},
                {"report", trimmed_text_of(e.out())}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", e.what()}};
  }
}

// Follows the same pattern as analyze_training but with its own flag, so one evolution and one
// analysis may run side by side. The report is the whole trimmed output, without the marker cut.
Json evolve_training_candidate(const Json& body) {
  const std::string model = requested_model(body);
  if (evolution_running().exchange(true)) {
    return Json{{"success", false}, {"model", model}, {"error", "evolution already running"}};
  }
  FlagRelease release{evolution_running()};
  try {
    const TrainingJobs j = jobs();
    const base::CompletedProcess done = j.run_job(j.evolution_command(model), training_job_timeout_sec());
    if (done.returncode != 0) {
      const std::string err = trimmed_text_of(done.err);
      return Json{{"success", false},
                  {"model", model},
                  {"error", err.empty() ? std::string(kEvolutionFailed) : err},
                  {"report", trimmed_text_of(done.out)}};
    }
    // Queried after the child has ended, so the stage in the answer is read after the evolution's
    // work.
    const Json chain = get_training_approval_chain(false);
    get_training_governance(false);
    return Json{{"success", true},
                {"model", model},
                {"message", "训练进化建议已生成"},
                {"report", trimmed_text_of(done.out)},
                {"approvalChainStage", base::json_at(chain, "stage")},
                {"governanceSummary", Json::object()}};
  } catch (const base::SubprocessTimeout& e) {
    return Json{{"success", false}, {"model", model}, {"error", timeout_error(e.seconds())},
                {"report", trimmed_text_of(e.out())}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", e.what()}};
  }
}

// Builds the status view in layers: the record first, then the quality snapshot, the approval
// summary and, where they are fresher, the live metrics. A later layer overwrites an earlier one,
// so the order of the blocks matters. Settling an abandoned run comes before the record is read,
// so the same build already shows the result.
Json _build_training_status_payload() {
  kick_autopilot();
  try {
    settle_abandoned_training_status();
  } catch (const std::exception& e) {
    // The view still shows what the file says; the next build tries again.
    base::log_warning_once(std::string("[training] cannot settle an abandoned run: ") + e.what());
  }
  // Falls back to the standard place in the data folder when no artifact is found, so there is a
  // path to check and to report even for a file that does not exist yet.
  auto data_file = [](const char* rel) {
    if (auto p = _resolve_runtime_artifact(ArtifactScope::data, rel)) return *p;
    return runtime_folders().data_dir / rel;
  };
  const fs::path best_file = data_file("offline/best_params.json");
  const fs::path status_file = data_file("offline/training_status.json");
  const fs::path snapshot_file = data_file("offline/training_quality_snapshot.json");
  const std::optional<fs::path> effective_file = _resolve_runtime_artifact(ArtifactScope::logs, "effective_params.json");

  Json p = _read_training_status_payload();
  p["pnlHistory"] = _compact_training_pnl_history(base::json_at(p, "pnlHistory"));
  std::error_code ec;
  // While a run is on, the record's own curve is kept; the best-parameters file replaces it only
  // when no training is marked as running.
  if (!base::json_bool(p, "isTraining") && fs::exists(best_file, ec)) {
    try {
      p["pnlHistory"] = _load_best_params_pnl_history(best_file);
    } catch (const std::exception& e) {
      // The compacted history stays.
      base::log_warning_once(std::string("[training] best-parameters curve unreadable: ") + e.what());
    }
  }

  // An empty snapshot leaves the record's qualityGate in place, but the fields that follow are
  // still set from it: not ready, no reasons and zero counts. Readiness is thus not carried over
  // from an old record.
  const Json snapshot = _read_training_quality_snapshot(false);
  if (!snapshot.empty()) p["qualityGate"] = snapshot;
  auto reasons = base::json_at(snapshot, "blocked_reasons");
  p["readyForTraining"] = base::json_bool(snapshot, "ready_for_training");
  p["blockedReasons"] = reasons.is_array() ? reasons : Json::array();
  p["closureCoveragePct"] = base::json_num(snapshot, "closure_coverage_pct", 0.0);
  p["criticalAnomalies"] = base::json_int(snapshot, "critical_anomalies", 0);
  p["recoveredClosedRatioPct"] = base::json_num(snapshot, "recovered_closed_ratio_pct", 0.0);
  p["ledgerFallback"] = base::json_truthy(base::json_at(snapshot, "ledger_fallback"));
  const std::pair<const char*, const char*> passed[] = {
      {"usableTradeCount", "usable_trade_count"},     {"excludedIncompleteCount", "excluded_incomplete_count"},
      {"excludedRecoveredCount", "excluded_recovered_count"}, {"samplePolicy", "sample_policy"},
      {"qualitySnapshotId", "snapshot_id"},            {"qualitySnapshotAt", "generated_at"}};
  // Unlike the fields above, these are overwritten only if the snapshot has them; otherwise the
  // record's value stays.
  for (const auto& [key, snap_key] : passed) {
    if (const Json* v = base::json_find(snapshot, snap_key)) p[key] = *v;
  }
  const Json counters = quality_recovery_counters(snapshot);
  for (auto it = counters.begin(); it != counters.end(); ++it) p[it.key()] = it.value();
  const Json repair = base::json_at(snapshot, "repair_cycle");
  p["repairCycle"] = repair.is_object() ? repair : Json::object();

  // Normalised before analysisModel, which falls back to this value when the record has none.
  p["activeModel"] = _normalize_analysis_model(base::json_text_or(p, "activeModel"));
  p["analysisModel"] =
      _normalize_analysis_model(base::json_text_or(p, "analysisModel", p["activeModel"].get<std::string>()));
  p["activeDataset"] = _normalize_training_dataset(base::json_text_or(p, "activeDataset"));

  try {
    const Json effective = effective_file ? _read_json_file(*effective_file) : Json::object();
    const bool has_effective = base::json_truthy(base::json_at(effective, "offline_params")) ||
                               base::json_truthy(base::json_at(effective, "suggestions"));
    const evolution::TrainingServices& s = training_services_in_use();
    // Throwing leads to the catch below, so missing services cost just the fresh summary and the
    // rest of the view is still built.
    if (!s.review_state || !s.public_review_state) throw std::runtime_error("TRAINING_SERVICES_UNAVAILABLE");
    const Json review = s.review_state(effective, _read_training_candidate_value());
    Json summary = s.public_review_state(review);
    if (!summary.is_object()) summary = Json::object();
    // Set after the object check, because a summary of another kind could not take a key. Either
    // source is enough: the parameter file or the review state.
    summary["hasEffectiveParams"] = has_effective || base::json_truthy(base::json_at(review, "hasEffectiveParams"));
    p["approvalSummary"] = summary;
  } catch (const std::exception& e) {
    // The record's own summary stands.
    base::log_warning_once(std::string("[training] approval summary unavailable: ") + e.what());
    if (!base::json_at(p, "approvalSummary").is_object()) p["approvalSummary"] = Json::object();
  }

  p["autoPilotEnabled"] = base::json_truthy(base::json_at(p, "autoPilotEnabled"));
  p["autoPilotStage"] = base::json_text_or(p, "autoPilotStage", to_text(AutopilotStage::idle));
  p["autoPilotMessage"] = base::json_text_or(p, "autoPilotMessage", kAutopilotIdleMessage);
  p["autoPilotLastError"] = base::json_text_or(p, "autoPilotLastError");

  // Taken from the file's modification time, so settling a run just above also makes the record
  // look fresh.
  const double status_ts = _file_mtime_ts(status_file);
  const Json live = _read_live_training_metrics();
  // A record is not called stale while training is marked as running. Otherwise it is stale when
  // its file has no time, is older than the limit, or shows neither a win rate nor trades. Win
  // rate 0 with 12 trades passes that last test; 0 with 0 does not.
  const bool stale = !base::json_bool(p, "isTraining") &&
                     (status_ts <= 0.0 || base::now_epoch() - status_ts > kQualitySnapshotMaxAgeSec ||
                      (base::json_num(p, "winRate") == 0.0 && base::json_num(p, "totalTrades") == 0.0));
  const double live_ts = base::json_num(live, "updatedTs");
  // Live metrics need a time of their own and must be newer than the record, unless the record is
  // stale. With the record at 1000 and live at 900, live is used only in the stale case.
  if (live_ts > 0.0 && (stale || live_ts > status_ts)) {
    for (const char* key : {"totalTrades", "winRate", "drawdown"}) {
      // A zero does not replace the record's figure: live win rate 0 leaves a recorded 54
      // standing. The shadow fields below have no such test and are copied even when zero.
      if (base::json_num(live, key) > 0.0) p[key] = live[key];
    }
    for (const char* key : {"shadowClosedTrades", "shadowWinRatePct", "shadowMaxDrawdownAbs", "learnerLiveSelections",
                            "baselineSelections"}) {
      p[key] = live[key];
    }
    p["metricsSource"] = base::json_text_or(live, "source", "auto_governance");
    p["metricsUpdatedAt"] = live["updatedAt"];
    // The figures shown now come from the live source, so the record's staleness no longer
    // applies.
    p["metricsStale"] = false;
  } else {
    p["metricsSource"] = "training_status";
    p["metricsUpdatedAt"] = base::json_text_or(p, "updatedAt");
    p["metricsStale"] = stale;
  }
  return _attach_projection_metadata(p, "training_status",
                                     ProjectionSources{{"training_status", status_file},
                                                       {"best_params", best_file},
                                                       {"training_quality_snapshot", snapshot_file},
                                                       {"effective_params", effective_file}});
}

// Serves the view through a cache with a time limit. The warming payload has the default fields
// plus empty containers, so its nested fields have the same kinds as in a built view.
Json get_training_status(bool force_refresh) {
  Json warming = _training_status_defaults();
  warming["success"] = true;
  warming["pnlHistory"] = Json::array();
  warming["qualityGate"] = Json::object();
  warming["repairCycle"] = Json::object();
  warming["approvalSummary"] = Json::object();
  return _get_cached_aux_payload(training_status_cache(), kTrainingStatusCacheTtlSec, _build_training_status_payload,
                                 kTrainingStatusRefreshThread, warming, force_refresh);
}

// Clears the time and the value together, so no old value is left beside a reset time.
void _reset_training_status_cache() {
  AuxResponseCache& c = training_status_cache();
  c.ts = 0.0;
  c.value.reset();
}

namespace {

// The request records' fields are optional texts: a present value of
// another kind is refused with 422 before the route runs, in the list form
// of the router's own refusals.
std::optional<HttpResponse> refuse_non_text_fields(const HttpRequest& r, std::initializer_list<const char*> keys) {
  // A missing body or one that is not an object is no matter for this check; training_body_text
  // reads both as "nothing given".
  if (!r.json || !r.json->is_object()) return std::nullopt;
  Json errors = Json::array();
  for (const char* key : keys) {
    const Json* v = base::json_find(*r.json, key);
    // Absent and null both mean "not given" and pass. {"model": 5} is refused with location
    // ["body", "model"] and input 5.
    if (!v || v->is_null() || v->is_string()) continue;
    // Collected rather than returned at once, so a body with two wrong fields gets both reported
    // in one answer.
    errors.push_back(Json{{"type", "string_type"},
                          {"loc", Json::array({"body", key})},
                          {"msg", "Input should be a valid string"},
                          {"input", *v}});
  }
  if (errors.empty()) return std::nullopt;
  return HttpResponse::json(Json{{"detail", errors}}, 422);
}

}  // namespace

// Connects the calls above to their paths. Routes that may wait for a child, a lock or files are
// registered as blocking; the dataset list is not.
void mount_training_routes(Router& router) {
  router.get(
      "/api/training_status",
      [](const HttpRequest& r) { return HttpResponse::json(get_training_status(r.arg("force_refresh").get<bool>())); },
      {QueryParam{"force_refresh", ParamType::boolean, "false"}}, RouteRun::blocking);
  router.get("/api/training/datasets", [](const HttpRequest&) { return HttpResponse::json(get_training_datasets()); });
  // Gives a null value for a request without a body, which the training calls accept as an empty
  // request.
  auto body_of = [](const HttpRequest& r) { return r.json ? *r.json : Json(); };
  router.post(
      "/api/training/start",
      [body_of](const HttpRequest& r) {
        if (auto refused = refuse_non_text_fields(r, {"model", "dataset"})) return *refused;
        return HttpResponse::json(start_training(body_of(r)));
      },
      BodyShape::optional_object, RouteRun::blocking);
  router.post("/api/training/stop", [](const HttpRequest&) { return HttpResponse::json(stop_training()); },
              BodyShape::none, RouteRun::blocking);
  router.post(
      "/api/training/analyze",
      [body_of](const HttpRequest& r) {
        if (auto refused = refuse_non_text_fields(r, {"model"})) return *refused;
        return HttpResponse::json(analyze_training(body_of(r)));
      },
      BodyShape::optional_object, RouteRun::blocking);
  router.post(
      "/api/training/evolve",
      [body_of](const HttpRequest& r) {
        if (auto refused = refuse_non_text_fields(r, {"model"})) return *refused;
        return HttpResponse::json(evolve_training_candidate(body_of(r)));
      },
      BodyShape::optional_object, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
