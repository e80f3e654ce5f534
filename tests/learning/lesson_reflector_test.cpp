// Lesson reflection against the gateway fixture's fake trend-analyst
// provider: clustering new trades past the cursor, one model call per
// pattern, keeping, decaying and scoring lessons, the prompt block, and the
// learning worker that reflects after a closure.
#include "learning/lesson_reflector.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "learning/trading_brain.hpp"
#include "llm/gateway_fixture.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

namespace pt = pelmora::testing;

// Closed trades as the store answers them, newest first.
class ClosedTrades final : public core::LearningStore {
 public:
  // Reflection records no regime transitions, so this override only satisfies the interface and
  // stores nothing.
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  // Copies from the front, so the caller gets the n newest trades. With fewer than n stored it
  // returns them all, and with none an empty array rather than null.
  Json query_recent_closed_trades(int n) override {
    Json out = Json::array();
    for (std::size_t i = 0; i < trades.size() && i < static_cast<std::size_t>(n); ++i) out.push_back(trades[i]);
    return out;
  }
  // Adds a trade as the newest.
  void add(long long id, const char* regime, const char* session, const char* side, double pnl, double adx = 25.0) {
    // Inserting at the front is what keeps the newest-first order, so ids must be added in rising
    // order. A pnl of exactly 0 is marked as not won.
    trades.insert(trades.begin(), Json{{"id", id}, {"side", side}, {"pnl", pnl}, {"is_win", pnl > 0 ? 1 : 0},
                                       {"regime", regime}, {"session", session}, {"adx_value", adx}});
  }
  std::vector<Json> trades;
};

// Builds a stored lesson whose creation time lies age_days before the current clock, so 10.0 / 24
// means ten hours old. The text comes from the type, which lets a test recognise the lesson in
// rendered output.
Json lesson(const char* type, double effectiveness, double age_days, const char* regime = "RANGING",
            const char* session = "LONDON", const char* side = "BUY", double confidence = 0.8) {
  return Json{{"lesson_type", type},
              {"lesson_text", std::string(type) + " lesson text"},
              {"confidence", confidence},
              {"regime", regime},
              {"session", session},
              {"side", side},
              {"created_at", base::now_epoch() - age_days * 86400.0},
              {"last_applied", 0.0},
              {"effectiveness", effectiveness},
              {"hit_count", 3},
              {"win_count", 2}};
}

class LessonReflection : public llm::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // The handler reads the reply members when a request arrives, so a test can assign
    // offensive_reply between cycles without installing a new handler. The base SetUp comes first
    // because the handler is placed on a member of the base fixture.
    openai_.set_handler([this](const pt::RecordedRequest& r) {
      // A body that does not parse is still recorded, as an empty prompt, so prompts.size() counts
      // every request that reaches the handler. Otherwise the pattern text is taken from the
      // second message.
      auto body = base::parse_json(r.body);
      const std::string prompt = body ? base::json_text((*body)["messages"][1]["content"]) : "";
      prompts.push_back(prompt);
      // Only the wording of the prompt tells the two kinds apart. Anything without the wins
      // phrase, an empty prompt included, gets the defensive reply.
      return prompt.find("Recent wins in") != std::string::npos ? offensive_reply : defensive_reply;
    });
  }
  void write_lessons(const Json& lessons) { pt::write_file(lessons_path(), lessons.dump(2)); }
  // The placeholder shows up in a failed comparison when the cursor file could not be read,
  // instead of an empty string.
  std::string cursor() const { return base::read_text(reflection_cursor_path()).value_or("(none)"); }

  pt::ClockGuard clock_;
  ClosedTrades store;
  std::vector<std::string> prompts;
  pt::FakeResponse offensive_reply = llm::openai_reply(
      R"({"lesson_type": "OFFENSIVE_FAVOR", "lesson_text": "Buy London pullbacks in ranges", "confidence": 0.72})");
  pt::FakeResponse defensive_reply = llm::openai_reply(
      R"({"lesson_type": "DEFENSIVE_AVOID", "lesson_text": "Skip Asia buys when ADX is low", "confidence": 0})");
};

