/*
 * Runs A/B experiments between a control and a treatment variant, held in memory with one JSON
 * file each under data/ab_experiments. The constructor loads the files, and each change to an
 * experiment is written back. Results are accepted only while the status is running, and each one
 * updates the totals of one variant. A check waits until both variants have enough trades, then
 * estimates by random draws how likely B's win rate is to be above A's and turns that probability
 * into a status and a recommendation.
 */
#include "evolution/ab_experiments.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunning = "running";
constexpr const char* kStopped = "stopped";
constexpr int kDraws = 10'000;

// The id becomes part of a file name, so path separators, dots and spaces are refused.
bool plain_id(const std::string& id) {
  if (id.empty() || !base::is_safe_name(id)) return false;
  // The unsigned type matters: passing a negative char to std::isalnum is undefined behaviour.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

double r(double x, int n) { return base::round_half_even(x, n); }

}  // namespace

// Folds one closed result into the running figures. A result of exactly zero counts as a trade but
// as neither win nor loss, so it lowers the win rate. `trades` is raised first, which keeps the
// divisions below from dividing by zero.
void VariantStats::record(double pnl) {
  ++trades;
  total_pnl += pnl;
  total_pnl_sq += pnl * pnl;
  if (pnl > 0) {
    ++wins;
    avg_win = pnl;
  } else if (pnl < 0) {
    ++losses;
    avg_loss = std::fabs(pnl);
  }
  win_rate = static_cast<double>(wins) / static_cast<double>(trades);
  if (trades >= 2) {
    const double mean = total_pnl / static_cast<double>(trades);
    double variance = total_pnl_sq / static_cast<double>(trades) - mean * mean;
    // With nearly equal results, rounding can leave the difference slightly below zero, and its
    // square root would be NaN.
    if (variance < 0) variance = 0;
    const double sd = std::sqrt(variance);
    sharpe_estimate = sd > 0 ? mean / sd : 0.0;
  }
  equity_curve.push_back(total_pnl);
  equity_peak = std::max(equity_peak, total_pnl);
  // Keeps the deepest fall from the highest total so far, so the peak must be updated first. After
  // a peak of 50, a total of 20 is a drawdown of 30, and a later recovery does not reduce it.
  max_drawdown_pnl = std::max(max_drawdown_pnl, equity_peak - total_pnl);
  profit_factor = total_pnl >= 0 ? 999.0 : 1.0;
}

Json VariantStats::to_json() const {
  return Json{{"trades", trades},
              {"wins", wins},
              {"losses", losses},
              {"total_pnl", r(total_pnl, 2)},
              {"win_rate", r(win_rate, 4)},
              {"avg_win", r(avg_win, 2)},
              {"avg_loss", r(avg_loss, 2)},
              {"profit_factor", r(profit_factor, 4)},
              {"sharpe_estimate", r(sharpe_estimate, 4)},
              {"max_drawdown_pnl", r(max_drawdown_pnl, 2)}};
}

VariantStats VariantStats::from_json(const Json& j) {
  auto count = [&](const char* k) {
    const double v = base::json_num(j, k);
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined. Bad counts become 0.
    return std::isfinite(v) && v >= 0 && v < 1e15 ? static_cast<long long>(v) : 0LL;
  };
  auto num = [&](const char* k) {
    const double v = base::json_num(j, k);
    return std::isfinite(v) ? v : 0.0;
  };
  VariantStats s;
  s.trades = count("trades");
  // Wins may not exceed trades: probability_b_better uses the difference as a distribution
  // parameter, which has to stay positive.
  s.wins = std::min(count("wins"), s.trades);
  s.losses = std::min(count("losses"), s.trades);
  s.total_pnl = num("total_pnl");
  s.win_rate = num("win_rate");
  s.avg_win = num("avg_win");
  s.avg_loss = num("avg_loss");
  s.profit_factor = num("profit_factor");
  s.sharpe_estimate = num("sharpe_estimate");
  s.max_drawdown_pnl = num("max_drawdown_pnl");
  return s;
}

Json Experiment::to_json() const {
  return Json{{"experiment_id", experiment_id},
              {"control_id", control_id},
              {"treatment_id", treatment_id},
              {"treatment_params", treatment_params},
              {"started_at", started_at},
              {"status", status},
              {"min_trades", min_trades},
              {"confidence_level", confidence_level},
              {"notes", notes},
              {"variant_a", variant_a.to_json()},
              {"variant_b", variant_b.to_json()}};
}

