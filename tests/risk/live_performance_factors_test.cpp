/*
 * Turns rows of a trading ledger into verdicts per strategy, session, regime and entry, and checks
 * that the verdicts fold correctly into one pretrade profile. The fixture tests append rows, call
 * refresh or load, and compare the returned JSON with what is or is not stored at
 * performance_factors_path(). The other tests skip the ledger and pass hand-made numbers, labels
 * or buckets straight to the verdict table, the normalizers and the profile builder. Row order
 * matters in the ledger tests, because loss streaks are counted over successive closes.
 */
#include "risk/live_performance_factors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
namespace lpf = live_performance_factors;

// Googletest builds a new fixture object for each TEST_F, so the row counter restarts at zero in
// each test and tickets begin again at 1000.
class PerformanceFactors : public ::testing::Test {
 protected:
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  // Number of rows written so far in this test; it supplies both the ticket number and the
  // timestamp offset of the next row.
  int minute = 0;

  // The path is computed on each call, so it follows the logs directory in force at that moment.
  fs::path ledger() const { return core::get_logs_dir() / "trading_ledger.ndjson"; }

  // One closed trade, a minute after the previous one.
  void close(const std::string& strategy, double pnl, Json extra = Json::object()) {
    // Braced initializers are evaluated left to right, so the ticket reads minute before the
    // timestamp increments it. The first row gets ticket 1000 at one hour before now, the second
    // 1001 at 59 minutes before. From the 61st row on, the timestamps would reach the present and
    // then the future.
    Json row{{"ticket", 1000 + minute}, {"side", "BUY"},       {"pnl", pnl},      {"session", "LONDON"},
             {"regime", "WEAK_TREND"},  {"strategy", strategy}, {"action", "CLOSE"},
             {"ts", base::fmt_iso_utc(base::now() - std::chrono::hours(1) + std::chrono::minutes(minute++))}};
    // Keys in extra replace the defaults above, so {"action", "OPEN"} turns the row into an
    // opening, while an unknown key such as "reason" is simply added.
    for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
    base::append_ndjson(ledger(), row);
  }
};

TEST_F(PerformanceFactors, EmptyOrUnusableLedgersReportWhyAndWriteNothing) {
  // No row has been appended yet, so this is the answer for an absent ledger: a category such as
  // strategy is still present, as an empty object, and callers can index it.
  Json none = refresh_live_performance_factors();
  EXPECT_EQ(none["available"], false);
  EXPECT_EQ(none["error"], "NO_TRADE_DATA");
  EXPECT_EQ(none["strategy"], Json::object());

  // Two rows that must be refused for different reasons: the first by the recovery wording in its
  // reason, the second by its blank strategy. The quality counters below keep the two causes
  // apart, one each.
  close("ema_macd", -5.0, {{"reason", "ghost fill recovered"}});
  close("", 3.0);
  Json unusable = refresh_live_performance_factors();
  EXPECT_EQ(unusable["error"], "NO_USABLE_CLOSE_TRADES");
  // The whole object is compared, so an extra or a dropped quality key fails here as well as a
  // wrong count.
  EXPECT_EQ(unusable["quality"], (Json{{"ready", false},
                                       {"usable_trade_count", 0},
                                       {"min_bucket_trades", 5},
                                       {"excluded_incomplete_count", 1},
                                       {"excluded_recovered_count", 1}}));
  // Covers both refreshes above: neither kind of failure may leave a factors file that a later
  // load could pick up.
  EXPECT_FALSE(fs::exists(performance_factors_path()));
}

