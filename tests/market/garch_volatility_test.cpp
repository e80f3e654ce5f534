#include "market/garch_volatility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "core/active_symbol.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::TempDir;

// Answers a fixed list of bars and counts the requests.
struct ScriptedBars : BarSource {
  // An empty array plays a bridge that gives no answer.
  Json bars = Json::array();
  int calls = 0;
  double last_timeout = 0.0;
  int last_count = 0;
  Json read_bars_from_ea(int count, double timeout_s, std::string_view, std::string_view) override {
    ++calls;
    last_count = count;
    last_timeout = timeout_s;
    return bars;
  }
};

// Returns fixed estimates and counts the fits.
struct FixedEstimator : GarchEstimator {
  // Chosen for round results: omega 0.5 over 1 - 0.25 - 0.25 gives a long-run variance of 1.0, so
  // last_sigma is itself the volatility ratio.
  GarchEstimate estimate{0.5, 0.25, 0.25, 7.0, 1.0};
  bool fail = false;
  int fits = 0;
  std::size_t last_n = 0;
  GarchEstimate fit(std::span<const double> returns) override {
    // Counted before the throw, so a failed fit shows in the counter too.
    ++fits;
    last_n = returns.size();
    if (fail) throw GarchFitError("did not converge");
    return estimate;
  }
};

// Builds n five-minute bars, oldest first, the last one 300 s before 1'800'000'000. The sine on
// top of the slow drift makes the returns differ from one another, so their deviation is not zero.
Json rising_bars(int n) {
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) {
    const double close = 2400.0 + std::sin(i * 0.7) * 3.0 + i * 0.05;
    bars.push_back({{"time", 1'800'000'000 - (n - i) * 300},
                    {"open", close},
                    {"high", close + 1},
                    {"low", close - 1},
                    {"close", close},
                    {"tick_volume", 100}});
  }
  return bars;
}

// The source and the estimator are shared pointers held by the fixture, so their counters run on
// across the models built within one test. A test that loops over cases has to reset them or
// compare differences.
class GarchVolatilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after a test, so a symbol cached by one test cannot reach the next.
    core::reset_active_symbol_cache();
    source->bars = rising_bars(200);
  }
  void TearDown() override { core::reset_active_symbol_cache(); }
  // Returns a new model on every call. What carries over between two of them is the cache file;
  // the pause after a failure and the memory of the last fit start empty.
  GarchVolatility model() { return GarchVolatility(estimator, cache, source); }
  // A cache file last modified `age_s` seconds ago; the time inside says
  // just written.
  void write_cache(double age_s, Json content) {
    content["updated_at"] = base::fmt_utc8(base::now());
    ASSERT_TRUE(base::atomic_write_json(cache, content));
    // Comes after the write, which would otherwise reset the modification time. The age is cut to
    // whole seconds.
    ASSERT_TRUE(base::set_file_mtime(cache, base::now() - std::chrono::seconds(static_cast<long long>(age_s))));
  }

  AppDirFixture app;
  ClockGuard clock;
  TempDir tmp;
  std::filesystem::path cache = tmp / "garch_volatility_cache.json";
  std::shared_ptr<ScriptedBars> source = std::make_shared<ScriptedBars>();
  std::shared_ptr<FixedEstimator> estimator = std::make_shared<FixedEstimator>();
};

TEST_F(GarchVolatilityTest, FitsTwoHundredBarsAndCachesTheResult) {
  auto m = model();
  Json r = m.get_vol_multiplier();
  EXPECT_EQ(source->last_count, 200);
  EXPECT_EQ(source->last_timeout, 30.0);
  EXPECT_EQ(r["status"], "ok");
  // 200 closes give 199 returns, and the count reported is that of the returns.
  EXPECT_EQ(r["n_bars"], 199);
  EXPECT_EQ(estimator->last_n, 199u);
  // last sigma 1.0 against a long-run sqrt(0.5 / 0.5) = 1.0
  EXPECT_EQ(r["vol_ratio"], 1.0);
  EXPECT_EQ(r["regime"], "NORMAL");
  EXPECT_EQ(r["multiplier"], 1.0);
  // The last sigma of 1.0 times sqrt(72576), about 269.3993, rounded to 269.399.
  EXPECT_DOUBLE_EQ(r["current_vol"].get<double>(), base::round_half_even(std::sqrt(72576.0), 3));
  EXPECT_EQ(r["omega"], 0.5);
  EXPECT_EQ(r["nu"], 7.0);
  EXPECT_EQ(r["age_seconds"], 0);
  EXPECT_EQ(r["from_cache"], false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // The comparison covers the order of the keys as well as their names, so moving a field in the
  // answer breaks this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "regime", "multiplier", "vol_ratio", "current_vol",
                                            "long_run_vol", "annualized_vol_pct", "n_bars", "omega", "alpha", "beta",
                                            "nu", "updated_at", "age_seconds", "from_cache"}));
  // The file holds the very answer returned, with age 0 and from_cache false; a later lookup has
  // to replace those two when it serves the file.
  EXPECT_EQ(pelmora::testing::read_json_file(cache), r);
}

