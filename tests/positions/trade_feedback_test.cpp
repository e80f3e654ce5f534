/*
 * Checks how a closed trade reaches the learning store and what happens when the store refuses it.
 * A record is built from the closing state and offered to the store; on refusal it goes into a
 * queue file under its trace id, and a flush offers it again and deletes the file once it is
 * empty. The fixture installs a store whose answers each test sets. The later tests check the
 * attribution and context builders, which turn loose JSON into fixed fields with defaults.
 */
#include "positions/trade_feedback.hpp"

#include <gtest/gtest.h>

#include "core/learning_store.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using testing_world::PositionsTest;

struct FeedbackBrain : core::LearningStore {
  // While false, record_trade returns nothing, which the code under test treats as a failure and
  // queues.
  bool accept = false;
  int extracts = 0;
  // Zero samples keep the threshold outcomes silent unless a test sets other figures.
  Json composite = Json{{"n", 0}};
  std::vector<std::tuple<std::string, bool, bool>> outcomes;
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  std::optional<long long> record_trade(const Json&, const Json&) override {
    return accept ? std::optional<long long>(1) : std::nullopt;
  }
  Json extract_trade_features(const Json& feedback, const Json&, const Json&) override {
    ++extracts;
    return Json{{"entry_features", {{"decision_id", feedback.value("decision_id", "")}}}, {"outcome", {{"pnl", 1}}}};
  }
  Json query_composite_win_rate(std::string_view, std::string_view, std::string_view, int) override { return composite; }
  void record_outcome(std::string_view name, bool applied, bool correct) override {
    // The name is copied into a string, since the view may not outlive the call.
    outcomes.emplace_back(std::string(name), applied, correct);
  }
};

class TradeFeedback : public PositionsTest {
 protected:
  // Reads the file anew on each call, so a copy taken earlier does not show later retries.
  Json queue() const { return pelmora::testing::read_json_file(feedback_queue_path()); }
  // The decision id also serves as the trace id, by which the queue recognises a repeated failure.
  static Json closing(const std::string& decision = "d1") {
    return Json{{"position_decision_id", decision}, {"position_ticket", 9},     {"position_side", "buy"},
                {"position_entry", 2400.0},         {"position_regime", "TREND"}, {"position_strategy_id", "s1"},
                {"position_agent_direction", "long"}};
  }
  std::shared_ptr<FeedbackBrain> brain = std::make_shared<FeedbackBrain>();
  // Must stay declared after brain, because members are initialised in that order and the guard is
  // built from it.
  core::LearningStoreGuard guard{brain};
};

TEST_F(TradeFeedback, ASnapshotWithoutIdsGetsAnUnknownTrace) {
  Json f = _build_feedback_record(Json::object(), 1.234, 2400.0, 2, "", "");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(f["trace_id"].get<std::string>().rfind("unknown_", 0), 0u);
  EXPECT_EQ(f["decision_id"], "");
  EXPECT_EQ(f["side"], "UNKNOWN");
  EXPECT_EQ(f["close_reason"], "UNKNOWN");
  // The profit is rounded to cents, 1.234 to 1.23, and the holding time of 2 minutes becomes 120
  // seconds.
  EXPECT_EQ(f["pnl"], 1.23);
  EXPECT_EQ(f["holding_sec"], 120.0);
}

TEST_F(TradeFeedback, AFailingStoreQueuesOnceAndCountsRetries) {
  _record_trade_feedback(closing(), -5.0, 2395.0, 3, "SL", "");
  Json q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["trace_id"], "d1");
  EXPECT_EQ(q[0]["retry_count"], 1);
  // The next failure of the same trace (here a failed retry) counts 2.
  EXPECT_EQ(_flush_feedback_queue(), 0);
  q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["retry_count"], 2);
  // The same trace id raises the count of the existing entry from 2 to 3 and adds no second one.
  _enqueue_feedback_retry(q[0]["feedback_data"], Json::object(), Json::object(), Json::object(), "again");
  EXPECT_EQ(queue()[0]["retry_count"], 3);
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_NE(daemon_log().find("[FEEDBACK] record_trade_feedback failed: "), std::string::npos);

  // Once the store takes them, the queue is flushed and deleted.
  brain->accept = true;
  EXPECT_EQ(_flush_feedback_queue(), 1);
  EXPECT_FALSE(fs::exists(feedback_queue_path()));
}

TEST_F(TradeFeedback, TheRecordedLineNamesTheWholeTrace) {
  brain->accept = true;
  _record_trade_feedback(closing("ema_legacy_100002"), 12.5, 2412.5, 3, "TP", "");
  EXPECT_NE(daemon_log().find("[FEEDBACK] Trade recorded: ema_legacy_100002 pnl=12.5"), std::string::npos)
      << daemon_log();
}

TEST_F(TradeFeedback, EmptyFeaturesAreExtractedAgain) {
  // All feature objects are empty, so the flush has to extract them from the stored feedback
  // before it can record the trade.
  _enqueue_feedback_retry(Json{{"trace_id", "t1"}, {"decision_id", "d9"}}, Json::object(), Json::object(),
                          Json::object(), "boom");
  brain->accept = true;
  EXPECT_EQ(_flush_feedback_queue(), 1);
  EXPECT_EQ(brain->extracts, 1);
}