TEST_F(PerformanceFactors, FourLossesWarmUpAndTheFifthBlocks) {
  // One trade short of min_bucket_trades, which is 5. The bucket is listed with its count in the
  // reason, but it is not usable, even with a record of nothing but losses.
  for (int i = 0; i < 4; ++i) close("ema_macd", -10.0);
  Json four = refresh_live_performance_factors();
  const Json& warm = four["strategy"]["ema_macd"];
  EXPECT_EQ(warm["decision"], "neutral");
  EXPECT_EQ(warm["reason"], "warmup:4<5");
  EXPECT_EQ(warm["usable"], false);

  // The fifth loss completes the sample. Gross profit is 0 against a gross loss of 50, so the
  // profit factor is 0.00, the win rate 0.0 and the streak 5, and the verdict jumps from neutral
  // to block.
  close("ema_macd", -10.0);
  Json five = refresh_live_performance_factors();
  const Json& blocked = five["strategy"]["ema_macd"];
  EXPECT_EQ(blocked["decision"], "block");
  EXPECT_EQ(blocked["profit_factor"], 0.0);
  EXPECT_EQ(blocked["live_multiplier"], 0.25);
  EXPECT_EQ(blocked["reason"], "pf=0.00|wr=0.0|loss_streak=5|trades=5");
  // The session bucket never blocks: the same trades only down-weight it.
  EXPECT_EQ(five["session"]["LONDON"]["decision"], "downweight");
  // The pretrade section lists blocked strategies as objects with a name, not as bare strings.
  EXPECT_EQ(five["pretrade"]["blocked_strategies"][0]["name"], "ema_macd");
  EXPECT_EQ(five["quality"]["blocked_strategy_count"], 1);
  EXPECT_EQ(five["available"], true);

  // Stored ASCII-escaped, in the documented key order.
  const std::string text = testing::read_file(performance_factors_path());
  // The key order is compared below, so Json has to keep insertion order through writing and
  // parsing. A sorted map would put "entry" before "error" and fail.
  Json stored = testing::read_json_file(performance_factors_path());
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "error", "updated_at", "last_updated", "factors", "summary",
                                            "quality", "session", "regime", "strategy", "interpreter", "entry",
                                            "pretrade"}));
  // The entry key joins strategy, coarse regime, session, entry style and side. WEAK_TREND in the
  // row becomes TRENDING, and MARKET is filled in because close() writes no entry style.
  EXPECT_EQ(stored["entry"].begin().key(), "ema_macd|TRENDING|LONDON|MARKET|BUY");
}

TEST_F(PerformanceFactors, AFailedWriteKeepsTheResultAndReportsIt) {
  for (int i = 0; i < 5; ++i) close("ema_macd", 10.0);
  // create_directories makes the target path itself a directory with a child in it, so putting a
  // file in its place fails while the calculation is unaffected.
  fs::create_directories(performance_factors_path() / "in-the-way");  // the target cannot be replaced
  Json f = refresh_live_performance_factors();
  EXPECT_EQ(f["available"], true);
  // ASSERT stops the test if error is null; the get<std::string>() on the next line would
  // otherwise throw instead of reporting a failed expectation.
  ASSERT_TRUE(f["error"].is_string());
  EXPECT_NE(f["error"].get<std::string>().find("performance_factors.json"), std::string::npos);
  // Five wins leave no gross loss to divide by, and the bucket must still come out as favor.
  EXPECT_EQ(f["strategy"]["ema_macd"]["decision"], "favor");
}

