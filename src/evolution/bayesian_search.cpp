/*
 * Searches a parameter grid for the highest objective value. A parameter set is a vector of
 * grid-cell indexes that the estimator proposes, the ranges turn into a JSON map, and a backtest
 * or an installed objective scores. optimize() drives the loop and hands the finished trials back
 * to the estimator, so past results shape later proposals. With storage configured, open_study
 * must run before add, because it sets the study id and supplies the trials from which the next
 * number and the seed are derived. Cells match ranges by position in memory, but by parameter name
 * in the database.
 */
#include "evolution/bayesian_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "evolution/training_files.hpp"

namespace pelmora::evolution {

namespace {

constexpr const char* kSqlitePrefix = "sqlite:///";

// Finds the smallest power of ten that makes the step whole: 30 gives 0, 0.1 gives 1, 0.05 gives 2
// (0.05, 0.5, then 5). The tolerance absorbs binary rounding in the product; a step that never
// fits is treated as having 8 decimals.
int step_decimals(double step) {
  for (int d = 0; d < 8; ++d) {
    const double scaled = step * std::pow(10.0, d);
    if (std::fabs(scaled - std::round(scaled)) < 1e-9) return d;
  }
  return 8;
}

// ---- the Parzen mixture over one parameter's grid ----

// The probability of each cell under a mixture of one discretised Gaussian
// per observed cell (each normalised over the grid) and a flat prior, all of
// equal weight.
std::vector<double> parzen_mixture(int cells, const std::vector<int>& observed) {
  const std::size_t m = observed.size();
  const double weight = 1.0 / static_cast<double>(m + 1);
  // Starting from the flat prior keeps every cell above zero, so the logarithms taken in propose
  // stay finite. With 6 observations on 21 cells, each component weighs 1/7 and the prior adds
  // 1/147 per cell.
  std::vector<double> p(static_cast<std::size_t>(cells), weight / cells);
  if (m == 0) return p;
  // The width shrinks as observations accumulate but never falls below one cell: 21 cells with 6
  // observations give 3, with 40 observations 1.
  const double sigma = std::max(1.0, static_cast<double>(cells) / static_cast<double>(m + 1));
  // Kernel by distance, and each centre's normalising sum over the grid.
  std::vector<double> kernel(static_cast<std::size_t>(2 * cells - 1));
  for (int d = -(cells - 1); d <= cells - 1; ++d)
    kernel[static_cast<std::size_t>(d + cells - 1)] = std::exp(-0.5 * (d / sigma) * (d / sigma));
  std::vector<double> count(static_cast<std::size_t>(cells), 0.0);
  // Repeated cells are counted, so each distinct centre is evaluated once and its count multiplies
  // the weight. Observed indexes must lie inside the grid, which cell_of guarantees by clamping.
  for (int c : observed) count[static_cast<std::size_t>(c)] += 1.0;
  for (int mu = 0; mu < cells; ++mu) {
    if (count[static_cast<std::size_t>(mu)] == 0.0) continue;
    const double* k = kernel.data() + (cells - 1 - mu);  // k[i] = kernel at distance i - mu
    // Dividing by the sum over the grid gives a centre near an edge the same total mass as one in
    // the middle, although part of its bell lies outside.
    double z = 0.0;
    for (int i = 0; i < cells; ++i) z += k[i];
    const double w = weight * count[static_cast<std::size_t>(mu)] / z;
    for (int i = 0; i < cells; ++i) p[static_cast<std::size_t>(i)] += w * k[i];
  }
  return p;
}

// The cell whose cumulative probability first reaches u (u in [0, 1)).
int draw_cell(const std::vector<double>& pmf, double u) {
  const double total = std::accumulate(pmf.begin(), pmf.end(), 0.0);
  // Scaling by the actual sum allows for rounding that leaves the total slightly off 1. For {0.2,
  // 0.5, 0.3} and u = 0.6 the running sum passes 0.6 at 0.7, so cell 1 is drawn; the last cell is
  // the fallback if rounding keeps the sum from passing the target.
  double target = u * total, run = 0.0;
  for (std::size_t i = 0; i < pmf.size(); ++i) {
    run += pmf[i];
    if (target < run) return static_cast<int>(i);
  }
  return static_cast<int>(pmf.size()) - 1;
}

Json params_of(const std::vector<ParamRange>& ranges, const std::vector<int>& cells) {
  Json p = Json::object();
  for (std::size_t i = 0; i < ranges.size(); ++i) p[ranges[i].name] = ranges[i].value_at(cells[i]);
  return p;
}

// Looks parameters up by name, so stored maps survive a reordering of the ranges. A value that
// yields no finite number falls back to the range's low end, cell 0.
std::vector<int> cells_of(const std::vector<ParamRange>& ranges, const Json& params) {
  std::vector<int> cells;
  for (const auto& r : ranges) {
    auto v = base::json_to_number(base::json_at(params, r.name), false);
    cells.push_back(r.cell_of(v && std::isfinite(*v) ? *v : r.low));
  }
  return cells;
}

// Mixes the seed with the number of trials a stored study already holds,
// so a continued study does not repeat its start-up draws (splitmix64).
std::uint64_t mixed_seed(std::uint64_t seed, std::size_t held) {
  // An empty study keeps the plain seed, so a new stored study draws the same sequence as one held
  // in memory.
  if (held == 0) return seed;
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (held + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// ---- the study's SQLite storage ----

class StudyStore {
 public:
  explicit StudyStore(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // SQLite can return a handle even when opening fails, so the message is read before the
      // handle is closed. The destructor does not run for a constructor that throws, hence the
      // explicit close.
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw std::runtime_error("cannot open the study storage " + file.string() + ": " + why);
    }
    // Waits up to 10 seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db_, 10'000);
    exec("CREATE TABLE IF NOT EXISTS studies (study_id INTEGER PRIMARY KEY, study_name TEXT UNIQUE NOT NULL, "
         "direction TEXT NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS trials (study_id INTEGER NOT NULL, number INTEGER NOT NULL, params TEXT NOT NULL, "
         "value REAL NOT NULL, PRIMARY KEY (study_id, number))");
  }
  ~StudyStore() { sqlite3_close(db_); }
  StudyStore(const StudyStore&) = delete;
  StudyStore& operator=(const StudyStore&) = delete;

  // The study of that name, created when missing; its trials in order.
  std::vector<Trial> open_study(const std::string& name, const std::string& direction,
                                const std::vector<ParamRange>& ranges) {
    {
      // The unique study name turns this into a no-op for an existing study and leaves its stored
      // direction untouched, which is what makes the comparison below meaningful.
      Stmt ins(db_, "INSERT OR IGNORE INTO studies (study_name, direction) VALUES (?, ?)");
      ins.text(1, name);
      ins.text(2, direction);
      ins.done();
    }
    Stmt sel(db_, "SELECT study_id, direction FROM studies WHERE study_name = ?");
    sel.text(1, name);
    if (sqlite3_step(sel.s) != SQLITE_ROW) throw std::runtime_error("study storage lost the study " + name);
    study_id_ = sqlite3_column_int64(sel.s, 0);
    const std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(sel.s, 1));
    if (stored != direction) throw std::runtime_error("stored study " + name + " has the direction " + stored);
    std::vector<Trial> trials;
    Stmt rows(db_, "SELECT number, params, value FROM trials WHERE study_id = ? ORDER BY number");
    sqlite3_bind_int64(rows.s, 1, study_id_);
    while (sqlite3_step(rows.s) == SQLITE_ROW) {
      Trial t;
      t.number = sqlite3_column_int(rows.s, 0);
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.s, 1));
      auto parsed = base::parse_json(text ? text : "");
      if (!parsed || !parsed->is_object()) throw std::runtime_error("stored trial " + std::to_string(t.number) + " is damaged");
      // Stored values are snapped to the current grid and the map is rebuilt from the cells. If
      // the ranges have changed since the trial was saved, its cells still index the new grid,
      // while its value remains the one scored for the old parameters.
      t.cells = cells_of(ranges, *parsed);
      t.params = params_of(ranges, t.cells);
      t.value = sqlite3_column_double(rows.s, 2);
      trials.push_back(std::move(t));
    }
    return trials;
  }

