#pragma once
// The Bayesian parameter search: a study of our own tree-structured Parzen
// estimator over fifteen parameter grids, each trial scored by walk-forward
// cross-validation of the offline backtest on growing prefixes of the bar
// table (mean - half the population deviation of the prefix scores).
//
// Estimator: the first `n_warmup_steps` trials of a study draw every grid
// cell uniformly. After that the trials are split into the good ones (the
// best quarter, at least 1 and at most 25) and the rest; for each parameter
// a univariate Parzen mixture over its grid cells is built from each group
// (one discretised Gaussian per trial, plus a flat prior of the same weight
// over the whole grid). 24 candidates are drawn from the good mixtures and
// the one with the highest good-to-bad density ratio (summed in logs over
// the parameters) becomes the trial. The random source is std::mt19937_64
// with our own uniform transform, seeded from `sampler_seed` (and, for a
// stored study, the number of trials it already holds), so equal bars,
// ranges and seed give the same study on every machine.
//
// The summary `<data>/bayesian/bayesian_best_params.json` is written after
// each study; with `storage` set the study is kept in an SQLite file and a
// study of the same name there is continued. Errors inside a trial and a
// failed summary write end the search with an exception.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "evolution/offline_backtest.hpp"

namespace pelmora::evolution {

enum class ParamKind { integer, decimal };

// One searched parameter: its values are low, low + step, ... up to high.
struct ParamRange {
  std::string name;
  ParamKind kind = ParamKind::integer;
  double low = 0.0;
  double high = 0.0;
  double step = 1.0;

  int cells() const;
  // The value of a grid cell as written in a parameter map: an integer, or a
  // decimal rounded to the step's decimals.
  Json value_at(int cell) const;
  // The cell nearest to a value (clamped into the grid).
  int cell_of(double value) const;
};

// The fifteen ranges in their table order.
const std::vector<ParamRange>& default_param_ranges();

struct BayesianStudyParams {
  int n_trials = 200;
  int n_warmup_steps = 30;
  int n_folds = 3;
  double fold_ratio = 0.7;  // kept for the settings' shape; nothing reads it
  int min_bars_per_fold = 200;
  std::uint64_t sampler_seed = 42;
  std::string study_name = "pelmora_bayesian";
  // Empty: the study lives in memory. Otherwise an SQLite file
  // ("sqlite:///<path>" or a bare path; a relative path lies in
  // `<data>/bayesian`).
  std::string storage;
  std::string direction = "maximize";
  std::vector<ParamRange> param_ranges = default_param_ranges();
};

struct Trial {
  int number = 0;
  std::vector<int> cells;  // one per range
  Json params;             // name -> value, in range order
  double value = 0.0;
};

struct Study {
  std::string name;
  std::string direction = "maximize";
  std::vector<Trial> trials;
  // The first trial with the highest value; throws std::logic_error for an
  // empty study.
  const Trial& best_trial() const;
  double best_value() const { return best_trial().value; }
  const Json& best_params() const { return best_trial().params; }
};

// The proposals of one study.
class ParzenEstimator {
 public:
  static constexpr int kCandidates = 24;
  static constexpr int kMaxGood = 25;

  ParzenEstimator(std::vector<ParamRange> ranges, std::uint64_t seed, int n_warmup_steps);
  // The next trial's cells given the finished trials.
  std::vector<int> propose(const std::vector<Trial>& done);
  // How many of `n` finished trials count as good.
  static int good_count(std::size_t n);

 private:
  double uniform();
  std::vector<ParamRange> ranges_;
  std::mt19937_64 rng_;
  int warmup_;
};

// The prefix lengths cross-validation backtests for a table of n rows: empty
// when the fold size is below the smallest fold (one backtest over all rows
// then), else (k + 1) x fold size for each fold k that is not shorter than
// the smallest fold.
std::vector<std::size_t> fold_prefixes(std::size_t n, const BayesianStudyParams& settings);

// mean - 0.5 x population deviation, 2 decimals; -9999.0 for no scores.
double fold_objective(const std::vector<double>& scores);

class BayesianOptimizer {
 public:
  // Keeps a copy of the bars (the training's working table). Throws
  // std::invalid_argument for settings the search cannot run with.
  explicit BayesianOptimizer(BarTable bars, BayesianStudyParams params = {});

  // Runs the study's trials, writes the summary and returns the best
  // parameter map with the study.
  std::pair<Json, Study> optimize();
  // The objective of one parameter map.
  double cross_validate(const Json& params) const;
  // Writes the summary file; throws std::runtime_error when it cannot.
  void persist_study_result(const Study& study, const Json& best_params) const;

  // Replaces the objective (tests, benchmarks); empty restores it.
  void set_objective(std::function<double(const Json&)> objective) { objective_ = std::move(objective); }
  const BayesianStudyParams& settings() const { return settings_; }

 private:
  BarTable bars_;
  BayesianStudyParams settings_;
  std::function<double(const Json&)> objective_;
};

// `<data>/bayesian/bayesian_best_params.json`.
std::filesystem::path bayesian_summary_path();

}  // namespace pelmora::evolution
