#pragma once
// The training status record and what every training view shares.
//
// `data/offline/training_status.json` of the storage root holds everything
// the user sees of offline training: whether a run is under way, its
// progress and best result, the data set and analysis model chosen, the
// training-quality gate last attached and the autopilot's state. The
// trainer child rewrites it while it runs (a smaller record that replaces
// the whole file); the dashboard's routes and autopilot rewrite it between
// runs. Every write is an atomic replace, so readers never see half a file.
//
// Reading never fails: a missing file reads as the defaults; a damaged one
// is moved aside as `training_status.corrupt.<epoch>.json`, the defaults are
// written in its place and the read goes on with them. The file is read
// through the bounded reader. The quality snapshot, candidate value, P&L
// curve and live metrics degrade to empty values on any failure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "evolution/training_services.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_ANALYSIS_MODEL = "deepseek/deepseek-v4-pro";
inline constexpr std::size_t kTrainingPnlHistoryMaxPoints = 360;
// A quality snapshot at most this old is shown as it is.
inline constexpr double kQualitySnapshotMaxAgeSec = 900.0;
inline constexpr const char* kAutopilotIdleMessage = "自动推进未开启";

// The training autopilot's stages, as the status record names them.
enum class AutopilotStage {
  idle,
  reactivated,
  training_running,
  starting_training,
  waiting_dynamic_trigger,
  generating_suggestion,
  repairing,
  approving_observe,
  error,
  waiting_gates,
  waiting_dynamic_evidence,
  frozen_by_dynamic_trigger,
  await_manual_review,
  await_manual_promote,
  stopped,
};
std::string_view to_text(AutopilotStage stage);

// The training engine's description: engine, source, symbol, lookbackDays,
// interval, mode.
Json training_runtime_config();
// The three presets, labels filled, in offer order.
Json _get_training_dataset_presets();
// "GC=F · 10d · 5m · Yahoo Finance".
std::string _default_training_dataset_label();
// Trimmed; a placeholder ("", "loading", "TRAINING_BLOCKED", "-") gives the
// default label.
std::string _normalize_training_dataset(std::string_view dataset);
// The preset whose id or label equals the normalised value, else a custom
// record {id "custom", label, symbol, lookbackDays, interval, source}.
Json _resolve_training_dataset(std::string_view dataset);
// Trimmed; a placeholder ("", "hybrid-ensemble", "loading", "-") gives
// DEFAULT_ANALYSIS_MODEL.
std::string _normalize_analysis_model(std::string_view model);

// A fresh record with every default.
Json _training_status_defaults();
// The storage root's own status file and the training pid file.
fs::path training_status_file();
fs::path training_pid_file();
// The record (see above); never throws.
Json _read_training_status_payload();
// Completes the payload with the defaults, normalises it, copies the gate's
// counts and replaces the storage root's own file. Throws
// std::runtime_error when the write fails (the old file stays).
fs::path _write_training_status_payload(const Json& payload);

// Local time of day as the record keeps it: YYYY-MM-DDTHH:MM:SS.ffffff.
std::string training_local_now();

// The training collaborators the views and routes use (default: the real
// training side). Tests install fakes; an empty argument restores the real.
void install_training_services(std::optional<evolution::TrainingServices> services);
// A copy: a later install does not change what a caller already holds.
evolution::TrainingServices training_services_in_use();

// The quality snapshot: forced, a fresh recomputation; else the current one
// when at most 900 s old, else a recomputation, else the stale one; the
// file copy when the service gives nothing.
Json _read_training_quality_snapshot(bool force_refresh = false, const Json& repair_cycle = Json());
// The candidate value of a non-forced snapshot; {} on failure.
Json _read_training_candidate_value();

// At most `limit` points {epoch, loss}, first and last kept (see the .cpp).
Json _compact_training_pnl_history(const Json& rows, std::size_t limit = kTrainingPnlHistoryMaxPoints);
// The cumulative P&L of best_params.json's stats.trades_list, compacted;
// recomputed only when the file's modification time changes.
Json _load_best_params_pnl_history(const fs::path& best_file);
// Empties the curve's cache (tests).
void _reset_best_params_pnl_cache();

// {source, updatedAt, updatedTs, totalTrades, winRate, drawdown,
// shadowClosedTrades, shadowWinRatePct, shadowMaxDrawdownAbs,
// learnerLiveSelections, baselineSelections, lastReason}.
Json _read_live_training_metrics();

// The recovery counters of a quality snapshot: the `recovery` map's keys,
// else the snapshot's own flat keys. {naturalClosedRatioPct,
// naturalClosedTransitions, recoveredClosedTransitions}.
Json quality_recovery_counters(const Json& snapshot);

}  // namespace pelmora::dashboard
