/*
 * Checks how the runtime open guard, a JSON document saved under the project root, is rebuilt from
 * each snapshot of positions, and how the account risk figures are then read from it. A test lays
 * down a guard, a mirror of the trader state, or both, runs the refresh and looks at the returned
 * or the saved document. State passes between calls only through these files, so a second refresh
 * in one test is compared with what the first one saved, which is how a vanished ticket becomes a
 * booked close. The metrics step sees merged closures only when it runs after the refresh.
 */
#include "pipeline/daemon/open_guard_refresh.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/runtime_open_guard.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

Json pos(long long ticket, const Json& side = "BUY") {
  return Json{{"ticket", ticket}, {"side", side}, {"volume", 0.01}};
}

// The pnl is a Json and not a double so that a test can pass text such as "abc" and see how the
// readers treat a row without a usable figure.
Json closure(double ts, const Json& pnl, const std::string& sid = "ema_macd") {
  return Json{{"ts", ts}, {"pnl", pnl}, {"side", "BUY"}, {"strategy_id", sid}};
}

// The clock guard holds time still, so a test can compare a booked close time with the current
// time exactly. The guard and mirror files live under the temporary root, which starts empty for
// each test.
class OpenGuardRefreshTest : public ::testing::Test {
 protected:
  fs::path root() const { return root_.path(); }
  void write_guard(const Json& g) { testing::write_file(core::runtime_open_guard_path(root()), g.dump()); }
  void write_mirror(const Json& m) {
    testing::write_file(root() / "data/bridge/state/agent_state.json", m.dump());
  }
  Json refresh(const Json& positions, const Json& request = Json::object()) {
    return _refresh_runtime_open_guard_state(root(), Json{{"positions_all", positions}}, request);
  }
  testing::AppDirFixture app_;
  testing::ClockGuard clock_;
  testing::TempDir root_;
};

TEST_F(OpenGuardRefreshTest, OpenThenFlatBooksTheClose) {
  Json positions = Json::array({pos(5001)});
  positions[0]["strategy_id"] = "ema_macd";
  Json g = refresh(positions, Json{{"ai_trade_plan", {{"regime", "RANGING"}}}});
  EXPECT_EQ(g["position_open"], true);
  EXPECT_EQ(g["position_ticket"], 5001);
  EXPECT_EQ(g["positions_count"], 1);
  EXPECT_EQ(g["regime"], "RANGING");
  EXPECT_TRUE(g["updated_at"].is_string());

  // The empty list is compared with the guard saved by the first call, where ticket 5001 was open.
  // The refresh has no other source for the closed ticket and side. No request is given here, so
  // the regime has to come from the saved guard too.
  g = refresh(Json::array());
  EXPECT_EQ(g["position_open"], false);
  EXPECT_EQ(g["last_close_action"], "PIPELINE_MT5_FLAT_DETECTED");
  EXPECT_EQ(g["last_closed_ticket"], 5001);
  EXPECT_EQ(g["last_closed_side"], "BUY");
  EXPECT_EQ(g["last_close_time"], base::now_epoch_s());
  EXPECT_FALSE(g["_position_strategy_map"].contains("5001"));
  EXPECT_EQ(g["regime"], "RANGING");  // kept when the plan has none
}

TEST_F(OpenGuardRefreshTest, ReorderedListBooksNothingAndRolloverNeedsTheTicketGone) {
  refresh(Json::array({pos(1), pos(2, "SELL")}));
  // Ticket 1 led before and 2 leads now, but 1 is still in the list. A change of the leading
  // ticket alone must not book a close.
  Json g = refresh(Json::array({pos(2, "SELL"), pos(1)}));
  EXPECT_FALSE(g.contains("last_closed_ticket"));
  EXPECT_EQ(g["position_ticket"], 2);
  g = refresh(Json::array({pos(3), pos(1)}));  // 2 is gone, 3 leads
  EXPECT_EQ(g["last_closed_ticket"], 2);
  EXPECT_EQ(g["last_closed_side"], "SELL");
  EXPECT_EQ(g["last_close_action"], "PIPELINE_MT5_TICKET_ROLLOVER");
}

