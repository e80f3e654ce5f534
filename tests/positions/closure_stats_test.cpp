/*
 * Checks the figures derived from the trader state's recent closures, namely win rate, losing
 * streak and daily loss, and the loading of trailing telemetry. Closure rows are filtered first,
 * and the statistics work on what remains, oldest row first. Damaged input is meant to leave
 * earlier values or neutral defaults, not to raise an error.
 */
#include "positions/closure_stats.hpp"

#include <gtest/gtest.h>

#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using testing_world::PositionsTest;

Json closures(std::initializer_list<Json> rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r);
  return Json{{"recent_closures", list}};
}

TEST(ClosureStats, OnlyEffectiveRowsCount) {
  // Two of the six rows count, the first and the last. The others are a pipeline detection, named
  // in the action or the source in any letter case, a profit that is no number, and a row that is
  // no map.
  Json state = closures({
      {{"pnl", 5.0}, {"strategy_id", " s1 "}},
      {{"pnl", -3.0}, {"close_action", "PIPELINE_MT5_FLAT_DETECTED"}},
      {{"pnl", -3.0}, {"source", "Pipeline_Close_Detection"}},
      {{"pnl", "n/a"}},
      Json("not a map"),
      {{"pnl", "-2.5"}, {"strategy_id", "s2"}},
  });
  auto rows = _recent_closure_rows(state);
  ASSERT_EQ(rows.size(), 2u);
  // A profit given as numeric text counts, and the row is handed back unconverted.
  EXPECT_EQ(rows[1]["pnl"], "-2.5");
  EXPECT_EQ(_recent_closure_rows(state, 40, std::string("s1")).size(), 1u);
  EXPECT_EQ(_recent_closure_rows(state, 1).size(), 1u);
  // A limit of 0 does not empty the list.
  EXPECT_EQ(_recent_closure_rows(state, 0).size(), 2u);
  EXPECT_EQ(_recent_closure_win_rate(state), 0.5);
  EXPECT_EQ(_recalc_consecutive_losses_from_recent(state), 1);
}

TEST(ClosureStats, ZeroEndsTheStreakAndLeavesTheWinRate) {
  Json state = closures({{{"pnl", -1.0}}, {{"pnl", 2.0}}, {{"pnl", -1.0}}, {{"pnl", 0.0}}, {{"pnl", -4.0}}});
  // Counting back from the newest row, -4.0 is one loss and the 0.0 stops the count. The win rate
  // skips the zero: one win in four rows.
  EXPECT_EQ(_recalc_consecutive_losses_from_recent(state), 1);
  EXPECT_DOUBLE_EQ(_recent_closure_win_rate(state), 1.0 / 4.0);
  EXPECT_EQ(_recent_closure_win_rate(Json::object()), 0.0);
  // Forty-one rows: the oldest no longer counts.
  Json many = Json{{"recent_closures", Json::array()}};
  many["recent_closures"].push_back(Json{{"pnl", 1.0}});
  for (int i = 0; i < 40; ++i) many["recent_closures"].push_back(Json{{"pnl", -1.0}});
  EXPECT_EQ(_recalc_consecutive_losses_from_recent(many), 40);
  EXPECT_EQ(_recent_closure_win_rate(many), 0.0);
}

TEST(ClosureStats, DailyLossOfTheUtcDay) {
  pelmora::testing::ClockGuard clock;  // 2027-01-15 08:00 UTC
  const double midnight = 1'800'000'000.0 - 8 * 3600;
  Json state = closures({{{"pnl", -100.0}, {"ts", midnight - 1}}, {{"pnl", -200.0}, {"ts", midnight}},
                         {{"pnl", 50.0}, {"ts", midnight + 60}}});
  // A balance of 0 cannot be a divisor, so equity steps in. The row one second before midnight is
  // left out: (200 - 50) / 10000 = 1.5 percent; with a balance of 5000 it is 3.0.
  state["balance"] = 0;
  state["equity"] = 10000.0;
  EXPECT_EQ(_sync_consecutive_losses_from_recent(state), 0);
  EXPECT_EQ(state["consecutive_losses"], 0);
  EXPECT_EQ(state["daily_loss_pct"], 1.5);

  state["balance"] = 5000.0;
  _sync_consecutive_losses_from_recent(state);
  EXPECT_EQ(state["daily_loss_pct"], 3.0);

  Json gain = closures({{{"pnl", 10.0}, {"ts", midnight + 1}}});
  gain["balance"] = 100.0;
  gain["daily_loss_pct"] = 9.0;
  _sync_consecutive_losses_from_recent(gain);
  // A day in profit is a loss of 0.0, never a negative one, and replaces the old 9.0.
  EXPECT_EQ(gain["daily_loss_pct"], 0.0);

  Json none{{"daily_loss_pct", 4.0}};
  _sync_consecutive_losses_from_recent(none);
  EXPECT_EQ(none["daily_loss_pct"], 4.0);  // no rows: unchanged

  Json bad = closures({{{"pnl", -1.0}, {"ts", "today"}}});
  bad["daily_loss_pct"] = 2.0;
  // An unreadable time spoils the daily sum but not the streak: the loss still counts, and the
  // earlier percentage stays, or becomes 0.0 if there was none.
  EXPECT_EQ(_sync_consecutive_losses_from_recent(bad), 1);
  EXPECT_EQ(bad["daily_loss_pct"], 2.0);
  bad.erase("daily_loss_pct");
  _sync_consecutive_losses_from_recent(bad);
  EXPECT_EQ(bad["daily_loss_pct"], 0.0);
}

class TrailingTelemetry : public PositionsTest {};

TEST_F(TrailingTelemetry, LatestFileElseItsTemporarySibling) {
  EXPECT_EQ(_load_latest_trailing_telemetry(), Json::object());
  pelmora::testing::write_file(logs() / "trailing_telemetry_latest.json", R"({"phase": "TRAIL"})");
  EXPECT_EQ(_load_latest_trailing_telemetry(), (Json{{"phase", "TRAIL"}}));
  // A half-written main file sends the loader to the temporary sibling.
  pelmora::testing::write_file(logs() / "trailing_telemetry_latest.json", "{half");
  pelmora::testing::write_file(logs() / "trailing_telemetry_latest.tmp", R"({"phase": "LOCK"})");
  EXPECT_EQ(_load_latest_trailing_telemetry(), (Json{{"phase", "LOCK"}}));
  std::filesystem::remove(logs() / "trailing_telemetry_latest.tmp");
  EXPECT_EQ(_load_latest_trailing_telemetry(), Json::object());
  EXPECT_NE(daemon_log().find("[TRAILING] failed to load telemetry — file corrupted, returning empty"),
            std::string::npos);
  // Valid JSON that is not a map counts as no telemetry.
  pelmora::testing::write_file(logs() / "trailing_telemetry_latest.json", "[1, 2]");
  EXPECT_EQ(_load_latest_trailing_telemetry(), Json::object());

  // A load with empty telemetry takes the latest file.
  pelmora::testing::write_file(logs() / "trailing_telemetry_latest.json", R"({"phase": "TRAIL", "bid": 1.5})");
  Json state{{"trailing_telemetry", "broken"}};
  save_state(state);
  EXPECT_EQ(load_state()["trailing_telemetry"], (Json{{"phase", "TRAIL"}, {"bid", 1.5}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
