/*
 * Covers a journal of trade results and the weight corrections learned from it. Records are
 * appended as JSON lines, read back, sorted into groups by strategy and market conditions, and
 * turned into one factor per strategy, which is then multiplied into the strategy weights. Tests
 * fill the journal through the logger or directly, under the fixture's own root, so the file on
 * disk is what links the writing and the reading side.
 */
#include "risk/strategy_feedback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/kept_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class StrategyFeedbackTest : public ::testing::Test {
 protected:
  // Writes straight to the journal, past log_feedback, so that fields can be odd or absent. A
  // value in extra replaces the default; the text "drop" is merged in first and then erased, which
  // removes the key altogether, a different case from storing null.
  void add(const std::string& strategy, double pnl, bool win, Json extra = Json::object()) {
    Json rec{{"strategy_id", strategy}, {"regime", "WEAK_TREND"}, {"adx", 22.0}, {"vol_ratio", 1.0},
             {"atr_expansion", 1.0},   {"pnl", pnl},              {"is_win", win}};
    rec.update(extra);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value() == "drop") rec.erase(it.key());
    }
    base::append_ndjson(strategy_feedback_path(root.path()), rec);
  }
  // Uses the builder's default limits; a test that needs its own lookback calls the builder
  // itself.
  Json coefficients() { return build_correction_coefficients(root.path()); }

  testing::TempDir root;
  // One test compares ts with a constant, so time has to stand still while it runs.
  testing::ClockGuard clock;
};

