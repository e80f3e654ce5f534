/*
 * Exercises the path from a list of exit actions to request files in the bridge's to_ea folder.
 * execute_exit_actions folds a take-profit removal into a stop move, writes a JSON request for
 * each remaining action it accepts, and returns two counts: requests written and actions left
 * after folding. What still awaits confirmation is noted in the state under
 * _exit_modify_telemetry, so the state passed in is changed. Request names contain the clock's
 * current second, so an expected name must be built before the clock moves on. The last test lets
 * a simulated advisor consume the request and report back.
 */
#include "positions/exit_action_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "advisor_sim.hpp"
#include "bridge/price_digits.hpp"
#include "positions/exit_test_world.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using exit_world::ExitWorld;

class ExitActionWriter : public ExitWorld {
 protected:
  void SetUp() override {
    ExitWorld::SetUp();
    // Stores the level in front of the message, so expected entries read like "WARN MODIFY_SL
    // skipped: ...".
    set_logger([this](const std::string& m, const std::string& level) { log.emplace_back(level + " " + m); });
  }
  fs::path to_ea() const { return bridge_dir / "to_ea"; }
  // Directory order is unspecified, so the names are sorted before they are compared. The iterator
  // throws on an absent folder, so to_ea must exist even where a test expects no requests.
  std::vector<std::string> requests() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(to_ea())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  Json request(const std::string& name) const { return pelmora::testing::read_json_file(to_ea() / name); }
  // Rebuilds the expected signal id from the current clock second. The first of a kind in a second
  // has no number and later ones get _2, _3 and so on, as in exit_<second>_CLOSE_PARTIAL_2.
  std::string id(const std::string& action, int n = 1) const {
    std::string base_id = "exit_" + std::to_string(base::now_epoch_s()) + "_" + action;
    return n == 1 ? base_id : base_id + "_" + std::to_string(n);
  }
  // Carries no new_tp, which leaves the position's take-profit out of the request.
  static Json stop(double sl, const std::string& reason = "L2动态追踪") {
    return Json{{"action", "MODIFY_SL"}, {"new_sl", sl}, {"reason", reason}};
  }
  // A new_tp of 0.0 stands for removing the take-profit. Any other value is a move and is not
  // folded into a stop move.
  static Json tp_removal() { return Json{{"action", "MODIFY_TP"}, {"new_tp", 0.0}, {"reason", "L2取消静态TP"}}; }

  std::vector<std::string> log;
};

// The removal is not sent with the stop. It is parked in the state with its reason and ticket, and
// the request has no tp_price, so the position keeps its take-profit for now.
TEST_F(ExitActionWriter, StopMoveSwallowsTheTakeProfitRemovalUntilConfirmed) {
  Json state = position("BUY", 2400, 2398, 2430);
  auto [written, merged] = execute_exit_actions(Json::array({stop(2405.2), tp_removal()}), state, 2405, 2405.2);
  EXPECT_EQ(written, 1);
  // The second count is taken after folding: two actions went in and one was left.
  EXPECT_EQ(merged, 1);
  ASSERT_EQ(requests(), (std::vector<std::string>{id("MODIFY_SL") + ".request.json"}));
  Json r = request(id("MODIFY_SL") + ".request.json");
  EXPECT_EQ(r, (Json{{"signal_id", id("MODIFY_SL")},
                     {"action", "MODIFY_SL"},
                     {"symbol", "XAUUSD"},
                     {"side", "BUY"},
                     {"ticket", 777},
                     {"volume", 0.1},
                     {"sl_price", 2405.2}}));
  // non-ASCII written as escapes
  const std::string text = pelmora::testing::read_file(to_ea() / (id("MODIFY_SL") + ".request.json"));
  // Offset 4 is the opening brace, a line break and two spaces of indent, so this pins both the
  // indentation and signal_id as the first key.
  EXPECT_EQ(text.find("\"signal_id\": "), 4u);
  const Json& t = state["_exit_modify_telemetry"];
  EXPECT_EQ(t["pending_sl_value"], 2405.2);
  EXPECT_EQ(t["pending_sl_signal_id"], id("MODIFY_SL"));
  EXPECT_EQ(t["pending_sl_request_ts"], base::now_epoch_s());
  EXPECT_EQ(t["pending_tp_after_sl_confirmed"], 0.0);
  // The JSON comparison above treats 0 and 0.0 as equal, so the stored type needs a check of its
  // own.
  EXPECT_TRUE(t["pending_tp_after_sl_confirmed"].is_number_float());
  EXPECT_EQ(t["pending_tp_after_sl_reason"], "L2取消静态TP");
  EXPECT_EQ(t["pending_tp_after_sl_ticket"], 777);
  EXPECT_EQ(log.front(), "WARN [EXIT] L2动态追踪");
  EXPECT_EQ(log.back(), "INFO EXIT ACTION: MODIFY_SL | L2动态追踪");
}

