/*
 * Turns five-minute closes into a volatility regime and a multiplier, and keeps the answer in a
 * cache file. A lookup first tries that file; when it is too old or a refresh is asked for, the
 * renewal fetches closes, turns them into demeaned percentage log returns, fits the model and
 * compares the last bar's volatility with the long-run level. The estimator searches by calling
 * the likelihood repeatedly, then replays the variance path with the winning parameters. One mutex
 * guards the failure pause and the last fit, and it stays held through fetch and fit, so
 * concurrent callers queue behind one renewal.
 */
#include "market/garch_volatility.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <nlopt.hpp>
#include <numeric>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/active_symbol.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"

namespace pelmora::market {

namespace {

// 252 trading days of 288 five-minute bars.
const double kGarchAnnualisation = std::sqrt(72576.0);
// Serves twice: as the upper bound of the persistence search, and as the point from which the
// long-run volatility no longer comes from the formula, whose divisor 1 - persistence nears zero.
constexpr double kGarchMaxPersistence = 0.999999;
constexpr int kGarchMaxEvaluations = 300;
constexpr std::size_t kGarchMinBars = 50;
constexpr std::size_t kGarchMinCloses = 120;
constexpr std::size_t kGarchMinReturns = 120;

void garch_log(base::LogLevel level, const std::string& message) { base::log(level, "[GARCH] " + message); }

// Divides by n, not n - 1, and gives 0 for an empty span. For {1, 3} the mean is 2, the squares
// sum to 2 and the variance is 1.
double garch_sample_variance(std::span<const double> x) {
  if (x.empty()) return 0.0;
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  return ss / static_cast<double>(x.size());
}

// Holds a view, not a copy: the returns must outlive the optimizer run that reads them.
struct GarchObjectiveData {
  std::span<const double> returns;
};

// x = {persistence, share, log omega, nu}
double garch_negative_objective(unsigned n, const double* x, double* grad, void* data) {
  (void)n;
  (void)grad;  // derivative-free algorithm
  const auto* d = static_cast<const GarchObjectiveData*>(data);
  const double p = x[0], s = x[1];
  // Maps the search point back to model parameters: p = 0.9 and s = 1/9 give alpha 0.1 and beta
  // 0.8. With p below 1 and s in [0, 1], the bounds alone keep alpha and beta non-negative and
  // their sum below 1.
  const double ll = garch_t_log_likelihood(d->returns, std::exp(x[2]), p * s, p * (1.0 - s), x[3]);
  // A huge but finite penalty gives the optimizer a comparable value for an impossible point; fit
  // treats a best value of 1e299 or more as this penalty.
  if (!std::isfinite(ll)) return 1e300;
  return -ll;
}

double garch_round(double x, int digits) { return base::round_half_even(x, digits); }

// A rounded estimate, written as the whole number 0 when it is exactly 0.
Json garch_estimate_json(double x, int digits) {
  // The test comes before the rounding, so a tiny non-zero estimate still takes the rounding path
  // and only an exact 0 becomes the integer.
  if (x == 0.0) return 0;
  return garch_round(x, digits);
}

}  // namespace

double garch_t_log_likelihood(std::span<const double> returns, double omega, double alpha, double beta, double nu) {
  // The negated comparisons also reject NaN. The density below is scaled by nu - 2, so it exists
  // only for nu above 2.
  if (returns.empty() || !(nu > 2.0) || !(omega > 0.0)) return -std::numeric_limits<double>::infinity();
  const double var0 = garch_sample_variance(returns);
  // The part of the log density that does not depend on t, computed once. The nu - 2 scaling gives
  // the innovations unit variance, so sigma2 is the variance of the return itself.
  const double c = std::lgamma((nu + 1.0) / 2.0) - std::lgamma(nu / 2.0) - 0.5 * std::log(M_PI * (nu - 2.0));
  double sigma2 = var0 > 0.0 ? var0 : omega;
  double prev_eps2 = var0;  // the backcast stands for the squared return before the first
  double ll = 0.0;
  for (std::size_t t = 0; t < returns.size(); ++t) {
    // The first return keeps the starting variance. Later ones mix the previous square and
    // variance: omega 0.1, alpha 0.1, beta 0.8, square 4 and variance 1 give 0.1 + 0.4 + 0.8 =
    // 1.3.
    if (t > 0) sigma2 = omega + alpha * prev_eps2 + beta * sigma2;
    if (!(sigma2 > 0.0) || !std::isfinite(sigma2)) return -std::numeric_limits<double>::infinity();
    const double e2 = returns[t] * returns[t];
    ll += c - 0.5 * std::log(sigma2) - (nu + 1.0) / 2.0 * std::log1p(e2 / (sigma2 * (nu - 2.0)));
    prev_eps2 = e2;
  }
  return ll;
}

// Checks the input, searches the bounded space for the best likelihood, then runs the variance
// recursion once more with the result to get the volatility at the last return.
GarchEstimate StudentTGarchEstimator::fit(std::span<const double> returns) {
  if (returns.size() < 10) throw GarchFitError("too few returns for a fit");
  for (double r : returns)
    if (!std::isfinite(r)) throw GarchFitError("returns hold a value that is not finite");
  const double var = garch_sample_variance(returns);
  // Constant returns stop here, since the bounds and the starting point below are built from the
  // logarithm of the variance.
  if (!(var > 0.0)) throw GarchFitError("returns have no variance");

  const double omega_lo = std::log(1e-8);
  // The floor of 2e-8 keeps the upper bound above the lower one. With a variance of 1e-10, ten
  // times it is 1e-9, which would lie below the lower bound of 1e-8.
  const double omega_hi = std::log(std::max(10.0 * var, 2e-8));
  nlopt::opt opt(nlopt::LN_BOBYQA, 4);
  opt.set_lower_bounds({0.0, 0.0, omega_lo, 2.05});
  opt.set_upper_bounds({kGarchMaxPersistence, 1.0, omega_hi, 500.0});
  GarchObjectiveData data{returns};
  opt.set_min_objective(garch_negative_objective, &data);
  opt.set_maxeval(kGarchMaxEvaluations);
  opt.set_xtol_rel(1e-8);
  opt.set_ftol_rel(1e-10);
  // The clamp keeps the start inside the bounds, as NLopt refuses one outside: a variance of 1e-9
  // would start omega at 1e-10, which is raised to 1e-8.
  std::vector<double> x = {0.9, 0.1 / 0.9, std::clamp(std::log(var * 0.1), omega_lo, omega_hi), 8.0};
  opt.set_initial_step({0.05, 0.1, 0.5, 2.0});
  double best = 0.0;
  try {
    // Updates x and best in place. Reaching the evaluation limit is a normal return in NLopt, not
    // an exception, so the best point by then is used.
    opt.optimize(x, best);
  } catch (const nlopt::roundoff_limited&) {
    // The best point found so far stands: the likelihood is flat near it.
    // Convergence warnings of the estimator are silent by design.
  } catch (const std::exception& e) {
    throw GarchFitError(std::string("optimizer failed: ") + e.what());
  }
  if (!std::isfinite(best) || best >= 1e299) throw GarchFitError("likelihood not finite at the estimate");

  GarchEstimate est;
  est.omega = std::exp(x[2]);
  est.alpha = x[0] * x[1];
  est.beta = x[0] * (1.0 - x[1]);
  est.nu = x[3];
  // Must follow the same recursion and starting variance as the likelihood, or last_sigma would
  // not belong to the fitted parameters. It ends at the last return and is no forecast for the
  // next bar.
  double sigma2 = var;
  double prev_eps2 = var;
  for (std::size_t t = 0; t < returns.size(); ++t) {
    if (t > 0) sigma2 = est.omega + est.alpha * prev_eps2 + est.beta * sigma2;
    prev_eps2 = returns[t] * returns[t];
  }
  est.last_sigma = std::sqrt(std::max(sigma2, 0.0));
  return est;
}

// The tests run from the top and are strict: exactly 2.0 is ELEVATED, and exactly 1.5 or 0.5 is
// NORMAL. A NaN fails each comparison and also ends as NORMAL.
std::pair<std::string, double> garch_regime_for_ratio(double ratio) {
  if (ratio > 2.0) return {"HIGH", 0.5};
  if (ratio > 1.5) return {"ELEVATED", 0.75};
  if (ratio < 0.5) return {"LOW", 1.25};
  return {"NORMAL", 1.0};
}

Json garch_error_result(const std::string& reason) {
  // The age of 9999 is a fixed number, not a measured one, and the model parameters of a
  // successful result are absent.
  return Json{{"status", "error"},         {"regime", "UNKNOWN"},
              {"multiplier", 1.0},         {"vol_ratio", 1.0},
              {"current_vol", 0.0},        {"long_run_vol", 0.0},
              {"annualized_vol_pct", 0.0}, {"n_bars", 0},
              {"error", reason},           {"updated_at", base::fmt_utc8(base::now())},
              {"age_seconds", 9999},       {"from_cache", false}};
}

GarchVolatility::GarchVolatility(std::shared_ptr<GarchEstimator> estimator, std::filesystem::path cache_path,
                                 std::shared_ptr<BarSource> source)
    : estimator_(std::move(estimator)), cache_path_(std::move(cache_path)), source_(std::move(source)) {}

// Clears only the pause; the last fit and the cache file stay, so unchanged bars can still reuse
// their estimates.
void GarchVolatility::forget_failure_pause() {
  std::lock_guard lk(mu_);
  paused_.reset();
}

std::shared_ptr<const Json> GarchVolatility::read_cache_shared(double* age_s) const {
  // Probed before the read, so content replaced in between is kept under the older probe.
  const base::FileProbe probe = base::probe_file(cache_path_);
  std::shared_ptr<const Json> content;
  if (probe.missing) {
    cache_memo_.forget(cache_path_);
  } else if (!(content = cache_memo_.find_shared(cache_path_, probe))) {
    if (std::optional<Json> read = base::read_json(cache_path_)) {
      cache_memo_.keep_read(cache_path_, probe, *read);
      content = std::make_shared<const Json>(std::move(*read));
    }
  }
  // JSON that is not a map counts as absent, because callers set keys on the content. On a null
  // return the age is left unwritten.
  if (!content || !content->is_object()) return nullptr;
  const std::optional<double> age = base::file_age_seconds(cache_path_);
  if (!age) return nullptr;
  *age_s = std::max(*age, 0.0);
  return content;
}

// Returns a copy the caller may change; the shared content is const.
std::optional<Json> GarchVolatility::read_cache(double* age_s) const {
  if (std::shared_ptr<const Json> content = read_cache_shared(age_s)) return *content;
  return std::nullopt;
}

// Also answers calls during a pause, so the stale cache is read again each time and its age keeps
// growing.
Json GarchVolatility::failure_answer(const std::string& reason) {
  if (reason == "insufficient_data") return fallback_without_bars(reason);
  return garch_error_result(reason);
}

Json GarchVolatility::fail(const std::string& reason, double mono) {
  // The pause runs from the given time, which a renewal takes before it fetches: if the fetch took
  // 30 s, about 30 s of the 60 remain.
  paused_ = std::make_pair(mono + kGarchFailurePauseSeconds, reason);
  return failure_answer(reason);
}

Json GarchVolatility::fallback_without_bars(const std::string& reason) {
  double age = 0.0;
  // No age limit applies here: a cache of any age is served, with its regime and multiplier
  // unchanged.
  if (auto cached = read_cache(&age)) {
    (*cached)["status"] = "stale";
    (*cached)["age_seconds"] = static_cast<long long>(age);
    return *cached;
  }
  return garch_error_result(reason);
}

std::vector<double> GarchVolatility::fetch_closes() {
  std::vector<double> closes;
  std::string symbol = "XAUUSD";
  try {
    symbol = core::detect_active_symbol();
  } catch (const std::exception& e) {
    // The documented fallback symbol stands in.
    base::log_warning_once(std::string("[GARCH] active symbol lookup failed: ") + e.what());
  }
  try {
    auto source = source_ ? source_ : bar_source();
    Json bars = source->read_bars_from_ea(kGarchBarCount, kGarchFetchTimeoutSeconds, to_text(Timeframe::m5), symbol);
    // An answer that is not an array counts as zero bars and takes the same path as too few.
    const std::size_t n = bars.is_array() ? bars.size() : 0;
    if (n < kGarchMinBars) {
      garch_log(base::LogLevel::warning, "EA Bridge returned " + std::to_string(n) + " bars, need 50+");
      return closes;
    }
    std::vector<std::pair<double, double>> timed;
    timed.reserve(n);
    for (const auto& bar : bars) {
      const Json* close = base::json_find_set(bar, "close");
      if (!close) continue;
      auto value = base::json_to_number(*close, false);
      // A close that is no finite number drops its bar instead of failing the whole fetch.
      if (!value || !std::isfinite(*value)) continue;
      timed.emplace_back(base::json_num(bar, "time", 0.0), *value);
    }
    // Returns are differences of neighbours and the last one sets the current volatility, so the
    // closes must run oldest first. The stable sort keeps bars of equal time in the order
    // received.
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& tc : timed) closes.push_back(tc.second);
    garch_log(base::LogLevel::info, "Fetched " + std::to_string(closes.size()) + " " + symbol +
                                        " M5 bars from EA, last close: " +
                                        (closes.empty() ? std::string("nan") : base::format_fixed(closes.back(), 2)));
  } catch (const std::exception& e) {
    garch_log(base::LogLevel::warning, std::string("EA Bridge fetch failed: ") + e.what());
    // Discards a partly filled list, so an exception reads as no bars and leads to
    // insufficient_data.
    closes.clear();
  }
  return closes;
}