TEST_F(LessonReflection, NewTradesBecomeLessonsAndTheCursorMoves) {
  // Nothing past the cursor: nothing written.
  EXPECT_EQ(run_reflection_cycle(store),
            (Json{{"new_offensive", 0}, {"new_defensive", 0}, {"trades_analyzed", 0}}));
  // An idle cycle must not create either file, not even an empty lesson list.
  EXPECT_FALSE(std::filesystem::exists(lessons_path()));
  EXPECT_FALSE(std::filesystem::exists(reflection_cursor_path()));

  // Offensive (2 wins of 3, positive), defensive (1 of 3, negative), and a
  // context whose total is exactly 0 that yields neither.
  store.add(1, "RANGING", "LONDON", "BUY", 10.0);
  // The three contexts are interleaved by id, so the expected counts come out only if trades are
  // grouped by regime, session and side and not by neighbouring ids.
  store.add(2, "RANGING", "ASIA", "BUY", -8.0, 14.5);
  store.add(3, "RANGING", "LONDON", "BUY", -5.0);
  store.add(4, "TREND", "NY", "SELL", 20.0);
  store.add(5, "RANGING", "ASIA", "BUY", 2.0, 14.5);
  store.add(6, "RANGING", "LONDON", "BUY", 10.0);
  store.add(7, "TREND", "NY", "SELL", -10.0);
  store.add(8, "RANGING", "ASIA", "BUY", -4.0, 14.5);
  store.add(9, "TREND", "NY", "SELL", -10.0);
  // All nine trades count as analyzed, including the three TREND/NY/SELL ones (20 - 10 - 10 = 0)
  // that lead to no lesson.
  EXPECT_EQ(run_reflection_cycle(store),
            (Json{{"new_offensive", 1}, {"new_defensive", 1}, {"trades_analyzed", 9}}));
  // ASSERT rather than EXPECT, because the lines below index both prompts. Two requests for three
  // contexts also shows that the zero-total group never reached the model.
  ASSERT_EQ(prompts.size(), 2u);
  // The header figures come from ids 1, 3 and 6: two wins of three is 67% when rounded, and 10 - 5
  // + 10 = +15.0. The sign is printed for gains too.
  EXPECT_NE(prompts[0].find("Recent wins in RANGING/LONDON/BUY (3 trades, win_rate=67%, total_pnl=+15.0):\n"
                            "  BUY PnL=+10.0 ADX=25.0 outcome=WIN\n  BUY PnL=-5.0 ADX=25.0 outcome=LOSS\n"
                            "  BUY PnL=+10.0 ADX=25.0 outcome=WIN"),
            std::string::npos)
      << prompts[0];
  // Ids 2, 5 and 8 give one win of three, 33%, and -8 + 2 - 4 = -10.0.
  EXPECT_NE(prompts[1].find("Recent losses in RANGING/ASIA/BUY (3 trades, win_rate=33%, total_pnl=-10.0)"),
            std::string::npos);
  // The prompt has to end with the output format, and the type named there follows the kind of
  // pattern, here a losing one.
  EXPECT_TRUE(prompts[1].ends_with(R"(Output JSON: {"lesson_type":"DEFENSIVE_AVOID","lesson_text":"...","confidence":0.0-1.0})"));
  // The cursor takes the highest id seen, 9, which belongs to the context without a lesson. Those
  // trades are therefore not looked at again either.
  EXPECT_EQ(cursor(), "9");
  const Json stored = pt::read_json_file(lessons_path());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["lesson_type"], "OFFENSIVE_FAVOR");
  EXPECT_EQ(stored[0]["confidence"], 0.72);
  // A new lesson starts with the counts of its own cluster, three trades and two wins, not with
  // zero.
  EXPECT_EQ(stored[0]["hit_count"], 3);
  EXPECT_EQ(stored[0]["win_count"], 2);
  EXPECT_EQ(stored[1]["confidence"], 0.5);  // a reply of 0 counts as none
  EXPECT_EQ(stored[1]["win_count"], 1);
  // Six characters are enough to show the two-space indentation: the bracket, a line break, two
  // spaces, the brace and another line break.
  EXPECT_EQ(base::read_text(lessons_path()).value_or("").substr(0, 6), "[\n  {\n");

  // Two more trades: no model call, the matching lesson learns, the cursor moves.
  store.add(10, "RANGING", "LONDON", "BUY", 25.0);
  store.add(11, "RANGING", "LONDON", "BUY", 100.0);
  // Clearing here makes the emptiness check below speak for this cycle alone.
  prompts.clear();
  EXPECT_EQ(run_reflection_cycle(store)["trades_analyzed"], 2);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(cursor(), "11");
  const Json after = pt::read_json_file(lessons_path());
  // The win of 25 moves the lesson by half a step and the win of 100 by a full one, 0.05 + 0.1. In
  // doubles that sum lands just above 0.15, so the exact comparison also needs the stored value to
  // be rounded.
  EXPECT_EQ(after[0]["effectiveness"], 0.15);  // +0.1 x 0.5, +0.1 x 1
  // The three trades the lesson was made from plus the two new ones.
  EXPECT_EQ(after[0]["hit_count"], 5);
}

