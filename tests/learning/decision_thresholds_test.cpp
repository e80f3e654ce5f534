// The self-calibrating decision thresholds and their file.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "learning/brain_fixture.hpp"
#include "learning/decision_thresholds.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

// Ten outcomes of which `wrong_applied` of 5 applied were wrong and
// `right_held` of 5 not applied were right.
void record_window(DecisionThresholds& t, const std::string& name, int wrong_applied, int right_held) {
  for (int i = 0; i < 5; ++i) t.record_outcome(name, true, i >= wrong_applied);
  for (int i = 0; i < 5; ++i) t.record_outcome(name, false, i < right_held);
}

TEST(DecisionThresholds, StartingValuesAndUnknownNames) {
  pelmora::testing::TempDir dir;
  DecisionThresholds t(dir / "meta_decision_thresholds.json");
  EXPECT_EQ(t.get_threshold("veto_win_rate"), 0.35);
  EXPECT_EQ(t.get_threshold("overlap_noise_mult"), 1.5);
  EXPECT_EQ(t.get_threshold("made_up"), 1.0);
  EXPECT_EQ(t.summary()["made_up"], (Json{{"current", 1.0}, {"default", 1.0}, {"samples", 0}}));
  EXPECT_EQ(t.summary().size(), 34u);
  EXPECT_EQ(core::decision_thresholds().size(), 33u);
}

// From the tenth outcome on, each outcome calibrates: a window whose rate
// stays over the limit moves the value one step per outcome.
TEST(DecisionThresholds, OutcomesDriftTheValueWithinItsRange) {
  struct Case {
    const char* name;
    const char* threshold;
    int wrong_applied;
    int right_held;
    bool next_applied;  // the further outcomes: applied and wrong, or held and right
    std::vector<double> values;  // after the window of ten, then after each further outcome
  } cases[] = {
      {"false positives raise a win rate", "veto_win_rate", 3, 0, true, {0.38, 0.41, 0.44, 0.45, 0.45}},
      {"false negatives lower a time", "max_age_sec", 0, 3, false, {6260.8696, 5444.2344}},
      {"both over: the false positives win", "boost_win_rate", 3, 3, true, {0.73}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora::testing::TempDir dir;
    DecisionThresholds t(dir / "meta_decision_thresholds.json");
    // Nine outcomes never move a value.
    for (int i = 0; i < 9; ++i) t.record_outcome(c.threshold, true, false);
    EXPECT_EQ(t.get_threshold(c.threshold), *core::LearningStore::threshold_starting_value(c.threshold));
    t.reset(c.threshold);
    record_window(t, c.threshold, c.wrong_applied, c.right_held);
    EXPECT_DOUBLE_EQ(t.get_threshold(c.threshold), c.values[0]);
    for (std::size_t i = 1; i < c.values.size(); ++i) {
      t.record_outcome(c.threshold, c.next_applied, !c.next_applied);
      EXPECT_DOUBLE_EQ(t.get_threshold(c.threshold), c.values[i]);
    }
  }
  // The floor of a multiplicative threshold is half its default.
  pelmora::testing::TempDir dir;
  DecisionThresholds t(dir / "meta_decision_thresholds.json");
  for (int i = 0; i < 3; ++i) record_window(t, "max_age_sec", 0, 5);
  EXPECT_EQ(t.get_threshold("max_age_sec"), 3600.0);
}

TEST(DecisionThresholds, OneSidedOutcomesOnlyRevertTowardsTheDefault) {
  pelmora::testing::TempDir dir;
  const auto file = dir / "meta_decision_thresholds.json";
  pelmora::testing::write_file(
      file, R"({"macro_event_cooldown_sec": {"current": 700.0, "history": []}, "veto_win_rate": {"current": 0.39}})");
  DecisionThresholds t(file);
  for (int i = 0; i < 10; ++i) t.record_outcome("macro_event_cooldown_sec", true, i % 2 == 0);
  EXPECT_EQ(t.get_threshold("macro_event_cooldown_sec"), 698.0);  // 100 x 0.02 back
  for (int i = 0; i < 10; ++i) t.record_outcome("veto_win_rate", true, true);
  EXPECT_EQ(t.get_threshold("veto_win_rate"), 0.39);  // 0.04 x 0.02 <= 0.001: no move
}

TEST(DecisionThresholds, ANewProcessReadsTheDriftedValueAndEveryOutcome) {
  pelmora::testing::TempDir dir;
  const auto file = dir / "meta_decision_thresholds.json";
  {
    DecisionThresholds first(file);
    record_window(first, "veto_win_rate", 3, 0);
    first.record_outcome("penalty_win_rate", false, true);  // moves nothing, still kept
    first.record_outcome("ad_hoc", true, true);
    ASSERT_EQ(first.get_threshold("veto_win_rate"), 0.38);
  }
  const std::string text = *base::read_text(file);
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  EXPECT_EQ(text.rfind("{\"min_score_delta\": {\"current\": 1.5, \"history\": []}, ", 0), 0u);
  DecisionThresholds second(file);
  EXPECT_EQ(second.get_threshold("veto_win_rate"), 0.38);
  EXPECT_EQ(second.get_threshold("ad_hoc"), 1.0);
  EXPECT_EQ(second.summary()["veto_win_rate"]["samples"], 10);
  EXPECT_EQ(second.summary()["penalty_win_rate"]["samples"], 1);
  EXPECT_EQ(second.summary()["ad_hoc"]["samples"], 0);  // a name outside the table comes back at its default

  // A damaged file leaves the defaults in force.
  pelmora::testing::write_file(file, "{not json");
  pelmora::testing::LogCapture log;
  DecisionThresholds third(file);
  EXPECT_EQ(third.get_threshold("veto_win_rate"), 0.35);
  EXPECT_TRUE(log.contains("Failed to load persisted meta_decision thresholds"));
}

TEST(DecisionThresholds, AWriteCutBeforeItsRenameLeavesThePreviousFileWhole) {
  pelmora::testing::TempDir dir;
  const auto file = dir / "meta_decision_thresholds.json";
  DecisionThresholds t(file);
  t.record_outcome("veto_win_rate", true, false);
  const std::string before = *base::read_text(file);
  pelmora::testing::LogCapture log;
  base::set_atomic_rename_hook([](const auto&, const auto&) { return EIO; });
  t.record_outcome("veto_win_rate", true, false);
  base::set_atomic_rename_hook(nullptr);
  EXPECT_EQ(*base::read_text(file), before);
  EXPECT_TRUE(log.contains("Failed to save meta_decision thresholds"));
  EXPECT_EQ(t.summary()["veto_win_rate"]["samples"], 2);  // memory keeps it
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "meta_decision_thresholds.json");  // no temporary file left
}

// Through the installed store, as the decision path reads and reports them.
TEST(DecisionThresholds, TheStoreKeepsThemBesideItsDatabase) {
  testing::BrainFixture f;
  EXPECT_EQ(core::get_threshold("boost_win_rate"), 0.7);
  core::record_trade_feedback_for_thresholds(Json{{"pnl", 4.0}, {"meta_override", "veto"}});
  const Json file = pelmora::testing::read_json_file(f.learning_dir() / "meta_decision_thresholds.json");
  EXPECT_EQ(file["veto_win_rate"]["history"].size(), 1u);
  EXPECT_EQ(file["veto_win_rate"]["history"][0]["applied"], true);
  EXPECT_EQ(file["veto_win_rate"]["history"][0]["correct"], true);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
