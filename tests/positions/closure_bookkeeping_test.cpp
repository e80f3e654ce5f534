/*
 * Follows a closed position from the trader state into its records: the ledger row, the decision
 * link, the learning journal, the shadow close and the list of recent closures. A ticket is booked
 * once; a later figure can correct that booking but does not add a second ledger row. The source
 * of a figure decides whether it may replace the one on record, and the terminal's deal outranks
 * an engine estimate. The booked tickets are cached outside the trader state, so a test that books
 * a ticket afresh has to reset that cache as well as the files.
 */
#include "positions/closure_bookkeeping.hpp"

#include <gtest/gtest.h>

#include "base/ndjson.hpp"
#include "core/learning_store.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/trade_request.hpp"
#include "risk/live_performance_factors.hpp"
#include "risk/runtime_trade_guard.hpp"
#include "base/file_io.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using testing_world::PositionsTest;
using Booked = pelmora::positions::ClosureBooking;  // the fixture below takes the name

class ClosureBooking : public PositionsTest {
 protected:
  // The cache of closed tickets outlives a test's state, so it is emptied before and after each
  // test; a ticket left in it could make another test's first booking look like a repeat.
  void SetUp() override {
    PositionsTest::SetUp();
    reset_closed_ticket_cache_for_tests();
  }
  void TearDown() override {
    reset_closed_ticket_cache_for_tests();
    PositionsTest::TearDown();
  }
  std::vector<Json> ledger() const { return base::read_ndjson(logs() / "trading_ledger.ndjson"); }
  std::vector<Json> links() const { return base::read_ndjson(logs() / "decision_signal_links.ndjson"); }
  // An open position of 0.02 lots entered at 2400.0. Stop and target of 0.0 mean that none is set,
  // so tests that need a stop put one in themselves.
  static Json position(long long ticket, const std::string& side = "BUY") {
    return Json{{"position_open", true}, {"position_ticket", ticket}, {"position_side", side},
                {"position_entry", 2400.0}, {"position_vol", 0.02},    {"position_sl", 0.0},
                {"position_tp", 0.0},       {"position_strategy_id", "s1"}};
  }
};

