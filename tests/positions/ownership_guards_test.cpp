/*
 * Checks the rules that decide whether the pipeline owns a report or position, which legacy
 * requests are refused, how long to wait after a close, and how opens left in doubt by the bridge
 * are settled. The plain tests pass values straight to the ownership and direction rules. Guards
 * adds the files on disk, where decision links are appended and later searched to resolve a
 * decision id. GhostFill adds a simulated terminal on the bridge directory, whose positions decide
 * whether an open is confirmed into the caller's state.
 */
#include "positions/ownership_guards.hpp"

#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "base/ndjson.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/trade_request.hpp"
#include "risk/runtime_trade_guard.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using testing_world::PositionsTest;

// Either mark is enough, the request origin or the writer owner, and the latter is compared
// without regard to case or outer spaces. A bare string in place of the attribution or of the
// whole report proves no ownership.
TEST(OwnershipGuards, OwnershipOfReportsAndPositions) {
  EXPECT_TRUE(_pipeline_single_track_enabled());
  EXPECT_TRUE(_report_owned_by_pipeline(Json{{"request_origin", "PIPELINE_DISPATCH"}}));
  EXPECT_TRUE(_report_owned_by_pipeline(Json{{"writer_owner", " Pipeline "}}));
  EXPECT_TRUE(_report_owned_by_pipeline(Json{{"attribution", {{"writer_owner", "pipeline"}}}}));
  EXPECT_FALSE(_report_owned_by_pipeline(Json{{"attribution", "pipeline"}}));
  EXPECT_FALSE(_report_owned_by_pipeline(Json("pipeline")));

  // A nested owner mode also claims a position. The same text placed directly in risk_decision is
  // ignored, and a risk_decision of the wrong type does not stop the writer_owner check beside it.
  EXPECT_TRUE(_position_owned_by_pipeline(
      Json{{"position_attribution", {{"risk_decision", {{"execution_owner", {{"owner_mode", "PIPELINE_SINGLE_TRACK"}}}}}}}}));
  EXPECT_FALSE(_position_owned_by_pipeline(Json{{"position_attribution", {{"risk_decision", "pipeline_single_track"}}}}));
  EXPECT_TRUE(_position_owned_by_pipeline(
      Json{{"position_attribution", {{"risk_decision", "x"}, {"writer_owner", "pipeline"}}}}));
}

// Opposite sides conflict whatever their case. A neutral direction, or a side that is neither buy
// nor sell, is no conflict.
TEST(OwnershipGuards, DirectionConflicts) {
  struct Case {
    const char* dir;
    const char* side;
    bool conflict;
  };
  for (const Case& c : {Case{"long", "sell", true}, Case{"SHORT", "buy", true}, Case{"NEUTRAL", "BUY", false},
                        Case{"LONG", "HOLD", false}, Case{"LONG", "", false}, Case{"LONG", "BUY", false}}) {
    SCOPED_TRACE(std::string(c.dir) + "/" + c.side);
    EXPECT_EQ(_is_direction_conflict(c.dir, c.side), c.conflict);
  }
}

class Guards : public PositionsTest {
 protected:
  std::vector<Json> links() const { return base::read_ndjson(logs() / "decision_signal_links.ndjson"); }
  std::vector<Json> decisions() const { return base::read_ndjson(app_root() / "logs/decision_ledger.ndjson"); }
};

// True means refused. The origin is trimmed and lowercased before it is compared and logged, and
// the action matters too: this origin may reduce a position but not close it.
TEST_F(Guards, ReviewApprovedIsRefusedButItsPartialClosePasses) {
  EXPECT_TRUE(_block_legacy_trade_request("CLOSE", " Review_Approved "));
  EXPECT_FALSE(_block_legacy_trade_request("CLOSE_PARTIAL", "review_approved"));
  EXPECT_NE(daemon_log().find("[PIPELINE_OWNER] blocked legacy trade request origin=review_approved action=CLOSE"),
            std::string::npos);
}

// The newest match wins: s1 was linked to d1 and then d2, so it resolves to d2, while ticket 9 was
// linked to d2 and then d3, so it resolves to d3.
TEST_F(Guards, EmptyDecisionIdWritesNoLink) {
  _append_decision_link("s1", "", "OPEN", "", 0, "write_trade_request", "", false, "");
  EXPECT_TRUE(links().empty());
  _append_decision_link("s1", "d1", "OPEN", "", 0, "write_trade_request", "", false, "");
  _append_decision_link("s1", "d2", "OPEN", "", 9, "write_trade_request", "", false, "");
  _append_decision_link("s7", "d3", "CLOSE", "", 9, "write_trade_request", "", false, "");
  EXPECT_EQ(_resolve_decision_id(std::string("s1")), "d2");
  EXPECT_EQ(_resolve_decision_id(std::nullopt, 9), "d3");
}

