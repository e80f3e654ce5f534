#pragma once
// What the dashboard's training routes use of the training side, as one
// struct of callables: the routes take it as a collaborator, `src/app/`
// passes `training_services()`, and tests pass fakes.
//
//   evaluate_readiness  the gate, forced by default (training start, repair)
//   write_blocked_status  records a refused start in training_status.json
//   read_quality_snapshot the last verdict without evaluating (status views)
//   candidate_value     a verdict's review worth (bootstrap when no trade)
//   review_state        effective payload + candidate value -> review state
//   public_review_state the review state's public subset
//   repair_cycle        one training audit (with or without recovery)
//   child_command       the training child's argument list (the executable
//                       with --auto --train and the options); the route
//                       starts it, keeps its pid in data/offline/training_pid.txt
//                       and stops it by that pid

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "evolution/offline_training.hpp"

namespace pelmora::evolution {

struct TrainingServices {
  std::function<Json(bool force_refresh, const Json& repair_cycle, const std::string& source)> evaluate_readiness;
  std::function<std::filesystem::path(const std::filesystem::path& output_dir, const Json& gate)> write_blocked_status;
  std::function<Json()> read_quality_snapshot;
  std::function<Json(const Json& snapshot, bool bootstrap_mode)> candidate_value;
  std::function<Json(const Json& effective_payload, const Json& candidate_value)> review_state;
  std::function<Json(const Json& review_state)> public_review_state;
  std::function<Json(bool auto_recover)> repair_cycle;
  std::function<std::vector<std::string>(const TrainingOptions& options)> child_command;
};

// The real services of this build.
TrainingServices training_services();

// The training child's argument list for the running executable:
// `<exe> --auto --train --days N --interval I --symbol S --mode M
// --method X --bayesian-trials T [--output-dir D] [--regime-aware]
// [--auto-apply]`.
std::vector<std::string> training_child_command(const TrainingOptions& options);

}  // namespace pelmora::evolution
