#pragma once
// Volatility regime of the traded symbol from a GARCH(1,1) fit with
// Student-t innovations over the last 200 five-minute bars.
//
// The current conditional volatility is compared with the model's long-run
// volatility; the ratio gives one of four regimes and a position-size
// multiplier: HIGH 0.5, ELEVATED 0.75, NORMAL 1.0, LOW 1.25. A successful
// result is kept in `garch_volatility_cache.json` (logs folder of the fixed
// per-user root) for 300 s, shared by every process of the installation; its
// age is the file's modification time read against the engine's clock (a
// file from the future counts as age 0), whatever `updated_at` inside says.
// The file is a published view: replaced atomically without a sync
// (an empty or damaged one reads as absent).
//
// Every failure yields a result, never an exception: no bars (or too few)
// give the old cache as `stale`, else the error `insufficient_data`; too few
// usable returns `insufficient_returns`; a failing fit `garch_fit_failed`.
// Error results carry the neutral multiplier 1.0 and are never written to
// the cache file. A failure of any kind pauses the process's fits for 60 s:
// meanwhile a fresh cache (another process may write one) is still served,
// and every other call gets the failure's answer again (the old cache as
// `stale` after missing bars, else the error result) without asking for
// bars.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/file_memo.hpp"
#include "base/json.hpp"
#include "market/bar_source.hpp"

namespace pelmora::market {

// Estimates of one fit. `last_sigma` is the fitted conditional volatility of
// the last return, in the units of the returns.
struct GarchEstimate {
  double omega = 0.0;
  double alpha = 0.0;
  double beta = 0.0;
  double nu = 10.0;
  double last_sigma = 0.0;
};

class GarchFitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A GARCH(1,1) estimator with standardised Student-t innovations. The
// returns come in demeaned; a failure throws GarchFitError.
class GarchEstimator {
 public:
  virtual ~GarchEstimator() = default;
  virtual GarchEstimate fit(std::span<const double> returns) = 0;
};

// Maximum likelihood with NLopt (bounded, derivative-free) over persistence
// p = alpha + beta in [0, 0.999999) split by a share s in [0, 1] (alpha = p s,
// beta = p (1 - s)), log omega with omega in [1e-8, 10 x variance] and nu in
// [2.05, 500]. Start: alpha 0.1, beta 0.8, nu 8, omega = variance x 0.1;
// the first conditional variance is the sample variance; at most 300
// evaluations.
class StudentTGarchEstimator final : public GarchEstimator {
 public:
  GarchEstimate fit(std::span<const double> returns) override;
};

// The standardised Student-t log-likelihood of the returns under the
// parameters (sigma^2 backcast with the sample variance); -inf where the
// variance path is not positive.
double garch_t_log_likelihood(std::span<const double> returns, double omega, double alpha, double beta, double nu);

inline constexpr double kGarchCacheTtlSeconds = 300.0;
inline constexpr double kGarchFailurePauseSeconds = 60.0;
inline constexpr int kGarchBarCount = 200;
inline constexpr double kGarchFetchTimeoutSeconds = 30.0;

// (regime, multiplier) of a ratio: > 2.0 HIGH 0.5, else > 1.5 ELEVATED 0.75,
// else < 0.5 LOW 1.25, else NORMAL 1.0.
std::pair<std::string, double> garch_regime_for_ratio(double ratio);

// The error result for `reason`, stamped now.
Json garch_error_result(const std::string& reason);

// The model over a bar source, an estimator and a cache file.
class GarchVolatility {
 public:
  // A null source reads the installed one on every call.
  GarchVolatility(std::shared_ptr<GarchEstimator> estimator, std::filesystem::path cache_path,
                  std::shared_ptr<BarSource> source = nullptr);

  // The volatility result. With `refresh` false a cache younger than 300 s
  // is returned as it stands (with its age and `from_cache` true), and an
  // older one is renewed from the bars; the fit runs again only when the bars
  // changed since this process's last fit (a new bar), else its estimates
  // are stamped anew. With `refresh` true a new fit is always attempted.
  // Never throws.
  Json get_vol_multiplier(bool refresh = false);
  // What get_vol_multiplier(false) does to the cache file and the model,
  // for a caller that does not read the answer: a cache younger than 300 s
  // is only looked at (no answer is composed), an older, missing or damaged
  // one is renewed exactly as get_vol_multiplier(false) renews it. Never
  // throws.
  void renew_if_stale();

  const std::filesystem::path& cache_path() const { return cache_path_; }
  // Ends the pause after a failure (tests).
  void forget_failure_pause();

 private:
  // The cache file's content and its age in seconds by the file's
  // modification time on the engine's clock (0 for a file from the future);
  // absent when the file is missing or damaged.
  std::optional<Json> read_cache(double* age_s) const;
  // The same, shared as kept (no copy).
  std::shared_ptr<const Json> read_cache_shared(double* age_s) const;
  // The answer of get_vol_multiplier past a fresh cache (`mu_` held).
  Json renew_locked(bool refresh);
  Json fallback_without_bars(const std::string& reason);
  // The answer of a failure: the old cache as stale after missing bars, else
  // the error result.
  Json failure_answer(const std::string& reason);
  // Starts the pause at `mono` and answers the failure.
  Json fail(const std::string& reason, double mono);
  std::vector<double> fetch_closes();

  std::shared_ptr<GarchEstimator> estimator_;
  std::filesystem::path cache_path_;
  // The cache file as last read or written here: parsed again only when
  // another process (the tool) replaced it.
  mutable base::JsonFileMemo cache_memo_{2};
  std::shared_ptr<BarSource> source_;
  std::mutex mu_;
  // The failure that paused the fits and when the pause ends (monotonic s).
  std::optional<std::pair<double, std::string>> paused_;
  // The closes of this process's last fit and its estimates: the same bars
  // (no new bar since) are not fitted again.
  std::optional<std::pair<std::vector<double>, GarchEstimate>> last_fit_;
};

// `garch_volatility_cache.json` in the fixed per-user logs folder.
std::filesystem::path garch_cache_path();

// The process-wide model (the NLopt estimator, the installed bar source, the
// fixed cache) and its lookup; `market::get_vol_multiplier` reaches it once
// the executable has installed it behind the context services.
GarchVolatility& process_garch_volatility();
Json garch_vol_multiplier(bool refresh = false);

// The tool `garch_volatility`: `--refresh` forces a new fit; prints the
// result as indented JSON. Exit code 0, 2 for a bad argument.
int garch_volatility_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::market