// The position's take-profit is 0, so there is nothing to remove later. The removal is still
// dropped from the list, and it may stand ahead of the stop.
TEST_F(ExitActionWriter, WithoutATakeProfitNothingIsDeferred) {
  Json state = position("BUY", 2400, 2398, 0);
  EXPECT_EQ(execute_exit_actions(Json::array({tp_removal(), stop(2405.2)}), state), std::make_pair(1, 1));
  EXPECT_FALSE(state["_exit_modify_telemetry"].contains("pending_tp_after_sl_confirmed"));
  EXPECT_EQ(state["_exit_modify_telemetry"]["pending_sl_value"], 2405.2);
}

TEST_F(ExitActionWriter, LadderListGivesTheStopAndOneRemoval) {
  Json state = position("BUY", 2400, 2398, 2430);
  // Telemetry that is not a map must be replaced by a fresh one, not make the call fail.
  state["_exit_modify_telemetry"] = "damaged";
  // The stop absorbs one removal and the other stays an action of its own: three go in, two are
  // left and both are written. That is why the state ends up with a pending take-profit as well as
  // a deferred one.
  EXPECT_EQ(execute_exit_actions(Json::array({tp_removal(), stop(2401), tp_removal()}), state), std::make_pair(2, 2));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{id("MODIFY_SL") + ".request.json", id("MODIFY_TP") + ".request.json"}));
  EXPECT_EQ(request(id("MODIFY_TP") + ".request.json")["tp_price"], 0.0);
  EXPECT_EQ(state["_exit_modify_telemetry"]["pending_tp_value"], 0.0);
  EXPECT_EQ(state["_exit_modify_telemetry"]["pending_tp_after_sl_confirmed"], 0.0);
}

TEST_F(ExitActionWriter, OnlyARemovalMerges) {
  Json state = position("BUY", 2400, 2398, 2430);
  Json new_tp = {{"action", "MODIFY_TP"}, {"new_tp", 2450.0}, {"reason", "move"}};
  EXPECT_EQ(execute_exit_actions(Json::array({stop(2401), new_tp}), state), std::make_pair(2, 2));
  EXPECT_EQ(request(id("MODIFY_TP") + ".request.json")["tp_price"], 2450.0);
  EXPECT_FALSE(request(id("MODIFY_SL") + ".request.json").contains("tp_price"));
  // a stop move that carries its own take-profit sends it along
  Json with_tp = stop(2402);
  with_tp["new_tp"] = 2440.0;
  // Moves to a new second so that this stop gets the plain name again. In the same second it would
  // be numbered _2 and the check below would read the earlier request.
  clock.clock().advance(1);
  execute_exit_actions(Json::array({with_tp}), state);
  EXPECT_EQ(request(id("MODIFY_SL") + ".request.json")["tp_price"], 2440.0);
}