  // Needs the study id set by open_study. The primary key rejects a number the study already
  // holds, and done() turns that into an exception.
  void add(const Trial& t) {
    Stmt ins(db_, "INSERT INTO trials (study_id, number, params, value) VALUES (?, ?, ?, ?)");
    sqlite3_bind_int64(ins.s, 1, study_id_);
    sqlite3_bind_int(ins.s, 2, t.number);
    ins.text(3, base::dump_line(t.params));
    sqlite3_bind_double(ins.s, 4, t.value);
    ins.done();
  }

 private:
  struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) {
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("study storage: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s); }
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the dumped parameter
    // line in add may be destroyed before the statement runs.
    void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void done() {
      if (sqlite3_step(s) != SQLITE_DONE)
        throw std::runtime_error(std::string("study storage: ") + sqlite3_errmsg(sqlite3_db_handle(s)));
    }
  };
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : "error";
      sqlite3_free(err);
      throw std::runtime_error("study storage: " + why);
    }
  }
  sqlite3* db_ = nullptr;
  long long study_id_ = 0;
};

fs::path storage_file(const std::string& storage) {
  std::string p = storage;
  if (p.rfind(kSqlitePrefix, 0) == 0) p = p.substr(std::string(kSqlitePrefix).size());
  if (p.empty()) throw std::invalid_argument("study storage names no file");
  fs::path file(p);
  if (file.is_relative()) file = core::get_data_dir() / "bayesian" / file;
  return file;
}

}  // namespace

