// The execution-report consumer: report files in from_ea applied to the
// trader state, with the advisor stand-in as the terminal.
#include "positions/report_consumer.hpp"

#include <gtest/gtest.h>

#include "base/ndjson.hpp"

#include "advisor_sim.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/trading_state_machine.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/exit_action_writer.hpp"
#include "positions/position_lifecycle.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

// Runs execution reports through process_ea_reports and checks what they change: the trader state,
// the lifecycle, the ledgers, the logs and the request folder. Reports are either written by hand
// through report() or produced by the simulated advisor, which answers request files one step at a
// time. A test that needs special simulator behaviour sets opt.faults before building the
// simulator, and state is passed by reference from one call to the next so that pending entries
// and duplicate checks build up.
class ReportConsumer : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    opt.bridge_dir = bridge_dir;
    // Several tests use the same tickets, such as 777, so closed tickets remembered from an
    // earlier test have to be forgotten here.
    reset_closed_ticket_cache_for_tests();
    // This rewrites the app_config.json that the base set-up wrote, so it has to come after it.
    without_quote_service();
  }
  // Builds the simulator from the current options and steps it once with no requests, which gives
  // the consumer a readable, flat terminal. Tests that need a request or a fault in place
  // beforehand build the simulator themselves.
  void start_advisor() {
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    sim->step();
  }
  fs::path from_ea() const { return bridge_dir / "from_ea"; }
  fs::path to_ea() const { return bridge_dir / "to_ea"; }
  void report(const std::string& name, const Json& body) {
    write_file(from_ea() / (name + ".report.json"), body.dump());
  }
  // An open position of 0.02 lots, opened 600 seconds before the manual clock's present time. The
  // stop is entry minus 5 and the target entry plus 10 for either side; they are not mirrored for
  // SELL, so an entry of 2350 gives 2345 and 2360 in both cases.
  static Json open_state(long long ticket = 777, const std::string& side = "BUY", double entry = 2350.0) {
    return Json{{"position_open", true},        {"position_ticket", ticket},  {"position_side", side},
                {"position_entry", entry},      {"position_price", entry},    {"position_sl", entry - 5},
                {"position_tp", entry + 10},    {"position_vol", 0.02},       {"position_time", base::now_epoch() - 600},
                {"position_decision_id", "dec-c"}, {"position_signal_id", "sig-c"}, {"partial_done", false}};
  }
  // Directory iteration has no defined order, so the names are sorted to make indexing into the
  // result repeatable.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(to_ea())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Picks the ledger lines that contain the id in quotes, so dec-tz does not also match dec-tzs. A
  // missing ledger gives an empty list; a matching line has to be valid JSON, because the parse
  // result is dereferenced unchecked.
  std::vector<Json> decision_ledger(const std::string& decision_id) const {
    std::vector<Json> out;
    for (const auto& line : base::split(base::read_text(app_root() / "logs/decision_ledger.ndjson").value_or(""), '\n'))
      if (!line.empty() && line.find("\"" + decision_id + "\"") != std::string::npos) out.push_back(*base::parse_json(line));
    return out;
  }
  // Counts occurrences, overlapping ones included, because the search resumes one character after
  // each hit: "aa" is found twice in "aaa".
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }

  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

TEST_F(ReportConsumer, BareTimeOpenFillOpensItsTicket) {
  start_advisor();  // a flat terminal
  // The text is written raw because the unquoted time value is not valid JSON and report() could
  // not produce it. The consumer still has to read the fill and its ticket.
  write_file(from_ea() / "s1.report.json",
             R"({"status": "FILLED", "action": "OPEN", "signal_id": "s1", "ticket": 123, "fill_price": 2000.5,
                 "side": "BUY", "sl_price": 1995.0, "tp_price": 2010.0, "volume": 0.02,
                 "time": 2026.12.14 10:00:00, "decision_id": "dec-s1"})");
  Json state = load_state();
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], true);
  EXPECT_EQ(state["position_ticket"], 123);
  EXPECT_EQ(state["position_entry"], 2000.5);
  EXPECT_EQ(state["position_decision_id"], "dec-s1");
  EXPECT_FALSE(fs::exists(from_ea() / "s1.report.json"));
  EXPECT_EQ(read_json_file(archive_dir() / "s1.report.json")["ticket"], 123);
  EXPECT_NE(daily_log().find("EA report: FILLED OPEN s1 retcode="), std::string::npos);
  EXPECT_NE(daily_log().find("[OK] POSITION OPENED: BUY @2000.5 SL=1995.0 TP=2010.0"), std::string::npos);
  EXPECT_EQ(load_position_lifecycle()["current"]["status"], "open");
}

