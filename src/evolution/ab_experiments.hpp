#pragma once
// The strategy A/B experiment store: a control strategy (variant A) against
// a treatment (variant B), trade by trade. Each experiment keeps running
// statistics per variant and, once both variants have `min_trades` trades,
// estimates P(B's win rate > A's) from 10,000 draws of the two Beta
// posteriors (each draw a ratio of gamma draws; an unseeded generator, so two
// checks of the same data may differ slightly).
//
// Files: `data/ab_experiments/<experiment_id>.json` under the store's root,
// UTF-8, two-space indentation, replaced atomically after every change. The
// sum of squares, the equity peak and the equity curve live in memory only.
// An experiment id names a file only when it is made of letters, digits,
// "_" and "-"; files whose id is not such a name are not loaded.
//
// One store per process, for one thread at a time.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution {

struct VariantStats {
  long long trades = 0;
  long long wins = 0;
  long long losses = 0;
  double total_pnl = 0.0;
  double total_pnl_sq = 0.0;
  double win_rate = 0.0;
  double avg_win = 0.0;
  double avg_loss = 0.0;
  double profit_factor = 0.0;
  double sharpe_estimate = 0.0;
  double max_drawdown_pnl = 0.0;
  double equity_peak = 0.0;
  std::vector<double> equity_curve;

  void record(double pnl);
  // The file's form (rounded as stored).
  Json to_json() const;
  static VariantStats from_json(const Json& j);
};

struct Experiment {
  std::string experiment_id;
  std::string control_id;
  std::string treatment_id;
  Json treatment_params = Json::object();
  std::string started_at;
  std::string status = "running";
  VariantStats variant_a;
  VariantStats variant_b;
  long long min_trades = 20;
  double confidence_level = 0.95;
  std::string notes;

  Json to_json() const;
  static Experiment from_json(const Json& j);
};

// P(B > A) for the Beta(1 + wins, 1 + trades - wins) posteriors of the two
// variants, from `draws` unseeded draws.
double probability_b_better(const VariantStats& a, const VariantStats& b, int draws = 10'000);

class StrategyABTest {
 public:
  // Creates `<root>/data/ab_experiments` and loads every experiment file in it.
  explicit StrategyABTest(const std::filesystem::path& project_root);

  // Throws std::invalid_argument for an id already in the store or one that
  // is not made of letters, digits, "_" and "-".
  Experiment start_experiment(const std::string& experiment_id, const std::string& control_id,
                              const Json& treatment_params = Json::object(), const std::string& treatment_id = "",
                              long long min_trades = 20, double confidence_level = 0.95, const std::string& notes = "");
  // Ignored for an unknown experiment or one that is no longer running.
  void record_result(const std::string& experiment_id, const std::string& side, double pnl, long long ticket = 0,
                     const std::string& regime = "", const std::optional<std::string>& timestamp = std::nullopt);
  Json check_experiment(const std::string& experiment_id);
  void stop_experiment(const std::string& experiment_id);
  Json list_experiments() const;

  const std::filesystem::path& folder() const { return dir_; }
  const Experiment* find(const std::string& experiment_id) const;

 private:
  void save(const Experiment& e) const;

  std::filesystem::path dir_;
  std::map<std::string, Experiment> experiments_;
};

// The process-wide store, created on the first call with the given root,
// else the application folder. Later calls return the same store.
StrategyABTest& get_ab_test(const std::optional<std::filesystem::path>& project_root = std::nullopt);

}  // namespace pelmora::evolution