Experiment Experiment::from_json(const Json& j) {
  Experiment e;
  e.experiment_id = base::json_str(j, "experiment_id");
  e.control_id = base::json_str(j, "control_id");
  e.treatment_id = base::json_str(j, "treatment_id");
  e.treatment_params = base::json_map_at(j, "treatment_params");
  e.started_at = base::json_str(j, "started_at");
  e.status = base::json_str(j, "status", kRunning);
  e.variant_a = VariantStats::from_json(base::json_map_at(j, "variant_a"));
  e.variant_b = VariantStats::from_json(base::json_map_at(j, "variant_b"));
  const double min_trades = base::json_num(j, "min_trades", 20);
  // Values that are negative, not finite or too large fall back to 20; the upper limit also keeps
  // the later multiplication by 4 from overflowing.
  e.min_trades = std::isfinite(min_trades) && min_trades >= 0 && min_trades < 1e9 ? static_cast<long long>(min_trades) : 20;
  const double level = base::json_num(j, "confidence_level", 0.95);
  e.confidence_level = std::isfinite(level) ? level : 0.95;
  e.notes = base::json_str(j, "notes");
  return e;
}

// Draws a win rate for each variant from its Beta distribution and returns the share of draws in
// which B is higher. `draws` must be positive, since it is the divisor.
double probability_b_better(const VariantStats& a, const VariantStats& b, int draws) {
  // One generator per thread, so no lock is needed. The random seed means that repeated checks of
  // the same figures can differ slightly.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  auto beta = [&](double alpha, double beta_) {
    std::gamma_distribution<double> x(alpha, 1.0), y(beta_, 1.0);
    return [x, y](std::mt19937_64& g) mutable {
      const double u = x(g), v = y(g);
      // Two gamma draws u and v with equal scale give a Beta-distributed value as u / (u + v).
      return u / (u + v);
    };
  };
  // Starts from a uniform prior, hence the added ones: 12 wins in 20 trades give Beta(13, 9), with
  // a mean of about 0.59. They also keep both parameters above zero when there are no trades.
  auto draw_a = beta(1.0 + static_cast<double>(a.wins), 1.0 + static_cast<double>(a.trades - a.wins));
  auto draw_b = beta(1.0 + static_cast<double>(b.wins), 1.0 + static_cast<double>(b.trades - b.wins));
  int better = 0;
  for (int i = 0; i < draws; ++i)
    if (draw_b(gen) > draw_a(gen)) ++better;
  return static_cast<double>(better) / static_cast<double>(draws);
}

StrategyABTest::StrategyABTest(const fs::path& project_root) : dir_(project_root / "data" / "ab_experiments") {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // Folder errors go into `ec` and end the loop, so an unreadable folder leaves the store empty
  // instead of throwing. Files that do not hold a JSON map are skipped.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto read = base::read_bounded_json(it->path());
    if (!read.value || !read.value->is_object()) continue;
    Experiment e = Experiment::from_json(*read.value);
    // Only a plain id may name a file later on.
    if (!plain_id(e.experiment_id)) continue;
    // The key is the id inside the file, not the file's name.
    experiments_[e.experiment_id] = std::move(e);
  }
}

// Returns a pointer to the stored record, not a copy, so later results show through it; null for
// an unknown id.
const Experiment* StrategyABTest::find(const std::string& id) const {
  auto it = experiments_.find(id);
  return it == experiments_.end() ? nullptr : &it->second;
}

void StrategyABTest::save(const Experiment& e) const {
  const fs::path path = dir_ / (e.experiment_id + ".json");
  // A failed write throws, and the exception passes through each method that saves.
  if (!base::atomic_write_json(path, e.to_json(), 2))
    throw std::runtime_error("cannot write the experiment file " + path.string());
}

Experiment StrategyABTest::start_experiment(const std::string& id, const std::string& control_id,
                                            const Json& treatment_params, const std::string& treatment_id,
                                            long long min_trades, double confidence_level, const std::string& notes) {
  if (!plain_id(id)) throw std::invalid_argument("Experiment id '" + id + "' must use letters, digits, '_' and '-'");
  if (experiments_.count(id)) throw std::invalid_argument("Experiment '" + id + "' already exists");
  Experiment e;
  e.experiment_id = id;
  e.control_id = control_id;
  e.treatment_id = treatment_id.empty() ? control_id + "_ab" : treatment_id;
  e.treatment_params = treatment_params.is_object() ? treatment_params : Json::object();
  e.started_at = base::fmt_iso_utc(base::now());
  e.min_trades = min_trades;
  e.confidence_level = confidence_level;
  e.notes = notes;
  // Saved before it enters the map, so a failed write leaves no experiment in memory and the same
  // id can be tried again.
  save(e);
  experiments_[id] = e;
  return e;
}