TEST_F(LessonReflection, UnusableRepliesAndARecentLessonMakeNone) {
  // The warns flag separates a model that answered but offered nothing usable, which stays quiet,
  // from a reply that is not JSON or a failed request, which must be logged. A null stored_type
  // means that no lesson file may appear.
  struct Case {
    const char* name;
    pt::FakeResponse reply;
    bool warns;
    const char* stored_type;
  } cases[] = {
      {"skip", llm::openai_reply(R"({"skip": true})"), false, nullptr},
      {"a list", llm::openai_reply(R"([{"lesson_text": "Buy London pullbacks"}])"), false, nullptr},
      {"nine characters", llm::openai_reply(R"({"lesson_text": " 123456789 "})"), false, nullptr},
      {"no JSON at all", llm::openai_reply("I would rather not."), true, nullptr},
      {"the model is down", {503, R"({"error": "overloaded"})"}, true, nullptr},
      {"no type on an offensive pattern", llm::openai_reply(R"({"lesson_text": "Buy London pullbacks"})"), false,
       "OFFENSIVE_AVOID"},
  };
  // The id runs on across all cases because the cursor file survives from one to the next.
  // Restarting at 1 would put the trades behind the cursor and the cycle would skip them.
  long long id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file keeps a lesson of this same context from blocking the next case. A path
    // that does not exist is no error for remove.
    std::filesystem::remove(lessons_path());
    offensive_reply = c.reply;
    // The log grows over the whole test, so only lines added after this point may count for the
    // current case.
    const std::size_t before = logs_.lines().size();
    // Two wins of three with a total of 5 + 6 - 1 = +10 make an offensive pattern, so each case
    // asks for one offensive lesson.
    for (double pnl : {5.0, 6.0, -1.0}) store.add(++id, "RANGING", "LONDON", "BUY", pnl);
    const Json r = run_reflection_cycle(store);
    bool warned = false;
    for (std::size_t i = before; i < logs_.lines().size(); ++i)
      warned |= logs_.lines()[i].find("[lesson_reflector] LLM lesson generation failed") != std::string::npos;
    EXPECT_EQ(warned, c.warns);
    EXPECT_EQ(r["trades_analyzed"], 3);
    // The cursor moves on even when the model is down or its answer is useless, so the same trades
    // are not sent again in the next cycle.
    EXPECT_EQ(cursor(), std::to_string(id));
    if (c.stored_type) {
      EXPECT_EQ(r["new_offensive"], 1);
      EXPECT_EQ(pt::read_json_file(lessons_path())[0]["lesson_type"], c.stored_type);
    } else {
      EXPECT_EQ(r["new_offensive"], 0);
      EXPECT_FALSE(std::filesystem::exists(lessons_path()));
    }
  }
  // A lesson of the same context ten hours old blocks any new one.
  write_lessons(Json::array({lesson("DEFENSIVE_AVOID", 0.0, 10.0 / 24)}));
  prompts.clear();
  for (double pnl : {5.0, 6.0, -1.0}) store.add(++id, "RANGING", "LONDON", "BUY", pnl);
  EXPECT_EQ(run_reflection_cycle(store)["new_offensive"], 0);
  // No request at all: the recent lesson is checked before the model is called, not after its
  // reply.
  EXPECT_TRUE(prompts.empty());
}