Json GarchVolatility::get_vol_multiplier(bool refresh) {
  std::lock_guard lk(mu_);
  try {
    if (!refresh) {
      double age = 0.0;
      // Looked at before any pause, so a fresh file is served even while fits are paused. An age
      // of exactly 300 s is no longer fresh.
      if (auto cached = read_cache_shared(&age); cached && age < kGarchCacheTtlSeconds) {
        Json out = *cached;
        out["age_seconds"] = static_cast<long long>(age);
        out["from_cache"] = true;
        return out;
      }
    }
    return renew_locked(refresh);
  } catch (const std::exception& e) {
    // Every failure is a result: the neutral error answer, paused like a failed fit.
    base::log_warning_once(std::string("[GARCH] volatility lookup failed: ") + e.what());
    return fail("garch_fit_failed", base::monotonic());
  }
}

void GarchVolatility::renew_if_stale() {
  std::lock_guard lk(mu_);
  try {
    double age = 0.0;
    // Returns without copying the content, which is what this saves over the full lookup.
    if (auto cached = read_cache_shared(&age); cached && age < kGarchCacheTtlSeconds) return;
    renew_locked(false);
  } catch (const std::exception& e) {
    // As get_vol_multiplier answers such a failure.
    base::log_warning_once(std::string("[GARCH] volatility lookup failed: ") + e.what());
    fail("garch_fit_failed", base::monotonic());
  }
}

