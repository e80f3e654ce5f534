// Pattern mining, feature importance, the shadow audit, factor scoring with
// its out-of-sample check and decay, and the two calibrators.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "brain_fixture.hpp"
#include "learning/confidence_calibrators.hpp"
#include "learning/factor_scoring.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/pattern_mining.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

using testing::BrainFixture;
using testing::TradeSeeder;

// Returns a pointer into records, or null when the feature is absent. The array must outlive the
// pointer and stay unchanged while it is in use, so a temporary must not be passed.
const Json* find_feature(const Json& records, std::string_view feature) {
  for (const Json& r : records)
    if (r["feature"] == feature) return &r;
  return nullptr;
}

TEST(PatternMining, FindsWinningValuesAndPairsAndWritesTheirNotes) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(10, 9, "TRENDING", "LONDON");
  seed.add(20, 4, "RANGING", "ASIA");
  // The store holds 30 trades and a min_samples of 100 asks for 200. The call below asks for only
  // 10.
  EXPECT_TRUE(mine_win_patterns(f.brain(), 100).empty());  // fewer than 2 x min_samples trades
  const Json patterns = mine_win_patterns(f.brain(), 5, 0.5);
  ASSERT_FALSE(patterns.empty());
  // The best pattern comes first: nine wins of ten for the TRENDING trades, against 4 of 20 for
  // the others.
  EXPECT_EQ(patterns[0]["win_rate"], 0.9);
  EXPECT_EQ(patterns[0]["sample_size"], 10);
  bool pair = false;
  // A pattern with two conditions is a pair of values. TRENDING and LONDON occur together in this
  // data, so their pair covers the same ten trades as either value alone.
  for (const Json& p : patterns) pair = pair || p["conditions"].size() == 2;
  EXPECT_TRUE(pair);
  EXPECT_TRUE(std::filesystem::exists(knowledge_dir() / "patterns" / "WIN-regime-TRENDING.md"));
  // The same two conditions in either order must give one key, otherwise one pattern could be held
  // twice.
  EXPECT_EQ(pattern_key(Json::array({Json{{"feature", "b"}, {"op", "="}, {"value", "1"}},
                                     Json{{"feature", "a"}, {"op", "="}, {"value", "2"}}})),
            pattern_key(Json::array({Json{{"feature", "a"}, {"op", "="}, {"value", "2"}},
                                     Json{{"feature", "b"}, {"op", "="}, {"value", "1"}}})));
}

TEST(PatternMining, ImportanceNeedsTwoQualifyingBuckets) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  // The confidence buckets win 80% and 20%, and the score is the gap between best and worst, 60
  // points.
  seed.add(10, 8, "R", "S", Json{{"confidence", 0.9}, {"adx_value", 25.0}});
  seed.add(10, 2, "R", "S", Json{{"confidence", 0.5}, {"adx_value", 25.0}});
  // Both trades lose, so a qualifying 0.7 bucket would widen the confidence gap to 80. They are
  // also the only ones with an ADX of 10, which leaves adx_value a single qualifying bucket.
  seed.add(2, 0, "R", "S", Json{{"confidence", 0.7}, {"adx_value", 10.0}});  // 2 trades: the bucket does not qualify
  const Json importance = compute_feature_importance(f.brain());
  EXPECT_EQ(importance[0]["feature"], "confidence");
  EXPECT_EQ(importance[0]["importance_score"], 60.0);
  EXPECT_EQ(importance[0]["is_significant"], true);
  // One bucket has nothing to be compared with, so the score is 0 rather than its win rate.
  EXPECT_EQ((*find_feature(importance, "adx_value"))["importance_score"], 0.0);
}