TEST_F(TradeFeedback, TheQueueStaysBounded) {
  Json items = Json::array();
  // Fills the queue exactly to its limit with t0 onwards. One more item makes it one too long, so
  // t0 is dropped and t1 becomes the first.
  for (std::size_t i = 0; i < kFeedbackQueueKeep; ++i)
    items.push_back(Json{{"trace_id", "t" + std::to_string(i)}, {"retry_count", 1}});
  base::write_json_atomic(feedback_queue_path(), items);
  _enqueue_feedback_retry(Json{{"trace_id", "new"}}, Json::object(), Json::object(), Json::object(), "boom");
  Json q = queue();
  ASSERT_EQ(q.size(), kFeedbackQueueKeep);
  EXPECT_EQ(q[0]["trace_id"], "t1");
  EXPECT_EQ(q.back()["trace_id"], "new");
  EXPECT_NE(daemon_log().find("[FEEDBACK] retry queue full: dropped the oldest 1 item(s)"), std::string::npos);
}

TEST_F(TradeFeedback, ThresholdOutcomesNeedADirectionAndFiveSamples) {
  brain->accept = true;
  Json neutral = closing();
  neutral["position_agent_direction"] = "NEUTRAL";
  // These figures would be enough for a veto, so only the neutral direction can explain the empty
  // list.
  brain->composite = Json{{"n", 10}, {"win_rate", 0.2}, {"net_pnl", -50.0}, {"profit_factor", 0.6}};
  _record_trade_feedback(neutral, -5.0, 2395.0, 3, "SL", "");
  EXPECT_TRUE(brain->outcomes.empty());
  // Four samples are one short of the five needed, with the figures otherwise unchanged.
  brain->composite = Json{{"n", 4}, {"win_rate", 0.2}, {"net_pnl", -50.0}, {"profit_factor", 0.6}};
  _record_trade_feedback(closing(), -5.0, 2395.0, 3, "SL", "");
  EXPECT_TRUE(brain->outcomes.empty());

  // Win rate 0.2 over 10 trades, net -50, profit factor 0.6: the veto applies,
  // and a losing trade proves it right.
  brain->composite = Json{{"n", 10}, {"win_rate", 0.2}, {"net_pnl", -50.0}, {"profit_factor", 0.6}};
  _record_trade_feedback(closing(), -5.0, 2395.0, 3, "SL", "");
  // The list was still empty before this call, so all three entries come from it.
  ASSERT_EQ(brain->outcomes.size(), 3u);
  EXPECT_EQ(brain->outcomes[0], std::make_tuple(std::string("veto_win_rate"), true, true));
  // After a loss, a penalty that was not applied counts as wrong, while a boost that was not
  // applied counts as right.
  EXPECT_EQ(brain->outcomes[1], std::make_tuple(std::string("penalty_win_rate"), false, false));
  EXPECT_EQ(brain->outcomes[2], std::make_tuple(std::string("boost_win_rate"), false, true));
}

TEST_F(TradeFeedback, AnAttributionFromTheStateAlone) {
  Json state{{"position_session_metrics", {{"session_name", "LONDON"}}},
             {"position_interpreter", {{"market_structure", "TREND_UP"}}},
             {"position_strategy_id", "s1"},
             {"position_decision_id", "d1"}};
  Json a = _build_trade_attribution(Json::object(), state);
  EXPECT_EQ(a["session"]["session_name"], "LONDON");
  EXPECT_EQ(a["interpreter"]["market_structure"], "TREND_UP");
  EXPECT_EQ(a["strategy_id"], "s1");
  EXPECT_EQ(a["decision_id"], "d1");
  // The state names no regime, so the field is filled with UNKNOWN and not left out.
  EXPECT_EQ(a["regime"], "UNKNOWN");
}

TEST(TradeFeedbackPure, InterpreterContextOfTheOverride) {
  EXPECT_EQ(_build_interpreter_context(Json()), Json::object());
  // The empty reason argument does not replace r0 from the view, and the empty market structure is
  // left out of the result.
  Json c = _build_interpreter_context(Json{{"view", "BULL"}, {"reason", "r0"}, {"market_structure", ""}}, 1.2, "", true);
  EXPECT_EQ(c["view"], "BULL");
  EXPECT_EQ(c["reason"], "r0");
  EXPECT_EQ(c["applied_multiplier"], 1.2);
  EXPECT_EQ(c["source"], "market_interpreter");
  EXPECT_EQ(c["applied"], true);
  EXPECT_FALSE(c.contains("market_structure"));
  // Without an interpreter anywhere the attribution takes the override's context.
  Json a = _build_trade_attribution(Json::object(), Json::object(), "LONG", Json{{"view", "BULL"}}, 0.8, "why", true);
  EXPECT_EQ(a["interpreter"]["view"], "BULL");
  // The override's own context has no reason, so the one passed as an argument is used.
  EXPECT_EQ(a["interpreter"]["reason"], "why");
  EXPECT_EQ(a["agent_direction"], "LONG");
}

TEST(TradeFeedbackPure, StructureAndSessionMetrics) {
  Json s = _extract_structure_metrics(Json{{"market_structure", "RANGE"}});
  // The signature joins six parts with bars, and each missing part is replaced by NONE, the last
  // by UNKNOWN, so its shape stays the same.
  EXPECT_EQ(s["structure_signature"], "RANGE|NONE|NONE|NONE|NONE|UNKNOWN");
  EXPECT_EQ(s["execution_advice"], "ALLOW_FOLLOW");
  EXPECT_EQ(s["open_drive"], false);
  // The session name is found one level down, under analysis.
  Json m = _extract_session_metrics(Json{{"analysis", {{"current_session", "ASIA"}}}});
  EXPECT_EQ(m["session_name"], "ASIA");
  EXPECT_EQ(m["recommendation"], "CAUTIOUS");
  // A missing measurement is left out, so it cannot be mistaken for a measured zero.
  EXPECT_FALSE(m.contains("adx"));
  // Input that is no map gives an empty object and does not throw.
  EXPECT_EQ(_extract_session_metrics(Json("x")), Json::object());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