TEST_F(StrategyFeedbackTest, LogsOneRoundedLine) {
  FeedbackRecord r;
  r.strategy_id = "ema_macd";
  r.regime = "WEAK_TREND";
  r.session = "LONDON";
  // Precision differs by kind: ADX keeps one decimal, pnl two, the ratios three and the weights
  // four. Inputs such as 1.23456, stored as 1.235, carry more digits than are kept so that the
  // rounding shows.
  r.adx = 27.26;
  r.vol_ratio = 1.23456;
  r.atr_expansion = 0.98765;
  r.raw_weight = 0.123456;
  r.corrected_weight = 0.15;
  r.pnl = 12.345;
  r.is_win = true;
  r.side = "BUY";
  log_feedback(root.path(), r);
  auto lines = base::read_ndjson(strategy_feedback_path(root.path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (Json{{"ts", "2027-01-15T08:00:00Z"}, {"strategy_id", "ema_macd"}, {"regime", "WEAK_TREND"},
                            {"session", "LONDON"}, {"adx", 27.3}, {"vol_ratio", 1.235}, {"atr_expansion", 0.988},
                            {"raw_weight", 0.1235}, {"corrected_weight", 0.15}, {"pnl", 12.35}, {"is_win", true},
                            {"side", "BUY"}, {"fingerprint", Json::object()}}));
}

TEST_F(StrategyFeedbackTest, FewRecordsGiveNothing) {
  EXPECT_EQ(coefficients(), Json::object());  // no file at all
  // Four records are one short of the five that a group needs.
  for (int i = 0; i < 4; ++i) add("ema_macd", 50, true);
  EXPECT_EQ(coefficients(), Json::object());
}

TEST_F(StrategyFeedbackTest, GroupCorrections) {
  // The first two cases share a win rate of 3 in 5 and differ in average profit, 62.5 / 5 = 12.5
  // against 2.5 / 5 = 0.5, which accounts for 1.3 against 1.2.
  struct Case {
    const char* name;
    std::vector<std::pair<double, bool>> trades;
    double correction;
  } cases[] = {
      {"3 wins, average 12.5", {{40, true}, {30, true}, {20, true}, {-10, false}, {-17.5, false}}, 1.3},
      {"3 wins, average 0.5", {{1, true}, {1, true}, {1, true}, {-0.25, false}, {-0.25, false}}, 1.2},
      {"5 losses, average -20", {{-20, false}, {-20, false}, {-20, false}, {-20, false}, {-20, false}}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty journal; otherwise the second would see ten records instead
    // of five.
    fs::remove(strategy_feedback_path(root.path()));
    for (const auto& [pnl, win] : c.trades) add("ema_macd", pnl, win);
    Json got = coefficients();
    EXPECT_DOUBLE_EQ(got["ema_macd"]["correction"].get<double>(), c.correction);
    EXPECT_EQ(got["ema_macd"]["samples"], 5);
  }
}

TEST_F(StrategyFeedbackTest, StrategyCorrectionIsTheCountWeightedMeanOfItsGroups) {
  // Five in WEAK_TREND at 1.3.
  for (auto [pnl, win] : std::vector<std::pair<double, bool>>{{40, true}, {30, true}, {20, true}, {-10, false}, {-17.5, false}})
    add("ema_macd", pnl, win);
  // Fifteen in RANGING at 0.9: 6 wins out of 15, net zero.
  for (int i = 0; i < 15; ++i) add("ema_macd", i < 6 ? 30.0 : -20.0, i < 6, {{"regime", "RANGING"}});
  // A group too small to count, and one of another strategy.
  for (int i = 0; i < 4; ++i) add("ema_macd", 5, true, {{"adx", 40}});
  // Records without a regime are still grouped, so these five losses reach the minimum and give
  // 0.5.
  for (int i = 0; i < 5; ++i) add("rsi_extreme", -5, false, {{"regime", "drop"}});
  Json got = coefficients();
  // (5 x 1.3 + 15 x 0.9) / 20 = 1.0. The samples are 20 and not 24 because the four trades at ADX
  // 40 form a group of their own, below the minimum, and take no part.
  EXPECT_EQ(got, (Json{{"ema_macd", {{"correction", 1.0}, {"samples", 20}}},
                       {"rsi_extreme", {{"correction", 0.5}, {"samples", 5}}}}));
}

TEST_F(StrategyFeedbackTest, MissingRatiosFallIntoTheNormalBuckets) {
  // An entry appears only if the missing, zero and null ratios all land beside these three
  // records; one stray would leave a group of four and no result.
  for (int i = 0; i < 3; ++i) add("boll_band", 10, true);
  add("boll_band", 10, true, {{"vol_ratio", "drop"}, {"atr_expansion", "drop"}});
  add("boll_band", 10, true, {{"vol_ratio", 0}, {"atr_expansion", nullptr}});
  Json got = coefficients();
  EXPECT_EQ(got["boll_band"]["samples"], 5);  // one group
}

TEST_F(StrategyFeedbackTest, LookbackAndDamagedLines) {
  for (int i = 0; i < 5; ++i) add("ema_macd", -20, false);
  for (int i = 0; i < 5; ++i) add("ema_macd", 20, true);
  base::append_text(strategy_feedback_path(root.path()), "\n[1, 2]\n{\"strategy_id\": \"ema_ma");
  // Damaged lines do not use up the lookback: if the list and the cut-off line counted among the
  // last five, at most three wins would remain, too few for a correction.
  EXPECT_EQ(build_correction_coefficients(root.path(), 5, 5)["ema_macd"]["correction"], 1.5);
  EXPECT_EQ(build_correction_coefficients(root.path(), 5, 10)["ema_macd"]["samples"], 10);
}

TEST_F(StrategyFeedbackTest, ApplyingCorrections) {
  Json weights{{"ema_macd", 0.45}, {"rsi_extreme", 0.2}, {"_feedback_old", 1.1}};
  const Json coefs{{"ema_macd", {{"correction", 1.3}, {"samples", 5}}}};
  Json& same = apply_feedback_correction(weights, coefs);
  EXPECT_EQ(&same, &weights);
  // 0.45 x 1.3 = 0.585 is capped at 0.5, and the factor is noted under a _feedback_ key.
  // rsi_extreme has no coefficient, so it keeps its weight and gets no such key.
  EXPECT_EQ(weights, (Json{{"ema_macd", 0.5}, {"rsi_extreme", 0.2}, {"_feedback_old", 1.1}, {"_feedback_ema_macd", 1.3}}));
  Json untouched{{"ema_macd", 0.45}};
  apply_feedback_correction(untouched, Json::object());
  EXPECT_EQ(untouched, (Json{{"ema_macd", 0.45}}));
  Json floor{{"ema_macd", 0.0}};
  apply_feedback_correction(floor, Json{{"ema_macd", {{"correction", 0.5}, {"samples", 5}}}});
  // Even a weight of 0 is lifted to the floor of 0.001.
  EXPECT_EQ(floor["ema_macd"], 0.001);
}

TEST_F(StrategyFeedbackTest, FileStaysBounded) {
  const fs::path path = strategy_feedback_path(root.path());
  const base::JournalBound bound = core::journal_bound_for(path);
  // A bound of 0 would end the filling loop after one line, and the checks below would prove
  // nothing.
  ASSERT_GT(bound.max_bytes, 0u);
  fs::create_directories(path.parent_path());
  const std::string pad(370, 'x');  // lines of about 394 bytes, past the bound
  std::string text;
  int n = 0;
  while (text.size() <= bound.max_bytes) text += "{\"n\": " + std::to_string(n++) + ", \"pad\": \"" + pad + "\"}\n";
  testing::write_file(path, text);
  FeedbackRecord r;
  r.strategy_id = "ema_macd";
  log_feedback(root.path(), r);
  // Cut to its last lines within the kept bytes, the newest last.
  auto lines = base::read_ndjson(path);
  // Must hold before lines.size() - 2 is used as an index.
  ASSERT_GT(lines.size(), 1u);
  EXPECT_LE(fs::file_size(path), bound.kept_bytes());
  EXPECT_LE(lines.size(), bound.max_lines);
  EXPECT_EQ(lines.back()["strategy_id"], "ema_macd");
  // The row before the new one is the last filler line, so the cut took lines from the front only.
  EXPECT_EQ(lines[lines.size() - 2]["n"], n - 1);
  // Below the bound nothing is cut.
  log_feedback(root.path(), r);
  EXPECT_EQ(base::read_ndjson(path).size(), lines.size() + 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