TEST_F(OpenGuardRefreshTest, SnapshotPositionSides) {
  // The side comes from the numeric type (0 is BUY, 1 is SELL, also when sent as text) or from the
  // side text in upper case. An unknown side is kept as HEDGE, and a ticket that is no number
  // still counts as an open position.
  struct Case {
    Json position;
    const char* side;
  } cases[] = {{{{"ticket", 7}, {"type", 0}}, "BUY"},
               {{{"ticket", 7}, {"type", "1"}}, "SELL"},
               {{{"ticket", 7}, {"side", "buy"}}, "BUY"},
               {{{"ticket", "x"}, {"side", "hedge"}}, "HEDGE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position.dump());
    SnapshotPosition p = _extract_snapshot_position(Json{{"positions_all", Json::array({c.position})}});
    EXPECT_TRUE(p.position_open);
    EXPECT_EQ(p.position_side, c.side);
  }
  // A list that is not an array reads as flat and does not throw.
  EXPECT_FALSE(_extract_snapshot_position(Json{{"positions_all", "junk"}}).position_open);
}

TEST_F(OpenGuardRefreshTest, KeepsOwnershipAndSeedsFromTheMirror) {
  Json old = pos(9);
  old["strategy_id"] = "wyckoff";
  old["opened_at"] = 100;
  write_guard(Json{{"position_open", true},
                   {"position_ticket", 9},
                   {"positions_all", Json::array({old})},
                   {"consecutive_losses", 0},
                   {"_shrink_cap", 1}});
  write_mirror(Json{{"consecutive_losses", 3},
                    {"incident_controls", {{"x", 1}}},
                    {"last_closed_side", "SELL"},
                    {"_position_strategy_map", {{"10", "boll_band"}}}});
  Json fresh = pos(9);
  // A blank strategy id counts as missing, so ticket 9 takes wyckoff and its opening time back
  // from the guard's old row. Ticket 10 has no old row and gets its owner from the mirror's ticket
  // map.
  fresh["strategy_id"] = " ";
  Json g = refresh(Json::array({fresh, pos(10)}));
  EXPECT_EQ(g["positions_all"][0]["strategy_id"], "wyckoff");
  EXPECT_EQ(g["positions_all"][0]["opened_at"], 100);
  EXPECT_EQ(g["positions_all"][1]["strategy_id"], "boll_band");
  EXPECT_EQ(g["_position_strategy_map"]["9"], "wyckoff");
  EXPECT_EQ(g["consecutive_losses"], 0);  // a 0 is a value
  // The guard had neither the incident controls nor the last closed side, so both are seeded from
  // the mirror. A field the guard does hold, such as the loss count, wins over the mirror's 3.
  EXPECT_EQ(g["incident_controls"]["x"], 1);
  EXPECT_EQ(g["last_closed_side"], "SELL");
  EXPECT_FALSE(g.contains("_shrink_cap"));
}

TEST_F(OpenGuardRefreshTest, NewTraderStateClosesMergeIntoTheGuard) {
  const double now = base::now_epoch();
  write_guard(Json{{"recent_closures", Json::array({closure(now - 100, 5)})}, {"consecutive_losses", 0}});
  // Of the three mirror rows one is already in the guard and one, at now - 200, is older than the
  // guard's row and carries no ticket. Only the loss at now - 10 is added, which makes two rows.
  write_mirror(Json{{"recent_closures", Json::array({closure(now - 200, -1), closure(now - 100, 5),
                                                       closure(now - 10, -50)})}});
  Json request = {{"account_metrics", {{"equity", 10000}}}};
  // This first call counts from the guard before the merge, whose only row is a win. The refresh
  // must still save a streak of 1, whatever older figure the request carries.
  _inject_account_risk_metrics(request, root());
  refresh(Json::array(), request);
  Json g = core::load_runtime_open_guard_state(root());
  ASSERT_EQ(g["recent_closures"].size(), 2u);
  EXPECT_EQ(g["consecutive_losses"], 1);
  _inject_account_risk_metrics(request, root());
  EXPECT_EQ(request["account_metrics"]["consecutive_losses"], 1);
  // Wins offset losses within the day: 5 - 50 = -45, and 45 on an equity of 10000 is 0.45 percent.
  EXPECT_DOUBLE_EQ(request["account_metrics"]["daily_realized_loss_pct"].get<double>(), 0.45);
}

TEST_F(OpenGuardRefreshTest, MergeKeepsTheLast40) {
  Json rows = Json::array();
  // The rows run from 1000 to 1039. With the one at 5000 there are 41, so the oldest is dropped
  // and 1001 becomes the first.
  for (int i = 0; i < 40; ++i) rows.push_back(closure(1000 + i, 1));
  write_guard(Json{{"recent_closures", rows}});
  write_mirror(Json{{"recent_closures", Json::array({closure(5000, -1)})}});
  Json g = refresh(Json::array());
  ASSERT_EQ(g["recent_closures"].size(), 40u);
  EXPECT_EQ(g["recent_closures"].back()["ts"], 5000);
  EXPECT_EQ(g["recent_closures"].front()["ts"], 1001);
}

// A stop-out booked by the stop watch reached the mirror and the guard
// before the full disk refused the trader state's save; the next start
// booked the same close again from its report. The guard counts it once, so
// a loss-streak limit sees one loss; the trader state's rows give their
// figures to the guard's (a close the deal corrected), and a close the
// trader state completed late joins at its time.
TEST_F(OpenGuardRefreshTest, ACloseBookedAgainByAnotherRoadCountsOnceInTheGuard) {
  const double now = base::now_epoch();
  auto ticketed = [&](double ts, double pnl, long long ticket, const char* action) {
    Json row = closure(ts, pnl);
    row["ticket"] = ticket;
    row["close_action"] = action;
    return row;
  };
  const Json win = ticketed(now - 300, 2.0, 100001, "SLTP_CLOSE_DETECTED");
  write_guard(Json{{"recent_closures", Json::array({win, ticketed(now - 60, -3.0, 100002, "SLTP_CLOSE_DETECTED")})},
                   {"consecutive_losses", 1}});
  write_mirror(Json{{"recent_closures",
                     Json::array({win, ticketed(now - 45, -3.0, 100002, "EA_REPORT_CLOSE_DETECTED")})}});
  // Ticket 100002 stands in both lists with a different time and close action, so only the ticket
  // can show that the two rows are one close.
  refresh(Json::array());
  Json g = core::load_runtime_open_guard_state(root());
  ASSERT_EQ(g["recent_closures"].size(), 2u) << g["recent_closures"].dump();
  EXPECT_EQ(g["recent_closures"][1]["ticket"], 100002);
  EXPECT_EQ(g["consecutive_losses"], 1);

  // The deal corrected the stop-out, and a close of the morning reached the
  // trader state only now.
  write_mirror(Json{{"recent_closures",
                     Json::array({ticketed(now - 900, -1.0, 100000, "EXTERNAL_CLOSE_DETECTED"), win,
                                  ticketed(now - 45, -2.6, 100002, "EA_REPORT_CLOSE_DETECTED")})}});
  refresh(Json::array());
  g = core::load_runtime_open_guard_state(root());
  ASSERT_EQ(g["recent_closures"].size(), 3u) << g["recent_closures"].dump();
  EXPECT_EQ(g["recent_closures"][0]["ticket"], 100000);
  EXPECT_EQ(g["recent_closures"][2]["ticket"], 100002);
  EXPECT_EQ(g["recent_closures"][2]["pnl"], -2.6);
  // The late loss is put at now - 900, before the win at now - 300, so the streak stays 1.
  // Appended at the end it would stand next to the stop-out and make 2.
  EXPECT_EQ(g["consecutive_losses"], 1);
  // A guard file that holds the close twice already reads it once.
  write_guard(Json{{"recent_closures", Json::array({ticketed(now - 60, -3.0, 100002, "SLTP_CLOSE_DETECTED"),
                                                    ticketed(now - 45, -3.0, 100002, "EA_REPORT_CLOSE_DETECTED")})}});
  EXPECT_EQ(_load_recent_closures(root()).size(), 1u);
}

TEST(LossStreakAndHitRate, RowsOldestFirst) {
  const Json rows = Json::array({closure(1, -5), closure(2, 0), closure(3, -2)});
  // The streak is counted back from the newest row. The -2 counts, and the pnl of 0 ends the run
  // before the -5 is reached.
  EXPECT_EQ(_loss_streak(rows), 1);
  EXPECT_DOUBLE_EQ(_hit_rate(rows), 0.0);
  const Json skip = Json::array({closure(1, -5), closure(2, "abc"), closure(3, -2)});
  // A row without a numeric pnl is passed over and does not end the streak, so both losses count.
  EXPECT_EQ(_loss_streak(skip), 2);
  // The unreadable row still counts in the total: one win out of two rows is 0.5.
  EXPECT_DOUBLE_EQ(_hit_rate(Json::array({closure(1, 3), closure(2, "x")})), 0.5);
  EXPECT_DOUBLE_EQ(_hit_rate(Json::array()), 0.0);
}

TEST_F(OpenGuardRefreshTest, DailyRealisedLossCases) {
  const double now = base::now_epoch();
  struct Case {
    const char* name;
    Json rows;
    Json metrics;
    // The expected loss in percent of equity, or of balance when there is no equity. An equity of
    // 1 is not used as a base and gives 0, and with no rows at all the figure already in the
    // request stays.
    Json daily;
  } cases[] = {
      {"-50 on 10000", Json::array({closure(now - 5, -30), closure(now - 4, -20)}), {{"equity", 10000}}, 0.5},
      {"balance stands in", Json::array({closure(now - 5, -50)}), {{"balance", 10000}}, 0.5},
      {"equity 1", Json::array({closure(now - 5, -50)}), {{"equity", 1}}, 0.0},
      {"yesterday", Json::array({closure(now - 86400 * 2, -50)}), {{"equity", 10000}}, 0.0},
      {"no rows keeps", Json::array(), {{"equity", 10000}, {"daily_realized_loss_pct", 2.5}}, 2.5},
      {"bad ts keeps", Json::array({closure(now - 5, -50), Json{{"ts", "x"}, {"pnl", -1}, {"side", "BUY"},
                                                                {"strategy_id", "a"}}}),
       {{"equity", 10000}},
       0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_guard(Json{{"recent_closures", c.rows}});
    Json request = {{"account_metrics", c.metrics}};
    _inject_account_risk_metrics(request, root());
    EXPECT_EQ(request["account_metrics"]["daily_realized_loss_pct"], c.daily);
  }
}

TEST_F(OpenGuardRefreshTest, GuardListDecidesEvenWhenNothingInItIsRealised) {
  write_guard(Json{{"recent_closures", Json::array({Json{{"ts", 1}, {"pnl", -1}, {"side", "BUY"},
                                                         {"strategy_id", "a"}, {"symbol", "EURUSD"}}})}});
  write_mirror(Json{{"recent_closures", Json::array({closure(1, -1)})}});
  // The guard's single row is filtered out, yet the mirror's row is not used in its place. Only a
  // guard list that is itself empty, as in the next step, lets the mirror stand in.
  EXPECT_EQ(_load_recent_closures(root()), Json::array());
  write_guard(Json{{"recent_closures", Json::array()}});
  EXPECT_EQ(_load_recent_closures(root()).size(), 1u);
  Json request = {{"account_metrics", "junk"}};
  _inject_account_risk_metrics(request, root());
  // Metrics that are not an object are replaced by one, so the count from the mirror's single loss
  // can still be stored.
  EXPECT_EQ(request["account_metrics"]["consecutive_losses"], 1);
}

TEST_F(OpenGuardRefreshTest, ListFileReadsEmptyAndIsSavedAsAnObject) {
  // A guard file that holds a list is valid JSON of the wrong shape. It must read as an empty
  // guard and be replaced on disk by an object.
  testing::write_file(core::runtime_open_guard_path(root()), "[1, 2]");
  Json g = refresh(Json::array());
  EXPECT_TRUE(testing::read_json_file(core::runtime_open_guard_path(root())).is_object());
  EXPECT_EQ(g["position_open"], false);
  write_mirror(Json::array({1}));
  EXPECT_EQ(_load_agent_state_snapshot(root()), Json::object());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