TEST_F(GarchVolatilityTest, CacheServesUntilThreeHundredSeconds) {
  Json stored = {{"status", "ok"}, {"regime", "LOW"}, {"multiplier", 1.25}, {"age_seconds", 0}, {"from_cache", false}};
  write_cache(299, stored);
  auto m = model();
  Json r = m.get_vol_multiplier();
  EXPECT_EQ(r["from_cache"], true);
  EXPECT_EQ(r["age_seconds"], 299);
  EXPECT_EQ(r["regime"], "LOW");
  EXPECT_EQ(source->calls, 0);

  // The limit is exclusive: 299 s was still served, exactly 300 s is not.
  write_cache(300, stored);
  r = m.get_vol_multiplier();
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(estimator->fits, 1);
  EXPECT_EQ(r["from_cache"], false);

  // refresh fits whatever the cache's age
  write_cache(10, stored);
  m.get_vol_multiplier(true);
  EXPECT_EQ(estimator->fits, 2);
}

// An expired cache over the same bars is stamped anew from the last fit's
// estimates; a new bar (or a refresh) fits again.
TEST_F(GarchVolatilityTest, TheSameBarsAreNotFittedAgain) {
  auto m = model();
  const Json first = m.get_vol_multiplier();
  ASSERT_EQ(estimator->fits, 1);

  clock.clock().advance(kGarchCacheTtlSeconds);
  estimator->estimate.last_sigma = 2.0;  // a fit now would tell
  Json r = m.get_vol_multiplier();
  EXPECT_EQ(estimator->fits, 1);
  // The bars are requested a second time, because they are what shows whether a new fit is due;
  // the fit itself is skipped.
  EXPECT_EQ(source->calls, 2);
  EXPECT_EQ(r["from_cache"], false);
  EXPECT_EQ(r["vol_ratio"], first["vol_ratio"]);
  EXPECT_NE(r["updated_at"], first["updated_at"]);
  EXPECT_EQ(pelmora::testing::read_json_file(cache), r);

  clock.clock().advance(kGarchCacheTtlSeconds);
  // Dropping the first of 201 bars leaves 200 with the same times as before, but with prices one
  // step further on and a new last close. The change lies in the prices, not in the count or the
  // times.
  source->bars = rising_bars(201);
  source->bars.erase(source->bars.begin());
  source->bars.back()["close"] = 2410.0;
  r = m.get_vol_multiplier();
  EXPECT_EQ(estimator->fits, 2);
  EXPECT_EQ(r["vol_ratio"], 2.0);

  // The bars have not changed since the previous call, but a refresh skips that comparison and
  // fits again.
  m.get_vol_multiplier(true);
  EXPECT_EQ(estimator->fits, 3);
}

// The engine's clock runs apart from the file system's (here about a month
// ahead, as a paper run under a time offset does): a fit just written is
// still a fresh cache for the next call, and ages on the engine's clock.
TEST_F(GarchVolatilityTest, AFreshFitIsFreshOnTheEnginesClock) {
  // Each call in this test uses a new model, so freshness can come from nothing but the cache
  // file. That works when the file's modification time is set by the engine's clock; the file
  // system's own time would give an age about a month off.
  const Json first = model().get_vol_multiplier();
  ASSERT_EQ(estimator->fits, 1);
  ASSERT_EQ(first["from_cache"], false);

  clock.clock().advance(60);
  Json r = model().get_vol_multiplier();
  EXPECT_EQ(r["from_cache"], true);
  EXPECT_EQ(r["age_seconds"], 60);
  EXPECT_EQ(source->calls, 1);

  // The file is now the full lifetime plus the earlier 60 s old, so the bars are requested again.
  clock.clock().advance(kGarchCacheTtlSeconds);
  r = model().get_vol_multiplier();
  EXPECT_EQ(r["from_cache"], false);
  EXPECT_EQ(source->calls, 2);
}