TEST(ShadowAudit, DriftsInWinRateOrPnl) {
  struct Case {
    const char* name;
    std::function<void(TradeSeeder&)> seed;
    std::vector<std::string> want;  // regime/session of each drift
  } cases[] = {
      {"win-rate drift both ways",
       [](TradeSeeder& s) {
         // ASIA wins 10% and LONDON 10 of 11, 91%, while all trades together win 11 of 21, about
         // 52%. Both groups are far from that, on opposite sides.
         s.add(10, 1, "RANGING", "ASIA");
         s.add(11, 10, "TRENDING", "LONDON");
       },
       {"TRENDING/LONDON", "RANGING/ASIA"}},
      {"same win rate, three times the pnl",
       [](TradeSeeder& s) {
         // The average is (5 x 14 - 5 x 8) / 10 = 3.0 per trade.
         s.add(10, 5, "RANGING", "ASIA", Json::object(), "BUY", 14.0, 8.0);
         // The average here is (100 x 10 - 100 x 8) / 200 = 1.0. The 200 trades hold the overall
         // average near 1.1, so only the small group stands out, although both win half of their
         // trades.
         s.add(200, 100, "TRENDING", "LONDON", Json::object(), "BUY", 10.0, 8.0);
       },
       {"RANGING/ASIA"}},
      {"expected pnl of zero: only the win rate counts",
       [](TradeSeeder& s) {
         // Wins and losses of equal size cancel out, so the average pnl is 0 in both groups and no
         // ratio can be formed from it. The win rates are equal too, which leaves nothing to
         // report.
         s.add(10, 5, "RANGING", "ASIA", Json::object(), "BUY", 20.0, 20.0);
         s.add(10, 5, "TRENDING", "LONDON", Json::object(), "BUY", 1.0, 1.0);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for every case, since the audit compares groups with each other and leftover
    // trades would shift the result.
    BrainFixture f;
    TradeSeeder seed(f.brain());
    c.seed(seed);
    std::vector<std::string> got;
    for (const Json& d : audit_strategy_drift(f.brain()))
      got.push_back(d["regime"].get<std::string>() + "/" + d["session"].get<std::string>());
    // The vectors are compared in order, so the order of the reported drifts is checked too.
    EXPECT_EQ(got, c.want);
  }
}

TEST(FactorScoring, ScoresOnEmptyAndSeededStores) {
  BrainFixture f;
  Json empty = score_all_factors(f.brain());
  // Every factor is listed even without a single trade, so the readers of the list always find the
  // same set.
  ASSERT_EQ(empty.size(), 20u);
  for (const Json& r : empty) {
    EXPECT_EQ(r["importance_score"], 0.0);
    // With all win rates at 0 a numeric factor names its first bucket as the best one, while a
    // categorical factor has no value to name and shows a question mark.
    EXPECT_EQ(r["direction"], r["type"] == "numeric" ? "higher=" + r["buckets"][0]["range"].get<std::string>() + " (wr=0%)"
                                                     : std::string("best=?"));
  }
  EXPECT_EQ((*find_feature(empty, "adx_value"))["buckets"][1]["range"], "20.0-28.0");
  TradeSeeder seed(f.brain());
  // 18 of 30 is 60% and 8 of 20 below is 40%, which gives the score of 20.
  seed.add(30, 18, "R", "S", Json{{"agent_aligned", 1}});
  seed.add(20, 8, "R", "S", Json{{"agent_aligned", 0}});
  const Json scored = score_all_factors(f.brain());
  const Json* aligned = find_feature(scored, "agent_aligned");
  ASSERT_TRUE(aligned);
  EXPECT_EQ((*aligned)["importance_score"], 20.0);
  EXPECT_EQ((*aligned)["is_significant"], true);
  EXPECT_EQ((*aligned)["direction"], "best=1");
  // The other factors hold a single value across these trades, so the only one with a gap moves to
  // the top.
  EXPECT_EQ(scored[0]["feature"], "agent_aligned");
  ASSERT_TRUE(generate_factor_leaderboard_md(scored));
  const std::string board = base::read_text(knowledge_dir() / "factors" / "LEADERBOARD.md").value_or("");
  // The list went through neither detect_decay nor compute_oos_validation, and the row still
  // renders, with an arrow and a question mark after the score.
  EXPECT_NE(board.find("| 1 | [[factors/agent_aligned]] | categorical | 20.0 | → | ? | best=1 |"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(knowledge_dir() / "factors" / "agent_aligned.md"));
}

TEST(FactorScoring, OutOfSampleCheck) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  // Nineteen trades are too few to split, so every factor, numeric or categorical, gets the same
  // status.
  seed.add(19, 10, "R", "S");
  Json factors = score_all_factors(f.brain());
  // The check writes its status and scores into the records passed in, so the array has to be a
  // mutable named value.
  compute_oos_validation(f.brain(), factors);
  for (const Json& r : factors) EXPECT_EQ(r["oos_status"], "insufficient_data");
  // Newest first: the newest 70% train. Confidence separates wins in the
  // newer trades only, so its training score is high and its test score low.
  BrainFixture g;
  TradeSeeder older(g.brain());
  // The order of the four add calls carries the test: these 30 trades must be the oldest of the
  // 100 to land in the test part. Both confidence levels win 7 of 15 here, so the gap is 0.
  older.add(15, 7, "R", "S", Json{{"confidence", 0.9}});
  older.add(15, 7, "R", "S", Json{{"confidence", 0.5}});
  // These 70 trades are the training part: 30 of 35 wins at 0.9 against 5 of 35 at 0.5, a gap of
  // about 71 points.
  older.add(35, 30, "R", "S", Json{{"confidence", 0.9}});
  older.add(35, 5, "R", "S", Json{{"confidence", 0.5}});
  Json scored = score_all_factors(g.brain());
  compute_oos_validation(g.brain(), scored);
  const Json* conf = find_feature(scored, "confidence");
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)["oos_status"], "overfit");
  EXPECT_GE((*conf)["train_importance"].get<double>(), 10.0);
  EXPECT_LT((*conf)["test_importance"].get<double>(), 5.0);
  // A categorical factor is not split and is marked as skipped.
  EXPECT_EQ((*find_feature(scored, "regime"))["oos_status"], "categorical_skip");
}

