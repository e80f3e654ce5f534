// The macro run on the real learning store: the votes of a round and its
// judgment land in agent_judgments, and the prompt carries the recent
// performance and the lesson block the store reflects.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/data_layer.hpp"
#include "learning/lesson_reflector.hpp"
#include "learning/trading_brain.hpp"
#include "learning/brain_rows.hpp"
#include "llm/commander_fixture.hpp"
#include "llm/macro_commander.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

namespace pt = pelmora::testing;

// Runs the macro commander against a real learning store while a scripted model answers behind the
// gateway, then checks both ends: the prompt that went out and the rows that came back into the
// database. Set-up first lets the base fixture prepare the gateway, then builds the world with a
// bullish analysis; tear-down goes in reverse. The store is shared between the test, which queries
// it directly with SQL, and the guard, which installs it for the code under test.
class CommanderOnTheStore : public llm::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    world_ = std::make_unique<llm::CommanderWorld>();
    world_->sessions->analysis = llm::bullish_analysis();
  }
  void TearDown() override {
    world_.reset();
    GatewayFixture::TearDown();
  }
  Json rows(const std::string& sql) {
    auto stmt = brain_->connection().prepare(sql);
    return rows_json(stmt);
  }

  pt::ClockGuard clock_;
  std::unique_ptr<llm::CommanderWorld> world_;
  // Members are built in the order they are declared, so the store must stand above the guard that
  // takes it. On destruction the guard goes first, while the store is still held here.
  std::shared_ptr<TradingBrain> brain_ = std::make_shared<TradingBrain>();
  core::LearningStoreGuard guard_{brain_};
};

TEST_F(CommanderOnTheStore, VotesAndJudgmentAreRecordedAndThePromptCarriesTheLessons) {
  // Three closes in the ledger give the performance block; a stored lesson
  // of the run's context gives the lesson block.
  for (double pnl : {6.0, -2.0, 4.0})
    base::append_ndjson(core::trading_ledger_path(), Json{{"action", "CLOSE"}, {"side", "BUY"}, {"pnl", pnl}});
  save_lessons(Json::array({Json{{"lesson_type", "OFFENSIVE_FAVOR"},
                                 {"lesson_text", "Buy London pullbacks in ranges"},
                                 {"confidence", 0.7},
                                 {"regime", "RANGING"},
                                 {"session", "LONDON"},
                                 {"side", "BULLISH"},
                                 {"created_at", base::now_epoch()},
                                 {"last_applied", 0.0},
                                 {"effectiveness", 0.3},
                                 {"hit_count", 3},
                                 {"win_count", 3}}}));
  llm::CommanderFake fake(openai_);
  fake.all(llm::verdict("LONG", 0.7, "trend intact"));

  const llm::MacroRunOutcome out = llm::run_macro_analysis(true, "hourly");
  ASSERT_EQ(out.direction, "LONG");

  const std::string prompt = llm::user_prompt_of(openai_.requests().at(0));
  // Worked from the three ledger closes: 6 - 2 + 4 gives +8.0, and two wins of three give 67%. The
  // ledger says BUY while the prompt speaks of LONG.
  const std::size_t perf = prompt.find("Recent Trade Performance (last 3 closed trades):\n"
                                       "  LONG trades: 67% win (3 trades, PnL=+8.0) — STRONG\n"
                                       "  Hint: The trend is rewarding LONG positions — favor LONG.");
  ASSERT_NE(perf, std::string::npos) << prompt;
  const std::size_t lessons = prompt.find("## Trading Lessons (accumulated from your own experience)");
  ASSERT_NE(lessons, std::string::npos);
  EXPECT_LT(perf, lessons);
  EXPECT_LT(lessons, prompt.find("Regime Classification"));
  EXPECT_NE(prompt.find("  → Buy London pullbacks in ranges  [confidence: 70%, eff: +0.3]"), std::string::npos);

  const Json votes = rows("SELECT perspective, voting_round_id, direction FROM agent_judgments "
                          "WHERE perspective != '' ORDER BY id");
  // Stops the test here on a wrong count, because the checks below index the first and third vote.
  ASSERT_EQ(votes.size(), 3u);
  EXPECT_EQ(votes[0]["perspective"], "technical");
  EXPECT_EQ(votes[2]["perspective"], "feedback");
  for (const auto& v : votes) {
    // One round identifier has to be shared by the three votes, or they could not be grouped again
    // later.
    EXPECT_EQ(v["voting_round_id"], votes[0]["voting_round_id"]);
    EXPECT_EQ(v["direction"], "LONG");
  }
  // Votes and judgment share one table; a row with a null or empty perspective is the judgment.
  // This condition is the complement of the vote query above.
  const Json judgment = rows("SELECT direction, confidence, regime FROM agent_judgments "
                             "WHERE perspective IS NULL OR perspective = '' ORDER BY id");
  ASSERT_EQ(judgment.size(), 1u);
  EXPECT_EQ(judgment[0]["direction"], "LONG");
  EXPECT_EQ(judgment[0]["regime"], "RANGING");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