// A renewal does to the cache file and the model what a lookup does: a fresh
// cache is left as it is (not read for bars, not rewritten), a stale,
// missing or damaged one is renewed with the bytes a lookup writes, and a
// failure pauses the fits as a lookup's does.
TEST_F(GarchVolatilityTest, ARenewalLeavesWhatALookupLeaves) {
  const Json stored = {{"status", "ok"}, {"regime", "LOW"}, {"multiplier", 1.25}, {"age_seconds", 0},
                       {"from_cache", false}};
  struct Case {
    const char* name;
    double age_s;   // below 0: no cache file
    bool damaged;   // the cache file holds no JSON map
    int bars;
  } cases[] = {{"fresh", 299, false, 200},  {"stale", 300, false, 200},     {"missing", -1, false, 200},
               {"damaged", 10, true, 200},  {"stale, no bars", 4000, false, 0}, {"missing, few returns", -1, false, 120}};
  // The lookup and the renewal each get a file of their own, prepared alike, so that neither sees
  // what the other wrote.
  const std::filesystem::path twin_cache = tmp / "twin_cache.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->bars = rising_bars(c.bars);
    for (const auto& path : {cache, twin_cache}) {
      std::filesystem::remove(path);
      if (c.age_s < 0) continue;
      if (c.damaged) {
        // Only 10 s old by its modification time, so it is the broken content and not the age that
        // calls for a renewal.
        ASSERT_TRUE(base::atomic_write_text(path, "[1, 2"));
      } else {
        Json content = stored;
        content["updated_at"] = base::fmt_utc8(base::now());
        ASSERT_TRUE(base::atomic_write_json(path, content));
      }
      ASSERT_TRUE(
          base::set_file_mtime(path, base::now() - std::chrono::seconds(static_cast<long long>(c.age_s))));
    }
    // Both models use the same source and estimator, so the counters are zeroed before each run
    // and compared afterwards.
    source->calls = 0;
    estimator->fits = 0;
    // The clock does not move between the lookup and the renewal. Otherwise the updated_at values
    // would differ and the byte comparison below would fail.
    GarchVolatility looked(estimator, twin_cache, source);
    (void)looked.get_vol_multiplier(false);
    const int lookup_calls = source->calls;
    const int lookup_fits = estimator->fits;
    source->calls = 0;
    estimator->fits = 0;
    GarchVolatility renewed(estimator, cache, source);
    renewed.renew_if_stale();
    EXPECT_EQ(source->calls, lookup_calls);
    EXPECT_EQ(estimator->fits, lookup_fits);
    // With no usable bars a missing file stays missing for both, and an expired one stays in
    // place.
    EXPECT_EQ(std::filesystem::exists(cache), std::filesystem::exists(twin_cache));
    if (std::filesystem::exists(cache)) {
      EXPECT_EQ(base::read_text(cache), base::read_text(twin_cache));
      // Equal bytes are not enough: the modification time decides the freshness, so it has to
      // match as well.
      EXPECT_EQ(base::file_age_seconds(cache), base::file_age_seconds(twin_cache));
    }
    // Half a second on, neither asks for bars again: a renewed cache is
    // fresh, a fresh one still is, and a failure pauses both.
    clock.clock().advance(0.5);
    const int before = source->calls;
    renewed.renew_if_stale();
    (void)looked.get_vol_multiplier(false);
    EXPECT_EQ(source->calls, before);
  }
}