TEST_F(ClosureBooking, APositiveTicketIsBookedOnceAndAPositionWithoutTicketOrEntryNever) {
  // The shadow journal lies under the application root rather than the fixture's log folder, so it
  // may already hold rows. Its count is taken first, and later checks look at what was added.
  const auto shadow_path = core::frozen_path::app_root() / "logs" / "shadow_closes.ndjson";
  const std::size_t shadow_before = base::read_ndjson(shadow_path).size();
  Json state = position(77);
  state["position_decision_id"] = "d77";
  // The first call returns the decision id it booked under and the second returns nothing. That
  // empty result is how a caller of this function learns that no new close was recorded.
  EXPECT_EQ(_finalize_position_closure(state, 2410.0, 20.0, 15, "EA_REPORT_CLOSE_DETECTED"), "d77");
  EXPECT_EQ(_finalize_position_closure(state, 2410.0, 20.0, 15, "EA_REPORT_CLOSE_DETECTED"), std::nullopt);
  EXPECT_EQ(ledger().size(), 1u);
  EXPECT_EQ(state["recent_closures"].size(), 1u);
  EXPECT_EQ(state["recent_closures"][0]["success_mode"], "TREND_CAPTURE");
  EXPECT_EQ(state["pattern_memory"].size(), 1u);
  const auto closures = base::read_ndjson(data() / "learning/events/closures.jsonl");
  ASSERT_EQ(closures.size(), 1u);
  EXPECT_EQ(closures[0]["decision_id"], "d77");
  EXPECT_EQ(closures[0]["payload"]["done_reason"], "trade_closed");
  // The feedback of the close waits in the retry queue for the learning store.
  EXPECT_TRUE(fs::exists(logs() / "trade_feedback_queue.json"));

  const auto shadow = base::read_ndjson(shadow_path);
  ASSERT_EQ(shadow.size(), shadow_before + 1);
  EXPECT_EQ(shadow[shadow_before]["event"], "shadow_close");
  EXPECT_EQ(shadow[shadow_before]["selected_pnl"], 20.0);

  // A position cleared by a load (ticket 0, entry 0.0), or one without its
  // entry price, is nobody's close: its estimate would be the quote itself
  // (2691.08 on 0.01 lots from an entry of 0). Nothing is booked anywhere,
  // with the terminal's figure or without.
  struct Case {
    const char* name;
    long long ticket;
    double entry;
  } cases[] = {{"no ticket, no entry", 0, 0.0}, {"no ticket", 0, 2690.0}, {"no entry", 100009, 0.0},
               {"a negative ticket", -3, 2690.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sources are tried because the terminal's figure outranks an estimate elsewhere; here it
    // must not rescue a position that lacks a positive ticket or an entry price.
    for (const auto source : {CloseFigureSource::engine_estimate, CloseFigureSource::terminal_deal}) {
      Json nobody = position(c.ticket);
      nobody["position_entry"] = c.entry;
      nobody["position_vol"] = 0.01;
      const Booked b = book_position_closure(nobody, CloseFigure{2691.08, 2691.08, source}, 1, "EXTERNAL_CLOSE_DETECTED");
      EXPECT_EQ(b.status, Booked::Status::refused);
      EXPECT_FALSE(b.booked());
      EXPECT_EQ(b.total_pnl_change, 0.0);
      // A refused close must leave no recent closure, and a missing list and an empty one both
      // meet that.
      EXPECT_TRUE(nobody["recent_closures"].is_null() || nobody["recent_closures"].empty());
      EXPECT_EQ(_finalize_position_closure(nobody, 2691.08, 2691.08, 1, "EXTERNAL_CLOSE_DETECTED"), std::nullopt);
    }
  }
  // Eight refused positions later, the counts are still those of ticket 77 alone: one ledger row,
  // one learning event, one more shadow row and one link.
  EXPECT_EQ(ledger().size(), 1u);
  EXPECT_EQ(base::read_ndjson(data() / "learning/events/closures.jsonl").size(), 1u);
  EXPECT_EQ(base::read_ndjson(shadow_path).size(), shadow_before + 1);
  EXPECT_EQ(links().size(), 1u);
  EXPECT_NE(daemon_log().find("[BOOKING] close not booked: the position has no ticket (ticket=0, entry=0.0)"),
            std::string::npos)
      << daemon_log();
}

// The engine's own close is booked with the session, regime and strategy of
// its position: the session its attribution names, else the session of its
// entry time; the regime and strategy of the trader state where the
// attribution names none. Such a close is usable, so the live performance
// factors are written after it.
TEST_F(ClosureBooking, ACloseIsBookedWithTheSessionRegimeAndStrategyOfItsPosition) {
  const double tuesday_0900 = 1799744400.0;  // 2027-01-12 09:00 UTC
  struct Case {
    const char* name;
    Json attribution_session;  // null: none
    double opened;             // 0: no entry time
    const char* session;
  } cases[] = {
      {"the attribution's session", Json{{"session_name", "LONDON"}}, tuesday_0900, "LONDON"},
      {"no session: the entry's time", nullptr, tuesday_0900, "ASIA_LONDON_OVERLAP"},
      {"an UNKNOWN session: the entry's time", Json{{"session_name", "UNKNOWN"}}, tuesday_0900 + 6 * 3600,
       "LONDON_NY_OVERLAP"},
      {"neither", nullptr, 0.0, "UNKNOWN"},
  };
  // Each case gets its own ticket, 301 to 304, since a ticket is booked once and a repeat would
  // return no id.
  long long ticket = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = position(++ticket);
    state["position_regime"] = "WEAK_TREND";
    // The third case opens six hours after 09:00, at 15:00 UTC, which is why its UNKNOWN session
    // becomes LONDON_NY_OVERLAP. An entry time of 0 gives no session to fall back on.
    state["position_time"] = c.opened;
    if (!c.attribution_session.is_null()) state["position_session_info"] = c.attribution_session;
    ASSERT_TRUE(_finalize_position_closure(state, 2410.0, 20.0, 15, "EA_REPORT_CLOSE_DETECTED").has_value());
    const Json row = ledger().back();
    EXPECT_EQ(row["ticket"], ticket);
    EXPECT_EQ(row["session"], c.session);
    EXPECT_EQ(row["regime"], "WEAK_TREND");
    EXPECT_EQ(row["strategy"], "s1");
  }
  const Json factors = base::read_json(risk::performance_factors_path()).value_or(Json());
  // Four closes were booked but three count as usable: the last one has neither an attribution
  // session nor an entry time, so its session stays UNKNOWN.
  EXPECT_EQ(factors["quality"]["usable_trade_count"], 3) << factors.dump();
  EXPECT_EQ(factors["session"]["ASIA_LONDON_OVERLAP"]["trades"], 1);
}

