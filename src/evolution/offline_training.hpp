#pragma once
// The offline training run: a child job that fetches recent gold futures
// history from the public history service, searches the rule strategy's
// parameters (grid, Bayesian or per regime), writes its results into the
// training folder and hands the best set to `logs/effective_params.json`
// for review.
//
// Files in the training folder (`--output-dir`, default `<data>/offline`),
// each replaced whole (write_training_json): `best_params.json`,
// `offline_stats.json`, `offline_train_<YYYYMMDD_HHMMSS>.json` (one per run),
// `regime_params.json` (regime-aware runs) and `training_status.json` (the
// status shared with the dashboard). The hand-off sets only the keys it owns
// in the effective file and keeps every other top-level key.
//
// History: up to 3 requests; an error or an empty answer fails an attempt,
// and a pause of `training_history_retry_pause_s` of app_config.json
// (default 5 s) follows a failed first or second attempt. No bars after the
// third: "错误: 无法获取 <symbol> 数据" and exit code 1, and no file written.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/data_frame.hpp"
#include "base/json.hpp"
#include "evolution/offline_backtest.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

inline constexpr int kTrainingFetchAttempts = 3;
inline constexpr double kDefaultFetchPauseS = 5.0;
inline constexpr std::size_t kMinRegimeRows = 50;
inline constexpr std::size_t kMinGridRows = 10;
inline constexpr int kHandoffHistory = 20;

enum class TrainingMode { once, train };
enum class SearchMethod { grid, bayesian };

struct TrainingOptions {
  int days = 30;
  std::string interval = "5m";
  std::string symbol = "GC=F";
  fs::path output_dir;  // empty: default_training_dir()
  TrainingMode mode = TrainingMode::train;
  SearchMethod method = SearchMethod::grid;
  int bayesian_trials = 200;
  bool regime_aware = false;
  bool auto_apply = false;
  double poll_seconds = 60.0;  // accepted; nothing reads it
};

// One request of the history: (symbol, interval, days) -> table; throws on
// failure. The default asks the public history service once.
using HistoryRequest = std::function<base::DataFrame(const std::string& symbol, const std::string& interval, int days)>;
HistoryRequest public_history_request();

// The fetch with its attempts and pauses (see above); an empty table when
// every attempt failed.
BarTable fetch_training_history(const TrainingOptions& options, const HistoryRequest& request, std::ostream& out);

// A parameter set and its backtest.
struct SearchResult {
  Json params;
  BacktestStats stats;
};

// The grid of the searches, `tp_atr` innermost (81 sets).
std::vector<RuleParams> training_grid();

// The grid over `bars` without writing anything: each set's indicators over
// the rows of `bars`, a set leaving fewer than 10 defined rows skipped; the
// first of the highest scores wins. Absent when no set was backtested.
std::optional<SearchResult> grid_search(const BarTable& bars);

// The compact statistics of offline_stats.json (without `last_updated`).
Json compact_stats(const BacktestStats& stats);

// The train-mode searches over the working table (rows with every indicator
// defined at spans 9 and 21); each writes its files and hands off as
// described above.
SearchResult train_parameters(const BarTable& working, const fs::path& output_dir, std::ostream& out);
SearchResult train_parameters_bayesian(const BarTable& working, const fs::path& output_dir, int n_trials,
                                       std::ostream& out);
// Writes regime_params.json only. `working_adx` is the working table's ADX
// column (as computed over the fetched bars), one entry per working row.
Json train_parameters_regime_aware(const BarTable& working, const std::vector<double>& working_adx,
                                   const fs::path& output_dir, std::ostream& out);

// The hand-off of a best set into the effective file.
void write_effective_params(const Json& best_params, const Json& compact, const std::string& method, std::ostream& out);
// Marks the current hand-off applied (the --auto-apply step). Never throws.
void auto_apply_effective_params(std::ostream& out);

// The whole run; returns the exit code.
int run_offline_training(const TrainingOptions& options, const HistoryRequest& request, std::ostream& out);

// The child's command line (`--days`, `--interval`, `--symbol`,
// `--output-dir`, `--mode`, `--method`, `--bayesian-trials`,
// `--regime-aware`, `--auto-apply`, `--poll-seconds`; `--auto` and `--train`
// are accepted and ignored). A bad option prints the help and gives code 2.
int offline_training_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);
int offline_training_main(const std::vector<std::string>& argv);

}  // namespace pelmora::evolution
