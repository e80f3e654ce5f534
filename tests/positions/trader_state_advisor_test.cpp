// The trader-state load against the advisor stand-in's published files.
#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing_world::PositionsTest;

class TraderStateAdvisor : public PositionsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first so that bridge_dir is ready when the options copy it; the
    // simulator and load_state have to meet in the same folder.
    PositionsTest::SetUp();
    opt.bridge_dir = bridge_dir;
  }
  // The stand-in opens one position and publishes it.
  advisor_sim::AdvisorSim& holding(const std::string& side = "BUY") {
    // Owned by the fixture: the returned reference stays valid until the next call of this helper
    // or the end of the test.
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    pelmora::testing::write_file(bridge_dir / "to_ea/o1.request.json",
                                 Json{{"signal_id", "o1"}, {"action", "OPEN"}, {"side", side}, {"volume", 0.02},
                                      {"sl_price", 0.0}, {"tp_price", 0.0}}
                                     .dump());
    // The request has to be on disk before this single step, which both takes it up and publishes
    // the result.
    sim->step();
    EXPECT_EQ(sim->positions().size(), 1u);
    return *sim;
  }
  // Differs on purpose from what holding() opens by default: SELL against BUY, 0.05 against 0.02,
  // and an old position_time. Every stage flag here is set, so a reset by the load shows up as a
  // change to false.
  static Json stored_open(long long ticket) {
    return Json{{"position_open", true},   {"position_ticket", ticket}, {"position_side", "SELL"},
                {"position_entry", 2300.0}, {"position_price", 2300.0}, {"position_sl", 2310.0},
                {"position_tp", 2280.0},   {"position_vol", 0.05},      {"position_time", 1'700'000'000.0},
                {"position_decision_id", "dec-1"}, {"l1_breakeven_done", true}, {"partial_done", true},
                {"trend_run_mode", true}, {"trailing_telemetry", {{"phase", "TRAIL"}}}};
  }

  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

TEST_F(TraderStateAdvisor, OpenPositionLoadsWithTheTerminalListAndSaves) {
  auto& s = holding();
  const auto& p = s.positions().front();
  Json state = load_state();
  EXPECT_EQ(state["position_open"], true);
  EXPECT_EQ(state["position_ticket"], p.ticket);
  EXPECT_EQ(state["position_side"], "BUY");
  EXPECT_EQ(state["position_entry"], p.entry);
  EXPECT_EQ(state["position_price"], p.entry);
  EXPECT_EQ(state["position_vol"], 0.02);
  ASSERT_EQ(state["positions_all"].size(), 1u);
  EXPECT_EQ(state["positions_all"][0]["ticket"], p.ticket);
  EXPECT_EQ(state["balance"], 10000.0);
  EXPECT_EQ(state["position_time"], base::now_epoch());  // first seen by this load
  // The self-heal saved it; an explicit save keeps both stores.
  save_state(state);
  auto rows = stored_rows();
  // The table holds each value as JSON text, hence "true" and the ticket's digits as strings,
  // while the mirror below keeps typed values.
  EXPECT_EQ(rows["position_open"], "true");
  EXPECT_EQ(rows["position_ticket"], std::to_string(p.ticket));
  EXPECT_EQ(mirror()["positions_all"].size(), 1u);
  EXPECT_EQ(mirror()["position_ticket"], p.ticket);
}

// The simulator steps without any request, so it publishes a readable but empty position list.
// That is proof of a flat account: the ticket, side, prices and volume, stage flags and telemetry
// of ticket 111 are all cleared, while the account figures still come through.
TEST_F(TraderStateAdvisor, FlatTerminalClearsTheStoredPosition) {
  Json stored = stored_open(111);
  save_state(stored);
  advisor_sim::AdvisorSim flat(opt);
  flat.step();
  Json state = load_state();
  EXPECT_EQ(state["position_open"], false);
  EXPECT_EQ(state["position_ticket"], 0);
  EXPECT_EQ(state["position_side"], nullptr);
  for (const char* key : {"position_price", "position_entry", "position_sl", "position_tp", "position_vol"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(state[key], 0.0);
  }
  for (const char* flag : {"l1_breakeven_done", "partial_done", "l2_partial_closed", "l3_partial_closed",
                           "trend_run_mode"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(state[flag], false);
  }
  EXPECT_EQ(state["positions_all"], Json::array());
  EXPECT_EQ(state["trailing_telemetry"], Json::object());
  EXPECT_EQ(state["equity"], 10000.0);
}

// Counterpart of the flat case: an unreadable view does not prove that the position closed. The
// returned state reads as not open, yet ticket, side, entry and stage flags survive, and the table
// still says open, so a later good view can pick the position up with its stages intact.
TEST_F(TraderStateAdvisor, ViewErrorLeavesTheStoredDetails) {
  Json stored = stored_open(111);
  save_state(stored);
  // The advisor's status files are gone: the view is an error.
  Json state = load_state();
  EXPECT_EQ(state["position_open"], false);
  EXPECT_EQ(state["position_ticket"], 111);
  EXPECT_EQ(state["position_side"], "SELL");
  EXPECT_EQ(state["position_entry"], 2300.0);
  EXPECT_EQ(state["l1_breakeven_done"], true);
  EXPECT_EQ(stored_rows()["position_open"], "true");  // nothing saved by the load
}

TEST_F(TraderStateAdvisor, StoredFlatWhileTheTerminalHoldsAPositionOpensAndSaves) {
  Json stored{{"position_open", false}, {"position_ticket", 0}};
  save_state(stored);
  auto& s = holding("SELL");
  // Moves the clock away from the time of the save, so the position_time checked below can only
  // come from the load itself.
  clock.clock().advance(42.0);
  Json state = load_state();
  EXPECT_EQ(state["position_open"], true);
  EXPECT_EQ(state["position_ticket"], s.positions().front().ticket);
  EXPECT_EQ(state["position_side"], "SELL");
  EXPECT_EQ(state["position_time"], base::now_epoch());
  auto rows = stored_rows();
  EXPECT_EQ(rows["position_open"], "true");
  // The row is compared as text, so the expected number is put into the same shortest form that
  // the table stores.
  EXPECT_EQ(rows["position_time"], base::shortest_repr(base::now_epoch()));
  EXPECT_NE(daemon_log().find("[STATE_HEAL_POSITION] patched missing position_time for ticket="), std::string::npos);
}

// A new ticket in place of the stored one counts as a rollover: the decision id is kept, but
// stages already done for ticket 111 must not count for the new position. The record of previous
// ticket, current ticket and time lets a later load recognise the same change.
TEST_F(TraderStateAdvisor, TicketRolloverResetsTheStagesOnceWithinThirtySeconds) {
  Json stored = stored_open(111);
  save_state(stored);
  auto& s = holding();
  const long long ticket = s.positions().front().ticket;
  Json first = load_state();
  EXPECT_EQ(first["position_ticket"], ticket);
  EXPECT_EQ(first["position_decision_id"], "dec-1");  // carried to the new ticket
  EXPECT_EQ(first["l1_breakeven_done"], false);
  EXPECT_EQ(first["partial_done"], false);
  EXPECT_EQ(first["trend_run_mode"], false);
  EXPECT_EQ(first["trailing_telemetry"], Json::object());
  EXPECT_EQ(first["position_time"], base::now_epoch());
  EXPECT_EQ(first["_last_ticket_rollover"], (Json{{"prev", 111}, {"curr", ticket}, {"ts", base::now_epoch()}}));
  EXPECT_NE(daemon_log().find("[LOAD_STATE] detected ticket rollover 111->" + std::to_string(ticket)),
            std::string::npos);

  // The stored ticket is still 111 and the rollover was recorded 10 s ago:
  // only its time moves.
  clock.clock().advance(10.0);
  // Puts the old ticket and its finished stages back into the store, beside the record the first
  // load made.
  Json again = stored_open(111);
  again["_last_ticket_rollover"] = first["_last_ticket_rollover"];
  save_state(again);
  Json second = load_state();
  // Ten seconds is within the thirty, and the pair of tickets is the same, so the stages and the
  // old position_time stay as stored. Only ts moves on, from the first load's time to ten seconds
  // later.
  EXPECT_EQ(second["l1_breakeven_done"], true);
  EXPECT_EQ(second["position_time"], 1'700'000'000.0);
  EXPECT_EQ(second["_last_ticket_rollover"]["ts"], base::now_epoch());
  EXPECT_EQ(second["_last_ticket_rollover"]["prev"], 111);
}

TEST_F(TraderStateAdvisor, TicketRolloverCarriesTheAttributionAndRecordsOneOpenFill) {
  Json stored = stored_open(111);
  // The attribution names a strategy and a signal but no decision, which shows that each id is
  // looked up separately and the missing one is taken from the state.
  stored["position_attribution"] = Json{{"selected_strategy_id", "s1"}, {"signal_id", "sig-1"}};
  save_state(stored);
  auto& s = holding();
  const long long ticket = s.positions().front().ticket;
  Json first = load_state();
  EXPECT_EQ(first["position_strategy_id"], "s1");
  EXPECT_EQ(first["position_signal_id"], "sig-1");
  EXPECT_EQ(first["position_decision_id"], "dec-1");  // from the state itself
  EXPECT_EQ(first["position_entry_owner_strategy_id"], "s1");
  const Json lifecycle = pelmora::testing::read_json_file(data() / "position_lifecycle.json");
  // Refers into the copy read after the first load, so it keeps the earlier content when the file
  // is read afresh at the end.
  const Json& current = lifecycle["current"];
  EXPECT_EQ(current["status"], "open");
  EXPECT_EQ(current["ticket"], ticket);
  EXPECT_EQ(current["side"], "BUY");
  EXPECT_EQ(current["strategy_id"], "s1");
  EXPECT_EQ(current["source"], "bridge_load_state_ticket_rollover");

  // A second load within 30 s only renews the time of the rollover.
  clock.clock().advance(5.0);
  Json again = stored_open(111);
  again["_last_ticket_rollover"] = first["_last_ticket_rollover"];
  save_state(again);
  // Called for its effect on the lifecycle file alone. Comparing the whole record afterwards would
  // reveal a second open fill even for the same ticket and strategy.
  load_state();
  EXPECT_EQ(pelmora::testing::read_json_file(data() / "position_lifecycle.json")["current"], current);
}

TEST_F(TraderStateAdvisor, AccountFiguresReachTheBlackboard) {
  advisor_sim::AdvisorSim flat(opt);
  flat.step();
  // The returned state is not needed: the load itself has to pass the account figures on, and the
  // check reads them from the blackboard's file.
  load_state();
  Json board = pelmora::testing::read_json_file(app.app_dir() / "blackboard_state.json");
  EXPECT_EQ(board["Account"]["balance"], 10000.0);
  EXPECT_EQ(board["Account"]["equity"], 10000.0);
  EXPECT_EQ(board["Shadow_System"]["position_open"], false);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