// With no decision id on the position and no earlier link, the id is built from the ticket: 88
// gives ema_legacy_88. The link keeps the signal id, and its source is the close reason in lower
// case.
TEST_F(ClosureBooking, WithoutDecisionAnywhereItBooksUnderTheLegacyId) {
  Json state = position(88);
  state["position_signal_id"] = "sig-88";
  EXPECT_EQ(_finalize_position_closure(state, 2390.0, -20.0, 5, "SLTP_CLOSE_DETECTED"), "ema_legacy_88");
  auto l = links();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["decision_id"], "ema_legacy_88");
  EXPECT_EQ(l[0]["signal_id"], "sig-88");
  EXPECT_EQ(l[0]["source"], "sltp_close_detected");
  // A link for the ticket is found on the next position of that ticket (a
  // ledger that does not hold the first).
  reset_closed_ticket_cache_for_tests();
  // The ledger goes together with the cache so that ticket 88 counts as not yet booked; a repeated
  // close would return no id and the link lookup could not be seen.
  fs::remove(logs() / "trading_ledger.ndjson");
  Json again = position(88);
  EXPECT_EQ(_finalize_position_closure(again, 2390.0, -20.0, 5, "SLTP_CLOSE_DETECTED"), "ema_legacy_88");
}

// A learning store that notes the corrections it is asked for.
class CorrectionNotingStore : public core::LearningStore {
 public:
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  // Returning true reports the correction as done. The arguments are kept so that tests can check
  // both how often a correction was sent and with which figures.
  bool correct_trade_outcome(long long ticket, double exit_price, double pnl) override {
    corrections.push_back(Json{{"ticket", ticket}, {"exit", exit_price}, {"pnl", pnl}});
    return true;
  }
  std::vector<Json> corrections;
};