TEST_F(LessonReflection, SavingKeepsTheBestEightOfATypeAndDropsTheOld) {
  Json many = Json::array();
  // Effectiveness runs from 0.0 to 0.8, one lesson more than a type may keep, and the list goes in
  // with the worst first so that saving has to sort it.
  for (int i = 0; i < 9; ++i) many.push_back(lesson("OFFENSIVE_FAVOR", 0.1 * i, 1.0));
  // It has the highest effectiveness of all, which shows that age alone removes a lesson. An age
  // of exactly 30 days is already too old.
  many.push_back(lesson("DEFENSIVE_AVOID", 0.9, 30.0));  // 30 days: gone
  // This one survives at -0.2 although an offensive lesson at 0.0 is dropped, because the limit of
  // eight applies to each type separately.
  many.push_back(lesson("DEFENSIVE_AVOID", -0.2, 29.0));
  ASSERT_TRUE(save_lessons(many));
  const Json kept = pt::read_json_file(lessons_path());
  // Eight offensive lessons and one defensive.
  ASSERT_EQ(kept.size(), 9u);
  EXPECT_DOUBLE_EQ(kept[0]["effectiveness"].get<double>(), 0.8);
  for (const auto& l : kept) EXPECT_NE(l["effectiveness"], 0.0);  // the lowest offensive one went
  EXPECT_EQ(kept.back()["lesson_type"], "DEFENSIVE_AVOID");
  // The file is replaced, never rewritten in place: a reader that opened the
  // old one still reads it whole.
  std::ifstream held(lessons_path());
  // The stream above was opened before this save and is read only after it. A file truncated in
  // place would leave it without the nine lessons.
  ASSERT_TRUE(save_lessons(Json::array()));
  const std::string old_text((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pt::read_json_file(lessons_path()), Json::array());
  // If the text does not parse, the fallback is a null value of size 0, so the check fails cleanly
  // instead of throwing.
  EXPECT_EQ(base::parse_json(old_text).value_or(Json()).size(), 9u);
  // A damaged file reads as none, with the warning.
  pt::write_file(lessons_path(), "[{");
  EXPECT_TRUE(load_lessons().empty());
  EXPECT_TRUE(logs_.contains("[lesson_reflector] load_lessons failed"));
}

TEST_F(LessonReflection, ActiveLessonsFadeAndTheLimitComesFirst) {
  const double now = base::now_epoch();
  // Confidence falls in a straight line over 30 days: at 15 days half of 0.8 is left. The exact
  // comparison needs the creation time and now to come from the same clock reading.
  EXPECT_DOUBLE_EQ(decayed_confidence(lesson("OFFENSIVE_FAVOR", 0, 15.0), now), 0.4);
  // At 29.9 days 0.8 x 0.1 / 30 is about 0.003, which the rounding to two decimals turns into 0.0.
  EXPECT_DOUBLE_EQ(decayed_confidence(lesson("OFFENSIVE_FAVOR", 0, 29.9), now), 0.0);
  // Four lessons match TREND and one does not. The two with the best effectiveness are also the
  // oldest, so they take places under the limit and are then removed as faded.
  write_lessons(Json::array({lesson("OFFENSIVE_FAVOR", 0.9, 29.9, "TREND"), lesson("OFFENSIVE_FAVOR", 0.8, 29.5, "TREND"),
                             lesson("DEFENSIVE_AVOID", 0.1, 1.0, "RANGING"), lesson("OFFENSIVE_FAVOR", 0.0, 1.0, "TREND"),
                             lesson("OFFENSIVE_FAVOR", -0.5, 1.0, "TREND")}));
  // Scores: regime TREND +3 for all but the third; the two best have faded.
  const Json active = get_active_lessons(4, "TREND", "", "");
  // The limit of four picks the TREND lessons first and dropping the faded ones leaves two. Fading
  // before limiting would have let the RANGING lesson in as a third.
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["effectiveness"], 0.0);
  // The returned confidence is the faded one and not the stored 0.8: 0.8 x 29 / 30 = 0.773,
  // rounded to 0.77.
  EXPECT_DOUBLE_EQ(active[0]["confidence"].get<double>(), 0.77);
  EXPECT_EQ(active[1]["effectiveness"], -0.5);
  EXPECT_TRUE(get_active_lessons(0, "TREND").empty());
}