// A ledger without a usable close is not read again while it stays the same
// settled file: here its bytes are changed in place behind the engine's back
// (same size, same modification time), and the remembered answer stands;
// once the file's time moves, the ledger is read and its usable closes count.
TEST_F(PerformanceFactors, ANoUsableAnswerIsRememberedByTheLedgersIdentity) {
  // A session of UNKNOWN makes a close incomplete, so all five rows are excluded although
  // strategy, regime and profit are filled in.
  for (int i = 0; i < 5; ++i) close("ema_macd", 10.0, {{"session", "UNKNOWN"}});
  // Thirty seconds back on the file system's own clock, which ClockGuard does not control, so that
  // the ledger counts as settled and its answer may be remembered.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  fs::last_write_time(ledger(), settled);
  EXPECT_EQ(refresh_live_performance_factors()["error"], "NO_USABLE_CLOSE_TRADES");

  std::string text = base::read_text(ledger()).value_or("");
  // Both quoted words are 9 characters long, so the file size stays the same. The loop ends
  // because the replacement does not contain the text being searched for.
  for (std::size_t at; (at = text.find("\"UNKNOWN\"")) != std::string::npos;) text.replace(at, 9, "\"NEWYORK\"");
  {
    // Opening with in and out together does not truncate, so the bytes are overwritten from the
    // start. The enclosing block closes the stream before the time is set again; a later flush
    // would move the modification time.
    std::ofstream out(ledger(), std::ios::in | std::ios::out | std::ios::binary);  // in place: the same inode
    out << text;
  }
  // Writing moved the modification time, so it is put back to make the ledger look untouched.
  fs::last_write_time(ledger(), settled);
  // The remembered answer carries its quality counters too: still 5 incomplete rows, although the
  // rows on disk now name a session.
  const Json remembered = refresh_live_performance_factors();
  EXPECT_EQ(remembered["error"], "NO_USABLE_CLOSE_TRADES");
  EXPECT_EQ(remembered["quality"]["excluded_incomplete_count"], 5);
  EXPECT_FALSE(fs::exists(performance_factors_path()));

  // One second is enough to make the ledger count as changed. The rows say "NEWYORK", and the
  // bucket appears under the normalized NEW_YORK.
  fs::last_write_time(ledger(), settled + std::chrono::seconds(1));
  const Json read_again = refresh_live_performance_factors();
  EXPECT_EQ(read_again["available"], true) << read_again.dump();
  EXPECT_EQ(read_again["session"]["NEW_YORK"]["trades"], 5);
  EXPECT_TRUE(fs::exists(performance_factors_path()));
}

TEST_F(PerformanceFactors, OpeningRowsAreNotTrades) {
  close("ema_macd", -10.0);
  // An opening row with zero profit between two losses. Counted as a trade it would give 3 trades
  // and 1 breakeven, and could split the streak; skipped, it leaves 2 trades and a streak of 2.
  close("ema_macd", 0.0, {{"action", "OPEN"}});
  close("ema_macd", -10.0);
  Json f = refresh_live_performance_factors();
  const Json& b = f["strategy"]["ema_macd"];
  EXPECT_EQ(b["trades"], 2);
  EXPECT_EQ(b["breakeven"], 0);
  EXPECT_EQ(b["recent_loss_streak"], 2);
  EXPECT_EQ(f["summary"]["total_trades"], 2);
  EXPECT_EQ(f["summary"]["consecutive_losses_now"], 2);
}

TEST(PerformanceVerdict, FollowsTheTableFirstMatchWins) {
  // Win rates are percentages and pf is a ratio. The first two rows hold the same numbers under
  // different categories, showing that the category alone turns a down-weight into a block. The
  // last row misses favor by a win rate of 59.9 against 60.0, although its profit factor of 2.0 is
  // higher.
  struct Case {
    const char* category;
    long long trades;
    double wr, pf, total;
    long long streak;
    const char* decision;
    double mult, bias;
  } cases[] = {
      {"session", 9, 20.0, 0.4, -50, 4, "downweight", 0.72, -0.03},  // a session never blocks
      {"strategy", 9, 20.0, 0.4, -50, 4, "block", 0.25, -0.12},
      {"strategy", 6, 20.0, 0.9, -5, 3, "block", 0.25, -0.12},       // the streak test
      {"entry", 8, 35.0, 0.9, -1, 0, "downweight", 0.55, -0.06},
      {"regime", 10, 60.0, 1.35, 20, 0, "favor", 1.03, 0.01},
      {"strategy", 10, 60.0, 1.35, 20, 0, "favor", 1.06, 0.03},
      {"regime", 10, 59.9, 2.0, 20, 0, "neutral", 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + " pf=" + std::to_string(c.pf));
    // The verdict depends on the arguments alone, so no fixture, clock or ledger is needed here.
    Json v = lpf::bucket_verdict(c.category, c.trades, c.wr, c.pf, c.total, c.streak);
    EXPECT_EQ(v["decision"], c.decision);
    // Exact comparison is intended: the multiplier and the bias must be the table's own values,
    // not something close to them.
    EXPECT_EQ(v["live_multiplier"], c.mult);
    EXPECT_EQ(v["confidence_bias"], c.bias);
  }
  // A neutral bucket reports its trade count instead of its ratios. The down-weighted session on
  // the next line ends at the loss streak, while a blocked strategy's reason also carries
  // trades=N.
  EXPECT_EQ(lpf::bucket_verdict("regime", 10, 50.0, 1.0, 1, 0)["reason"], "stable:10");
  EXPECT_EQ(lpf::bucket_verdict("session", 9, 20.0, 0.4, -50, 4)["reason"], "pf=0.40|wr=20.0|loss_streak=4");
}