// The stand-in closed a BUY at its stop 2688.37 (-5.10 on the account); the
// engine saw the position gone and booked its own quote first.
TEST_F(ClosureBooking, ACloseBookedAgainKeepsOneRowPerTicketAndTheAccountsFigureWins) {
  // The guard installs the store for the length of the test, while the shared pointer keeps the
  // noted corrections within reach of the checks.
  auto store = std::make_shared<CorrectionNotingStore>();
  core::LearningStoreGuard guard(store);
  Json state = position(100004);
  state["position_entry"] = 2690.92;
  state["position_vol"] = 0.02;
  state["position_sl"] = 2688.37;
  // Both results follow from the entry at 2690.92 and 0.02 lots, with 100 units to the lot: the
  // quote is 2.69 below the entry, 2.69 x 0.02 x 100 = 5.38 lost, and the deal 2.55 below, which
  // makes 5.10.
  const CloseFigure estimate{2688.23, -5.38, CloseFigureSource::engine_estimate};
  const CloseFigure deal{2688.37, -5.10, CloseFigureSource::terminal_deal};
  struct Step {
    const char* name;
    CloseFigure figure;
    Booked::Status status;
    // The second number is the change a running total needs, not the profit itself. The first
    // booking brings the full -5.38, the correction brings -5.10 - (-5.38) = 0.28, and a repeat
    // brings 0.0, so adding it after every call never counts a close twice.
    double pnl_after, total_change;
  } steps[] = {
      {"first booking, from the quote", estimate, Booked::Status::booked, -5.38, -5.38},
      {"the same estimate again (a restart)", estimate, Booked::Status::already_booked, -5.38, 0.0},
      {"the terminal's deal", deal, Booked::Status::already_booked, -5.10, 0.28},
      {"an estimate after the deal", estimate, Booked::Status::already_booked, -5.10, 0.0},
  };
  // The steps share one state and one ledger, so their order matters: the last one shows that an
  // estimate arriving after the deal does not undo it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Booked b = book_position_closure(state, step.figure, 3, "EXTERNAL_CLOSE_DETECTED");
    EXPECT_EQ(b.status, step.status);
    // The returned figure is the one on record after the call, not the one passed in: the last
    // step passes -5.38 and gets -5.10 back.
    EXPECT_NEAR(b.figure.pnl, step.pnl_after, 1e-9);
    EXPECT_NEAR(b.total_pnl_change, step.total_change, 1e-9);
    const auto rows = ledger();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].value("pnl", 0.0), step.pnl_after, 1e-9);
    ASSERT_EQ(state["recent_closures"].size(), 1u);
    EXPECT_NEAR(state["recent_closures"][0].value("pnl", 0.0), step.pnl_after, 1e-9);
    EXPECT_EQ(state["recent_closures"][0]["ticket"], 100004);
  }
  const Json row = ledger()[0];
  EXPECT_EQ(row["exit"], 2688.37);
  EXPECT_EQ(row["pnl_source"], "TERMINAL_DEAL");
  // The corrected row keeps the replaced exit, profit and source, so the first booking can still
  // be read from the ledger.
  EXPECT_EQ(row["corrected_from"], (Json{{"exit", 2688.23}, {"pnl", -5.38}, {"pnl_source", "ENGINE_ESTIMATE"}}));
  // For a BUY a price at or below the stop is a hit. Both exits qualify, 2688.23 below the stop
  // and 2688.37 exactly on it.
  EXPECT_EQ(row["sl_hit"], true);
  // One link, one learning closure and one feedback of the first booking;
  // the correction reached the learning store and the closure journal.
  EXPECT_EQ(links().size(), 1u);
  ASSERT_EQ(store->corrections.size(), 1u);
  EXPECT_EQ(store->corrections[0], (Json{{"ticket", 100004}, {"exit", 2688.37}, {"pnl", -5.1}}));
  const auto closures = base::read_ndjson(data() / "learning/events/closures.jsonl");
  ASSERT_EQ(closures.size(), 2u);
  // The first journal event was written with -5.38 and now shows -5.1: a correction amends the
  // original closure and also appends an event of its own that names the source.
  EXPECT_EQ(closures[0]["payload"]["realized_pnl"], -5.1);
  EXPECT_EQ(closures[1]["payload"]["done_reason"], "close_figure_corrected");
  EXPECT_EQ(closures[1]["payload"]["recovery_source"], "TERMINAL_DEAL");
  // This store keeps no trades: the repair of its row says which ticket failed.
  EXPECT_NE(daemon_log().find("learning store row failed: trade_events insert returned no row (ticket=100004)"),
            std::string::npos)
      << daemon_log();
  EXPECT_EQ(daemon_log().find("(ticket=)"), std::string::npos) << daemon_log();
}