TEST_F(LessonReflection, OpportunitiesAndThePromptBlock) {
  long long id = 0;
  // All trades in this test win, so the number of trades is the only thing that decides which
  // context counts as an opportunity.
  for (double pnl : {3.0, 4.0}) store.add(++id, "RANGING", "NY", "BUY", pnl);         // 2 of 2
  for (double pnl : {3.0, 4.0, 5.0}) store.add(++id, "TREND", "LONDON", "SELL", pnl);  // 3 of 3
  for (double pnl : {3.0, 4.0, 5.0, 1.0, 2.0}) store.add(++id, "TREND", "ASIA", "BUY", pnl);  // 5: too many
  store.add(++id, "RANGING", "ASIA", "SELL", 9.0);                                              // 1: too few
  const Json opps = scan_opportunities(store, 3);
  ASSERT_EQ(opps.size(), 2u);
  // The average is (3 + 4) / 2 = 3.5. The whole object is compared, so an added or missing field
  // fails here.
  EXPECT_EQ(opps[0], (Json{{"regime", "RANGING"}, {"session", "NY"}, {"side", "BUY"}, {"n", 2}, {"wins", 2},
                           {"win_rate", 1.0}, {"avg_pnl", 3.5}}));
  EXPECT_EQ(opps[1]["session"], "LONDON");

  // With neither lessons nor opportunities not even the heading is produced, so the caller can
  // append the result unconditionally.
  EXPECT_EQ(_format_lessons_for_prompt(Json::array(), Json::array()), "");
  // Opportunities alone still bring the main heading, while the two lesson sections are left out
  // along with their titles.
  EXPECT_EQ(_format_lessons_for_prompt(Json::array(), Json::array({opps[0]})),
            "\n## Trading Lessons (accumulated from your own experience)\n"
            "\n## Low-Experience Opportunities (test with 0.01 lots)\n"
            "  → NY/BUY in RANGING: 2/2 wins (100%), avg PnL +3.5  — consider mini position\n");
  const Json lessons = Json::array({lesson("OFFENSIVE_FAVOR", 0.25, 0.0), lesson("DEFENSIVE_AVOID", -0.04, 0.0)});
  // Effectiveness is printed with one decimal: 0.25 is an exact tie and goes to the even digit,
  // +0.2, and -0.04 keeps its sign as -0.0.
  EXPECT_EQ(_format_lessons_for_prompt(lessons),
            "\n## Trading Lessons (accumulated from your own experience)\n"
            "\nWhat has been working for you:\n"
            "  → OFFENSIVE_FAVOR lesson text  [confidence: 80%, eff: +0.2]\n"
            "\nWhat to be careful about:\n"
            "  → DEFENSIVE_AVOID lesson text  [confidence: 80%, eff: -0.0]\n");
}

// The store's learning worker reflects after a closure, off the caller's
// thread, and only with trades past the cursor.
TEST_F(LessonReflection, TheLearningWorkerReflectsAfterAClosure) {
  auto brain = std::make_shared<TradingBrain>();
  core::LearningStoreGuard guard(brain);
  const char* opened[] = {"2026-01-01T10:00:00", "2026-01-01T10:05:00", "2026-01-01T10:10:00"};
  int ticket = 500;
  // Three wins of 12 in one context form a single offensive pattern, which is why exactly one
  // model call is expected below.
  for (const char* t : opened)
    brain->record_trade(Json{{"ticket", ++ticket}, {"side", "BUY"}, {"regime", "RANGING"}, {"session", "LONDON"},
                             {"opened_at", t}, {"strategy_id", "ema_macd"}},
                        Json{{"closed_at", t}, {"pnl", 12.0}, {"is_win", 1}});
  EXPECT_TRUE(has_trades_past_cursor(*brain));
  brain->request_learning_cycles();
  // The cycle runs on another thread, so its results may be read only once the worker is idle.
  // ASSERT stops the test on a timeout, before the prompts and the lesson file are touched.
  ASSERT_TRUE(brain->wait_learning_idle(30.0));
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_EQ(pt::read_json_file(lessons_path())[0]["lesson_text"], "Buy London pullbacks in ranges");
  // The worker has moved the cursor to the newest trade, which is what makes the second request
  // below a run without work.
  EXPECT_FALSE(has_trades_past_cursor(*brain));
  // The Commander reads the block through the store.
  EXPECT_NE(brain->lesson_prompt_block("RANGING", "LONDON", "BUY").find("Buy London pullbacks in ranges"),
            std::string::npos);
  // Nothing new: the next closure's run makes no call.
  brain->request_learning_cycles();
  ASSERT_TRUE(brain->wait_learning_idle(30.0));
  // The prompts were not cleared in between, so an unchanged count of one means the second run
  // sent nothing.
  EXPECT_EQ(prompts.size(), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