TEST(PerformanceLabels, CoarseRegimeAndSessionLabels) {
  // Labels are trimmed and upper-cased before they are matched. A label outside the known groups
  // passes through unchanged, as STEALTH_TREND does, and a blank one becomes UNKNOWN.
  EXPECT_EQ(lpf::normalize_regime_label(" strong_trend "), "TRENDING");
  EXPECT_EQ(lpf::normalize_regime_label("sideways"), "RANGING");
  EXPECT_EQ(lpf::normalize_regime_label("mixed"), "TRANSITION");
  EXPECT_EQ(lpf::normalize_regime_label("STEALTH_TREND"), "STEALTH_TREND");
  EXPECT_EQ(lpf::normalize_regime_label(""), "UNKNOWN");
  EXPECT_EQ(lpf::normalize_session_label("asia-london"), "ASIA_LONDON_OVERLAP");
  EXPECT_EQ(lpf::normalize_session_label("London NY overlap"), "LONDON_NY_OVERLAP");
  EXPECT_EQ(lpf::normalize_session_label("newyork"), "NEW_YORK");
  EXPECT_EQ(lpf::normalize_session_label(" "), "UNKNOWN");
}

// A factors map with one usable bucket per given category.
Json factors_with(std::initializer_list<std::pair<const char*, Json>> buckets) {
  // Quality is marked ready, as the profile would see it after a successful refresh.
  Json f{{"quality", {{"ready", true}, {"usable_trade_count", 40}}}};
  for (const auto& [category, bucket] : buckets) {
    Json b = bucket;
    b["usable"] = true;
    // Buckets are filed under their own name, so two in one category with the same name would
    // leave the later one.
    f[category][b["name"].get<std::string>()] = b;
  }
  return f;
}

// The block flag is derived from the decision, so the two fields cannot contradict each other in a
// test.
Json bucket(const char* name, const char* decision, double mult, double bias, const char* reason = "r") {
  return Json{{"name", name},       {"decision", decision},  {"block", std::string(decision) == "block"},
              {"live_multiplier", mult}, {"confidence_bias", bias}, {"reason", reason}};
}