// A fill without a ticket cannot be tied to a position, so it is held in ticket_zero_pending under
// its decision id while the state machine stays in executing.
TEST_F(ReportConsumer, TicketZeroFillWaitsThenFailsAfter120Seconds) {
  start_advisor();
  Json state = load_state();
  const Json fill = {{"status", "FILLED"}, {"action", "OPEN"}, {"signal_id", "tz1"}, {"decision_id", "dec-tz"},
                     {"ticket", 0},        {"fill_price", 2000.0}, {"side", "BUY"}};
  report("tz1", fill);
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], false);
  ASSERT_TRUE(state["ticket_zero_pending"].contains("dec-tz"));
  EXPECT_NE(daemon_log().find("[WARN] FILLED with ticket=0 treated as PENDING (sig=tz1)"), std::string::npos);
  auto machine = _get_trading_state_machine();
  EXPECT_EQ(machine->get_current_state("dec-tz"), bridge::TradingState::executing);
  // The number of ledger lines is taken before the second copy arrives; an equal number afterwards
  // shows that the repeated fill caused no further transition.
  const auto moves = decision_ledger("dec-tz").size();
  // The file name is new but the signal and decision ids are the same, so it is the content that
  // marks it as a repeat.
  report("tz2", fill);  // a second copy moves nothing again
  process_ea_reports(state);
  EXPECT_EQ(decision_ledger("dec-tz").size(), moves);

  // At 119 seconds the entry is still inside the limit; the next 2 seconds bring it to 121, past
  // 120, and the entry is dropped. Both calls find no new report, so the timeout is checked even
  // when from_ea is empty.
  clock.clock().advance(119);
  process_ea_reports(state);
  EXPECT_TRUE(state["ticket_zero_pending"].contains("dec-tz"));
  clock.clock().advance(2);
  process_ea_reports(state);
  EXPECT_TRUE(state["ticket_zero_pending"].empty());
  const std::string ledger = pelmora::testing::read_file(app_root() / "logs/decision_ledger.ndjson");
  EXPECT_NE(ledger.find("TICKET_ZERO_TIMEOUT"), std::string::npos);
  // The same machine object that showed executing now shows idle, so the decision no longer blocks
  // on a fill that never got a ticket.
  EXPECT_EQ(machine->get_current_state("dec-tz"), bridge::TradingState::idle);
}

// The stand-in's ticket-0 fault: the report names no ticket, the terminal
// already shows the position, so the pending open is confirmed at once.
TEST_F(ReportConsumer, TicketZeroFillConfirmedFromTheStandInsTerminal) {
  opt.faults.ticket_zero = true;
  // No step is made before the request exists, so the single step below both opens the position
  // and writes the report with ticket 0.
  sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  write_file(to_ea() / "tz_sim.request.json",
             Json{{"signal_id", "tz_sim"}, {"decision_id", "dec-tzs"}, {"action", "OPEN"}, {"side", "SELL"},
                  {"volume", 0.02}}
                 .dump());
  sim->step();
  // If the simulator had named a real ticket, the checks below would pass without touching the
  // pending path, so the test stops here in that case.
  ASSERT_EQ(read_json_file(from_ea() / "tz_sim.report.json")["ticket"], 0);
  // A bare flat state is used because load_state would pick up the position from the terminal by
  // itself, leaving nothing for the report to confirm.
  Json state = Json{{"position_open", false}, {"position_ticket", 0}};
  process_ea_reports(state);
  EXPECT_NE(daemon_log().find("[WARN] FILLED with ticket=0 treated as PENDING (sig=tz_sim)"), std::string::npos);
  EXPECT_EQ(state["position_open"], true);
  // The report said 0, so this ticket can only have come from the terminal.
  EXPECT_EQ(state["position_ticket"], sim->positions().front().ticket);
  EXPECT_FALSE(state["ticket_zero_pending"].contains("dec-tzs"));
  EXPECT_NE(pelmora::testing::read_file(app_root() / "logs/decision_ledger.ndjson").find("TICKET_ZERO_REPORT_MT5_CONFIRMED"),
            std::string::npos);
}

