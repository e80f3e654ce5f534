// Position reconciliation against the advisor stand-in's terminal.
#include "positions/reconciliation.hpp"

#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "positions/position_lifecycle.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

// Sets a saved position with the made-up ticket 111 against a simulated terminal, whose real
// tickets come from request files dropped into to_ea. A test usually opens positions on the
// simulator or leaves it flat, saves a state, calls reconcile_positions and compares the in-memory
// state with the stored rows, the lifecycle and the daily log. The state passed in is changed in
// place, so repeated calls on the same object carry the ghost and orphan counts forward.
class Reconciliation : public PositionsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: it fills in bridge_dir, which is copied into the options
    // before the simulator is built from them.
    PositionsTest::SetUp();
    opt.bridge_dir = bridge_dir;
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  }
  // Opens 0.03 lots through the request folder and returns the ticket of the last position the
  // simulator lists. The request has to be filled within the single step, since back() needs a
  // non-empty list. Ids must differ between calls that should leave several positions open.
  long long open_on_terminal(const std::string& id, const std::string& side = "BUY") {
    write_file(bridge_dir / "to_ea" / (id + ".request.json"),
               Json{{"signal_id", id}, {"action", "OPEN"}, {"side", side}, {"volume", 0.03}}.dump());
    sim->step();
    // With the fill report gone, the terminal's position list is the only evidence of the new
    // ticket.
    fs::remove(bridge_dir / "from_ea" / (id + ".report.json"));
    return sim->positions().back().ticket;
  }
  // The saved state holds ticket 111.
  static Json saved_111() {
    Json state = {{"position_open", true},    {"position_ticket", 111},    {"position_side", "SELL"},
                  {"position_entry", 2300.0}, {"position_price", 2300.0}, {"position_sl", 2310.0},
                  {"position_tp", 2280.0},    {"position_vol", 0.05},      {"position_time", 1'700'000'000.0},
                  {"position_attribution", {{"strategy_id", "ema_macd"}, {"decision_id", "dec-111"}}},
                  {"recent_closures", Json::array()}};
    // Saving as well as returning the state starts the store and the caller's copy from the same
    // values, so a later change in the stored rows comes from the reconciliation.
    save_state(state);
    return state;
  }

  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

TEST_F(Reconciliation, SingleNewTicketIsAdoptedAtOnce) {
  const long long t = open_on_terminal("o1");
  Json state = saved_111();
  // Ticket 111 is missing from the terminal and exactly one other ticket is there, so a single
  // pass takes it over, without the three observations that a ghost or an orphan needs.
  reconcile_positions(state);
  EXPECT_EQ(state["position_ticket"], t);
  EXPECT_EQ(state["position_side"], "BUY");
  EXPECT_EQ(state["position_vol"], 0.03);
  EXPECT_EQ(state["orphan_recovered"], true);
  EXPECT_EQ(state["ghost_check_count"], 0);
  // stored_rows gives the raw value text, so the ticket compares as decimal digits. The row held
  // 111 before the pass, which shows that the adoption was saved and not only made in memory.
  EXPECT_EQ(stored_rows()["position_ticket"], std::to_string(t));
  const Json lifecycle = load_position_lifecycle();
  EXPECT_EQ(lifecycle["current"]["status"], "open");
  EXPECT_EQ(lifecycle["current"]["ticket"], t);
  EXPECT_NE(lifecycle.dump().find("bridge_reconcile_ticket_rollover"), std::string::npos);
  EXPECT_NE(daily_log().find("Reconciliation: Ticket rollover synchronized 111->" + std::to_string(t) + " from MT5."),
            std::string::npos);
}

TEST_F(Reconciliation, TwoNewTicketsMakeTheOldOneAGhost) {
  open_on_terminal("o1");
  open_on_terminal("o2", "SELL");
  Json state = saved_111();
  // Two unknown tickets leave no single successor to 111, so neither is adopted: the saved ticket
  // stays and the missing one gets its first count, 1 of 3.
  reconcile_positions(state);
  EXPECT_EQ(state["position_ticket"], 111);
  EXPECT_EQ(state["ghost_check_count"], 1);
  EXPECT_NE(daily_log().find("Reconciliation: Potential ghost ticket=111 (check 1/3). Waiting for MT5 sync."),
            std::string::npos);
}

TEST_F(Reconciliation, FlatThreeTimesCleansWithoutAClosure) {
  // A step without requests still gives the terminal view a readable, empty position list; without
  // it the passes would run into read errors instead.
  sim->step();  // flat
  Json state = saved_111();
  reconcile_positions(state);
  EXPECT_EQ(state["ghost_check_count"], 1);
  reconcile_positions(state);
  EXPECT_EQ(state["ghost_check_count"], 2);
  EXPECT_EQ(stored_rows()["ghost_check_count"], "2");
  // The counts run 1, 2, and the third observation reaches the limit: the position is cleared and
  // the counter returns to 0. No closure row is written, because a vanished ticket alone gives no
  // known profit.
  reconcile_positions(state);
  EXPECT_EQ(state["ghost_check_count"], 0);
  EXPECT_EQ(state["position_open"], false);
  EXPECT_EQ(state["position_ticket"], 0);
  EXPECT_EQ(state["position_attribution"], Json::object());
  EXPECT_TRUE(state["recent_closures"].empty());
  EXPECT_EQ(stored_rows()["position_ticket"], "0");
  EXPECT_EQ(load_position_lifecycle()["current"]["status"], "flat");
  EXPECT_NE(daily_log().find("Reconciliation: Ghost position cleared from state_kv without synthetic pnl/stat updates"),
            std::string::npos);

  // A ticket seen again after one count goes back to 0.
  state = saved_111();
  state["ghost_check_count"] = 1;
  // The count of 1 is set by hand, then the state is pointed at a ticket that really is on the
  // terminal, so the pass finds it and drops the earlier count.
  const long long t = open_on_terminal("o1");
  state["position_ticket"] = t;
  save_state(state);
  reconcile_positions(state);
  EXPECT_EQ(state["ghost_check_count"], 0);
}

TEST_F(Reconciliation, TerminalReadErrorsCountAsGhostObservations) {
  // No status file yet: the view is an error, twice; the stored map counts.
  Json state = saved_111();
  reconcile_positions(state);
  reconcile_positions(state);
  // A failed read raises the same counter as a missing ticket, but two of them leave the position
  // open.
  EXPECT_EQ(state["ghost_check_count"], 2);
  EXPECT_EQ(state["position_open"], true);
  EXPECT_NE(daily_log().find("MT5 读取失败"), std::string::npos);
  EXPECT_NE(daily_log().find("ticket=111 count=2/3"), std::string::npos);
  // The count of 2 from the failed reads carries over, so one flat reading makes 3 and clears the
  // position.
  sim->step();  // then a flat terminal: the third observation cleans
  reconcile_positions(state);
  EXPECT_EQ(state["position_open"], false);
  EXPECT_EQ(state["ghost_check_count"], 0);
}

TEST_F(Reconciliation, UnknownPositionIsAdoptedOnTheThirdPass) {
  const long long t = open_on_terminal("o1", "SELL");
  Json state = {{"position_open", false}, {"position_ticket", 0}};
  save_state(state);
  reconcile_positions(state);
  reconcile_positions(state);
  EXPECT_EQ(state["position_open"], false);
  // While the saved state is flat, an unknown ticket is counted under its own key, orphan_ plus
  // the ticket. After two passes it stands at 2 and nothing is adopted yet.
  EXPECT_EQ(state["orphan_check_counts"]["orphan_" + std::to_string(t)], 2);
  // Moving the manual clock by 60 seconds sets the third pass apart from the first two:
  // position_time has to be the moment of adoption, not of the first sighting.
  clock.clock().advance(60);
  reconcile_positions(state);
  EXPECT_EQ(state["position_open"], true);
  EXPECT_EQ(state["position_ticket"], t);
  EXPECT_EQ(state["position_time"], static_cast<double>(base::now_epoch_s()));
  EXPECT_FALSE(state["orphan_check_counts"].contains("orphan_" + std::to_string(t)));
  auto rows = stored_rows();
  EXPECT_EQ(rows["position_open"], "true");
  // Stored values are JSON text, so a string keeps its quotes while the boolean and the numbers
  // appear bare.
  EXPECT_EQ(rows["position_side"], "\"SELL\"");
  EXPECT_EQ(rows["position_ticket"], std::to_string(t));
  EXPECT_EQ(rows["position_time"], std::to_string(base::now_epoch_s()));
  EXPECT_NE(load_position_lifecycle().dump().find("bridge_reconcile_orphan"), std::string::npos);
}

TEST_F(Reconciliation, StrayJournalsGoTheLiveLogStays) {
  sim->step();
  Json state = {{"position_open", false}, {"position_ticket", 0}};
  save_state(state);
  const fs::path db = state_db_path();
  // Both stray names extend the database's own file name, and this one even begins with the name
  // of the live log. A clean-up that matched on the -wal prefix alone would also remove the live
  // log and fail the last checks.
  write_file(fs::path(db.string() + "-wal-old"), "x");
  write_file(fs::path(db.string() + "-mj-0A1B"), "x");
  // A connection held open keeps the live write-ahead log in place.
  StateDb live(db, 1.0);
  // Switching to WAL mode and committing a write makes SQLite create the log file, which the
  // assertion below requires before the clean-up is tried.
  live.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS keep_wal (x); INSERT INTO keep_wal VALUES (1);");
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  reconcile_positions(state);
  EXPECT_FALSE(fs::exists(db.string() + "-wal-old"));
  EXPECT_FALSE(fs::exists(db.string() + "-mj-0A1B"));
  EXPECT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_TRUE(fs::exists(db));
}


// The advisor reported the close of 111 (its report waits in from_ea, or
// was archived already): the terminal's new ticket is a position of its
// own, not 111 rolled over, both to the reconciliation and to a load.
TEST_F(Reconciliation, ANewTicketIsNoRolloverOfAPositionWhoseCloseIsKnown) {
  // The first round leaves the close report in from_ea, the second puts it in the archive; either
  // place must count as knowledge that 111 was closed.
  for (const bool archived : {false, true}) {
    SCOPED_TRACE(archived);
    const long long t = open_on_terminal(archived ? "o2" : "o1");
    const fs::path folder = archived ? archive_dir() : bridge_dir / "from_ea";
    write_file(folder / "close-111.report.json",
               Json{{"signal_id", "close-111"}, {"status", "FILLED"}, {"action", "CLOSE"}, {"ticket", 111},
                    {"profit", 6.08}}.dump());
    Json state = saved_111();
    reconcile_positions(state);
    EXPECT_EQ(state.value("orphan_recovered", false), false);
    EXPECT_EQ(daily_log().find("Ticket rollover synchronized 111->" + std::to_string(t)), std::string::npos);

    // The reconciliation may have changed the store, so 111 is saved again to give load_state the
    // same starting point.
    saved_111();
    const Json loaded = load_state();
    EXPECT_EQ(loaded["position_ticket"], t);
    // The new ticket is taken from the terminal, but the strategy and decision recorded for 111
    // must not pass to it.
    EXPECT_TRUE(loaded["position_attribution"].empty()) << loaded["position_attribution"].dump();
    // A missing or null rollover record passes, and so does one about another ticket; only a
    // record naming 111 as the previous ticket fails.
    EXPECT_FALSE(loaded.contains("_last_ticket_rollover") && !loaded["_last_ticket_rollover"].is_null() &&
                 loaded["_last_ticket_rollover"].value("prev", 0LL) == 111);
    EXPECT_EQ(loaded["_vanished_position"]["position_ticket"], 111);
    // Left in place, this report would still prove the close in the second round, and the archive
    // case would no longer be tested on its own.
    fs::remove(folder / "close-111.report.json");
    // Flat again for the next row.
    write_file(bridge_dir / "to_ea" / "flat.request.json", Json{{"signal_id", "flat"}, {"action", "CLOSE"},
                                                                 {"ticket", t}, {"symbol", "XAUUSD"}}.dump());
    sim->step();
    fs::remove(bridge_dir / "from_ea" / "flat.report.json");
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