// 1,400 trade ids are bound in one statement (SQLite's default variable
// limit holds them) and every bucket is counted over them.
TEST(FactorScoring, BucketCountsBindFourteenHundredIdsInOneQuery) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(1000, 600, "R", "S", Json{{"adx_value", 25.0}});
  seed.add(500, 100, "R", "S", Json{{"adx_value", 10.0}});
  // Taking the lowest ids gives all 1,000 trades of the first add and the first 400 of the second.
  const Json ids_rows = f.rows("SELECT id FROM trade_events ORDER BY id LIMIT 1400");
  std::vector<long long> ids;
  for (const Json& r : ids_rows) ids.push_back(r["id"]);
  ASSERT_EQ(ids.size(), 1400u);
  const auto counts = bucket_counts_for_ids(f.brain(), "adx_value", factor_buckets("adx_value"), ids);
  ASSERT_EQ(counts.size(), 3u);
  // Each pair holds trades and wins. All 100 wins fall within the first 400 trades of the second
  // add, so the expected count relies on the seeder writing wins before losses.
  EXPECT_EQ(counts[0], (std::pair<long long, long long>{400, 100}));
  EXPECT_EQ(counts[1], (std::pair<long long, long long>{1000, 600}));
  // A bucket without trades keeps its place as a zero pair, so positions in the result still match
  // the bucket list.
  EXPECT_EQ(counts[2], (std::pair<long long, long long>{0, 0}));
}

