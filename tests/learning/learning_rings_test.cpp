// The learning rings: when each ring runs, what ring 2 learns and enforces,
// ring 3's exponents, the state a restart continues from, and the worker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "brain_fixture.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/learning_rings.hpp"
#include "learning/loss_lessons.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

using testing::BrainFixture;
using testing::TradeSeeder;

Json ring_state_file() { return base::read_json(ring_state_path()).value_or(Json()); }

TEST(LearningRings, RunByTradeCountAndContinueFromTheMarks) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(19, 10, "TRENDING", "LONDON");
  Json r = run_learning_cycles(f.brain());
  EXPECT_FALSE(r["ring2_triggered"]);
  EXPECT_EQ(r["trade_count"], 19);
  EXPECT_EQ(ring_state_file()["last_ring2_trade_count"], 0);  // rewritten unchanged
  seed.add(81, 40, "TRENDING", "LONDON");
  r = run_learning_cycles(f.brain());  // the 100th trade on a fresh store: both rings
  EXPECT_TRUE(r["ring2_triggered"]);
  EXPECT_TRUE(r["ring3_triggered"]);
  EXPECT_EQ(r["ring3_result"]["coefficients_computed"], true);
  // No trade carries tactical scores: every dimension sits at the default,
  // so all five come out alike.
  ASSERT_EQ(r["ring3_result"]["coefficients"].size(), 5u);
  for (const auto& [dimension, exp] : r["ring3_result"]["coefficients"].items())
    EXPECT_EQ(exp, r["ring3_result"]["coefficients"]["direction"]) << dimension;
  const auto coefficients = base::read_json(dimension_coefficients_path());
  ASSERT_TRUE(coefficients);
  EXPECT_EQ((*coefficients)["coefficients"]["session"]["n"], 100);
  Json state = ring_state_file();
  EXPECT_EQ(state["last_ring2_trade_count"], 100);
  EXPECT_EQ(state["last_ring3_trade_count"], 100);
  EXPECT_FALSE(state["ring2_last_run_ts"].get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::exists(knowledge_dir() / "INDEX.md"));
  EXPECT_TRUE(std::filesystem::exists(knowledge_dir() / "factors" / "LEADERBOARD.md"));
  // A new store object on the same files (a restart) continues from the marks.
  TradingBrain restarted(f.brain().db_path());
  seed.add(19, 10, "TRENDING", "LONDON");
  EXPECT_FALSE(run_learning_cycles(restarted)["ring2_triggered"]);
  seed.add(1, 1, "TRENDING", "LONDON");
  r = run_learning_cycles(restarted);
  EXPECT_TRUE(r["ring2_triggered"]);
  EXPECT_FALSE(r["ring3_triggered"]);
  EXPECT_EQ(ring_state_file()["last_ring2_trade_count"], 120);
  EXPECT_EQ(ring_state_file()["last_ring3_trade_count"], 100);
}

TEST(LearningRings, RingTwoAppliesOnlyTheWorstLessons) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(30, 20, "TRENDING", "LONDON");
  seed.add(10, 1, "RANGING", "ASIA");      // 0.10 with 9 losses: applied at once
  seed.add(10, 3, "VOLATILE", "NEW_YORK");  // 0.30: stays pending
  const Json r = run_learning_cycles(f.brain());
  ASSERT_TRUE(r["ring2_triggered"]);
  const Json& ring2 = r["ring2_result"];
  EXPECT_EQ(ring2["auto_applied"], Json::array({"ASIA_HIGH_VOL", "LOW_WR_RANGING_ASIA"}));
  for (const Json& l : ring2["lessons"]) EXPECT_EQ(l["applied"], 0);  // as learned
  EXPECT_EQ(f.scalar("SELECT applied FROM loss_lessons WHERE lesson_type = 'LOW_WR_VOLATILE_NEW_YORK'"), 0);
  EXPECT_EQ(ring2.value("shadow_top_drift", Json::object()).value("strategy", ""), "ALL");
  EXPECT_EQ(ring2["drift_rules_created"], Json::array({"EXECUTION_DRIFT_RANGING_ASIA"}));
  EXPECT_TRUE(ring2.contains("factors_scored"));
  EXPECT_FALSE(ring2.contains("lesson_error"));
}

// Only a pair that wins less often than the table becomes an enforced
// execution-drift rule; a pair that wins more is reported.
TEST(LearningRings, DriftRulesOnlyForAdverseDrifts) {
  BrainFixture f;
  const Json adverse{{"regime", "RANGING"}, {"session", "ASIA"}, {"n", 12}, {"wr_drift_pct", 35.0},
                     {"expected_wr", 0.55}, {"actual_wr", 0.2}};
  const Json favourable{{"regime", "TRENDING"}, {"session", "LONDON"}, {"n", 12}, {"wr_drift_pct", 35.0},
                        {"expected_wr", 0.55}, {"actual_wr", 0.9}};
  const Json small{{"regime", "QUIET"}, {"session", "ASIA"}, {"n", 9}, {"wr_drift_pct", 50.0},
                   {"expected_wr", 0.55}, {"actual_wr", 0.05}};
  Json r = Json::object();
  apply_drift_rules(f.brain(), Json::array({adverse, favourable, small}), r);
  EXPECT_EQ(r["drift_rules_created"], Json::array({"EXECUTION_DRIFT_RANGING_ASIA"}));
  EXPECT_EQ(r["favourable_drifts"], Json::array({"TRENDING/LONDON"}));
  const Json rules = f.brain().get_active_avoidance_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["lesson_type"], "EXECUTION_DRIFT_RANGING_ASIA");
  EXPECT_EQ(rules[0]["action"], "limit_only_or_reduce_size");
  Json again = Json::object();
  apply_drift_rules(f.brain(), Json::array({adverse}), again);
  EXPECT_EQ(again["drift_rules_created"], Json::array({"EXECUTION_DRIFT_RANGING_ASIA"}));
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM loss_lessons"), 1);
}

