// Loss lessons: what the learner stores, apply and dismiss, and the active
// rules the trading path reads.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "brain_fixture.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/loss_lessons.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

using testing::BrainFixture;
using testing::TradeSeeder;

// Keeps the order in which the learner returned its lessons, so comparing the result checks the
// order as well as the set.
std::vector<std::string> lesson_types(const Json& lessons) {
  std::vector<std::string> out;
  for (const Json& l : lessons) out.push_back(l["lesson_type"]);
  return out;
}

TEST(LossLessons, LearnsEachLosingSetupOnce) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  // One win in six trades. The TRENDING/LONDON group below wins six of eight and must yield no
  // lesson.
  seed.add(6, 1, "RANGING", "ASIA");
  seed.add(8, 6, "TRENDING", "LONDON");
  // The table does not exist until the learner first runs, which creates it.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'loss_lessons'"), 0);
  const Json first = learn_lessons(f.brain());
  // ASIA trades lose whatever their volume ratio: the template's ">=" does
  // not narrow the query.
  EXPECT_EQ(lesson_types(first), (std::vector<std::string>{"ASIA_HIGH_VOL", "LOW_WR_RANGING_ASIA"}));
  const Json& low = first[1];
  EXPECT_EQ(low["loss_count"], 5);
  // 1 / 6 is stored rounded to four decimals, while the rule text below shows it as a whole
  // percentage, 17%.
  EXPECT_DOUBLE_EQ(low["win_rate"].get<double>(), 0.1667);
  // The text says that the win rate under this combination is only 17% and to reduce the position
  // or skip.
  EXPECT_EQ(low["avoidance_rule"], "在 RANGING/ASIA 组合下胜率仅 17%, 降低仓位或跳过");
  EXPECT_EQ(low["action"], "reduce_size_or_skip");
  const Json stored = f.rows("SELECT conditions, applied FROM loss_lessons WHERE lesson_type = 'LOW_WR_RANGING_ASIA'");
  ASSERT_EQ(stored.size(), 1u);
  // A learnt lesson starts out inactive and takes effect only through apply_lesson.
  EXPECT_EQ(stored[0]["applied"], 0);
  // The conditions are kept as JSON text in one column, so they need a second parse. The order of
  // the array matters: the session is its second entry.
  const auto conditions = base::parse_json(stored[0]["conditions"].get<std::string>());
  ASSERT_TRUE(conditions);
  EXPECT_EQ((*conditions)[1], (Json{{"feature", "session"}, {"op", "="}, {"value", "ASIA"}}));
  EXPECT_TRUE(std::filesystem::exists(knowledge_dir() / "lessons" / "LOW_WR_RANGING_ASIA.md"));
  // Only lessons that are new in this run are returned, so a repeat over the same trades gives an
  // empty list.
  EXPECT_TRUE(learn_lessons(f.brain()).empty());
}

TEST(LossLessons, ApplyDismissAndTheActiveRulesInWinRateOrder) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(6, 1, "RANGING", "ASIA");
  seed.add(10, 3, "VOLATILE", "NEW_YORK");
  learn_lessons(f.brain());
  // Learning alone must not change what the trading path obeys.
  EXPECT_TRUE(f.brain().get_active_avoidance_rules().empty());
  EXPECT_TRUE(apply_lesson(f.brain(), "LOW_WR_VOLATILE_NEW_YORK"));
  const std::string first_at = f.scalar("SELECT applied_at FROM loss_lessons WHERE lesson_type = 'LOW_WR_VOLATILE_NEW_YORK'");
  EXPECT_FALSE(first_at.empty());
  EXPECT_TRUE(apply_lesson(f.brain(), "LOW_WR_VOLATILE_NEW_YORK"));  // already applied: unchanged
  EXPECT_EQ(f.scalar("SELECT applied_at FROM loss_lessons WHERE lesson_type = 'LOW_WR_VOLATILE_NEW_YORK'"), first_at);
  // The drift rule is active as soon as it is inserted, without an apply call, which is why its
  // applied_at is empty below.
  insert_execution_drift_rule(f.brain(), Json{{"regime", "RANGING"}, {"session", "LONDON"}, {"n", 12},
                                              {"expected_wr", 0.5}, {"actual_wr", 0.05}});
  apply_lesson(f.brain(), "LOW_WR_RANGING_ASIA");
  const Json rules = f.brain().get_active_avoidance_rules();
  // Sorted by win rate with the worst first: 0.05 for the drift rule, 1 of 6 for RANGING/ASIA,
  // then 3 of 10 for VOLATILE/NEW_YORK.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["lesson_type"], "EXECUTION_DRIFT_RANGING_LONDON");
  EXPECT_EQ(rules[0]["avoidance_rule"], "Severe execution drift: expected wr=50% actual=5%");
  EXPECT_EQ(rules[0]["applied_at"], "");
  EXPECT_EQ(rules[1]["lesson_type"], "LOW_WR_RANGING_ASIA");
  EXPECT_EQ(rules[2]["lesson_type"], "LOW_WR_VOLATILE_NEW_YORK");
  f.clock().advance(2.0);
  EXPECT_TRUE(dismiss_lesson(f.brain(), "LOW_WR_VOLATILE_NEW_YORK"));
  // Dismissing clears the time as well as the flag, and the row itself stays in the table.
  EXPECT_EQ(f.scalar("SELECT applied_at FROM loss_lessons WHERE lesson_type = 'LOW_WR_VOLATILE_NEW_YORK'"), "");
  EXPECT_EQ(f.brain().get_active_avoidance_rules().size(), 2u);
  EXPECT_TRUE(learn_lessons(f.brain()).empty());  // a dismissed lesson is never learnt again
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