TEST_F(ReportConsumer, OpenFillWithoutPriceOnAFlatTerminalStaysPending) {
  start_advisor();
  Json state = load_state();
  // The ticket is real but the fill price is 0, and the flat terminal has no position from which
  // to take an entry price. The open therefore stays incomplete and nothing is written into the
  // position fields.
  report("fp0", Json{{"status", "FILLED"}, {"action", "OPEN"}, {"signal_id", "fp0"}, {"decision_id", "dec-fp0"},
                     {"ticket", 555}, {"fill_price", 0}, {"side", "SELL"}});
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], false);
  EXPECT_NE(daemon_log().find("[OPEN_ATOMIC_ABORT] incomplete OPEN state, keep pending: ticket=555 entry=0.0 sig=fp0"),
            std::string::npos);
  // The decision remains in executing, as with a ticket of 0, so a later confirmation can still
  // complete it.
  EXPECT_EQ(_get_trading_state_machine()->get_current_state("dec-fp0"), bridge::TradingState::executing);
  EXPECT_NE(pelmora::testing::read_file(app_root() / "logs/decision_ledger.ndjson").find("OPEN_STATE_INCOMPLETE_PENDING"),
            std::string::npos);
}

TEST_F(ReportConsumer, RealisedProfitAndItsSource) {
  const Json state = open_state();
  // A zero pnl does not settle the matter. In the first case the text in retcode supplies -12.5;
  // in the second the non-zero profit of 3.2 is taken; in the third a non-zero pnl wins even as
  // the string "7.5". An estimate may also stand in reason, giving 4.0. Only when every figure is
  // zero is 0.0 reported, from pnl, and with no usable number there is no value at all.
  struct Case {
    Json report;
    std::optional<double> value;
    const char* source;
  } cases[] = {
      {Json{{"pnl", 0}, {"retcode", "ALL_CLOSED_EST_PROFIT_-12.5"}}, -12.5, "est_profit"},
      {Json{{"pnl", 0}, {"profit", 3.2}}, 3.2, "profit"},
      {Json{{"pnl", "7.5"}, {"profit", 3.2}}, 7.5, "pnl"},
      {Json{{"close_profit", 0}, {"reason", "EST_PROFIT_4"}}, 4.0, "est_profit"},
      {Json{{"pnl", 0}, {"profit", 0}}, 0.0, "pnl"},
      {Json{{"pnl", Json::array()}, {"profit", "x"}}, std::nullopt, "missing"},  // wrong types read as absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.dump());
    const auto got = close_report_profit(c.report, state);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.source, c.source);
  }
  // The key joins action, ticket, signal id and profit. The action is put in upper case and a
  // ticket given as text yields the same key as a number, so differently written copies of one
  // report still match.
  EXPECT_EQ(close_report_dedupe_key(Json{{"action", "close"}, {"ticket", "88"}, {"signal_id", "s"}}, -12.5),
            "CLOSE|88|s|-12.5");
  // Missing parts keep their place: the ticket becomes 0 and the signal id an empty field between
  // two bars.
  EXPECT_EQ(close_report_dedupe_key(Json{{"action", "CLOSE_ALL"}}, 0.0), "CLOSE_ALL|0||0.0");
}

