#pragma once
// The training routes: the training status view, the data-set presets, the
// start and stop of an offline training run, and the analysis and evolution
// jobs of the evolution tool.
//
//   GET  /api/training_status   ?force_refresh  (30 s stale-while-revalidate)
//   GET  /api/training/datasets
//   POST /api/training/start    {model?, dataset?}
//   POST /api/training/stop
//   POST /api/training/analyze  {model?}
//   POST /api/training/evolve   {model?}
//
// Every job is a child of this executable. The training child runs detached
// and its pid is kept in `data/offline/training_pid.txt`; analysis and
// evolution are waited for, at most GUI_TRAINING_JOB_TIMEOUT_SEC seconds
// (default 900), one of each kind at a time. Starts are serialised.
//
// Guards beyond the plain steps:
// - The model a request names reaches a child's command line only when it
//   is a known model (the default analysis model, or one the model catalogue
//   accepts) and not a flag; anything else becomes the default model, which
//   the answer shows.
// - The recorded pid counts as the trainer only when that process runs this
//   executable with `--train`; another process holding the pid is never
//   signalled (the stale pid file is deleted instead).
// - A status whose `isTraining` is true while no trainer runs (one that died
//   before writing its end) is written back as ended, once, with
//   autoPilotLastError "训练进程已异常退出".

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

inline constexpr double kTrainingJobTimeoutDefaultSec = 900.0;
inline constexpr double kTrainingStatusCacheTtlSec = 30.0;
inline constexpr const char* kTrainerDiedError = "训练进程已异常退出";

// How the routes start and recognise their children (tests replace them).
struct TrainingJobs {
  // Starts the training child detached; its pid.
  std::function<pid_t(const std::vector<std::string>& argv)> spawn_training;
  // Runs a job child to its end within `timeout_sec` (throws
  // base::SubprocessTimeout after killing it).
  std::function<base::CompletedProcess(const std::vector<std::string>& argv, double timeout_sec)> run_job;
  // The analysis and evolution command lines for a (checked) model.
  std::function<std::vector<std::string>(const std::string& model)> analysis_command;
  std::function<std::vector<std::string>(const std::string& model)> evolution_command;
  // Whether a live process with that pid is a training child of this
  // executable.
  std::function<bool(pid_t)> is_training_process;
  // Whether a process with that pid exists at all.
  std::function<bool(pid_t)> process_exists;
};

// The jobs of this build: this executable's `--auto --train ...`,
// `--auto --analyze --model M`, `--auto --model M`.
TrainingJobs default_training_jobs();
// Test seam: replaces the jobs (absent: the defaults).
void install_training_jobs(std::optional<TrainingJobs> jobs);

// The model catalogue: whether a model id is one the installation knows
// (installed by the application; without one only the default model is).
using ModelCatalogue = std::function<bool(std::string_view model)>;
void install_training_model_catalogue(ModelCatalogue catalogue);
// The normalised model when it is known and not a flag, else the default.
std::string checked_analysis_model(std::string_view requested);

// GUI_TRAINING_JOB_TIMEOUT_SEC, positive, else 900.
double training_job_timeout_sec();

// The operations behind the routes (the autopilot calls them too). `body`
// is the request's JSON (null when absent).
Json get_training_datasets();
Json start_training(const Json& body);
Json stop_training();
Json analyze_training(const Json& body);
Json evolve_training_candidate(const Json& body);
// The view (`force_refresh` builds it on the calling thread).
Json get_training_status(bool force_refresh);
Json _build_training_status_payload();
// Writes an abandoned running status back as ended; true when it did.
bool settle_abandoned_training_status();
// Empties the view's cache (tests).
void _reset_training_status_cache();

// Called where the routes say "kick the autopilot" (installed by the
// autopilot; nothing without one).
void install_training_autopilot_kick(std::function<void()> kick);

void mount_training_routes(Router& router);

}  // namespace pelmora::dashboard