TEST(PretradeProfile, CombinesTheMatchedBuckets) {
  // The strategy is in upper case, session and side in lower case and the regime is the fine
  // label. The buckets are found only if the builder normalizes all of them first.
  const Json signal{{"payload",
                     {{"strategy_id", "EMA_MACD"}, {"regime", "WEAK_TREND"}, {"session", "london"}, {"side", "buy"}}}};
  // A favoured strategy, then a down-weighted session: 0.72.
  Json p = build_pretrade_performance_profile(
      signal, Json::object(),
      factors_with({{"strategy", bucket("ema_macd", "favor", 1.06, 0.03)},
                    {"session", bucket("LONDON", "downweight", 0.72, -0.03)}}));
  // Multiplying would give 1.06 x 0.72 = 0.7632; the expected 0.72 shows that the down-weight
  // takes over from the favour. The biases do add up: 0.03 - 0.03 = 0.
  EXPECT_EQ(p["live_multiplier"], 0.72);
  EXPECT_EQ(p["confidence_bias"], 0.0);
  EXPECT_EQ(p["entry_key"], "ema_macd|TRENDING|LONDON|MARKET|BUY");
  EXPECT_EQ(p["advisories"], (Json{"strategy:favor:r", "session:downweight:r"}));
  // A down-weighted strategy, then a favoured regime: stays 0.55.
  p = build_pretrade_performance_profile(signal, Json::object(),
                                         factors_with({{"strategy", bucket("ema_macd", "downweight", 0.55, -0.06)},
                                                       {"regime", bucket("TRENDING", "favor", 1.03, 0.01)}}));
  // The reverse order must not lift the result: neither the product 0.5665 nor the later 1.03 may
  // win over 0.55.
  EXPECT_EQ(p["live_multiplier"], 0.55);
  // A blocked strategy and a blocked entry: biases clamp to -0.15, the
  // strategy is named first.
  p = build_pretrade_performance_profile(
      signal, Json::object(),
      factors_with({{"strategy", bucket("ema_macd", "block", 0.25, -0.12, "pf=0.40|wr=20.0|loss_streak=4|trades=9")},
                    {"entry", bucket("ema_macd|TRENDING|LONDON|MARKET|BUY", "block", 0.25, -0.12)}}));
  // The plain sum would be -0.12 - 0.12 = -0.24.
  EXPECT_EQ(p["confidence_bias"], -0.15);
  EXPECT_EQ(p["block"], true);
  EXPECT_EQ(p["block_reason"], "STRATEGY_UNDERPERFORMING:ema_macd:pf=0.40|wr=20.0|loss_streak=4|trades=9");
  // Both blocks are recorded although the reason names just the first.
  EXPECT_EQ(p["blocked_by"].size(), 2u);
}

TEST(PretradeProfile, ToleratesAnything) {
  // A string as signal, a number as context and null as factors give a neutral profile rather than
  // an exception, with each part of the entry key at its own fallback.
  Json p = build_pretrade_performance_profile(Json("x"), Json(3), Json());
  EXPECT_EQ(p["ready"], false);
  EXPECT_EQ(p["live_multiplier"], 1.0);
  EXPECT_EQ(p["block"], false);
  EXPECT_EQ(p["entry_key"], "unknown|UNKNOWN|UNKNOWN|MARKET|NONE");
}

TEST_F(PerformanceFactors, LoadReturnsAFreshFileAsStoredAndRecomputesAStaleOne) {
  // Writes a factors file of the given age in seconds. The marker is a key that a refresh does not
  // produce, so seeing it proves that the stored file was returned unchanged.
  auto store = [&](double age) {
    Json f{{"available", true},
           {"error", nullptr},
           {"updated_at", base::fmt_iso_utc(base::now() - std::chrono::seconds(static_cast<int>(age)))},
           {"marker", "stored"}};
    base::atomic_write_json(performance_factors_path(), f);
  };
  // 19 s and 21 s lie on either side of the freshness limit.
  store(19);
  EXPECT_EQ(load_live_performance_factors()["marker"], "stored");
  // Forcing skips the file even though it is fresh; with no ledger, the recomputation ends in
  // NO_TRADE_DATA.
  EXPECT_EQ(load_live_performance_factors(true)["error"], "NO_TRADE_DATA");  // forced
  store(21);
  Json stale = load_live_performance_factors();
  EXPECT_FALSE(stale.contains("marker"));
  EXPECT_EQ(stale["error"], "NO_TRADE_DATA");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
