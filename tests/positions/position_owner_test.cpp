// Finding the owner of a position the trader state does not attribute: the
// lifecycle, the intent record and the SENT entry, in that order.
#include "positions/position_owner.hpp"

#include <gtest/gtest.h>

#include "bridge/execution_state.hpp"
#include "core/runtime_open_guard.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/ownership_guards.hpp"
#include "positions/position_lifecycle.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/report_consumer.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

// Shared by the dispatched intent, the open state and the close report, so the tests link up by
// this ticket unless they choose another.
constexpr long long kOwnerTicket = 100001;

// Builds the three sources an owner can be found in and a trader state that knows only the
// position itself. The lookup remembers what it has already asked, so that memory is cleared
// around each test.
class PositionOwner : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    // An unsuccessful lookup is remembered by ticket and signal. Without this reset, the answer of
    // one test could stop the lookup in the next, which uses the same tickets.
    reset_position_owner_memory();
    // Closes are booked once per ticket and several tests close kOwnerTicket, so nothing
    // remembered from an earlier test may remain.
    reset_closed_ticket_cache_for_tests();
  }
  void TearDown() override {
    // Cleared before the base class takes its environment down, the reverse of the order in SetUp.
    reset_position_owner_memory();
    PositionsTest::TearDown();
  }
  // The dispatch of signal `sig`: its intent record (filled `ticket`) and
  // its SENT entry with the attribution dispatch recorded.
  // `in_doubt`: the path gave up waiting (its record holds the TIMEOUT).
  void dispatched(const std::string& sig, long long ticket, bool in_doubt = false) {
    // A report in doubt has no ticket, so that dispatch can only be found again by its signal. A
    // filled one names the ticket and can be matched from the position alone.
    const Json report = in_doubt ? Json{{"signal_id", sig}, {"status", "TIMEOUT"}, {"in_doubt", true}}
                                 : Json{{"signal_id", sig}, {"status", "FILLED"}, {"ticket", ticket}, {"decision_id", sig}};
    write_file(data() / "order_intents" / (sig + ".json"),
               Json{{"intent_id", sig + "_key_level_OPEN_BUY"},
                    {"signal_id", sig},
                    {"state", "completed"},
                    {"report", report}}
                   .dump());
    const fs::path exec = data() / "execution_state.json";
    // The signal goes through VALIDATED and SENT before its final state. The attribution is
    // attached to the SENT step, and the later step passes none, so the lookup relies on what SENT
    // recorded.
    bridge::transition_state(exec, sig, "VALIDATED");
    bridge::transition_state(exec, sig, "SENT", "",
                             Json{{"decision_id", sig},
                                  {"strategy_id", "key_level"},
                                  {"instance_id", "inst-key_level"},
                                  {"entry_owner_strategy_id", "key_level"},
                                  {"entry_owner_instance_id", "inst-key_level"},
                                  {"regime", "RANGING"}});
    bridge::transition_state(exec, sig, in_doubt ? "TIMEOUT" : "FILLED");
  }
  // The trader state as the terminal's view alone makes it.
  static Json terminal_only_state(long long ticket = kOwnerTicket) {
    // Ids and attribution are blank, while position_strategy_id still names ema_macd. The lookup
    // must not take that leftover for the owner of the new ticket.
    return Json{{"position_open", true},        {"position_ticket", ticket}, {"position_side", "BUY"},
                {"position_entry", 2400.0},     {"position_vol", 0.01},      {"position_signal_id", ""},
                {"position_decision_id", ""},   {"position_attribution", Json::object()},
                {"position_strategy_id", "ema_macd"}};  // left from the position before
  }
};

TEST_F(PositionOwner, ThePipelinesFillIsFoundThroughItsIntentAndSentEntry) {
  dispatched("sig_a", kOwnerTicket);
  // A second dispatch with the next ticket, the same strategy and its own signal. Getting sig_a
  // below proves that the ticket was matched and not simply the latest intent.
  dispatched("sig_b", kOwnerTicket + 1);
  Json state = terminal_only_state();
  // The return value says that the state was changed. The intent links the ticket to sig_a, and
  // the SENT entry of sig_a supplies the strategy, instance and regime.
  ASSERT_TRUE(adopt_position_owner(state));
  EXPECT_EQ(state["position_strategy_id"], "key_level");
  EXPECT_EQ(state["position_entry_owner_instance_id"], "inst-key_level");
  EXPECT_EQ(state["position_signal_id"], "sig_a");
  EXPECT_EQ(state["position_decision_id"], "sig_a");
  EXPECT_EQ(state["position_regime"], "RANGING");
  EXPECT_TRUE(_position_owned_by_pipeline(state));
  EXPECT_TRUE(position_owner_known(state));
  const Json guard = core::load_runtime_open_guard_state(app.app_dir());
  // Adopting an owner also writes it to the guard file, where the map is keyed by the ticket as
  // text.
  EXPECT_EQ(guard["_position_strategy_map"][std::to_string(kOwnerTicket)], "key_level");
  // Known now: nothing more to find.
  EXPECT_FALSE(adopt_position_owner(state));
}