// ---- ranges ----

int ParamRange::cells() const { return static_cast<int>(std::llround((high - low) / step)) + 1; }

// Computes from the low end rather than by repeated addition, so errors do not build up; rounding
// then removes binary noise. The low bound must not have more decimals than the step, or the
// rounding would move the value off the grid.
Json ParamRange::value_at(int cell) const {
  const double v = low + cell * step;
  if (kind == ParamKind::integer) return Json(static_cast<long long>(std::llround(v)));
  return Json(base::round_half_even(v, step_decimals(step)));
}

// For 0.5 to 3.0 in steps of 0.1, 1.24 gives 7.4 and so cell 7 (1.2), while 9.0 gives 85 and is
// clamped to cell 25 (3.0).
int ParamRange::cell_of(double value) const {
  const long long c = std::llround((value - low) / step);
  return static_cast<int>(std::clamp<long long>(c, 0, cells() - 1));
}

const std::vector<ParamRange>& default_param_ranges() {
  static const std::vector<ParamRange> ranges = {
      {"ema_short", ParamKind::integer, 4, 24, 1},
      {"ema_long", ParamKind::integer, 12, 72, 1},
      {"adx_threshold", ParamKind::integer, 15, 40, 1},
      {"rsi_oversold", ParamKind::integer, 20, 40, 1},
      {"rsi_overbought", ParamKind::integer, 60, 85, 1},
      {"sl_atr", ParamKind::decimal, 0.5, 3.0, 0.1},
      {"tp_atr", ParamKind::decimal, 1.0, 6.0, 0.1},
      {"trailing_stop_atr", ParamKind::decimal, 0.3, 2.0, 0.1},
      {"breakeven_atr", ParamKind::decimal, 0.3, 1.5, 0.1},
      {"risk_per_trade_pct", ParamKind::decimal, 0.2, 2.0, 0.1},
      {"max_position_size", ParamKind::decimal, 0.02, 0.2, 0.01},
      {"max_consecutive_losses", ParamKind::integer, 2, 6, 1},
      {"cooldown_base_sec", ParamKind::integer, 60, 600, 30},
      {"partial_close_atr", ParamKind::decimal, 0.5, 2.5, 0.1},
      {"partial_close_pct", ParamKind::decimal, 0.3, 0.7, 0.05},
  };
  return ranges;
}

// ---- study ----