void StrategyABTest::record_result(const std::string& id, const std::string& side, double pnl, long long /*ticket*/,
                                   const std::string& /*regime*/, const std::optional<std::string>& /*timestamp*/) {
  auto it = experiments_.find(id);
  // Unknown ids, experiments no longer running and results that are not finite are ignored without
  // an error. A single NaN would spoil the running totals for good.
  if (it == experiments_.end() || it->second.status != kRunning || !std::isfinite(pnl)) return;
  // Any side other than "A" or "a" is booked to variant B.
  Experiment& e = it->second;
  (base::to_upper(side) == "A" ? e.variant_a : e.variant_b).record(pnl);
  save(e);
}

Json StrategyABTest::check_experiment(const std::string& id) {
  auto it = experiments_.find(id);
  if (it == experiments_.end()) return Json{{"status", "not_found"}};
  Experiment& e = it->second;
  // The variant with fewer trades decides: with 30 and 12 trades and a minimum of 20, 8 are still
  // needed.
  const long long smaller = std::min(e.variant_a.trades, e.variant_b.trades);
  Json answer{{"experiment_id", e.experiment_id},
              {"started_at", e.started_at},
              {"total_trades", e.variant_a.trades + e.variant_b.trades},
              {"a_stats", e.variant_a.to_json()},
              {"b_stats", e.variant_b.to_json()},
              {"trades_needed", std::max(0LL, e.min_trades - smaller)}};
  if (smaller < e.min_trades) {
    answer["status"] = kRunning;
    // No draws are made yet; 0.5 stands for no preference.
    answer["p_better"] = 0.5;
    answer["recommendation"] = "continue";
    return answer;
  }
  const double p = probability_b_better(e.variant_a, e.variant_b, kDraws);
  std::string status, recommendation;
  // At a level of 0.95, B wins from 0.95 upwards and A at 0.05 or below. In between, the
  // experiment ends without a winner once the total reaches four times the minimum, 80 trades for
  // a minimum of 20.
  if (p >= e.confidence_level) {
    status = "significant_b";
    recommendation = "promote_b";
  } else if (p <= 1.0 - e.confidence_level) {
    status = "significant_a";
    recommendation = "keep_a";
  } else if (e.variant_a.trades + e.variant_b.trades >= 4 * e.min_trades) {
    status = "conclusive_none";
    recommendation = "stop_experiment";
  } else {
    status = kRunning;
    recommendation = "continue";
  }
  // A stopped experiment stays stopped: a check reports, it does not restart it.
  if (e.status != kStopped) {
    // Storing a verdict also closes the experiment to further results, because record_result
    // requires the running status.
    e.status = status;
    save(e);
  }
  // Taken from the record, so a stopped experiment reports stopped beside a freshly computed
  // recommendation.
  answer["status"] = e.status;
  answer["p_better"] = r(p, 4);
  answer["recommendation"] = recommendation;
  return answer;
}

void StrategyABTest::stop_experiment(const std::string& id) {
  auto it = experiments_.find(id);
  if (it == experiments_.end()) return;
  // Replaces a verdict as well, after which checks no longer change the status.
  it->second.status = kStopped;
  save(it->second);
}

Json StrategyABTest::list_experiments() const {
  Json out = Json::array();
  for (const auto& [id, e] : experiments_)
    out.push_back(Json{{"experiment_id", e.experiment_id},
                       {"control_id", e.control_id},
                       {"treatment_id", e.treatment_id},
                       {"status", e.status},
                       {"a_trades", e.variant_a.trades},
                       {"b_trades", e.variant_b.trades},
                       {"started_at", e.started_at}});
  return out;
}

StrategyABTest& get_ab_test(const std::optional<fs::path>& project_root) {
  static std::once_flag once;
  static std::unique_ptr<StrategyABTest> store;
  // The first call fixes the folder; a `project_root` passed later has no effect. If creation
  // throws, the next call tries again.
  std::call_once(once, [&] {
    fs::path root;
    if (project_root) {
      root = *project_root;
    } else {
      try {
        root = core::get_app_dir();
      } catch (const std::exception& e) {
        // Without an application folder the store lives in the working folder.
        base::log_warning_once(std::string("[ab_test] no application folder, using the working folder: ") + e.what());
        root = fs::current_path();
      }
    }
    store = std::make_unique<StrategyABTest>(root);
  });
  return *store;
}

}  // namespace pelmora::evolution