// Needs the mutex held, as it changes the pause and the last fit. Failures handled here leave
// through fail, which starts a new pause; an exception is left to the caller's handler, which does
// the same.
Json GarchVolatility::renew_locked(bool refresh) {
  // A failure is not retried within its pause: a silent bridge would cost
  // every caller the whole wait for bars, a market the fit cannot take a
  // fit per call.
  const double mono = base::monotonic();
  // The refresh flag is not consulted, so a forced call within the pause also gets the stored
  // failure's answer.
  if (paused_ && mono < paused_->first) return failure_answer(paused_->second);
  paused_.reset();

  std::vector<double> closes = fetch_closes();
  // Passing this is not yet enough for a fit: 120 closes give 119 returns, which the later check
  // rejects, so at least 121 positive closes are needed.
  if (closes.size() < kGarchMinCloses) return fail("insufficient_data", mono);

  // The logarithm needs positive prices. Dropping a close joins its neighbours, so that return
  // spans the gap.
  std::vector<double> positive;
  for (double c : closes)
    if (c > 0.0) positive.push_back(c);
  std::vector<double> returns;
  if (positive.size() >= kGarchMinBars) {
    // Log returns in percent: 2000 to 2002 gives about 0.09995. The volatilities below are
    // therefore percentages too.
    for (std::size_t i = 1; i < positive.size(); ++i)
      returns.push_back(100.0 * (std::log(positive[i]) - std::log(positive[i - 1])));
  }
  if (returns.size() < kGarchMinReturns) return fail("insufficient_returns", mono);
  // The likelihood has no mean term, so the mean is taken out first.
  const double mean = std::accumulate(returns.begin(), returns.end(), 0.0) / static_cast<double>(returns.size());
  for (double& r : returns) r -= mean;

  GarchEstimate est;
  // Compares the closes value by value, so one changed price is enough for a new fit.
  const bool same_bars = !refresh && last_fit_ && last_fit_->first == closes;
  if (same_bars) {
    // No new bar since the last fit: its estimates stand.
    est = last_fit_->second;
  } else {
    try {
      est = estimator_->fit(returns);
    } catch (const std::exception& e) {
      garch_log(base::LogLevel::error, std::string("GARCH fit failed: ") + e.what());
      return fail("garch_fit_failed", mono);
    }
    // Only a successful fit is remembered. The closes are moved away here and must not be read
    // afterwards.
    last_fit_ = std::make_pair(std::move(closes), est);
  }

  // Scales one bar to a year by the square root of 72576, about 269.4: 0.05 percent per bar
  // becomes about 13.47 percent.
  const double current_vol = est.last_sigma * kGarchAnnualisation;
  double long_run_bar = 0.0;
  const double persistence = est.alpha + est.beta;
  if (persistence >= kGarchMaxPersistence) {
    // Near the limit the sample deviation of the returns stands in for the model's long-run level.
    long_run_bar = std::sqrt(garch_sample_variance(returns));
    garch_log(base::LogLevel::warning,
              "alpha+beta=" + base::format_fixed(persistence, 6) + " >= 1 (边界情况)，使用全样本已实现波动率");
  } else {
    // The variance the model reverts to: omega 0.001 with persistence 0.9 gives 0.01, a volatility
    // of 0.1 percent per bar.
    long_run_bar = std::sqrt(est.omega / (1.0 - persistence));
  }
  const double long_run_vol = long_run_bar * kGarchAnnualisation;
  if (!same_bars) {
    garch_log(base::LogLevel::info,
              "GARCH(1,1) fit: omega=" + base::format_fixed(est.omega, 4) +
                  ", alpha=" + base::format_fixed(est.alpha, 4) + ", beta=" + base::format_fixed(est.beta, 4) +
                  ", nu=" + base::format_fixed(est.nu, 1) + ", cond_vol=" + base::format_fixed(est.last_sigma, 4) +
                  "%/5min, annual_vol=" + base::format_fixed(current_vol, 2) +
                  "%, long_run=" + base::format_fixed(long_run_vol, 2) + "%");
  }

  // A long-run level of almost zero gives the neutral ratio 1.0 instead of a division by it.
  const double ratio = long_run_vol > 1e-8 ? current_vol / long_run_vol : 1.0;
  // Uses the unrounded ratio, so 1.5004 is ELEVATED although the result shows vol_ratio as 1.5.
  const auto [regime, multiplier] = garch_regime_for_ratio(ratio);
  Json result = {{"status", "ok"},
                 {"regime", regime},
                 {"multiplier", multiplier},
                 {"vol_ratio", garch_round(ratio, 3)},
                 {"current_vol", garch_round(current_vol, 3)},
                 {"long_run_vol", garch_round(long_run_vol, 3)},
                 {"annualized_vol_pct", garch_round(current_vol, 3)},
                 {"n_bars", static_cast<long long>(returns.size())},
                 {"omega", garch_estimate_json(est.omega, 6)},
                 {"alpha", garch_estimate_json(est.alpha, 4)},
                 {"beta", garch_estimate_json(est.beta, 4)},
                 {"nu", garch_round(est.nu, 1)},
                 {"updated_at", base::fmt_utc8(base::now())},
                 {"age_seconds", 0},
                 {"from_cache", false}};
  // A published view (every reader takes a damaged one as absent).
  // The file's time is the engine's clock, as its age is read: a clock
  // shifted from the file system's (a paper run under an offset) would
  // otherwise make every fresh fit look hours old and refit each call.
  if (base::publish_view_json(cache_path_, result, 2)) {
    base::set_file_mtime(cache_path_, base::now());
    cache_memo_.keep_written(cache_path_, result);
  }
  else
    garch_log(base::LogLevel::warning, "Cache write failed: " + cache_path_.string());
  // Returned even when the cache write failed; the next call then finds no fresh file from this
  // run, but can reuse the last fit if the closes are unchanged.
  return result;
}