const Trial& Study::best_trial() const {
  if (trials.empty()) throw std::logic_error("the study holds no trial");
  const Trial* best = &trials.front();
  for (const auto& t : trials)
    if (t.value > best->value) best = &t;
  return *best;
}

// ---- estimator ----

ParzenEstimator::ParzenEstimator(std::vector<ParamRange> ranges, std::uint64_t seed, int n_warmup_steps)
    : ranges_(std::move(ranges)), rng_(seed), warmup_(n_warmup_steps) {}

// The top 53 bits fill a double's precision exactly, giving values in [0, 1). The standard
// library's distributions may differ between implementations, which would break reproducible
// studies.
double ParzenEstimator::uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

// A quarter rounded up: 30 trials give 8, 100 give 25, and more stay at 25.
int ParzenEstimator::good_count(std::size_t n) {
  const int quarter = static_cast<int>((n + 3) / 4);
  return std::clamp(quarter, 1, kMaxGood);
}

std::vector<int> ParzenEstimator::propose(const std::vector<Trial>& done) {
  const std::size_t dims = ranges_.size();
  std::vector<int> pick(dims);
  // Stored trials count towards the warm-up, so a continued study may skip it. The empty check
  // covers a warm-up of zero, where there is nothing to rank yet.
  if (static_cast<int>(done.size()) < warmup_ || done.empty()) {
    for (std::size_t p = 0; p < dims; ++p) {
      const int cells = ranges_[p].cells();
      pick[p] = std::min(cells - 1, static_cast<int>(uniform() * cells));
    }
    return pick;
  }
  // Best first; of equal values the earlier trial first.
  std::vector<std::size_t> order(done.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return done[a].value > done[b].value; });
  const std::size_t n_good = static_cast<std::size_t>(good_count(done.size()));
  std::vector<std::vector<double>> good(dims), bad(dims);
  for (std::size_t p = 0; p < dims; ++p) {
    std::vector<int> g, b;
    // With a single finished trial the second group is empty and its mixture is just the flat
    // prior.
    for (std::size_t k = 0; k < order.size(); ++k) (k < n_good ? g : b).push_back(done[order[k]].cells[p]);
    good[p] = parzen_mixture(ranges_[p].cells(), g);
    bad[p] = parzen_mixture(ranges_[p].cells(), b);
  }
  double best_ratio = -std::numeric_limits<double>::infinity();
  std::vector<int> candidate(dims);
  for (int c = 0; c < kCandidates; ++c) {
    double ratio = 0.0;
    for (std::size_t p = 0; p < dims; ++p) {
      const int cell = draw_cell(good[p], uniform());
      candidate[p] = cell;
      ratio += std::log(good[p][static_cast<std::size_t>(cell)]) - std::log(bad[p][static_cast<std::size_t>(cell)]);
    }
    // The first candidate always wins against minus infinity, and the strict comparison keeps the
    // earlier of equal ones.
    if (ratio > best_ratio) {
      best_ratio = ratio;
      pick = candidate;
    }
  }
  return pick;
}

// ---- cross-validation ----

std::vector<std::size_t> fold_prefixes(std::size_t n, const BayesianStudyParams& s) {
  std::vector<std::size_t> out;
  // With 3 folds and a minimum of 200, 1000 rows give a fold of 333 and prefixes 333, 666 and 999,
  // leaving the last row unused; 500 rows give 166 and no prefixes.
  const std::size_t fold = n / static_cast<std::size_t>(s.n_folds);
  if (fold < static_cast<std::size_t>(s.min_bars_per_fold)) return out;
  for (int k = 0; k < s.n_folds; ++k) {
    const std::size_t len = (static_cast<std::size_t>(k) + 1) * fold;
    if (len < static_cast<std::size_t>(s.min_bars_per_fold)) continue;
    out.push_back(len);
  }
  return out;
}