TEST_F(GarchVolatilityTest, SilentBridgeServesTheOldCacheAsStale) {
  Json stored = {{"status", "ok"}, {"regime", "HIGH"}, {"multiplier", 0.5}, {"age_seconds", 0}, {"from_cache", false}};
  write_cache(4000, stored);
  source->bars = Json::array();
  auto m = model();
  Json r = m.get_vol_multiplier();
  // The old numbers come back, but the status says stale and from_cache stays false. A caller that
  // wants to know whether the values are current must look at the status.
  EXPECT_EQ(r["status"], "stale");
  EXPECT_EQ(r["age_seconds"], 4000);
  EXPECT_EQ(r["from_cache"], false);
  EXPECT_EQ(r["regime"], "HIGH");
}

TEST_F(GarchVolatilityTest, NoBarsNoCacheIsInsufficientData) {
  source->bars = rising_bars(49);
  auto m = model();
  Json r = m.get_vol_multiplier();
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"], "insufficient_data");
  EXPECT_EQ(r["regime"], "UNKNOWN");
  // The error answer still carries a multiplier and a ratio of 1.0, which leave a product
  // unchanged, and 9999 in place of a real age.
  EXPECT_EQ(r["multiplier"], 1.0);
  EXPECT_EQ(r["vol_ratio"], 1.0);
  EXPECT_EQ(r["age_seconds"], 9999);
  EXPECT_FALSE(r.contains("omega"));
  // The error itself is not written, so a later lookup cannot mistake it for a cached result.
  EXPECT_FALSE(std::filesystem::exists(cache));
}

// The cache's age is the file's modification time, whatever the time
// written inside it says; a file from the future is 0 s old.
TEST_F(GarchVolatilityTest, CacheAgeIsTheFilesModificationTime) {
  struct Case {
    const char* name;
    const char* updated_at;  // "" leaves it out; "now" the engine's time
    double mtime_age;
    bool served;
    long long age_seconds;
  } cases[] = {
      {"file 299 s old, fresh inside", "now", 299.0, true, 299},
      {"file 400 s old, fresh inside", "now", 400.0, false, 0},
      {"file just written, old inside", "2020-01-01T00:00:00+08:00", 7.0, true, 7},
      {"file from the future", "now", -3600.0, true, 0},
      {"no time inside", "", 10.0, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json stored = {{"status", "ok"}, {"regime", "LOW"}, {"multiplier", 1.25}, {"age_seconds", 0}, {"from_cache", false}};
    if (std::string(c.updated_at) == "now") stored["updated_at"] = base::fmt_utc8(base::now());
    else if (*c.updated_at) stored["updated_at"] = c.updated_at;
    ASSERT_TRUE(base::atomic_write_json(cache, stored));
    // A negative age puts the modification time ahead of the clock: -3600 means one hour in the
    // future, which is reported as 0 s and served.
    ASSERT_TRUE(base::set_file_mtime(cache, base::now() - std::chrono::seconds(static_cast<long long>(c.mtime_age))));
    // The source's counter runs on through the cases, so only its increase says whether this case
    // asked for bars.
    const int calls_before = source->calls;
    auto m = model();
    Json r = m.get_vol_multiplier();
    if (c.served) {
      EXPECT_EQ(r["from_cache"], true);
      EXPECT_EQ(r["regime"], "LOW");
      EXPECT_EQ(r["age_seconds"], c.age_seconds);
      EXPECT_EQ(source->calls, calls_before);
    } else {
      EXPECT_EQ(r["from_cache"], false);
      EXPECT_EQ(r["status"], "ok");
      EXPECT_EQ(source->calls, calls_before + 1);
    }
    std::filesystem::remove(cache);
  }
}

// Without bars the old cache comes back as stale with the file's age,
// whatever the time inside says; a damaged file is no cache.
TEST_F(GarchVolatilityTest, StaleAnswerCarriesTheFilesAge) {
  source->bars = Json::array();
  struct Case {
    const char* name;
    std::string content;
    long long mtime_age;
    std::string want_status;
    long long want_age;
  } cases[] = {
      {"400 s old, fresh inside", "", 400, "stale", 400},
      {"old", "", 4000, "stale", 4000},
      {"damaged", "{\"status\": \"ok\", \"reg", 7, "error", 9999},
  };
  // The damaged file is just 7 s old, yet it gives an error with age 9999 and not a stale answer,
  // because there is no content left to serve.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json stored = {{"status", "ok"},      {"regime", "HIGH"},   {"multiplier", 0.5},
                   {"updated_at", base::fmt_utc8(base::now())}, {"age_seconds", 0}, {"from_cache", false}};
    if (c.content.empty()) ASSERT_TRUE(base::atomic_write_json(cache, stored));
    else pelmora::testing::write_file(cache, c.content);
    ASSERT_TRUE(base::set_file_mtime(cache, base::now() - std::chrono::seconds(c.mtime_age)));
    auto m = model();
    Json r = m.get_vol_multiplier();
    EXPECT_EQ(r["status"], c.want_status);
    EXPECT_EQ(r["age_seconds"], c.want_age);
  }
}