TEST_F(ReportConsumer, CloseFillBookedOnceStaleWhenFlatPartialBooked) {
  start_advisor();
  Json state = open_state();
  // pnl is 0, so the booked profit has to come from the estimate in retcode, which the -12.5 below
  // and the "est_profit" in the log confirm.
  const Json close = {{"status", "FILLED"}, {"action", "CLOSE"}, {"signal_id", "cl1"}, {"ticket", 777},
                      {"close_price", 2352.5}, {"pnl", 0}, {"retcode", "ALL_CLOSED_EST_PROFIT_-12.5"}};
  report("cl1", close);
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], false);
  EXPECT_EQ(state["position_ticket"], 0);
  // Clearing the position sets the side to null; the side it had survives in last_closed_side.
  EXPECT_TRUE(state["position_side"].is_null());
  EXPECT_EQ(state["last_closed_side"], "BUY");
  ASSERT_FALSE(state["recent_closures"].empty());
  EXPECT_EQ(state["recent_closures"].back()["pnl"], -12.5);
  EXPECT_NE(daily_log().find("[OK] CLOSED: PnL=-12.5(est_profit) losses=1"), std::string::npos) << daily_log();
  const Json lifecycle = load_position_lifecycle();
  EXPECT_EQ(lifecycle["current"]["status"], "closed");
  EXPECT_NE(lifecycle.dump().find("bridge_ea_close"), std::string::npos);
  const std::string links = base::read_text(logs() / "decision_signal_links.ndjson").value_or("");
  EXPECT_NE(links.find("ea_close_filled"), std::string::npos);

  // The same report again: the duplicate line, nothing booked twice.
  report("cl1", close);
  // The state is already flat here, yet the report is recognised by its key and logged as a
  // duplicate, and the closure list keeps its one row.
  process_ea_reports(state);
  EXPECT_NE(daemon_log().find("[WARN] Duplicate CLOSE report ignored: CLOSE|777|cl1|-12.5"), std::string::npos);
  EXPECT_EQ(state["recent_closures"].size(), 1u);

  // Another close on the flat state is stale; a partial close is booked.
  report("cl2", Json{{"status", "FILLED"}, {"action", "CLOSE"}, {"signal_id", "cl2"}, {"ticket", 778}, {"pnl", 1.5}});
  process_ea_reports(state);
  // Ticket 778 has a key not seen before, but no position is open, so the close is logged as stale
  // and not booked.
  EXPECT_NE(daemon_log().find("[WARN] Stale CLOSE ignored: action=CLOSE, ticket=778, sig=cl2, pnl=1.5"),
            std::string::npos);
  report("cp1",
         Json{{"status", "FILLED"}, {"action", "CLOSE_PARTIAL"}, {"signal_id", "cp1"}, {"ticket", 778}, {"pnl", 3.2}});
  // A partial close is treated differently from a full one on a flat state: it is booked, which
  // takes the list from one row to two.
  process_ea_reports(state);
  EXPECT_EQ(state["partial_done"], true);
  EXPECT_EQ(state["recent_closures"].size(), 2u);
  EXPECT_NE(daily_log().find("[OK] PARTIAL CLOSED: PnL=3.2"), std::string::npos);
}