TEST_F(ClosureBooking, ACloseTheLedgerCannotTakeIsNotBookedAnywhere) {
  // The ledger's place is taken by a folder: no line can be written there.
  fs::create_directories(logs() / "trading_ledger.ndjson");
  Json state = position(91);
  const Booked b = book_position_closure(state, CloseFigure{2410.0, 20.0, CloseFigureSource::advisor_report},
                                                 5, "SLTP_CLOSE_DETECTED");
  // This status differs from refused: the position itself can be booked, but its ledger row could
  // not be written. The ledger gates the other records, so no link, learning event or recent
  // closure exists without a row.
  EXPECT_EQ(b.status, Booked::Status::not_booked);
  EXPECT_TRUE(state["recent_closures"].is_null() || state["recent_closures"].empty());
  EXPECT_TRUE(links().empty());
  EXPECT_FALSE(fs::exists(data() / "learning/events/closures.jsonl"));
  // Booked once the ledger can be written.
  fs::remove(logs() / "trading_ledger.ndjson");
  // The retry has to come back as booked, not as already_booked. A failed write must therefore not
  // leave the ticket marked as closed, or the close would be lost for good.
  EXPECT_EQ(book_position_closure(state, CloseFigure{2410.0, 20.0, CloseFigureSource::advisor_report}, 5,
                                  "SLTP_CLOSE_DETECTED")
                .status,
            Booked::Status::booked);
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(ClosureBooking, TheTerminalsDealCorrectsABookedCloseInTheTraderState) {
  auto store = std::make_shared<CorrectionNotingStore>();
  core::LearningStoreGuard guard(store);
  Json state = position(100007);
  ASSERT_TRUE(book_position_closure(state, CloseFigure{2395.0, -10.0, CloseFigureSource::engine_estimate}, 3,
                                    "EXTERNAL_CLOSE_DETECTED")
                  .booked());
  // The running total is set by hand to include the booked loss. The correction then adjusts it by
  // the difference: -9.2 - (-10.0) = 0.8, which takes it from -10.0 to -9.2.
  state["total_pnl"] = -10.0;
  EXPECT_TRUE(correct_booked_closure(state, 100007, CloseFigure{2395.4, -9.2, CloseFigureSource::terminal_deal}));
  EXPECT_NEAR(state["total_pnl"].get<double>(), -9.2, 1e-9);
  EXPECT_NEAR(state["recent_closures"][0]["pnl"].get<double>(), -9.2, 1e-9);
  EXPECT_EQ(ledger()[0]["pnl"], -9.2);
  EXPECT_EQ(store->corrections.size(), 1u);
  // The same figure again, an estimate, or a ticket never booked change nothing.
  EXPECT_FALSE(correct_booked_closure(state, 100007, CloseFigure{2395.4, -9.2, CloseFigureSource::terminal_deal}));
  EXPECT_FALSE(correct_booked_closure(state, 100007, CloseFigure{2390.0, -20.0, CloseFigureSource::engine_estimate}));
  EXPECT_FALSE(correct_booked_closure(state, 5555, CloseFigure{2390.0, -20.0, CloseFigureSource::terminal_deal}));
  // None of the three calls that returned false reached the learning store, and the total stays
  // where the one real correction put it.
  EXPECT_EQ(store->corrections.size(), 1u);
  EXPECT_NEAR(state["total_pnl"].get<double>(), -9.2, 1e-9);
}

TEST_F(ClosureBooking, UnsetStopAndTargetAreNeverHit) {
  // A SELL is stopped when the price rises to its stop, and any price lies above 0.0. Without a
  // check for an unset stop, this close would be logged as stopped out; the BUY with a target of
  // 0.0 is the same trap on the other side.
  Json sell = position(1, "SELL");
  _log_trade(sell, 2410.0, 2410.0, -20.0, 3);
  Json buy = position(2, "BUY");
  _log_trade(buy, 2410.0, 2410.0, 20.0, 3);
  Json stopped = position(3, "BUY");
  stopped["position_sl"] = 2395.0;
  _log_trade(stopped, 2394.0, 2394.4, -12.0, 3);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["sl_hit"], false);
  EXPECT_EQ(rows[1]["tp_hit"], false);
  EXPECT_EQ(rows[2]["sl_hit"], true);
  // The exit is the middle of the two prices passed in: (2394.0 + 2394.4) / 2 = 2394.2, which is
  // below the BUY's stop of 2395.0.
  EXPECT_EQ(rows[2]["exit"], 2394.2);
  EXPECT_EQ(rows[0]["action"], "CLOSE");
  EXPECT_EQ(rows[0]["strategy"], "s1");
}

TEST(ClosureBookingPure, ProfitSenseOfTheExit) {
  Json state{{"position_side", "BUY"},
             {"position_entry", 2400.0},
             {"trailing_telemetry", {{"phase", "trail"}, {"peak_profit_atr", 2.0}, {"capture_ratio", 0.5}}}};
  Json s = _build_profit_sense_snapshot(state, 2404.0);
  EXPECT_EQ(s["close_profit_atr"], 1.0);
  EXPECT_EQ(s["profit_capture_ratio"], 0.5);
  // The giveback is the peak less what was left at the close: 2.0 - 1.0 = 1.0. That agrees with
  // the capture ratio, 1.0 of 2.0.
  EXPECT_EQ(s["profit_giveback_atr"], 1.0);
  EXPECT_EQ(s["trail_phase"], "TRAIL");
  // An empty state must yield a complete snapshot with neutral values, so readers need not test
  // for missing keys.
  Json none = _build_profit_sense_snapshot(Json::object(), 0.0);
  EXPECT_EQ(none["trail_phase"], "NONE");
  EXPECT_EQ(none["opportunity_state"], "UNKNOWN");
  EXPECT_EQ(none["close_profit_atr"], 0.0);
}

