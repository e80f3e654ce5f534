/*
 * Binds the training functions into one struct of callables, so the code that starts and reviews
 * training depends on the struct rather than on the functions. The argument list built here hands
 * a TrainingOptions value over to a child process as command-line text.
 */
#include "evolution/training_services.hpp"

#include "core/app_paths.hpp"
#include "evolution/training_audit.hpp"
#include "evolution/training_gate.hpp"

namespace pelmora::evolution {

std::vector<std::string> training_child_command(const TrainingOptions& o) {
  // The first element is the running executable itself. Flags and values are separate elements, so
  // a path with spaces needs no quoting here.
  std::vector<std::string> argv{core::executable_path().string(),
                                "--auto",
                                "--train",
                                "--days",
                                std::to_string(o.days),
                                "--interval",
                                o.interval,
                                "--symbol",
                                o.symbol,
                                "--mode",
                                o.mode == TrainingMode::once ? "once" : "train",
                                "--method",
                                o.method == SearchMethod::bayesian ? "bayesian" : "grid",
                                "--bayesian-trials",
                                std::to_string(o.bayesian_trials)};
  // An unset folder drops the flag together with its value.
  if (!o.output_dir.empty()) {
    argv.push_back("--output-dir");
    argv.push_back(o.output_dir.string());
  }
  if (o.regime_aware) argv.push_back("--regime-aware");
  if (o.auto_apply) argv.push_back("--auto-apply");
  return argv;
}

TrainingServices training_services() {
  TrainingServices s;
  // A std::function carries no default arguments, so callers must pass all three; the gate's own
  // defaults do not apply through this member.
  s.evaluate_readiness = [](bool force, const Json& repair, const std::string& source) {
    return evaluate_training_readiness(force, repair, source);
  };
  s.write_blocked_status = write_training_blocked_status;
  s.read_quality_snapshot = read_training_quality_snapshot;
  s.candidate_value = [](const Json& snapshot, bool bootstrap) {
    return evaluate_training_candidate_value(snapshot, bootstrap);
  };
  s.review_state = build_training_review_state;
  s.public_review_state = public_training_review_state;
  s.repair_cycle = run_repair_cycle;
  s.child_command = training_child_command;
  return s;
}

}  // namespace pelmora::evolution