TEST_F(ExitActionWriter, WithoutATicketModifiesAreSkippedAndClosesCarryZero) {
  Json state = position("SELL", 2400, 2410, 2380);
  // A modify needs a ticket to name its position, so it is skipped with a warning. A close is
  // still sent with ticket 0. The skipped action remains in the second count, giving one written
  // out of two.
  state.erase("position_ticket");
  Json close = {{"action", "CLOSE"}, {"volume", 0.1}, {"reason", "LOSS_CUT"}};
  EXPECT_EQ(execute_exit_actions(Json::array({stop(2405), close}), state), std::make_pair(1, 2));
  EXPECT_NE(std::find(log.begin(), log.end(), "WARN MODIFY_SL skipped: no ticket in state"), log.end());
  Json r = request(id("CLOSE") + ".request.json");
  EXPECT_EQ(r["ticket"], 0);
  EXPECT_EQ(r["side"], "SELL");
  EXPECT_EQ(r["volume"], 0.1);
  EXPECT_EQ(r["sl_price"], 0.0);
  EXPECT_TRUE(r["tp_price"].is_number_float());
  EXPECT_EQ(r["signal"]["reason"], "LOSS_CUT");
  EXPECT_EQ(r["signal"]["confidence"], 0.95);
  // The timestamp is local time with a Z appended, so it must be built the same way here.
  EXPECT_EQ(r["signal"]["timestamp"], base::fmt_local_iso(base::now()) + "Z");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"signal_id", "action", "symbol", "side", "ticket", "volume", "sl_price",
                                            "tp_price", "signal"}));
}