TEST_F(ClosureBooking, RecentClosuresKeepFortyAndStampTheStrategy) {
  Json state = position(5);
  state["position_agent_direction"] = "long";
  state["position_regime"] = "trending_up";
  for (int i = 0; i < 41; ++i) {
    state["position_ticket"] = 100 + i;  // 41 positions
    // The one gain, 99.0, goes in first. With 41 rows and room for 40, it is the row that drops
    // out, and the newest stays at the back.
    _append_recent_closure(state, i == 0 ? 99.0 : -1.0, 2, 2399.0);
  }
  ASSERT_EQ(state["recent_closures"].size(), 40u);
  const Json& last = state["recent_closures"].back();
  EXPECT_EQ(last["pnl"], -1.0);
  // A direction of "long" agrees with a BUY, and a BUY in a rising regime is not against the
  // trend, hence the LOW risk below.
  EXPECT_EQ(last["agent_aligned"], true);
  EXPECT_EQ(last["close_action"], "CLOSE");
  EXPECT_EQ(last["counter_trend_risk"], "LOW");
  EXPECT_EQ(last["strategy_id"], "s1");
  EXPECT_EQ(state["_strategy_close_sides"]["s1"], "BUY");
  EXPECT_EQ(state["_strategy_close_times"]["s1"], base::now_epoch_s());
}

TEST(ClosureBookingPure, SealingTheCloseGuard) {
  // The clock is held still so that the time stamped by the call equals the time read in the
  // check.
  pelmora::testing::ClockGuard clock;
  Json state{{"position_side", "sell"}, {"position_strategy_id", "s2"}};
  // An empty side argument falls back to the position's own side. Side and action are stored in
  // upper case, whatever the case they came in.
  _seal_close_guard(state, "", 42, "close_partial");
  EXPECT_EQ(state["last_close_time"], base::now_epoch());
  EXPECT_EQ(state["last_closed_side"], "SELL");
  EXPECT_EQ(state["last_closed_ticket"], 42);
  EXPECT_EQ(state["last_close_action"], "CLOSE_PARTIAL");
  EXPECT_EQ(state["last_closed_strategy"], "s2");
  EXPECT_EQ(state["_strategy_close_sides"]["s2"], "SELL");
  Json bare = Json::object();
  // Without a side or a positive ticket the keys are left out, so no later reader meets a blank
  // side or ticket 0. The explicit time of 100.0 takes the place of the clock.
  _seal_close_guard(bare, "", 0, "CLOSE", 100.0);
  EXPECT_FALSE(bare.contains("last_closed_side"));
  EXPECT_FALSE(bare.contains("last_closed_ticket"));
  EXPECT_EQ(bare["last_closed_ts"], 100.0);
}

TEST_F(ClosureBooking, SameSideReentryVetoIsTheSharedOne) {
  Json state{{"last_close_time", base::now_epoch() - 10}, {"last_closed_ts", base::now_epoch() - 10},
             {"last_closed_side", "BUY"}};
  const auto [seconds, reason] = _same_side_reentry_veto(state, "BUY");
  // The result is compared with the shared rule instead of fixed numbers, so the two cannot drift
  // apart unnoticed and a new waiting time needs no change here.
  const auto shared = risk::same_side_reentry_veto(state, "BUY", std::nullopt, 1.0);
  EXPECT_EQ(seconds, shared.seconds);
  EXPECT_EQ(reason, shared.reason);
}

TEST_F(ClosureBooking, DecisionLinkLookupSkipsDamagedLines) {
  pelmora::testing::write_file(logs() / "decision_signal_links.ndjson",
                               "{\"signal_id\": \"a\", \"decision_id\": \"d1\", \"ticket\": 5}\n"
                               "{\"signal_id\": \"a\", \"decision_id\": \"d2\", \"ticket\": 6}\n"
                               "{not json\n"
                               "\n"
                               "{\"signal_id\": \"b\", \"decision_id\": \"d3\", \"ticket\": 5}\n");
  // The last matching line wins: signal "a" is on two lines and gives d2. Ticket 5 gives d3, which
  // stands after the damaged and the blank line, so neither ends the search.
  EXPECT_EQ(_resolve_decision_id(std::string("a")), "d2");
  EXPECT_EQ(_resolve_decision_id(std::nullopt, 5), "d3");
  EXPECT_EQ(_resolve_decision_id(std::string("zzz")), "");
  // Ticket 0 means no ticket and is not searched for; a failed lookup gives an empty string.
  EXPECT_EQ(_resolve_decision_id(std::nullopt, 0), "");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