// A configured 0 does not switch the cooldown off, so 100 seconds after the close some wait
// remains. An explicit base argument overrides the configured one.
TEST_F(Guards, CooldownBaseOfZeroMeansThreeHundredSeconds) {
  pelmora::testing::write_file(logs() / "effective_params.json",
                               Json{{"params", {{"post_close_cooldown_sec", 0}}}}.dump());
  Json state{{"last_close_time", base::now_epoch() - 100}, {"last_closed_ts", base::now_epoch() - 100}};
  EXPECT_EQ(_cooldown_remaining_sec(state), risk::cooldown_remaining_sec(state, 300.0));
  EXPECT_EQ(_cooldown_remaining_sec(state, 150.0), risk::cooldown_remaining_sec(state, 150.0));
  EXPECT_GT(_cooldown_remaining_sec(state), 0);
  // The installed cooldown is handed the base, the strategy and the regime.
  double seen = 0;
  auto prev = set_post_close_cooldown([&](const Json&, double base, std::string_view s, std::string_view) {
    seen = base;
    return s == "s1" ? 7LL : 0LL;
  });
  EXPECT_EQ(_cooldown_remaining_sec(state, std::nullopt, "s1"), 7);
  EXPECT_EQ(seen, 300.0);
  // The callback refers to the local `seen`, so the previous one must be back before the test
  // returns. An ASSERT above that failed would skip this line; EXPECT does not.
  set_post_close_cooldown(prev);
}

class GhostFill : public Guards {
 protected:
  void SetUp() override {
    Guards::SetUp();
    opt.bridge_dir = bridge_dir;
  }
  // The stand-in opens a position, reporting it with ticket 0.
  advisor_sim::AdvisorSim& holding() {
    opt.faults.ticket_zero = true;
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    // The request has to be in place before step(), which picks it up and opens the position in
    // one pass.
    pelmora::testing::write_file(bridge_dir / "to_ea/o1.request.json",
                                 Json{{"signal_id", "o1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.02},
                                      {"sl_price", 0.0}, {"tp_price", 0.0}}
                                     .dump());
    sim->step();
    EXPECT_EQ(sim->positions().size(), 1u);
    return *sim;
  }
  advisor_sim::Options opt;
  // Owns the simulator that holding() returns by reference, so that reference ends with the
  // fixture or with the next holding() call.
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

// The report carries ticket 0, so ticket and entry are taken from the position the terminal holds.
// Confirming raises total_trades from 4 to 5 and removes the pending entry; a repeated call must
// leave the count at 5, or a retry would count one fill twice.
TEST_F(GhostFill, ATicketZeroOpenTakesTheTerminalsTicketOnce) {
  auto& s = holding();
  const auto& p = s.positions().front();
  Json state{{"position_open", false}, {"total_trades", 4}, {"ticket_zero_pending", {{"dec-9", 1.0}}}};
  OpenConfirmation c;
  c.decision_id = "dec-9";
  c.signal_id = "o1";
  c.report = Json{{"ticket", 0}, {"side", "BUY"}, {"volume", 0.02}};
  c.pending_reason = "TICKET_ZERO_REPORT_MT5_CONFIRMED";
  auto [out, rescued] = _confirm_open_from_mt5(state, c);
  EXPECT_TRUE(rescued);
  EXPECT_EQ(state["position_ticket"], p.ticket);
  EXPECT_EQ(state["position_entry"], p.entry);
  EXPECT_EQ(state["total_trades"], 5);
  EXPECT_EQ(state["position_decision_id"], "dec-9");
  EXPECT_EQ(state["ticket_zero_pending"], Json::object());
  bool confirmed = false;
  for (const auto& line : decisions())
    if (line["payload"].value("to_state", "") == "CONFIRMED") confirmed = true;
  EXPECT_TRUE(confirmed);
  ASSERT_FALSE(links().empty());
  EXPECT_EQ(links().back()["source"], "mt5_pending_confirmed");
  const Json lifecycle = pelmora::testing::read_json_file(data() / "position_lifecycle.json");
  EXPECT_EQ(lifecycle["current"]["source"], "bridge_pending_confirm");
  EXPECT_EQ(lifecycle["current"]["ticket"], p.ticket);

  // The same call again counts nothing new.
  _confirm_open_from_mt5(state, c);
  EXPECT_EQ(state["total_trades"], 5);
}

// With no position in the terminal, the state must come back unchanged as a whole, not just
// unconfirmed.
TEST_F(GhostFill, AFlatTerminalConfirmsNothing) {
  advisor_sim::AdvisorSim flat(opt);
  flat.step();
  Json state{{"position_open", false}, {"total_trades", 4}};
  const Json before = state;
  EXPECT_FALSE(_confirm_open_from_mt5(state, OpenConfirmation{"dec-1", "", std::nullopt}).second);
  EXPECT_EQ(state, before);
}

// An entry without created_ts is treated as expired, so dec-old is dropped and recorded as a final
// timeout, while dec-new, 60 seconds old, stays pending.
TEST_F(GhostFill, BridgeTimeoutEntriesExpireOrStay) {
  advisor_sim::AdvisorSim flat(opt);
  flat.step();
  Json state{{"bridge_timeout_pending",
              {{"dec-old", {{"signal_id", "a"}}}, {"dec-new", {{"signal_id", "b"}, {"created_ts", base::now_epoch() - 60}}}}}};
  _reconcile_bridge_timeout_pending(state);
  EXPECT_EQ(state["bridge_timeout_pending"].size(), 1u);
  EXPECT_TRUE(state["bridge_timeout_pending"].contains("dec-new"));
  bool failed = false;
  for (const auto& line : decisions())
    if (line["payload"].value("reason", "") == "EA_BRIDGE_TIMEOUT_FINAL") failed = true;
  EXPECT_TRUE(failed);
  // A pending value that is not an object is replaced by an empty one and raises no error.
  Json broken{{"bridge_timeout_pending", "x"}};
  _reconcile_bridge_timeout_pending(broken);
  EXPECT_EQ(broken["bridge_timeout_pending"], Json::object());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