// A partial close report that took the position's whole volume (the part
// no smaller than what was open) is the position's close: one closure row, as
// a close, the position cleared, the realised total the report's profit once.
// A smaller part stays a part and the position stays open.
TEST_F(ReportConsumer, APartialCloseThatTookTheWholeVolumeIsBookedOnceAsTheClose) {
  start_advisor();
  // Each position holds 0.02 lots. Closing 0.01 leaves a remainder, while 0.02 and 0.05 are both
  // no smaller than what is open and count as the full close. Every row has its own ticket, so
  // closed tickets and duplicate keys from one row cannot affect the next.
  struct Case {
    const char* name;
    long long ticket;
    double volume;
    bool closes;
  } cases[] = {
      {"a part", 881, 0.01, false}, {"the whole volume", 882, 0.02, true}, {"more than was open", 883, 0.05, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ledger is removed between rows so that the later size check counts only this row's
    // entries.
    fs::remove(logs() / "trading_ledger.ndjson");
    Json state = open_state(c.ticket);
    state["total_pnl"] = 0.0;
    // The volume in hundredths gives part_1, part_2 and part_5, so each report has its own signal
    // id and file name.
    const std::string id = std::string("part_") + std::to_string(static_cast<int>(c.volume * 100));
    report(id, Json{{"status", "FILLED"}, {"action", "CLOSE_PARTIAL"}, {"signal_id", id}, {"ticket", c.ticket},
                    {"volume", c.volume}, {"close_price", 2351.0}, {"pnl", 2.0}});
    process_ea_reports(state);
    ASSERT_EQ(state["recent_closures"].size(), 1u) << state["recent_closures"].dump();
    const Json& row = state["recent_closures"][0];
    EXPECT_EQ(row["ticket"], c.ticket);
    EXPECT_EQ(row["pnl"], 2.0);
    // Compares two truth values: the row is marked CLOSE_PARTIAL exactly when the position stays
    // open.
    EXPECT_EQ(row.value("close_action", "") == "CLOSE_PARTIAL", !c.closes) << row.dump();
    // Starting from 0.0, a total of 2.0 shows a single booking; counting the report both as a part
    // and as a close would give 4.0.
    EXPECT_EQ(state.value("total_pnl", 0.0), 2.0);
    EXPECT_EQ(state["position_open"], !c.closes);
    if (c.closes) {
      EXPECT_EQ(state["last_close_action"], "CLOSE");
      const auto ledger = base::read_ndjson(logs() / "trading_ledger.ndjson");
      ASSERT_EQ(ledger.size(), 1u);
      EXPECT_EQ(ledger[0]["ticket"], c.ticket);
      EXPECT_EQ(ledger[0]["pnl"], 2.0);
      EXPECT_NE(daemon_log().find("[CLOSE] CLOSE_PARTIAL " + id + " took the whole volume"), std::string::npos);
    }
  }
}

// A close report for a state whose position lost its ticket or entry price
// (a state read back after a failed save): the position is cleared, and
// nothing is booked from it, in any store.
TEST_F(ReportConsumer, ACloseOfAPositionWithoutTicketOrEntryBooksNothing) {
  start_advisor();
  struct Case {
    const char* name;
    long long ticket;
    double entry;
  } cases[] = {{"no ticket", 0, 2350.0}, {"no entry", 779, 0.0}};
  // In the first row state and report both carry ticket 0; in the second the ticket is 779 but the
  // entry price is 0. Either gap is enough to prevent booking, while the position is still
  // cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = open_state(c.ticket, "BUY", c.entry);
    const std::string id = std::string("nobody_") + (c.ticket > 0 ? "entry" : "ticket");
    // The profit equals the close price, which is the difference one gets from an entry of 0, so
    // booking it would show up at once in total_pnl.
    report(id, Json{{"status", "FILLED"}, {"action", "CLOSE"}, {"signal_id", id}, {"ticket", c.ticket},
                    {"close_price", 2691.08}, {"pnl", 2691.08}});
    process_ea_reports(state);
    EXPECT_EQ(state["position_open"], false);
    EXPECT_EQ(state["position_ticket"], 0);
    // Reading a key that is not there gives null, so a list never created is accepted as well as
    // an empty one.
    EXPECT_TRUE(state["recent_closures"].is_null() || state["recent_closures"].empty()) << state["recent_closures"];
    EXPECT_EQ(state.value("total_pnl", 0.0), 0.0);
  }
  // Checked after both rows: neither store may have been created by either of them.
  EXPECT_FALSE(fs::exists(logs() / "trading_ledger.ndjson"));
  EXPECT_FALSE(fs::exists(data() / "learning/events/closures.jsonl"));
  EXPECT_NE(daemon_log().find("[BOOKING] close not booked: the position has no entry price (ticket=779, entry=0.0)"),
            std::string::npos)
      << daemon_log();
}

TEST_F(ReportConsumer, StopAndTargetConfirmations) {
  start_advisor();
  Json state = open_state(777, "BUY", 2350.0);
  // The sl_price of 0 is no usable stop, so the level is read from the comment text, 2345.6. For a
  // BUY entered at 2350 that is still below the entry and does not count as break-even.
  report("m1", Json{{"status", "SL_MODIFIED"}, {"action", "MODIFY_SL"}, {"ticket", 777}, {"sl_price", 0},
                    {"comment", "sl=2345.6"}});
  process_ea_reports(state);
  EXPECT_EQ(state["position_sl"], 2345.6);
  EXPECT_NE(state["l1_breakeven_done"], true);  // below the entry

  // The stop at the entry with no pending reason is the break-even step ...
  report("m2", Json{{"status", "SL_MODIFIED"}, {"action", "MODIFY_SL"}, {"ticket", 777}, {"sl_price", 2350.0}});
  // A stop exactly at the entry is enough; it need not lie beyond it.
  process_ea_reports(state);
  EXPECT_EQ(state["l1_breakeven_done"], true);
  // ... but not after a partial close.
  state["l1_breakeven_done"] = false;
  state["partial_done"] = true;
  report("m3", Json{{"status", "SL_MODIFIED"}, {"action", "MODIFY_SL"}, {"ticket", 777}, {"sl_price", 2350.0}});
  // The stop level is the same as before, but with partial_done set the break-even flag stays
  // false. The confirmed value is still recorded in the telemetry.
  process_ea_reports(state);
  EXPECT_EQ(state["l1_breakeven_done"], false);
  EXPECT_EQ(state["_exit_modify_telemetry"]["last_sl_value"], 2350.0);

  report("t1", Json{{"status", "TP_MODIFIED"}, {"action", "MODIFY_TP"}, {"ticket", 777}, {"comment", "tp=0"}});
  // Here a 0 in the comment is a real value, meaning that the target was removed, so the stored
  // 2360 becomes 0.
  process_ea_reports(state);
  EXPECT_EQ(state["position_tp"], 0.0);
}