TEST(FactorDecay, LevelsAgainstThePreviousSnapshot) {
  BrainFixture f;
  // Builds only the two fields the comparison needs, in the given order, so results can be checked
  // by index.
  auto records = [](std::vector<std::pair<std::string, double>> scores) {
    Json out = Json::array();
    for (const auto& [name, score] : scores) out.push_back(Json{{"feature", name}, {"importance_score", score}});
    return out;
  };
  Json first = records({{"a", 20.0}, {"b", 20.0}, {"c", 20.0}, {"d", 10.0}, {"e", 20.0}});
  // The first run has no snapshot to compare with, so nothing can have changed. It saves these
  // scores, and the second call below depends on that.
  Json r1 = detect_decay(first);
  for (const Json& r : first) EXPECT_EQ(r["trend"], "stable");
  EXPECT_NE(r1["report_md"].get<std::string>().find("previous_snapshot: never"), std::string::npos);
  EXPECT_NE(r1["report_md"].get<std::string>().find("No significant changes detected since last snapshot."),
            std::string::npos);
  // Against the first snapshot a falls by 35%, b by 20% and e by 10%, while d gains 30%. For c, at
  // 0.0, the expected level is stable and not critical.
  Json second = records({{"a", 13.0}, {"b", 16.0}, {"c", 0.0}, {"d", 13.0}, {"e", 18.0}});
  const Json r2 = detect_decay(second);
  const std::vector<std::string> want{"critical", "warning", "stable", "improving", "stable"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(second[i]["trend"], want[i]) << i;
  EXPECT_EQ(second[0]["change_pct"], -35.0);
  // Critical and warning levels both count as decaying, here a and b.
  EXPECT_EQ(r2["decaying"].size(), 2u);
  EXPECT_EQ(r2["improving"].size(), 1u);
  const std::string md = base::read_text(knowledge_dir() / "factors" / "DECAY.md").value_or("");
  EXPECT_NE(md.find("- 🔴 **a**: 20.0 → 13.0 (-35.0%)"), std::string::npos);
  EXPECT_NE(md.find("- 🟢 **d**: 10.0 → 13.0 (+30.0%)"), std::string::npos);
  const auto state = base::read_json(factor_decay_state_path());
  ASSERT_TRUE(state);
  // The saved state now holds the second set of scores, so a further run would compare with 13.0
  // and not with the original 20.0.
  EXPECT_EQ((*state)["factors"]["a"], 13.0);
}

// Validated judgments at chosen confidences, `correct` of them right.
void seed_judgments(BrainFixture& f, double confidence, int n, int correct) {
  // The first judgments in the loop are the correct ones. A statement is prepared anew for each
  // row, so no reset is needed between them, and its parameters are numbered from 1 as in SQLite.
  for (int i = 0; i < n; ++i) {
    auto stmt = f.brain().connection().prepare(
        "INSERT INTO agent_judgments (judged_at, direction, confidence, validated_at, direction_correct) "
        "VALUES ('2026-01-01T00:00:00', 'LONG', ?, '2026-01-01T01:00:00', ?)");
    stmt.bind_double(1, confidence);
    stmt.bind_int64(2, i < correct ? 1 : 0);
    stmt.step();
  }
}

TEST(ConfidenceCalibrators, HistogramCalibration) {
  struct Case {
    const char* name;
    // The totals matter as much as the bins: the first case stops at 49 judgments and falls back
    // for that reason alone, while each other case holds at least 50, with filler at 0.2 or 0.3
    // far from the bin under test.
    std::vector<std::tuple<double, int, int>> judgments;  // confidence, n, correct
    // Optional because the calibrator also accepts a missing confidence.
    std::optional<double> raw;
    // The full reply is compared, so a calibrated result must not carry a fallback_reason, and a
    // fallback must report a null accuracy.
    Json want;
  } cases[] = {
      {"49 judgments", {{0.82, 49, 40}}, 0.82,
       Json{{"calibrated", 0.82}, {"bin_n", 0}, {"bin_accuracy", nullptr}, {"used_fallback", true},
            {"fallback_reason", "insufficient_data"}}},
      {"own bin", {{0.81, 12, 9}, {0.3, 48, 10}}, 0.82,
       Json{{"calibrated", 0.75}, {"bin_n", 12}, {"bin_accuracy", 0.75}, {"used_fallback", false}}},
      {"0.70 falls into bin 13, the lower neighbour answers", {{0.67, 4, 4}, {0.62, 15, 6}, {0.2, 40, 0}}, 0.70,
       Json{{"calibrated", 0.4}, {"bin_n", 15}, {"bin_accuracy", 0.4}, {"used_fallback", false}}},
      {"too few near the top", {{0.97, 5, 5}, {0.2, 50, 0}}, 0.97,
       Json{{"calibrated", 0.97}, {"bin_n", 5}, {"bin_accuracy", nullptr}, {"used_fallback", true},
            {"fallback_reason", "bin_19_insufficient_samples"}}},
      {"zero reads as 0.5", {{0.2, 50, 0}}, 0.0,
       Json{{"calibrated", 0.5}, {"bin_n", 0}, {"bin_accuracy", nullptr}, {"used_fallback", true},
            {"fallback_reason", "bin_10_insufficient_samples"}}},
      {"1.3 reads as 1.0", {{0.99, 10, 7}, {0.2, 50, 0}}, 1.3,
       Json{{"calibrated", 0.7}, {"bin_n", 10}, {"bin_accuracy", 0.7}, {"used_fallback", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrainFixture f;
    for (const auto& [conf, n, correct] : c.judgments) seed_judgments(f, conf, n, correct);
    // In the own-bin case 0.82 and 0.81 share bin 16, whose 9 of 12 correct gives 0.75. In the
    // neighbour case bin 13 has only four judgments, so bin 12 answers with 6 of 15, 0.4.
    EXPECT_EQ(calibrate_llm_confidence(f.brain(), c.raw), c.want);
  }
  // The bins are 0.05 wide, and 0.70 / 0.05 in doubles is just below 14, so cutting off the
  // fraction gives 13. Rounding here would move the value into another bin.
  EXPECT_EQ(calibration_bin(0.70), 13);
  // The same effect: 0.15 / 0.05 comes out just under 3.
  EXPECT_EQ(calibration_bin(0.15), 2);
  // 1.0 / 0.05 is 20, one past the last of the 20 bins, so the index is held at 19.
  EXPECT_EQ(calibration_bin(1.0), 19);
}

// The Commander reaches the calibrator through the learning-store
// interface; without a store the raw value comes back, limited.
TEST(ConfidenceCalibrators, ThroughTheStoreInterface) {
  {
    // The inner scope ends this guard before the fixture below puts its own store in place.
    core::LearningStoreGuard none(std::make_shared<core::UnavailableLearningStore>());
    EXPECT_EQ(core::get_brain().calibrate_llm_confidence(1.3)["calibrated"], 1.0);
    EXPECT_EQ(core::get_brain().calibrate_llm_confidence(std::nullopt)["fallback_reason"], "insufficient_data");
    EXPECT_EQ(core::get_brain().build_learning_dashboard()["available"], false);
    // Without a store an apply request reports failure through its result and does not throw.
    EXPECT_FALSE(core::get_brain().apply_lesson("X"));
  }
  BrainFixture f;
  // Fifty judgments just reach the amount the calibrator needs. 40 of 50 correct gives 0.8 for the
  // bin that 0.81 and 0.82 share.
  seed_judgments(f, 0.81, 50, 40);
  EXPECT_EQ(core::get_brain().calibrate_llm_confidence(0.82)["calibrated"], 0.8);
}

TEST(ConfidenceCalibrators, FactorAdjustment) {
  BrainFixture f;
  const std::vector<std::string> top{"a", "b", "c"};
  EXPECT_DOUBLE_EQ(calibrate_confidence(f.brain(), 0.9, Json{{"a", 1}, {"b", 0}, {"c", nullptr}}, top, std::nullopt), 0.95);
  // The match on the top factor a and the match on the opposing factor x cancel out, so 0.6 comes
  // back unchanged.
  EXPECT_DOUBLE_EQ(calibrate_confidence(f.brain(), 0.6, Json{{"a", 1}, {"x", 1}}, top, std::vector<std::string>{"x"}), 0.6);
  TradeSeeder seed(f.brain());
  seed.add(30, 18, "R", "S", Json{{"agent_aligned", 1}});
  seed.add(20, 8, "R", "S", Json{{"agent_aligned", 0}});
  // No factor lists are passed here. With no features to match, the low value of 0.2 is still
  // raised to 0.3.
  EXPECT_DOUBLE_EQ(calibrate_confidence(f.brain(), 0.2, Json::object()), 0.3);
  const Json report = get_factor_adjustment_report(f.brain(), Json{{"agent_aligned", 1}});
  EXPECT_EQ(report["top_matches"], Json::array({"agent_aligned"}));
  EXPECT_EQ(report["top_factor_names"].size(), 5u);
  // Five factors are considered but only agent_aligned is present in the features, and that single
  // match is worth 0.03.
  EXPECT_EQ(report["adjustment"], 0.03);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