// Penalises uneven results: scores 10, 14 and 12 have mean 12 and deviation about 1.63, giving
// 11.18.
double fold_objective(const std::vector<double>& scores) {
  if (scores.empty()) return kUnscored;
  double mean = 0.0;
  for (double s : scores) mean += s;
  mean /= static_cast<double>(scores.size());
  double var = 0.0;
  for (double s : scores) var += (s - mean) * (s - mean);
  var /= static_cast<double>(scores.size());
  return base::round_half_even(mean - 0.5 * std::sqrt(var), 2);
}

// ---- optimizer ----

BayesianOptimizer::BayesianOptimizer(BarTable bars, BayesianStudyParams params)
    : bars_(std::move(bars)), settings_(std::move(params)) {
  if (settings_.n_trials < 0) throw std::invalid_argument("n_trials must not be negative");
  if (settings_.n_folds < 1) throw std::invalid_argument("n_folds must be at least 1");
  if (settings_.direction != "maximize") throw std::invalid_argument("the search only maximises its objective");
  if (settings_.param_ranges.empty()) throw std::invalid_argument("the search needs parameter ranges");
  // The negated comparisons also reject NaN, and the step is checked before cells() divides by it.
  for (const auto& r : settings_.param_ranges)
    if (!(r.step > 0) || !(r.high >= r.low) || r.cells() > 100'000)
      throw std::invalid_argument("parameter range " + r.name + " has no usable grid");
}

// Indicators are computed separately for each prefix, so no score draws on bars after its prefix.
// The size test mirrors the one in fold_prefixes, which keeps a short table from ending as the
// no-scores value.
double BayesianOptimizer::cross_validate(const Json& params) const {
  const RuleParams rule = RuleParams::from_json(params);
  auto score_of = [&](const BarTable& bars) {
    return backtest_strategy(defined_indicators(bars, rule.ema_short, rule.ema_long), rule).score;
  };
  if (bars_.size() / static_cast<std::size_t>(settings_.n_folds) < static_cast<std::size_t>(settings_.min_bars_per_fold))
    return score_of(bars_);
  std::vector<double> scores;
  for (std::size_t len : fold_prefixes(bars_.size(), settings_)) scores.push_back(score_of(bars_.prefix(len)));
  return fold_objective(scores);
}

std::pair<Json, Study> BayesianOptimizer::optimize() {
  Study study;
  study.name = settings_.study_name;
  study.direction = settings_.direction;
  std::unique_ptr<StudyStore> store;
  if (!settings_.storage.empty()) {
    store = std::make_unique<StudyStore>(storage_file(settings_.storage));
    study.trials = store->open_study(study.name, study.direction, settings_.param_ranges);
  }
  ParzenEstimator sampler(settings_.param_ranges, mixed_seed(settings_.sampler_seed, study.trials.size()),
                          settings_.n_warmup_steps);
  for (int i = 0; i < settings_.n_trials; ++i) {
    Trial t;
    t.number = static_cast<int>(study.trials.size());
    t.cells = sampler.propose(study.trials);
    t.params = params_of(settings_.param_ranges, t.cells);
    t.value = objective_ ? objective_(t.params) : cross_validate(t.params);
    // Stored before the move empties the trial, and trial by trial, so an exception later in the
    // search leaves the finished ones on disk.
    if (store) store->add(t);
    study.trials.push_back(std::move(t));
  }
  // Throws when the study holds no trial, so n_trials of 0 works only with a stored study that
  // already has some. The copy stays valid when the study is moved into the result.
  Json best = study.best_params();
  persist_study_result(study, best);
  return {best, std::move(study)};
}

fs::path bayesian_summary_path() { return core::get_data_dir() / "bayesian" / "bayesian_best_params.json"; }

// Needs at least one trial for best_value. A folder that cannot be created is not reported here
// but shows up as the failed write.
void BayesianOptimizer::persist_study_result(const Study& study, const Json& best_params) const {
  const fs::path path = bayesian_summary_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  Json summary{{"timestamp", base::fmt_local_iso_micros(base::now())},
               {"study_name", study.name},
               {"best_value", study.best_value()},
               {"best_params", best_params},
               {"n_trials", study.trials.size()}};
  if (!write_training_json(path, summary)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace pelmora::evolution