TEST(LearningRings, AnUnwritableCoefficientsFileStillAdvancesRingThree) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(100, 50, "TRENDING", "LONDON");
  std::filesystem::create_directories(dimension_coefficients_path());  // a folder where the file goes
  const Json r = run_learning_cycles(f.brain());
  EXPECT_TRUE(r["ring3_triggered"]);
  EXPECT_TRUE(r["ring3_result"].contains("error"));
  EXPECT_EQ(r["ring3_result"]["note"], "insufficient data for dimension coefficients");
  EXPECT_EQ(ring_state_file()["last_ring3_trade_count"], 100);
}

TEST(LearningRings, StateFiles) {
  BrainFixture f;
  std::filesystem::create_directories(ring_state_path().parent_path());
  base::write_text(ring_state_path(), "[1, 2]");
  EXPECT_THROW(load_ring_state(), std::runtime_error);
  base::write_text(ring_state_path(), "{not json");
  EXPECT_EQ(load_ring_state()["last_ring2_trade_count"], 0);
  TradingBrain unavailable(f.learning_dir() / "not-a-folder" / "x.db");
  std::filesystem::create_directories(f.learning_dir());
  base::write_text(f.learning_dir() / "not-a-folder", "a file");
  const Json r = run_learning_cycles(unavailable);
  EXPECT_FALSE(r["ring2_triggered"]);
  EXPECT_EQ(r["trade_count"], 0);
}

TEST(LearningRings, TheWorkerRunsOneAtATimeAndOnceMoreAfterARequestDuringARun) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(20, 10, "TRENDING", "LONDON");
  for (int i = 0; i < 5; ++i) f.brain().request_learning_cycles();
  ASSERT_TRUE(f.brain().wait_learning_idle(60.0));
  EXPECT_EQ(ring_state_file()["last_ring2_trade_count"], 20);
  seed.add(20, 10, "TRENDING", "LONDON");
  f.brain().request_learning_cycles();
  ASSERT_TRUE(f.brain().wait_learning_idle(60.0));
  EXPECT_EQ(ring_state_file()["last_ring2_trade_count"], 40);
}

// The process's shutdown stops the worker; a later request starts another.
TEST(LearningRings, TheWorkerEndsAtShutdownAndAnotherFollowsARequest) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  f.brain().request_learning_cycles();
  ASSERT_TRUE(f.brain().wait_learning_idle(60.0));
  EXPECT_TRUE(base::ThreadRegistry::instance().stop_all(30.0));
  seed.add(20, 10, "TRENDING", "LONDON");
  f.brain().request_learning_cycles();
  ASSERT_TRUE(f.brain().wait_learning_idle(60.0));
  EXPECT_EQ(ring_state_file()["last_ring2_trade_count"], 20);
}

// A rewrite of the marks that fails leaves the old file whole and no
// temporary file behind; the next run writes them.
TEST(LearningRings, AFailedRewriteOfTheMarksKeepsTheOldFile) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(20, 10, "TRENDING", "LONDON");
  std::filesystem::create_directories(ring_state_path().parent_path());
  const std::string old_marks = R"({"last_ring2_trade_count": 0, "last_ring3_trade_count": 0})";
  base::write_text(ring_state_path(), old_marks);
  base::set_atomic_rename_hook([](const std::filesystem::path&, const std::filesystem::path&) { return EIO; });
  const Json r = run_learning_cycles(f.brain());
  base::set_atomic_rename_hook(nullptr);
  EXPECT_TRUE(r["ring2_triggered"]);
  EXPECT_EQ(base::read_text(ring_state_path()), old_marks);
  for (const auto& entry : std::filesystem::directory_iterator(ring_state_path().parent_path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  run_learning_cycles(f.brain());
  EXPECT_EQ(ring_state_file()["last_ring2_trade_count"], 20);
}

// The caller (the position book's close) returns while the run it asked
// for is still waiting on the database.
TEST(LearningRings, ARequestReturnsBeforeTheRunEnds) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(20, 10, "TRENDING", "LONDON");
  positions::StateDb blocker(f.brain().db_path(), 10.0);
  blocker.exec("BEGIN EXCLUSIVE");
  f.brain().request_learning_cycles();
  EXPECT_FALSE(f.brain().wait_learning_idle(0.0));
  blocker.exec("COMMIT");
  ASSERT_TRUE(f.brain().wait_learning_idle(60.0));
  EXPECT_EQ(ring_state_file()["last_ring2_trade_count"], 20);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