std::filesystem::path garch_cache_path() { return core::frozen_path::logs_dir() / "garch_volatility_cache.json"; }

GarchVolatility& process_garch_volatility() {
  // Built once, on the first call, and shared by the whole process, so the pause and the last fit
  // carry over between callers.
  static GarchVolatility model(std::make_shared<StudentTGarchEstimator>(), garch_cache_path());
  return model;
}

Json garch_vol_multiplier(bool refresh) { return process_garch_volatility().get_vol_multiplier(refresh); }

int garch_volatility_tool_main(const std::vector<std::string>& args) {
  bool refresh = false;
  // Starts at 1 to skip the program name. Arguments act in order: help before an unknown argument
  // exits with 0, after it the error exits first with 2.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--refresh") {
      refresh = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: garch_volatility [-h] [--refresh]\n\nGARCH 波动率仓位调整\n\noptions:\n"
                   "  -h, --help  show this help message and exit\n  --refresh   强制刷新缓存\n";
      return 0;
    } else {
      std::cerr << "usage: garch_volatility [-h] [--refresh]\ngarch_volatility: error: unrecognized arguments: " << a
                << "\n";
      return 2;
    }
  }
  // A failed lookup is printed as a result like any other, so the exit code stays 0 and a script
  // must read the status field.
  std::cout << base::dump_pretty(garch_vol_multiplier(refresh), 2) << std::endl;
  return 0;
}

}  // namespace pelmora::market