TEST_F(ReportConsumer, RejectionsClearPendingEntriesAndFallBack) {
  start_advisor();
  Json state = open_state(777, "SELL", 2350.0);
  // The entries for target and stop sit side by side, to show that rejecting one kind of change
  // leaves the other kind pending.
  state["_exit_modify_telemetry"] = {{"pending_tp_request_ts", 1.0}, {"pending_tp_value", 2330.0},
                                     {"pending_tp_signal_id", "x"},  {"pending_tp_reason", "r"},
                                     {"pending_sl_value", 2355.0}};
  report("r1", Json{{"status", "REJECTED"}, {"action", "MODIFY_TP"}, {"signal_id", "r1"}, {"retcode", "INVALID_STOPS"}});
  process_ea_reports(state);
  // The comparison is with the whole object: all four pending_tp entries must be gone and the stop
  // entry untouched.
  EXPECT_EQ(state["_exit_modify_telemetry"], (Json{{"pending_sl_value", 2355.0}}));
  // The rejected change never took effect, so the target keeps its value of entry plus 10, and no
  // replacement request is sent.
  EXPECT_EQ(state["position_tp"], 2360.0);
  EXPECT_TRUE(requests().empty());

  report("r2", Json{{"status", "REJECTED"}, {"action", "CLOSE_PARTIAL"}, {"signal_id", "r2"},
                    {"retcode", "PARTIAL_CLOSE_NOT_SUPPORTED"}});
  // An advisor that cannot close a part gets a request to close the whole ticket instead. The
  // rejection names neither ticket nor side, so 777 and SELL are taken from the state. Setting
  // partial_done marks the step as dealt with.
  process_ea_reports(state);
  EXPECT_EQ(state["partial_done"], true);
  auto files = requests();
  ASSERT_EQ(files.size(), 1u);
  Json fallback = read_json_file(to_ea() / files[0]);
  EXPECT_EQ(fallback["action"], "CLOSE_TICKET");
  EXPECT_EQ(fallback["ticket"], 777);
  EXPECT_EQ(fallback["side"], "SELL");
  EXPECT_EQ(fallback["request_origin"], "legacy_reject_fallback");
  EXPECT_NE(daily_log().find("[WARN]\xEF\xB8\x8F PARTIAL_CLOSE 不支持，执行全平 fallback"), std::string::npos);
  // The advisor is not stepped in this test, so the request would stay in the folder and spoil the
  // next count of one.
  fs::remove(to_ea() / files[0]);

  report("r3", Json{{"status", "REJECTED"}, {"action", "CLOSE_ALL"}, {"signal_id", "r3"}, {"retcode", "UNKNOWN_ACTION"}});
  // The position is still open, since the previous fallback was never carried out, so the rejected
  // CLOSE_ALL can be replaced by a plain CLOSE.
  process_ea_reports(state);
  files = requests();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_json_file(to_ea() / files[0])["action"], "CLOSE");
  EXPECT_NE(daily_log().find("CLOSE_ALL 不受支持，自动回退为 CLOSE"), std::string::npos);
}

