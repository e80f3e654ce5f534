/*
 * Feeds invented trade histories to the calibrator and compares the adjusted confidence, and the
 * JSON details returned beside it, with figures worked out by hand. Two row builders supply
 * histories with a chosen number of wins at one confidence, joined when a case needs two groups.
 * _iter_samples is also called directly, to show which rows count before any arithmetic starts.
 */
#include "llm/confidence_calibrator.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

// The wins fill the first rows, so closures(10, 4, 0.9) gives four rows at 10.0 and then six at
// -5.0.
Json closures(int count, int wins, double confidence) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) rows.push_back(Json{{"entry_confidence", confidence}, {"pnl", i < wins ? 10.0 : -5.0}});
  return rows;
}

Json joined(Json a, const Json& b) {
  for (const auto& r : b) a.push_back(r);
  return a;
}

TEST(OnlineCalibration, EdgeCases) {
  struct Case {
    const char* name;
    double raw;
    Json rows;
    double want;
    bool ready;
  } cases[] = {
      {"seven samples", 0.6, closures(7, 7, 0.6), 0.6, false},
      // 60 samples, 36 wins; the 0.90 bin holds 10 with 4 wins: 0.72234
      // unbounded, held to 0.75.
      {"step limit", 0.90, joined(closures(10, 4, 0.9), closures(50, 32, 0.3)), 0.75, true},
      {"empty bin, thin history", 0.50, closures(8, 5, 0.2), 0.505, true},
      {"not a list", 0.4, Json{{"pnl", 1}}, 0.4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [value, details] = calibrate_confidence_online(c.raw, c.rows);
    EXPECT_NEAR(value, c.want, 1e-9);
    EXPECT_EQ(details["ready"], c.ready);
    if (!c.ready) EXPECT_EQ(details["reason"], "insufficient_samples");
  }
  const auto [value, details] = calibrate_confidence_online(0.90, joined(closures(10, 4, 0.9), closures(50, 32, 0.3)));
  // 0.59375 is 38/64, the 36 wins in 60 with two wins and two losses added. The bin's 0.416667 is
  // 5/12, its 4 wins in 10 with one of each added. Midway lies 0.505208, and 0.9 - 0.45 * (0.9 -
  // 0.505208) gives the 0.72234 noted above.
  EXPECT_EQ(details["global_win_rate"], 0.59375);
  EXPECT_EQ(details["bin_win_rate"], 0.416667);
  EXPECT_EQ(details["bin_index"], 7);
  EXPECT_EQ(details["adjust_strength"], 0.45);
  EXPECT_EQ(details["delta"], -0.15);
}

TEST(OnlineCalibration, SampleRules) {
  const Json rows = Json::array({
      Json{{"entry_confidence", 1.0}, {"pnl", 1}},                       // top bin, counted
      Json{{"confidence", 0.5}, {"pnl", 0}},                              // a loss
      Json{{"entry_confidence", 0.0}, {"pnl", 1}},                        // 0: ignored
      Json{{"entry_confidence", 1.2}, {"pnl", 1}},                        // above 1: ignored
      Json{{"entry_confidence", "x"}, {"confidence", 0.5}, {"pnl", 1}},  // present, not numeric
      Json{{"confidence", 0.5}, {"pnl", "10"}},
      Json("row"),
  });
  const auto samples = _iter_samples(rows);
  // Only the first two rows survive: a usable confidence does not rescue a row whose
  // entry_confidence is text, and a pnl given as text is not converted.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].outcome, 1);
  EXPECT_EQ(samples[1].outcome, 0);
  // Raw 1.0 lands in the top bin: with 8 top-bin wins it is not pushed past 1.
  const auto [value, details] = calibrate_confidence_online(1.0, closures(8, 8, 1.0));
  EXPECT_EQ(details["bin_index"], 7);
  EXPECT_EQ(details["bin_samples"], 8);
  EXPECT_LE(value, 1.0);
  EXPECT_EQ(_clamp01(-2), 0.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