// The folder check relies on to_ea having been created by the fixture, not by a write.
TEST_F(ExitActionWriter, EmptyListWritesNothingAndSaysNothing) {
  Json state = position("BUY", 2400, 2398, 2430);
  EXPECT_EQ(execute_exit_actions(Json::array(), state), std::make_pair(0, 0));
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(ExitActionWriter, SameKindInTheSameSecondGetsDistinctNames) {
  Json state = position("BUY", 2400, 2400.5, 0);
  state["l1_breakeven_done"] = true;
  // The bid is 2.4 points above entry, or 1.2 ATR, which triggers two partial closes in one
  // evaluation. Both have the same kind and second, so without a number the second request would
  // overwrite the first.
  ExitDecision d = evaluate_exit(2402.4, 2402.6, state, Json::object(), 2.0, "grid_osc", "RANGING");
  ASSERT_TRUE(d.detail);
  EXPECT_EQ(execute_exit_actions((*d.detail)["actions"], state), std::make_pair(2, 2));
  EXPECT_EQ(requests(), (std::vector<std::string>{id("CLOSE_PARTIAL") + ".request.json",
                                                  id("CLOSE_PARTIAL", 2) + ".request.json"}));
  EXPECT_EQ(request(id("CLOSE_PARTIAL") + ".request.json")["signal"]["reason"], "RANGE_L2");
  EXPECT_EQ(request(id("CLOSE_PARTIAL", 2) + ".request.json")["signal"]["reason"], "RANGE_L3");
  // a later call in the same second, after the advisor took the files
  for (const auto& name : requests()) fs::remove(to_ea() / name);
  // The number continues at 3 although the folder is empty, so it is not worked out from the files
  // present. Starting again would reuse a signal id the advisor has already taken.
  execute_exit_actions(Json::array({{{"action", "CLOSE_PARTIAL"}, {"volume", 0.05}, {"reason", "again"}}}), state);
  EXPECT_EQ(requests(), (std::vector<std::string>{id("CLOSE_PARTIAL", 3) + ".request.json"}));
  // the next second starts afresh
  clock.clock().advance(1);
  execute_exit_actions(Json::array({{{"action", "CLOSE"}, {"reason", "x"}}}), state);
  EXPECT_TRUE(fs::exists(to_ea() / (id("CLOSE") + ".request.json")));
}

TEST_F(ExitActionWriter, UnsafeActionNamesAreRefused) {
  Json state = position("BUY", 2400, 2398, 2430);
  // The action name becomes part of the file name, so path separators in it could lead out of
  // to_ea.
  Json bad = {{"action", "CLOSE/../../evil"}, {"volume", 0.1}, {"reason", "x"}};
  Json good = {{"action", "CLOSE"}, {"volume", 0.1}, {"reason", "y"}};
  // The refused action is logged and the loop goes on: one written, two counted.
  EXPECT_EQ(execute_exit_actions(Json::array({bad, good}), state), std::make_pair(1, 2));
  EXPECT_EQ(requests(), (std::vector<std::string>{id("CLOSE") + ".request.json"}));
  EXPECT_NE(std::find_if(
                log.begin(), log.end(),
                [](const std::string& l) { return l.rfind("ERROR EXIT ACTION failed: unsafe action name", 0) == 0; }),
            log.end());
  // An entry that is not an object is a malformed list and throws, unlike a bad name, which costs
  // just that one action.
  EXPECT_THROW(execute_exit_actions(Json::array({"CLOSE"}), state), std::invalid_argument);
  // This is below the smallest 64-bit integer, about -9.2e18, so it cannot be turned into a
  // ticket. It throws and is not treated like a missing ticket.
  state["position_ticket"] = -1e20;
  EXPECT_THROW(execute_exit_actions(Json::array({good}), state), std::invalid_argument);
}

// The folder is worked out again on each call, so changes to APPDATA or to the folders below it
// take effect at once. A value naming an absent folder falls back to the configured bridge.
TEST_F(ExitActionWriter, RequestFolderFollowsAnExistingAppDataElseTheConfiguredBridge) {
  EXPECT_EQ(exit_request_dir(), bridge_dir / "to_ea");
  env.set("APPDATA", (app.home() / "missing").string());
  EXPECT_EQ(exit_request_dir(), bridge_dir / "to_ea");
  const fs::path roaming = app.home() / "Roaming";
  fs::create_directories(roaming);
  EXPECT_EQ(exit_request_dir(), bridge_dir / "to_ea");  // no terminal folder there
  env.set("APPDATA", roaming.string());
  fs::create_directories(roaming / "MetaQuotes/Terminal/ABC/MQL5/Files");
  EXPECT_EQ(exit_request_dir(), roaming / "MetaQuotes/Terminal/ABC/MQL5/Files/pelmora/bridge/to_ea");
  // The common folder wins over a single terminal's folder when both exist.
  fs::create_directories(roaming / "MetaQuotes/Terminal/Common/Files");
  EXPECT_EQ(exit_request_dir(), roaming / "MetaQuotes/Terminal/Common/Files/pelmora/bridge/to_ea");
}

// Runs the folded stop move against the simulated advisor, to show that a request without tp_price
// leaves the position's take-profit standing.
TEST_F(ExitActionWriter, AdvisorConfirmsAMergedStopMoveAndKeepsTheTakeProfit) {
  advisor_sim::Options opt;
  opt.bridge_dir = bridge_dir;
  advisor_sim::AdvisorSim sim(opt);
  pelmora::testing::write_file(to_ea() / "o1.request.json", Json{{"signal_id", "o1"},
                                                                 {"action", "OPEN"},
                                                                 {"side", "BUY"},
                                                                 {"volume", 0.1},
                                                                 {"sl_price", 0.0},
                                                                 {"tp_price", 0.0}}
                                                                .dump());
  sim.step();
  ASSERT_EQ(sim.positions().size(), 1u);
  const auto& p = sim.positions().front();
  // The position is opened without levels, so the take-profit is set by a request of its own,
  // using the ticket the simulator gave out.
  pelmora::testing::write_file(
      to_ea() / "t1.request.json",
      Json{{"signal_id", "t1"}, {"action", "MODIFY_TP"}, {"ticket", p.ticket}, {"tp_price", p.entry + 30}}.dump());
  sim.step();
  ASSERT_EQ(sim.positions().front().tp, p.entry + 30);

  Json state = position("BUY", p.entry, 0, p.entry + 30);
  state["position_ticket"] = p.ticket;
  // Rounded beforehand, so that the stop the simulator reports can be compared for exact equality.
  const double new_sl = bridge::round_price(p.entry - 5);
  EXPECT_EQ(execute_exit_actions(Json::array({tp_removal(), stop(new_sl)}), state), std::make_pair(1, 1));
  const std::string sid = id("MODIFY_SL");
  ASSERT_TRUE(fs::exists(to_ea() / (sid + ".request.json")));
  sim.step();
  Json report = pelmora::testing::read_json_file(bridge_dir / "from_ea" / (sid + ".report.json"));
  EXPECT_EQ(report["status"], "SL_MODIFIED");
  EXPECT_EQ(sim.positions().front().sl, new_sl);
  EXPECT_EQ(sim.positions().front().tp, p.entry + 30);
  // The advisor's report does not change this state by itself: the removal is still waiting after
  // the stop has been confirmed.
  EXPECT_EQ(state["_exit_modify_telemetry"]["pending_tp_after_sl_confirmed"], 0.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
