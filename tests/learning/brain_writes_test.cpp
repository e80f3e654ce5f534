// The trading brain's writes on a temporary store: trades with their four
// identities, judgments and their validation, regime changes, and a database
// that cannot be opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file_io.hpp"
#include "learning/brain_fixture.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

using testing::BrainFixture;

TEST(TradingBrainTrades, ATradeRecordedTwiceUnderEachIdentityKeepsOneRow) {
  struct Case {
    const char* name;
    Json entry;
    bool one_position;  // a terminal ticket: any close of it is that position's one close
  } cases[] = {
      {"decision id", Json{{"decision_id", "d-1"}, {"side", "BUY"}}, false},
      {"signal id", Json{{"signal_id", "s-1"}, {"side", "BUY"}}, false},
      {"ticket and side", Json{{"ticket", 77}, {"side", "buy "}}, true},
      {"strategy, open time and side", Json{{"strategy_id", "ema"}, {"opened_at", "2026-03-01T10:00:00"}, {"side", "SELL"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrainFixture f;
    const Json outcome{{"closed_at", "2026-03-01T11:00:00"}, {"pnl", 5.0}, {"is_win", 1}};
    const auto first = f.brain().record_trade(c.entry, outcome);
    ASSERT_TRUE(first);
    EXPECT_EQ(f.brain().record_trade(c.entry, outcome), first);
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM trade_events"), 1);
    // Another close time is another trade, unless the ticket names the
    // position: then it is the same close recorded again (a booking repeated
    // after a restart), which keeps the row and its figures.
    Json later = outcome;
    later["closed_at"] = "2026-03-01T12:00:00";
    later["pnl"] = 7.0;
    if (c.one_position) {
      EXPECT_EQ(f.brain().record_trade(c.entry, later), first);
      EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM trade_events"), 1);
      EXPECT_EQ(f.rows("SELECT pnl FROM trade_events")[0]["pnl"], 5.0);
    } else {
      EXPECT_NE(f.brain().record_trade(c.entry, later), first);
    }
  }
}

TEST(TradingBrainTrades, RowsWithoutIdentityAreRefusedAndColumnsFollowTheMaps) {
  BrainFixture f;
  EXPECT_FALSE(f.brain().record_trade(Json{{"ticket", 0}, {"decision_id", "  "}, {"side", "BUY"}},
                                      Json{{"closed_at", "2026-03-01T11:00:00"}, {"pnl", 1.0}}));
  EXPECT_FALSE(core::record_trade(Json::object(), Json::object()));
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM trade_events"), 0);
  // The entry's null falls back to the outcome; a column neither map gives
  // is NULL, not its default; keys that are not columns are ignored.
  const auto id = core::record_trade(Json{{"ticket", 5}, {"side", "BUY"}, {"pnl", nullptr}, {"exit_price", 2400.0}},
                                     Json{{"pnl", -3.5}, {"closed_at", "2026-03-01T11:00:00"}});
  ASSERT_TRUE(id);
  const Json row = f.rows("SELECT * FROM trade_events")[0];
  EXPECT_EQ(row["pnl"], -3.5);
  EXPECT_TRUE(row["vol_ratio"].is_null());
  EXPECT_FALSE(row.contains("exit_price"));
  // The same ticket and close time on the other side is another trade.
  EXPECT_NE(core::record_trade(Json{{"ticket", 5}, {"side", "SELL"}}, Json{{"closed_at", "2026-03-01T11:00:00"}}), id);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM trade_events"), 2);
}

// The position lifecycle store records a close with its time, the position
// book's feedback the same close without one: one row either way round.
TEST(TradingBrainTrades, TheSameCloseWithAndWithoutItsTimeIsOneRow) {
  for (bool timed_first : {true, false}) {
    SCOPED_TRACE(timed_first);
    BrainFixture f;
    const Json timed{{"ticket", 9}, {"decision_id", "sig-9"}, {"signal_id", "sig-9"}, {"side", "BUY"},
                     {"closed_at", "2026-03-01T11:00:00.123456+00:00"}};
    const Json untimed{{"ticket", 9}, {"decision_id", "sig-9"}, {"signal_id", "sig-9"}, {"side", "BUY"}};
    const auto first = f.brain().record_trade(timed_first ? timed : untimed, Json{{"pnl", -2.0}});
    EXPECT_EQ(f.brain().record_trade(timed_first ? untimed : timed, Json{{"pnl", -2.0}}), first);
    // The next position of the same signal (another ticket) is a new row.
    Json next = untimed;
    next["ticket"] = 10;
    EXPECT_NE(f.brain().record_trade(next, Json{{"pnl", 1.0}}), first);
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM trade_events"), 2);
  }
  // The same close of one position recorded twice without a time (a booking
  // repeated after a restart) is one row; its figure changes only through
  // the correction, to the account's.
  BrainFixture f;
  const Json untimed{{"ticket", 9}, {"decision_id", "sig-9"}, {"side", "BUY"}};
  const auto once = f.brain().record_trade(untimed, Json{{"pnl", 1.23}});
  EXPECT_EQ(f.brain().record_trade(untimed, Json{{"pnl", 1.13}}), once);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM trade_events"), 1);
  EXPECT_TRUE(f.brain().correct_trade_outcome(9, 2401.5, 1.13));
  const Json row = f.rows("SELECT pnl, is_win FROM trade_events")[0];
  EXPECT_EQ(row["pnl"], 1.13);
  EXPECT_EQ(row["is_win"], 1);
  EXPECT_FALSE(f.brain().correct_trade_outcome(10, 2401.5, 1.13));  // no such ticket
}

TEST(TradingBrainJudgments, VotesCarryTheirRoundAndValidationMarksPendingRows) {
  BrainFixture f;
  const Json judgment{{"direction", "LONG"}, {"confidence", 0.7}, {"regime", "TREND"}, {"reason", nullptr}};
  const auto final_id = f.brain().record_judgment(judgment);
  const auto vote = f.brain().record_judgment_vote(judgment, "technical_perspective_long_name", "round-1");
  ASSERT_TRUE(final_id && vote);
  const Json row = f.rows("SELECT * FROM agent_judgments WHERE id = " + std::to_string(*vote))[0];
  EXPECT_EQ(row["perspective"], "technical_perspectiv");
  EXPECT_EQ(row["voting_round_id"], "round-1");
  EXPECT_EQ(row["judged_at"], "2027-01-15T08:00:00");
  EXPECT_EQ(row["reason"], "");  // a null value takes the column's default
  EXPECT_EQ(row["direction_correct"], -1);

  // A reference time with no pending judgment: true, nothing changes.
  EXPECT_TRUE(f.brain().validate_judgment("2020-01-01T00:00:00", true));
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM prompt_perspective_stats"), 0);
  // Validation marks both rows of that time and credits the vote's
  // perspective once, in the all-regimes row.
  EXPECT_TRUE(f.brain().validate_judgment("2027-01-15T08:00:00", true, 0.123456, 0.61234567));
  const Json marked = f.rows("SELECT direction_correct, validation_method, price_drift_pct, aligned_win_rate, "
                             "counter_win_rate FROM agent_judgments");
  for (const Json& m : marked) {
    EXPECT_EQ(m["direction_correct"], 1);
    EXPECT_EQ(m["validation_method"], "price_drift");
    EXPECT_EQ(m["price_drift_pct"], 0.1235);
    EXPECT_EQ(m["aligned_win_rate"], 0.6123);
    EXPECT_EQ(m["counter_win_rate"], -1.0);
  }
  const Json stats = f.rows("SELECT * FROM prompt_perspective_stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["perspective"], "technical_perspectiv");
  EXPECT_EQ(stats[0]["regime"], "");
  EXPECT_EQ(stats[0]["n"], 1);
  // Validated rows are never marked again.
  EXPECT_TRUE(f.brain().validate_judgment("2027-01-15T08:00:00", false));
  EXPECT_EQ(f.scalar("SELECT SUM(direction_correct) FROM agent_judgments"), 2);
  EXPECT_TRUE(f.brain().update_perspective_stats("macro", "TREND", false));
  EXPECT_TRUE(f.brain().update_perspective_stats("macro", "TREND", true));
  EXPECT_TRUE(f.brain().update_perspective_stats("macro", "TREND", true));
  EXPECT_EQ(f.scalar("SELECT accuracy FROM prompt_perspective_stats WHERE perspective = 'macro'"), 0.6667);
}

TEST(TradingBrainJudgments, AutoValidationReadsTheDriftOrTheTrade) {
  struct Case {
    const char* name;
    Json trade;
    bool marked;
    int verdict;
  } cases[] = {
      {"neutral direction", Json{{"agent_direction", "NEUTRAL"}, {"side", "BUY"}, {"pnl", 5.0}}, false, -1},
      {"no side and no drift", Json{{"agent_direction", "LONG"}, {"side", "NONE"}, {"price_drift_pct", 0.0001}}, false, -1},
      {"drift up, losing trade", Json{{"agent_direction", "long"}, {"side", "SELL"}, {"pnl", 9.0}, {"price_drift_pct", 0.5}}, true, 1},
      {"drift down", Json{{"agent_direction", "LONG"}, {"side", "BUY"}, {"pnl", 9.0}, {"price_drift_pct", -0.5}}, true, 0},
      {"aligned winner", Json{{"agent_direction", "LONG"}, {"side", "BUY"}, {"pnl", 3.0}}, true, 1},
      {"counter loser", Json{{"agent_direction", "LONG"}, {"side", "SELL"}, {"pnl", -3.0}}, true, 1},
      {"aligned loser", Json{{"agent_direction", "LONG"}, {"side", "BUY"}, {"pnl", -3.0}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrainFixture f;
    f.brain().record_judgment(Json{{"direction", "LONG"}, {"judged_at", "2027-01-15T07:00:00"}});
    EXPECT_EQ(f.brain().auto_validate_latest_judgment(c.trade), c.marked);
    EXPECT_EQ(f.scalar("SELECT direction_correct FROM agent_judgments"), c.verdict);
  }
}

// A Commander round's votes share the judgment's time: validating the LONG
// judgment leaves the SHORT vote of that second pending, and only the LONG
// vote's perspective is credited.
TEST(TradingBrainJudgments, AutoValidationMarksOnlyTheRowsOfItsDirection) {
  BrainFixture f;
  f.brain().record_judgment(Json{{"direction", "LONG"}});
  f.brain().record_judgment_vote(Json{{"direction", "LONG"}}, "technical", "r1");
  f.brain().record_judgment_vote(Json{{"direction", "SHORT"}}, "macro", "r1");
  ASSERT_TRUE(f.brain().auto_validate_latest_judgment(Json{{"agent_direction", "LONG"}, {"price_drift_pct", 0.4}}));
  EXPECT_EQ(f.scalar("SELECT direction_correct FROM agent_judgments WHERE direction = 'SHORT'"), -1);
  EXPECT_EQ(f.scalar("SELECT validated_at FROM agent_judgments WHERE direction = 'SHORT'"), "");
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM agent_judgments WHERE direction_correct = 1"), 2);
  const Json stats = f.rows("SELECT perspective FROM prompt_perspective_stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["perspective"], "technical");
}

TEST(TradingBrainJudgments, StaleJudgmentsTimeOutAfterTheirAge) {
  BrainFixture f;
  f.brain().record_judgment(Json{{"direction", "LONG"}, {"judged_at", "2027-01-14T23:00:00"}});  // 9 h old
  f.brain().record_judgment(Json{{"direction", "SHORT"}, {"judged_at", "2027-01-15T01:00:00"}});  // 7 h old
  EXPECT_EQ(f.brain().validate_stale_judgments(), 1);
  EXPECT_EQ(f.scalar("SELECT validation_method FROM agent_judgments WHERE direction = 'LONG'"), "timeout");
  EXPECT_EQ(f.scalar("SELECT direction_correct FROM agent_judgments WHERE direction = 'LONG'"), -1);
  EXPECT_EQ(f.scalar("SELECT validated_at FROM agent_judgments WHERE direction = 'SHORT'"), "");
  EXPECT_EQ(f.brain().query_judgment_accuracy()["n"], 0);  // a time-out is no verdict
}

TEST(TradingBrainRegimes, ATransitionIsJudgedEightHoursOn) {
  BrainFixture f;
  ASSERT_TRUE(core::record_regime_transition("RANGE", "TREND", 0.876));
  const std::string at = f.scalar("SELECT trigger_time FROM regime_transitions");
  EXPECT_EQ(f.scalar("SELECT confidence FROM regime_transitions"), 0.88);
  EXPECT_FALSE(f.brain().validate_regime_transition(at, 2410.0, 2400.0));  // nothing to set yet
  f.clock().advance(8.2 * 3600);
  EXPECT_FALSE(f.brain().validate_regime_transition(at, 2410.0, 0.0));
  EXPECT_TRUE(f.brain().validate_regime_transition(at, 2410.0, 2400.0));
  const Json row = f.rows("SELECT return_1h, return_4h, return_8h, is_valid FROM regime_transitions")[0];
  EXPECT_EQ(row, (Json{{"return_1h", 0.0}, {"return_4h", 0.0}, {"return_8h", 0.4167}, {"is_valid", 1}}));
}

TEST(TradingBrainRegimes, ABatchWritesItsRowsInOrderWithTheirOwnTimes) {
  BrainFixture f;
  {
    core::RegimeTransitionBatch batch;
    EXPECT_EQ(core::record_regime_transition("", "RANGING", 0.781), std::nullopt);  // no id before the write
    f.clock().advance(2.0);
    {
      core::RegimeTransitionBatch inner;  // joins the outer batch
      core::record_regime_transition("RANGING", "WEAK_TREND", 0.555);
    }
    EXPECT_EQ(f.brain().table_sizes()["regime_transitions"], 0);  // nothing written while the batch is open
    f.clock().advance(2.0);
    core::record_regime_transition("WEAK_TREND", "WEAK_TREND", 0.6);
  }
  const Json rows = f.rows("SELECT id, from_regime, to_regime, trigger_time, confidence FROM regime_transitions");
  ASSERT_EQ(rows.size(), 3u);
  const std::string first = rows[0]["trigger_time"].get<std::string>();
  const Json want[] = {
      {{"id", 1}, {"from_regime", ""}, {"to_regime", "RANGING"}, {"confidence", 0.78}},
      {{"id", 2}, {"from_regime", "RANGING"}, {"to_regime", "WEAK_TREND"}, {"confidence", 0.56}},
      {{"id", 3}, {"from_regime", "WEAK_TREND"}, {"to_regime", "WEAK_TREND"}, {"confidence", 0.6}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Json row = rows[i];
    row.erase("trigger_time");
    EXPECT_EQ(row, want[i]);
  }
  // Each row keeps the time it was recorded at, not the time of the write.
  EXPECT_LT(first, rows[1]["trigger_time"].get<std::string>());
  EXPECT_LT(rows[1]["trigger_time"].get<std::string>(), rows[2]["trigger_time"].get<std::string>());
  // Outside a batch a row is written at once, with its id.
  EXPECT_EQ(core::record_regime_transition("WEAK_TREND", "RANGING", 0.7), 4);
}

TEST(TradingBrainStore, ReopeningAMigratedStoreKeepsItsRows) {
  BrainFixture f;
  ASSERT_TRUE(f.brain().record_judgment_vote(Json{{"direction", "LONG"}}, "macro", "r"));
  TradingBrain again;
  EXPECT_TRUE(again.available());
  EXPECT_EQ(again.table_sizes(), (Json{{"trade_events", 0}, {"agent_judgments", 1}, {"regime_transitions", 0}}));
  const Json cols = f.rows("SELECT name FROM pragma_table_info('agent_judgments')");
  EXPECT_EQ(cols[cols.size() - 2]["name"], "perspective");
  EXPECT_EQ(cols.back()["name"], "voting_round_id");
  EXPECT_EQ(f.scalar("PRAGMA journal_mode"), "wal");
  // Another thread works on its own connection.
  std::optional<long long> from_thread;
  std::thread([&] { from_thread = f.brain().record_regime_transition("A", "B"); }).join();
  EXPECT_TRUE(from_thread);
}

TEST(TradingBrainStore, AStoreThatCannotOpenAnswersAsTheUnavailableOne) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> spoil;
  } cases[] = {
      {"not a database", [](const auto& folder) {
         pelmora::testing::write_file(folder / "trading_brain.db", std::string(4096, 'x'));
       }},
      {"read-only folder", [](const auto& folder) {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0555);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "read-only folder" && ::geteuid() == 0) continue;  // root writes anyway
    pelmora::testing::AppDirFixture app;
    pelmora::testing::LogCapture log;
    const auto folder = core::get_data_dir() / "learning";
    c.spoil(folder);
    auto brain = std::make_shared<TradingBrain>();
    core::LearningStoreGuard guard(brain);
    EXPECT_FALSE(brain->available());
    EXPECT_FALSE(core::record_trade(Json{{"ticket", 1}}, Json::object()));
    EXPECT_EQ(core::query_win_rate(Json::object()), core::LearningStore::empty_win_rate());
    EXPECT_EQ(core::get_strategy_performance_multiplier("ema"), 1.0);
    EXPECT_EQ(core::get_active_avoidance_rules(), Json::array());
    EXPECT_EQ(brain->table_sizes()["trade_events"], -1);
    EXPECT_THROW(brain->connection(), positions::StateDbError);
    EXPECT_TRUE(log.contains("trading brain unavailable"));
    ::chmod(folder.c_str(), 0755);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