TEST_F(PositionOwner, TheBooksOwnRecordComesFirstAndTheStateKeepsItsIds) {
  dispatched("sig_a", kOwnerTicket);
  Json state = terminal_only_state();
  state["position_decision_id"] = "dec_own";
  // The trader state's own attribution names another strategy than the dispatch does, so the
  // result shows which source is preferred.
  state["position_attribution"] = Json{{"strategy_id", "boll_band"}, {"instance_id", "inst-boll"}};
  // Only looks the owner up and returns it, whereas adopt_position_owner also writes the answer
  // into the state.
  const Json owner = resolve_position_owner(state);
  EXPECT_EQ(owner["strategy_id"], "boll_band");
  EXPECT_EQ(owner["instance_id"], "inst-boll");
  EXPECT_EQ(owner["signal_id"], "sig_a");    // the intent fills what the book lacks
  EXPECT_EQ(owner["decision_id"], "sig_a");  // the intent's, before the state's own
}

TEST_F(PositionOwner, APositionNobodySentIsNobodysAndAskedOnce) {
  dispatched("sig_a", kOwnerTicket);
  // No intent mentions ticket 555, so every source comes up empty although sig_a is on file for
  // another ticket.
  Json state = terminal_only_state(555);
  state["position_entry_owner_strategy_id"] = "ema_macd";
  // Clearing a stale owner counts as a change too, so true does not by itself mean that an owner
  // was found.
  ASSERT_TRUE(adopt_position_owner(state));  // the previous position's owner is cleared
  EXPECT_EQ(state["position_strategy_id"], "");
  EXPECT_EQ(state["position_entry_owner_strategy_id"], "");
  EXPECT_FALSE(_position_owned_by_pipeline(state));
  // Asked once per ticket and signal: a later fill naming its signal is asked again.
  dispatched("sig_late", 555);
  // The intent for 555 exists by now, but this ticket with an empty signal was already asked, so
  // the sources are not searched again.
  EXPECT_FALSE(adopt_position_owner(state));
  // Naming the signal makes a new pair of ticket and signal, which allows one more search, and
  // this time it finds key_level.
  state["position_signal_id"] = "sig_late";
  EXPECT_TRUE(adopt_position_owner(state));
  EXPECT_EQ(state["position_strategy_id"], "key_level");
}

TEST_F(PositionOwner, DamagedSourcesKnowNothing) {
  // All three sources are broken at once: an intent that is not JSON, a cut-off list, and raw
  // control bytes. The lookup must return an empty map and not throw.
  write_file(data() / "order_intents" / "bad.json", "{not json");
  write_file(data() / "execution_state.json", "[1, 2");
  write_file(data() / "position_lifecycle.json", "\x01\x02");
  EXPECT_TRUE(resolve_position_owner(terminal_only_state()).empty());
  // Ticket 0 stands for no position, so there is nothing to look up.
  EXPECT_TRUE(resolve_position_owner(Json{{"position_ticket", 0}}).empty());
}

// The report consumer's side of one booking per close.
class CloseReportOwner : public PositionOwner {
 protected:
  // Puts a report where process_ea_reports picks it up. Each report needs its own name, or it
  // would overwrite the one before.
  void report(const std::string& name, const Json& body) {
    write_file(bridge_dir / "from_ea" / (name + ".report.json"), body.dump());
  }
  // A known open position of key_level. The flag only adds writer_owner, and that single field
  // decides whether the report consumer books the close itself or leaves it to the exit pass.
  static Json open_state(bool pipeline) {
    Json s{{"position_open", true},        {"position_ticket", kOwnerTicket}, {"position_side", "BUY"},
           {"position_entry", 2400.0},     {"position_price", 2400.0},        {"position_vol", 0.01},
           {"position_time", base::now_epoch() - 600}, {"position_decision_id", "sig_a"},
           {"position_signal_id", "sig_a"}, {"position_strategy_id", "key_level"}};
    s["position_attribution"] = Json{{"strategy_id", "key_level"}, {"instance_id", "inst-key_level"},
                                     {"decision_id", "sig_a"},      {"signal_id", "sig_a"}};
    if (pipeline) s["position_attribution"]["writer_owner"] = "pipeline";
    return s;
  }
  static Json close_report() {
    // Reports a completed close of kOwnerTicket at 2390.1 with a loss of 9.9; the figures are
    // compared again in the stored result.
    return Json{{"status", "FILLED"}, {"action", "CLOSE"},       {"signal_id", "cl1"},
                {"ticket", kOwnerTicket}, {"fill_price", 2390.1}, {"pnl", -9.9}};
  }
};