TEST_F(ReportConsumer, DamagedReportsAreKeptAndTheRestIsBooked) {
  start_advisor();
  Json state = load_state();
  write_file(from_ea() / "a_bad.report.json", "{\"status\": \"FILLED\", \"action\":");
  // Blanks followed by an empty object would be valid JSON; only its length, past kReportMaxBytes,
  // makes this file unacceptable.
  write_file(from_ea() / "b_big.report.json", std::string(kReportMaxBytes + 10, ' ') + "{}");
  // This one parses, but every field has the wrong type. It must neither throw nor change the
  // position, and it is archived like a report that was read.
  report("c_odd", Json{{"status", Json::array()}, {"action", 5}, {"ticket", "abc"}, {"attribution", "x"}});
  report("d_ok", Json{{"status", "FILLED"}, {"action", "OPEN"}, {"signal_id", "d_ok"}, {"ticket", 321},
                      {"fill_price", 2001.0}, {"side", "SELL"}, {"sl_price", 2006.0}, {"tp_price", 1990.0}});
  // One call handles all four files. The log lines below show that the retries for the cut-off
  // file are used up within it, so a damaged report does not hold back the valid fill for ticket
  // 321.
  process_ea_reports(state);
  EXPECT_EQ(state["position_ticket"], 321);
  EXPECT_TRUE(bridge::list_report_files(from_ea()).empty());
  std::vector<std::string> archived;
  for (const auto& e : fs::directory_iterator(archive_dir())) archived.push_back(e.path().filename().string());
  // Archived names can carry a prefix such as unparsed_, so the check looks for a part of the name
  // instead of the whole.
  const auto has = [&](const std::string& part) {
    return std::any_of(archived.begin(), archived.end(), [&](const auto& n) { return n.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("unparsed_") && has("a_bad.report.json"));
  EXPECT_TRUE(has("b_big.report.json"));
  EXPECT_TRUE(has("c_odd.report.json"));
  EXPECT_NE(daemon_log().find("[WARN] Report parse retry 1/3 for a_bad.report.json"), std::string::npos);
  EXPECT_NE(daemon_log().find("[ERROR] Failed to parse report a_bad.report.json after 3 retries"), std::string::npos);
}

// Against the running stand-in: a position the pipeline does not own is
// closed by a stop-loss close request, the fill is booked once, and the
// duplicate report only logs.
TEST_F(ReportConsumer, CloseRoundTripWithTheStandIn) {
  opt.faults.duplicate_reports = true;
  sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  write_file(to_ea() / "o1.request.json",
             Json{{"signal_id", "o1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.02}}.dump());
  sim->step();
  // The open report is removed so that load_state has to learn of the position from the terminal,
  // which is how a position not opened by the pipeline arrives.
  fs::remove(from_ea() / "o1.report.json");
  Json state = load_state();
  ASSERT_EQ(state["position_open"], true);
  const long long ticket = state["position_ticket"];
  state["position_decision_id"] = "dec-rt";
  // The decision id is saved with the adopted position, so it matches the close request sent
  // below.
  save_state(state);

  TradeRequest close;
  close.action = "CLOSE";
  close.side = "BUY";
  close.vol = 0.02;
  close.sig_id = "sltp_1";
  close.decision_id = "dec-rt";
  close.ticket = ticket;
  close.request_origin = "pipeline_sltp";
  // On success write_trade_request returns the signal id, which also names the report file looked
  // for later.
  ASSERT_EQ(write_trade_request(close), "sltp_1");
  sim->step();
  EXPECT_TRUE(sim->positions().empty());
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], false);
  // With duplicate_reports set, this further step writes the same report again after the first has
  // been consumed. The assertion below makes sure that there is a second copy to ignore.
  sim->step();  // the duplicate copy
  ASSERT_TRUE(fs::exists(from_ea() / "sltp_1.report.json"));
  process_ea_reports(state);
  // The searched key stops before the profit, which depends on the simulator's prices. Exactly one
  // hit means that the first copy was booked and only the second was ignored.
  EXPECT_EQ(count_of(daemon_log(), "[WARN] Duplicate CLOSE report ignored: CLOSE|" + std::to_string(ticket) + "|sltp_1|"),
            1u);
  EXPECT_EQ(state["recent_closures"].size(), 1u);
  const Json lifecycle = load_position_lifecycle();
  EXPECT_EQ(lifecycle["current"]["status"], "closed");
  EXPECT_NE(lifecycle.dump().find("bridge_ea_close"), std::string::npos);
  EXPECT_NE(base::read_text(logs() / "decision_signal_links.ndjson").value_or("").find("ea_close_filled"),
            std::string::npos);
  // Loading again shows that the close was saved, and that the now empty terminal does not bring
  // the position back.
  state = load_state();
  EXPECT_EQ(state["position_open"], false);
}

// The stand-in's older-advisor switches: the estimated profit in retcode and
// a rejected partial close that falls back to a close by ticket.
TEST_F(ReportConsumer, OlderAdvisorSwitches) {
  // Both switches have to be set before the simulator is built below.
  opt.faults.estimated_profit_close = true;
  opt.faults.reject_actions["CLOSE_PARTIAL"] = "PARTIAL_CLOSE_NOT_SUPPORTED";
  sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  write_file(to_ea() / "o1.request.json",
             Json{{"signal_id", "o1"}, {"action", "OPEN"}, {"side", "SELL"}, {"volume", 0.02}}.dump());
  sim->step();
  fs::remove(from_ea() / "o1.report.json");
  Json state = load_state();
  const long long ticket = state["position_ticket"];

  TradeRequest partial;
  partial.action = "CLOSE_PARTIAL";
  partial.side = "SELL";
  // Half of the 0.02 lots, so this is a true partial close and only the rejection turns it into a
  // full one.
  partial.vol = 0.01;
  partial.sig_id = "cp_1";
  partial.ticket = ticket;
  ASSERT_TRUE(write_trade_request(partial));
  sim->step();
  process_ea_reports(state);  // rejected: partial done, a CLOSE_TICKET goes out
  EXPECT_EQ(state["partial_done"], true);
  // The fallback request written while the rejection was processed is answered in this step, so
  // the position disappears without the test sending a close of its own.
  sim->step();  // the stand-in closes by ticket and reports the estimate only
  EXPECT_TRUE(sim->positions().empty());
  // The balance change from 10000 is the realised result and serves as an independent figure to
  // hold the booked estimate against.
  const double est = sim->balance() - 10000.0;
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], false);
  ASSERT_EQ(state["recent_closures"].size(), 1u);
  // The tolerance of 0.006 allows for slightly more than half a cent between the balance change
  // and the estimate written as text.
  EXPECT_NEAR(state["recent_closures"][0]["pnl"].get<double>(), est, 0.006);
  EXPECT_NE(daily_log().find("(est_profit)"), std::string::npos);
}

// The exit engine's pair completes: once the stand-in confirms the stop
// move, the deferred take-profit removal goes out and the target becomes 0.
TEST_F(ReportConsumer, DeferredTakeProfitFollowsTheConfirmedStop) {
  sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  write_file(to_ea() / "o1.request.json",
             Json{{"signal_id", "o1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.02}, {"sl_price", 2600.0},
                  {"tp_price", 2700.0}}
                 .dump());
  sim->step();
  fs::remove(from_ea() / "o1.report.json");
  Json state = load_state();
  ASSERT_EQ(state["position_tp"], 2700.0);
  // Rounding the bid down and taking off 1 puts the stop at least 1 below the market, as a BUY
  // needs: a bid of 2650.3 would give 2649.
  const double new_sl = std::floor(sim->bid()) - 1.0;
  const Json actions = Json::array({Json{{"action", "MODIFY_SL"}, {"new_sl", new_sl}, {"reason", "L2动态追踪"}},
                                    Json{{"action", "MODIFY_TP"}, {"new_tp", 0.0}, {"reason", "L2取消静态TP"}}});
  // Two actions go in, but only the stop change counts as sent. The target change is kept in the
  // telemetry until the stop is confirmed, so the position is not left without its target while
  // the stop move is still open.
  EXPECT_EQ(execute_exit_actions(actions, state).first, 1);
  EXPECT_TRUE(state["_exit_modify_telemetry"].contains("pending_tp_after_sl_confirmed"));
  sim->step();  // the stop moves; the target stays
  EXPECT_EQ(sim->positions().front().tp, 2700.0);
  // Reading the stop confirmation does two things: it stores the new stop and turns the waiting
  // target entry into a request that is really sent.
  process_ea_reports(state);
  EXPECT_EQ(state["position_sl"], new_sl);
  // This is a reference into state, so it is read only before the next call to process_ea_reports,
  // which changes the same telemetry.
  const Json& t = state["_exit_modify_telemetry"];
  EXPECT_FALSE(t.contains("pending_tp_after_sl_confirmed"));
  // The pending value of 0 stands for removing the target and must not be mistaken for a missing
  // one.
  EXPECT_EQ(t["pending_tp_value"], 0.0);
  EXPECT_EQ(t["pending_tp_reason"], "L2取消静态TP");
  // The signal id is generated during processing, so it is read from the telemetry to find the
  // request file named after it.
  const std::string id = t["pending_tp_signal_id"];
  const Json req = read_json_file(to_ea() / (id + ".request.json"));
  EXPECT_EQ(req["action"], "MODIFY_TP");
  EXPECT_EQ(req["request_origin"], "sl_confirmed_tp_release");
  sim->step();
  EXPECT_EQ(sim->positions().front().tp, 0.0);
  // The second confirmation closes the sequence: the stored target becomes 0 and the pending entry
  // is dropped, so nothing is left waiting.
  process_ea_reports(state);
  EXPECT_EQ(state["position_tp"], 0.0);
  EXPECT_FALSE(state["_exit_modify_telemetry"].contains("pending_tp_value"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