// Any failure pauses the fits for 60 s: the calls in between answer the same
// failure without asking for bars or fitting again.
TEST_F(GarchVolatilityTest, AFailureIsNotRetriedWithinItsPause) {
  struct Case {
    const char* name;
    int bars;
    bool fit_fails;
    const char* error;
  } cases[] = {{"no bars", 0, false, "insufficient_data"},
               {"too few returns", 120, false, "insufficient_returns"},
               {"the fit fails", 200, true, "garch_fit_failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->bars = rising_bars(c.bars);
    source->calls = 0;
    estimator->fail = c.fit_fails;
    estimator->fits = 0;
    // A new model per case, since a pause left by the previous one would hide the failure under
    // test.
    auto m = model();
    EXPECT_EQ(m.get_vol_multiplier()["error"], c.error);
    // Zero for the two cases that stop before the fit, one for the case where the fit itself
    // throws.
    const int fits = estimator->fits;
    // The steps add up to 59.9 s, just inside the pause; the 0.2 s after the loop take it to 60.1
    // s.
    for (double step : {1.0, 30.0, 28.9}) {
      clock.clock().advance(step);
      EXPECT_EQ(m.get_vol_multiplier()["error"], c.error);
      // A refresh bypasses the cache but not the pause, so repeated refreshes do not get through
      // to a failing source.
      EXPECT_EQ(m.get_vol_multiplier(true)["error"], c.error);
    }
    EXPECT_EQ(source->calls, 1);
    EXPECT_EQ(estimator->fits, fits);
    EXPECT_FALSE(std::filesystem::exists(cache));
    // After the pause the next call tries again, and succeeds on good bars.
    clock.clock().advance(0.2);
    source->bars = rising_bars(200);
    estimator->fail = false;
    EXPECT_EQ(m.get_vol_multiplier()["status"], "ok");
    EXPECT_EQ(source->calls, 2);
    std::filesystem::remove(cache);
  }
}

// Follows the pause on one model: at 59 s even a refresh is held back, at 61 s the bars are
// requested again. The refresh after the success goes straight through, which makes three
// requests.
TEST_F(GarchVolatilityTest, AFailedFetchPausesFetchingForSixtySeconds) {
  source->bars = Json::array();
  auto m = model();
  EXPECT_EQ(m.get_vol_multiplier()["error"], "insufficient_data");
  EXPECT_EQ(source->calls, 1);
  clock.clock().advance(59);
  EXPECT_EQ(m.get_vol_multiplier()["error"], "insufficient_data");
  EXPECT_EQ(m.get_vol_multiplier(true)["error"], "insufficient_data");
  EXPECT_EQ(source->calls, 1);
  clock.clock().advance(2);
  source->bars = rising_bars(200);
  EXPECT_EQ(m.get_vol_multiplier()["status"], "ok");
  EXPECT_EQ(source->calls, 2);
  // a successful fetch leaves no pause behind
  EXPECT_EQ(m.get_vol_multiplier(true)["status"], "ok");
  EXPECT_EQ(source->calls, 3);
}

// There are two separate minimums, 120 closes and 120 returns. As n closes give n - 1 returns, 119
// closes miss the first, 120 miss the second, and 121 are the smallest number that passes.
TEST_F(GarchVolatilityTest, TooFewUsableClosesOrReturns) {
  struct Case {
    const char* name;
    int bars;
    std::string want;
  } cases[] = {{"120 closes give 119 returns", 120, "insufficient_returns"},
               {"119 closes", 119, "insufficient_data"},
               {"121 closes", 121, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source->bars = rising_bars(c.bars);
    // The model is built anew so that the pause from a failed case does not answer for the next
    // one.
    auto m = model();
    Json r = m.get_vol_multiplier(true);
    if (c.want.empty()) {
      EXPECT_EQ(r["status"], "ok");
      EXPECT_EQ(r["n_bars"], 120);
    } else {
      EXPECT_EQ(r["error"], c.want);
    }
  }
  // missing closes are dropped before counting
  Json bars = rising_bars(125);
  // Leaves 120 closes in 125 bars, hence 119 returns. Counting bars instead of closes would let
  // this list through.
  for (int i = 0; i < 5; ++i) bars[i].erase("close");
  source->bars = bars;
  auto m = model();
  EXPECT_EQ(m.get_vol_multiplier(true)["error"], "insufficient_returns");
}

// With a long-run volatility of 1.0, last_sigma is the ratio. The boundaries belong to the calmer
// side: 2.0 is still ELEVATED and 1.5 still NORMAL. At the lower end 0.5 is NORMAL, and LOW starts
// below it.
TEST_F(GarchVolatilityTest, RatioBoundariesAndTheirRegimes) {
  struct Case {
    double last_sigma;
    const char* regime;
    double multiplier;
  } cases[] = {{2.0, "ELEVATED", 0.75}, {1.5, "NORMAL", 1.0},     {0.5, "NORMAL", 1.0},
               {2.01, "HIGH", 0.5},     {1.51, "ELEVATED", 0.75}, {0.49, "LOW", 1.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_sigma);
    estimator->estimate.last_sigma = c.last_sigma;
    auto m = model();
    // The refresh matters here: the bars stay the same and the cache is fresh, so a plain lookup
    // would return the previous case's regime.
    Json r = m.get_vol_multiplier(true);
    EXPECT_EQ(r["regime"], c.regime);
    EXPECT_EQ(r["multiplier"], c.multiplier);
  }
  EXPECT_EQ(garch_regime_for_ratio(2.0).first, "ELEVATED");
  EXPECT_EQ(garch_regime_for_ratio(1.5).first, "NORMAL");
  EXPECT_EQ(garch_regime_for_ratio(0.5).first, "NORMAL");
}

TEST_F(GarchVolatilityTest, NearUnitPersistenceUsesTheSampleDeviation) {
  // Alpha and beta add up to 0.9999996, which leaves 4e-7 as the divisor. The usual formula would
  // give a long-run variance of 0.5 / 4e-7 = 1,250,000, a sigma of about 1118.
  estimator->estimate = {0.5, 0.4999996, 0.5, 6.0, 1.0};
  auto m = model();
  Json r = m.get_vol_multiplier(true);
  // long-run from the returns themselves, not sqrt(omega / 4e-7)
  std::vector<double> closes;
  for (const auto& b : source->bars) closes.push_back(b["close"].get<double>());
  std::vector<double> ret;
  // Log returns in percent. The factor of 100 has to match the model's, or the deviation below
  // would be off by the same factor.
  for (std::size_t i = 1; i < closes.size(); ++i) ret.push_back(100 * (std::log(closes[i]) - std::log(closes[i - 1])));
  double mean = 0;
  for (double x : ret) mean += x;
  mean /= ret.size();
  double ss = 0;
  for (double x : ret) ss += (x - mean) * (x - mean);
  // Divides by n and not by n - 1; the difference would show in the rounded result.
  const double sd = std::sqrt(ss / ret.size());
  EXPECT_DOUBLE_EQ(r["long_run_vol"].get<double>(), base::round_half_even(sd * std::sqrt(72576.0), 3));
}

TEST_F(GarchVolatilityTest, FailedFitIsAnErrorNeverCached) {
  estimator->fail = true;
  auto m = model();
  Json r = m.get_vol_multiplier(true);
  EXPECT_EQ(r["error"], "garch_fit_failed");
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(GarchVolatilityTest, ExactZeroEstimatesAreWrittenAsWholeZero) {
  // With both at zero the long-run sigma is sqrt(0.5), about 0.707, so the ratio is 0.6 / 0.707,
  // about 0.85, which is NORMAL.
  estimator->estimate = {0.5, 0.0, 0.0, 5.0, 0.6};
  auto m = model();
  Json r = m.get_vol_multiplier(true);
  // Checks the JSON type, because a comparison by value would treat 0 and 0.0 as equal.
  EXPECT_TRUE(r["alpha"].is_number_integer());
  EXPECT_TRUE(r["beta"].is_number_integer());
  EXPECT_EQ(r["regime"], "NORMAL");
}

TEST_F(GarchVolatilityTest, UpdatedAtIsUtcPlusEightWhateverTheZone) {
  for (const char* tz : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    pelmora::testing::EnvGuard env;
    env.set("TZ", tz);
    // Makes the C library read the changed TZ; without it the conversions could go on using the
    // previous zone. The call after the loop does the same once the last guard is gone.
    tzset();
    auto m = model();
    // The fixture's clock stands at 1'800'000'000, which is 08:00 UTC on that day and so 16:00 at
    // +08:00.
    EXPECT_EQ(m.get_vol_multiplier(true)["updated_at"], "2027-01-15T16:00:00+08:00");
  }
  tzset();
}

// A GARCH(1,1) series with standardised Student-t innovations.
std::vector<double> simulate_garch_t(double omega, double alpha, double beta, double nu, int n, unsigned seed) {
  // The fixed seed makes runs repeatable on one standard library. The distribution's algorithm is
  // left to the implementation, so another library may give a different series, and the tolerances
  // have to allow for that.
  std::mt19937_64 rng(seed);
  std::student_t_distribution<double> t(nu);
  // A Student-t variable has variance nu / (nu - 2), and this factor brings it to 1. For nu = 6 it
  // is sqrt(4 / 6), about 0.816.
  const double scale = std::sqrt((nu - 2.0) / nu);
  // Starts at the long-run variance: 0.02 / (1 - 0.98) = 1.0 for the values used below.
  double sigma2 = omega / (1.0 - alpha - beta);
  double prev = 0.0;
  std::vector<double> out;
  for (int i = 0; i < n + 500; ++i) {
    // Uses the previous step's return, so it has to run before prev is overwritten.
    sigma2 = omega + alpha * prev * prev + beta * sigma2;
    prev = std::sqrt(sigma2) * t(rng) * scale;
    // The first 500 values are dropped, so the start from a zero return leaves next to no trace in
    // the series.
    if (i >= 500) out.push_back(prev);
  }
  return out;
}

TEST(StudentTGarchEstimator, RecoversTheParametersOfASimulatedSeries) {
  const double omega = 0.02, alpha = 0.08, beta = 0.9, nu = 6.0;
  auto r = simulate_garch_t(omega, alpha, beta, nu, 6000, 20261214);
  // The sample mean is taken out first, and the likelihoods at the end are compared on the same
  // centred series.
  double mean = 0;
  for (double x : r) mean += x;
  mean /= r.size();
  for (double& x : r) x -= mean;
  StudentTGarchEstimator est;
  GarchEstimate e = est.fit(r);
  EXPECT_NEAR(e.alpha, alpha, 0.03);
  EXPECT_NEAR(e.beta, beta, 0.04);
  // The sum is held to a tighter margin than either part, since alpha and beta can trade off
  // against each other while their sum stays well determined.
  EXPECT_NEAR(e.alpha + e.beta, alpha + beta, 0.02);
  EXPECT_NEAR(e.nu, nu, 2.0);
  EXPECT_NEAR(e.omega, omega, 0.015);
  EXPECT_GT(e.last_sigma, 0.0);
  // the estimate is at least as likely as the truth
  EXPECT_GE(garch_t_log_likelihood(r, e.omega, e.alpha, e.beta, e.nu) + 1e-6,
            garch_t_log_likelihood(r, omega, alpha, beta, nu));
}

TEST(StudentTGarchEstimator, RefusesSeriesItCannotFit) {
  StudentTGarchEstimator est;
  // Returns that are all zero have no variance to model.
  std::vector<double> flat(200, 0.0);
  EXPECT_THROW(est.fit(flat), GarchFitError);
  // These two returns do vary, so here it is the length of the series that is refused.
  std::vector<double> few = {0.1, -0.2};
  EXPECT_THROW(est.fit(few), GarchFitError);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