TEST_F(CloseReportOwner, APipelineCloseLeavesItsResultForTheExitPassAndBooksNothingItself) {
  Json state = open_state(true);
  report("cl1", close_report());
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], false);
  // A missing list and an empty one both mean that nothing was booked, so either is accepted.
  EXPECT_TRUE(state["recent_closures"].is_null() || state["recent_closures"].empty());
  // The consumer hands its figures over under this key, so that the exit pass can book the
  // reported price and profit. pnl_source names the report field the profit was taken from.
  const Json& result = state["_close_report_result"];
  EXPECT_EQ(result["ticket"], kOwnerTicket);
  EXPECT_EQ(result["pnl"], -9.9);
  EXPECT_EQ(result["exit_price"], 2390.1);
  EXPECT_EQ(result["pnl_source"], "pnl");
  // The pass's booking of that ticket is still to come.
  EXPECT_TRUE(_claim_closure_booking(kOwnerTicket));
}

TEST_F(CloseReportOwner, AnotherOwnersCloseIsBookedOnceWhoeverComesSecond) {
  Json state = open_state(false);
  report("cl1", close_report());
  process_ea_reports(state);
  ASSERT_EQ(state["recent_closures"].size(), 1u);
  EXPECT_EQ(state["recent_closures"][0]["strategy_id"], "key_level");
  // No result is left for the exit pass, because this close has already been booked here.
  EXPECT_FALSE(state.contains("_close_report_result"));
  // The exit pass's finalisation of the same ticket books nothing more.
  Json snapshot = open_state(false);
  // The ticket was claimed by the consumer, so the second booking is refused with nullopt and the
  // loss is not counted twice.
  EXPECT_EQ(_finalize_position_closure(snapshot, 2390.0, -9.9, 10, "SLTP_CLOSE_DETECTED"), std::nullopt);

  // Booked first elsewhere: a report of the ticket then only clears the position.
  Json again = open_state(false);
  // A fresh ticket is needed, since the booking of kOwnerTicket is already taken by the steps
  // above.
  again["position_ticket"] = kOwnerTicket + 5;
  // Claims the ticket first, playing the part of the other side that books before the report
  // arrives.
  ASSERT_TRUE(_claim_closure_booking(kOwnerTicket + 5));
  Json r = close_report();
  r["ticket"] = kOwnerTicket + 5;
  r["signal_id"] = "cl2";
  report("cl2", r);
  process_ea_reports(again);
  EXPECT_EQ(again["position_open"], false);
  EXPECT_TRUE(again["recent_closures"].is_null() || again["recent_closures"].empty());
  EXPECT_NE(daemon_log().find("already booked"), std::string::npos);
}

TEST_F(CloseReportOwner, ALateFillNamesItsStrategyAndTheGuardCountsIt) {
  // The dispatch timed out without learning its ticket, so the intent holds only the signal. The
  // fill report arriving later has to bring the two together.
  dispatched("sig_late", kOwnerTicket, /*in_doubt=*/true);
  // The state is flat when the fill arrives, so it offers no owner and no leftover fields to fall
  // back on.
  Json state = Json{{"position_open", false}, {"position_ticket", 0}, {"position_attribution", Json::object()}};
  report("sig_late", Json{{"status", "FILLED"}, {"action", "OPEN"}, {"signal_id", "sig_late"},
                          {"ticket", kOwnerTicket}, {"side", "BUY"}, {"fill_price", 2400.0}, {"volume", 0.01}});
  process_ea_reports(state);
  EXPECT_EQ(state["position_ticket"], kOwnerTicket);
  // The report itself names no strategy. It is found through the signal, in the SENT entry written
  // at dispatch.
  EXPECT_EQ(state["position_strategy_id"], "key_level");
  EXPECT_EQ(state["position_entry_owner_instance_id"], "inst-key_level");
  const Json guard = core::load_runtime_open_guard_state(app.app_dir());
  // The guard's map must know the late position as well; otherwise a count of positions by
  // strategy would miss it.
  EXPECT_EQ(guard["_position_strategy_map"][std::to_string(kOwnerTicket)], "key_level");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
