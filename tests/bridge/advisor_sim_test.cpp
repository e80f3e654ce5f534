#include <gtest/gtest.h>
#include <set>
#include <tuple>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "advisor_sim.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/intent.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/ea_live_source.hpp"
#include "bridge/engine_request.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "base/lenient_json.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
extern char** environ;

}  // namespace PELMORA_UNITY_ID
namespace pelmora::advisor_sim {
namespace PELMORA_UNITY_ID {

using testing::read_file;
using testing::read_json_file;
using testing::write_file;

class AdvisorSimTest : public ::testing::Test {
 protected:
  AdvisorSimTest() {
    opt.bridge_dir = tmp.path() / "pelmora" / "bridge";
    opt.terminal_zone = "UTC";  // the time texts below are UTC wall times on any machine
    fs::create_directories(opt.bridge_dir / "to_ea");
    fs::create_directories(opt.bridge_dir / "from_ea");
  }
  fs::path to_ea(const std::string& name) const { return opt.bridge_dir / "to_ea" / name; }
  fs::path from_ea(const std::string& name) const { return opt.bridge_dir / "from_ea" / name; }
  // The id only names the file. The body has to carry the same signal_id itself.
  void request(const std::string& id, const Json& body) { write_file(to_ea(id + ".request.json"), body.dump()); }
  // Reads the file anew at each call, so a call after a later step sees that step's content.
  Json status() const { return read_json_file(opt.bridge_dir / "terminal_status.json"); }

  testing::TempDir tmp;
  testing::ClockGuard clock{base::from_epoch(1'800'000'100)};
  Options opt;
};

TEST_F(AdvisorSimTest, PublishesTheStatusVocabulary) {
  AdvisorSim sim(opt);
  sim.step();
  Json s = status();
  EXPECT_EQ(s["symbol"], "XAUUSD");
  EXPECT_EQ(s["bars"].size(), 300u);
  // 1'800'000'100 rounded down to a multiple of 300 s.
  EXPECT_EQ(s["bars"].back()["time"], 1'800'000'000);  // the current five-minute bar
  EXPECT_GT(s["ask"].get<double>(), s["bid"].get<double>());
  EXPECT_EQ(s["tick"]["time_msc"], 1'800'000'100'000LL);
  EXPECT_EQ(s["instruments"]["XAUUSD"]["bars"].size(), 300u);
  EXPECT_EQ(s["updated"], "2027.01.15 08:01:40");
  EXPECT_EQ(s["account"]["equity"], 10000.0);
  EXPECT_EQ(s["positions_count"], 0);
  // Without faults both files hold the same content; the fault that drops the position list makes
  // them differ.
  EXPECT_EQ(read_json_file(opt.bridge_dir / "market_snapshot.json"), s);
  // The age comes out near zero only if the file's time is set from the test clock and not left at
  // the machine's own time. The tolerance allows for rounding in the file time.
  EXPECT_NEAR(*base::file_age_seconds(opt.bridge_dir / "terminal_status.json"), 0.0, 1e-3);
  EXPECT_EQ(read_json_file(from_ea("quote_snapshot.json"))["bid"], s["bid"]);
}

TEST_F(AdvisorSimTest, TheSameSeedGivesTheSameMarket) {
  AdvisorSim a(opt), b(opt);
  EXPECT_EQ(a.bid(), b.bid());
  opt.seed = 8;
  AdvisorSim c(opt);
  EXPECT_NE(a.bid(), c.bid());
  // 600 s on, the clock reads 1'800'000'700, which falls in the bar that began at 1'800'000'600.
  clock.clock().advance(600);
  a.step();
  EXPECT_EQ(a.bars().back().time, 1'800'000'600);
}

TEST_F(AdvisorSimTest, OpensClosesAndKeepsItsPositions) {
  AdvisorSim sim(opt);
  // The stop at 1 and the target at 9999 are far from the market, so the position lasts until the
  // CLOSE request.
  request("sig_open", Json{{"signal_id", "sig_open"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1},
                           {"sl_price", 1.0}, {"tp_price", 9999.0}, {"symbol", "XAUUSD"},
                           {"signal", {{"decision_id", "d-1"}}}});
  sim.step();
  EXPECT_FALSE(fs::exists(to_ea("sig_open.request.json")));
  Json open = read_json_file(from_ea("sig_open.report.json"));
  EXPECT_EQ(open["status"], "FILLED");
  // A buy fills at the ask and is later closed at the bid, so the spread is paid between the two.
  EXPECT_EQ(open["fill_price"], sim.ask());
  // The decision id is found inside the nested signal, not at the top of the request.
  EXPECT_EQ(open["decision_id"], "d-1");
  long long ticket = open["ticket"];
  ASSERT_EQ(status()["positions"].size(), 1u);
  EXPECT_EQ(status()["positions"][0]["ticket"], ticket);

  // Both requests wait for the same step. The stop change can succeed only while the position is
  // open, so it has to be handled before the close.
  request("exit_1_MODIFY_SL", Json{{"signal_id", "exit_1_MODIFY_SL"}, {"action", "MODIFY_SL"}, {"ticket", ticket},
                                   {"sl_price", 2.5}});
  request("sig_close", Json{{"signal_id", "sig_close"}, {"action", "CLOSE"}, {"ticket", ticket}, {"symbol", "XAUUSD"}});
  sim.step();
  Json mod = read_json_file(from_ea("exit_1_MODIFY_SL.report.json"));
  EXPECT_EQ(mod["status"], "SL_MODIFIED");
  EXPECT_EQ(bridge::report_modified_price(mod, "sl"), 2.5);
  Json close = read_json_file(from_ea("sig_close.report.json"));
  EXPECT_EQ(close["status"], "FILLED");
  // Price difference times 0.1 lots times 100 units a lot, rounded to cents by the last 100. With
  // a spread of 0.20 and an unmoved quote this is -0.20 * 0.1 * 100 = -2.00.
  double expected = std::round((sim.bid() - open["fill_price"].get<double>()) * 0.1 * 100 * 100) / 100;
  EXPECT_NEAR(bridge::report_realized_profit(close), expected, 1e-9);
  EXPECT_EQ(status()["positions"].size(), 0u);
  EXPECT_NEAR(status()["balance"].get<double>(), 10000.0 + expected, 1e-6);
  // One deal in and one out; changing the stop adds none.
  EXPECT_EQ(sim.deals().size(), 2u);
}

// A stand-in that died after taking a request but before keeping anything
// (no state written yet) takes the request again when it comes back; once
// the order is kept, a taken copy left behind goes and nothing fills twice.
TEST_F(AdvisorSimTest, RequestsTakenBeforeADeathAreTakenAgainUnlessKept) {
  opt.state_file = tmp.path() / "state.json";
  const Json body{{"signal_id", "sig_taken"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1},
                  {"symbol", "XAUUSD"}};
  write_file(to_ea("sig_taken.request.json.taken"), body.dump());
  {
    AdvisorSim sim(opt);
    EXPECT_FALSE(fs::exists(to_ea("sig_taken.request.json.taken")));
    sim.step();
    EXPECT_EQ(read_json_file(from_ea("sig_taken.report.json"))["status"], "FILLED");
    EXPECT_EQ(sim.deals().size(), 1u);
  }
  write_file(to_ea("sig_taken.request.json.taken"), body.dump());
  // With the old report gone, a second fill would show itself as a new report.
  fs::remove(from_ea("sig_taken.report.json"));
  AdvisorSim again(opt);
  EXPECT_FALSE(fs::exists(to_ea("sig_taken.request.json.taken")));
  EXPECT_FALSE(fs::exists(to_ea("sig_taken.request.json")));
  again.step();
  EXPECT_FALSE(fs::exists(from_ea("sig_taken.report.json")));
  // The one deal comes from the state file; a second fill would make it two.
  EXPECT_EQ(again.deals().size(), 1u);
}

// Each request that cannot be carried out still gets its own report with a reason code, and one
// refusal does not stop the others in the same step. Ticket 42 was never opened.
TEST_F(AdvisorSimTest, RejectsWhatItCannotDo) {
  AdvisorSim sim(opt);
  request("a", Json{{"signal_id", "a"}, {"action", "OPEN"}, {"side", "NONE"}, {"volume", 0.1}});
  request("b", Json{{"signal_id", "b"}, {"action", "CLOSE_TICKET"}, {"ticket", 42}});
  request("c", Json{{"signal_id", "c"}, {"action", "DANCE"}});
  sim.step();
  EXPECT_EQ(read_json_file(from_ea("a.report.json"))["retcode"], "INVALID_SIDE");
  EXPECT_EQ(read_json_file(from_ea("b.report.json"))["retcode"], "POSITION_NOT_FOUND");
  EXPECT_EQ(read_json_file(from_ea("c.report.json"))["retcode"], "UNKNOWN_ACTION");
}

// The default reply writes bar times without quotes, which strict JSON does not allow. The
// engine's reader must accept it all the same.
TEST_F(AdvisorSimTest, AnswersBarRequestsWithUnquotedTerminalTimes) {
  AdvisorSim sim(opt);
  request("bars_M5_1", bridge::make_get_bars_request("bars_M5_1", "XAUUSD", "M5", 50));
  request("bars_H1_2", bridge::make_get_bars_request("bars_H1_2", "XAUUSD", "H1", 3));
  request("bars_M1_3", bridge::make_get_bars_request("bars_M1_3", "XAUUSD", "M1", 30));
  request("bars_M5_4", bridge::make_get_bars_request("bars_M5_4", "EURUSD", "M5", 5));
  sim.step();
  std::string raw = read_file(from_ea("bars_M5_1.bars.json"));
  EXPECT_NE(raw.find("\"time\":2027.01.15 08:00:00"), std::string::npos);
  // Shows that the strict parser really refuses this text, so the reader below cannot be relying
  // on it alone.
  EXPECT_FALSE(base::parse_json(raw));
  auto m5 = bridge::read_bars_reply(from_ea("bars_M5_1.bars.json"));
  ASSERT_TRUE(m5);
  EXPECT_EQ((*m5)["bars"].size(), 50u);
  auto h1 = bridge::read_bars_reply(from_ea("bars_H1_2.bars.json"));
  ASSERT_EQ((*h1)["bars"].size(), 3u);
  // At 08:01:40 the current hour bar began at 08:00:00.
  EXPECT_EQ((*h1)["bars"][2]["time"], "2027.01.15 08:00:00");
  EXPECT_EQ((*bridge::read_bars_reply(from_ea("bars_M1_3.bars.json")))["bars"].size(), 30u);
  EXPECT_EQ((*bridge::read_bars_reply(from_ea("bars_M5_4.bars.json")))["status"], "ERROR");

  opt.bar_times = "epoch";
  AdvisorSim epoch(opt);
  request("bars_M5_5", bridge::make_get_bars_request("bars_M5_5", "XAUUSD", "M5", 2));
  epoch.step();
  // Epoch times are plain numbers, so the strict reader is enough for this reply.
  EXPECT_EQ(read_json_file(from_ea("bars_M5_5.bars.json"))["bars"][1]["time"], 1'800'000'000);
}

TEST_F(AdvisorSimTest, AnswersPingCalendarAndHistory) {
  write_file(tmp / "cal.json", R"([{"name": "美国CPI", "importance": 3}])");
  opt.calendar_file = tmp / "cal.json";
  // The calendar file is UTF-8, but the report is to go out in GBK, so its raw bytes must fail the
  // UTF-8 check while the reader still gives back the right name.
  opt.calendar_gbk = true;
  AdvisorSim sim(opt);
  request("ping_1_abcdef", bridge::make_ping_request("ping_1_abcdef"));
  request("calendar_us_1", bridge::make_calendar_request("calendar_us_1", "US"));
  request("sig_o", Json{{"signal_id", "sig_o"}, {"action", "OPEN"}, {"side", "SELL"}, {"volume", 0.02}});
  sim.step();
  // History is asked for one step after the order, so that the fill is already among the deals.
  write_file(to_ea("history_sync.request.json"), bridge::make_history_export_request().dump());
  sim.step();
  EXPECT_EQ(read_json_file(from_ea("ping_1_abcdef.pong.json"))["status"], "pong");
  std::string raw = read_file(from_ea("calendar_us_1.report.json"));
  EXPECT_FALSE(base::utf8_valid(raw));
  auto cal = bridge::read_calendar_report(from_ea("calendar_us_1.report.json"));
  ASSERT_TRUE(cal);
  Json events = bridge::calendar_events_from_report(*cal);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "美国CPI");
  Json hist = read_json_file(from_ea("history_sync.history.json"));
  ASSERT_EQ(hist["deals"].size(), 1u);
  // Entry type 0 marks a deal that opens a position, and type 1 below marks a sell.
  EXPECT_EQ(hist["deals"][0]["entry_type"], 0);
  EXPECT_EQ(hist["deals"][0]["type"], 1);
}

TEST_F(AdvisorSimTest, SilenceAndLateReports) {
  opt.faults.silent = true;
  {
    AdvisorSim sim(opt);
    request("s1", Json{{"signal_id", "s1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1}});
    sim.step();
    EXPECT_TRUE(fs::exists(to_ea("s1.request.json")));
    EXPECT_FALSE(fs::exists(from_ea("s1.report.json")));
  }
  opt.faults.silent = false;
  opt.faults.report_delay_s = 25;
  AdvisorSim sim(opt);
  // This step takes the order and starts the 25 s wait. At 20 s there is no report yet; at 20 + 5
  // = 25 s it is there.
  sim.step();
  clock.clock().advance(20);
  sim.step();
  EXPECT_FALSE(fs::exists(from_ea("s1.report.json")));
  clock.clock().advance(5);
  sim.step();
  EXPECT_EQ(read_json_file(from_ea("s1.report.json"))["status"], "FILLED");
}

TEST_F(AdvisorSimTest, DuplicateReportsAndTicketZero) {
  opt.faults.duplicate_reports = true;
  opt.faults.ticket_zero = true;
  AdvisorSim sim(opt);
  request("d1", Json{{"signal_id", "d1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1}});
  sim.step();
  Json first = read_json_file(from_ea("d1.report.json"));
  EXPECT_EQ(first["ticket"], 0);
  // The real ticket can still be read from the report even though its ticket field is 0.
  EXPECT_EQ(bridge::report_ticket(first), sim.positions().at(0).ticket);
  sim.step();  // not taken yet: no second copy
  // Removing the file plays the engine taking the report. Only then does the second copy appear,
  // with the same content.
  fs::remove(from_ea("d1.report.json"));
  sim.step();
  EXPECT_EQ(read_json_file(from_ea("d1.report.json")), first);
  fs::remove(from_ea("d1.report.json"));
  sim.step();
  // The report is repeated once: after the second copy is taken nothing more comes.
  EXPECT_FALSE(fs::exists(from_ea("d1.report.json")));
}

// The clock stands still between the two steps, so it is the next step and not the passing of time
// that completes the files.
TEST_F(AdvisorSimTest, HalfWrittenFilesAreCompletedNextStep) {
  opt.faults.half_written = true;
  AdvisorSim sim(opt);
  request("h1", Json{{"signal_id", "h1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1}});
  sim.step();
  EXPECT_FALSE(base::read_json(opt.bridge_dir / "terminal_status.json"));
  EXPECT_FALSE(base::read_json(from_ea("h1.report.json")));
  sim.step();
  EXPECT_TRUE(base::read_json(opt.bridge_dir / "terminal_status.json"));
  EXPECT_EQ(read_json_file(from_ea("h1.report.json"))["status"], "FILLED");
}

TEST_F(AdvisorSimTest, StaleTimesAndClockOffset) {
  opt.faults.stale_s = 200;
  opt.faults.clock_offset_s = 7200;
  AdvisorSim sim(opt);
  sim.step();
  Json s = status();
  // The clock offset shifts the times written in the file but not the file's own age, which stays
  // at 200 s.
  EXPECT_NEAR(*base::file_age_seconds(opt.bridge_dir / "terminal_status.json"), 200.0, 1e-3);
  // 08:01:40 plus two hours is 10:01:40, and 200 s before that is 09:58:20.
  EXPECT_EQ(s["updated"], "2027.01.15 09:58:20");  // two hours ahead, 200 s old
  // The bars carry the offset alone, while the tick time below carries the offset and the
  // staleness.
  EXPECT_EQ(s["bars"].back()["time"], 1'800'000'000 + 7200);
  EXPECT_EQ(s["tick"]["time_msc"], (1'800'000'100LL + 7200 - 200) * 1000);
}

// Readers then see that a position exists without learning which one, so the count must stay right
// when the list is dropped.
TEST_F(AdvisorSimTest, PositionCountWithoutAListInTheStatusFile) {
  opt.faults.no_position_list = true;
  AdvisorSim sim(opt);
  request("n1", Json{{"signal_id", "n1"}, {"action", "OPEN"}, {"side", "SELL"}, {"volume", 0.1}});
  sim.step();
  Json s = status();
  EXPECT_EQ(s["positions_count"], 1);
  EXPECT_FALSE(s.contains("positions"));
  EXPECT_FALSE(s.contains("positions_all"));
  // The snapshot file keeps the list.
  Json snap = read_json_file(opt.bridge_dir / "market_snapshot.json");
  ASSERT_EQ(snap["positions_all"].size(), 1u);
  EXPECT_EQ(snap["positions_all"][0]["side"], "SELL");
}

TEST_F(AdvisorSimTest, BarsEndingInThePast) {
  opt.faults.bar_age_s = 2000;
  AdvisorSim sim(opt);
  sim.step();
  Json s = status();
  const long long now = 1'800'000'100;
  // The last bar sits exactly 2000 s back and is not moved to a five-minute boundary.
  EXPECT_EQ(s["bars"].back()["time"], now - 2000);
  // 300 bars have 299 gaps of 300 s between the first and the last.
  EXPECT_EQ(s["bars"].front()["time"], now - 2000 - 299 * 300);
  EXPECT_EQ(s["instruments"]["XAUUSD"]["bars"], s["bars"]);
  // Only the bars move: the quote time and the file stay fresh.
  EXPECT_EQ(s["tick"]["time_msc"], now * 1000);
  EXPECT_NEAR(*base::file_age_seconds(opt.bridge_dir / "terminal_status.json"), 0.0, 1e-3);
}

TEST_F(AdvisorSimTest, RejectSwitchAndBareTimeReports) {
  opt.faults.reject_code = "TRADE_DISABLED";
  opt.faults.bare_time_reports = true;
  AdvisorSim sim(opt);
  request("r1", Json{{"signal_id", "r1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1}});
  sim.step();
  // The bare time makes the report invalid as strict JSON, so only the advisor's own reader gets
  // through it. The refusal code must survive that path.
  EXPECT_FALSE(base::read_json(from_ea("r1.report.json")));
  auto r = bridge::read_advisor_report(from_ea("r1.report.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "REJECTED");
  EXPECT_EQ((*r)["retcode"], "TRADE_DISABLED");
  EXPECT_EQ((*r)["time"], "2027.01.15 08:01:40");
}

// Both forms are read as UTC: the dotted 08:00:00, which names no zone, gives 1'800'000'000, and
// the form ending in Z five minutes later gives 300 more.
TEST_F(AdvisorSimTest, CsvBarTimesWrittenAsDates) {
  write_file(tmp / "dated.csv",
             "time,open,high,low,close\n2027.01.15 08:00:00,10,11,9,10.5\n2027-01-15T08:05:00Z,10.5,12,10,11.5\n"
             "someday,1,1,1,1\n");
  auto bars = load_bar_file(tmp / "dated.csv");
  ASSERT_EQ(bars.size(), 2u);  // a time that reads as neither form drops its row
  EXPECT_EQ(bars[0].time, 1'800'000'000);
  EXPECT_EQ(bars[1].time, 1'800'000'300);
  EXPECT_EQ(bars[1].close, 11.5);
}

TEST_F(AdvisorSimTest, StopsAndTargetsCloseWithoutAReport) {
  AdvisorSim sim(opt);
  double bid = sim.bid();
  // The target is already below the bid, so the buy is past it as soon as it fills. The step that
  // opens the position still leaves it in place, and the next one closes it.
  request("t1", Json{{"signal_id", "t1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1},
                     {"tp_price", bid - 0.5}});
  sim.step();
  EXPECT_EQ(sim.positions().size(), 1u);
  sim.step();
  EXPECT_TRUE(sim.positions().empty());
  EXPECT_EQ(sim.deals().back().entry_type, 1);
}

// A bar's path starts at its open, ends at its close, reaches its high and
// low and never leaves them; the same seed draws the same path.
TEST(AdvisorSimBarPath, RunsThroughOpenHighLowAndClose) {
  // The values after the time are open, high, low and close. The last bar is flat, to cover a
  // range of zero.
  const std::vector<Bar> bars = {{1'800'000'000, 2650.0, 2651.6, 2649.4, 2651.1, 300, 20},
                                 {1'800'000'300, 2651.1, 2651.3, 2648.2, 2648.9, 250, 20},
                                 {1'800'000'600, 2648.9, 2648.9, 2648.9, 2648.9, 10, 20}};
  for (const Bar& bar : bars) {
    for (unsigned long long seed : {7ULL, 8ULL}) {
      SCOPED_TRACE(::testing::Message() << "bar " << bar.time << " seed " << seed);
      const std::vector<double> path = bar_path(bar, seed, 4.0, 2);
      ASSERT_EQ(path.size(), 1200u);  // 4 ticks a second over 300 s
      EXPECT_EQ(path.front(), bar.open);
      EXPECT_EQ(path.back(), bar.close);
      EXPECT_EQ(*std::max_element(path.begin(), path.end()), bar.high);
      EXPECT_EQ(*std::min_element(path.begin(), path.end()), bar.low);
      EXPECT_EQ(bar_path(bar, seed, 4.0, 2), path);
      // A flat bar has a single possible path whatever the seed, so only bars with a range can be
      // expected to differ.
      if (bar.high > bar.low) {
        EXPECT_NE(bar_path(bar, seed + 100, 4.0, 2), path);
        EXPECT_GT(std::set<double>(path.begin(), path.end()).size(), 50u) << "the quote moves tick by tick";
      }
    }
  }
  // The tick rate sets the length: one tick a second over 300 s gives 300 values.
  EXPECT_EQ(bar_path(bars[0], 7, 1.0, 2).size(), 300u);
}

// The moving quote walks the same market as the held one: each finished bar
// is the held bar, and within a bar the quote follows its path, so the
// current bar grows toward the held one.
TEST_F(AdvisorSimTest, MovingQuoteRunsThroughEachBarOnItsPath) {
  // Must be built before moving_quote is switched on; otherwise there would be no held market to
  // compare with.
  AdvisorSim held(opt);
  opt.moving_quote = true;
  AdvisorSim sim(opt);
  const Bar target = held.bars().back();
  const std::vector<double> path = bar_path(target, opt.seed, 4.0, opt.digits);
  EXPECT_EQ(sim.bid(), path[400]);  // 100 s into the bar
  EXPECT_EQ(sim.bars().back().open, target.open);
  std::set<double> bids;
  // Starts at 102 because the clock begins 100 s into the bar and moves 2 s before each step. The
  // last round is at 298 s, index 1192 of 1200, still inside the path.
  for (int s = 102; s < 300; s += 2) {
    clock.clock().advance(2);
    sim.step();
    bids.insert(sim.bid());
    EXPECT_EQ(sim.bid(), path[static_cast<std::size_t>(s) * 4]);
    // The growing bar may not yet have reached the full range, but it must never go beyond it.
    EXPECT_LE(sim.bars().back().high, target.high);
    EXPECT_GE(sim.bars().back().low, target.low);
    EXPECT_EQ(read_json_file(opt.bridge_dir / "terminal_status.json")["bid"], sim.bid());
  }
  EXPECT_GT(bids.size(), 20u);
  clock.clock().advance(2);  // the next bar
  sim.step();
  held.step();
  ASSERT_EQ(sim.bars().size(), held.bars().size());
  // The last bar has only just begun, so the finished one is the one before it.
  const Bar& done = sim.bars()[sim.bars().size() - 2];
  EXPECT_EQ(std::tie(done.open, done.high, done.low, done.close), std::tie(target.open, target.high, target.low, target.close));
  EXPECT_EQ(sim.bars().back().open, held.bars().back().open);
  // At the first second of a bar the moving quote stands at its open.
  EXPECT_EQ(sim.bid(), held.bars().back().open);
  EXPECT_NE(held.bid(), held.bars().back().open) << "the held quote is the close at once";
}

// A stop or target that a tick touches between two cycles closes the
// position at its level, without a report.
TEST_F(AdvisorSimTest, MovingQuoteClosesAtATouchBetweenCycles) {
  clock.clock().advance(200);  // the start of the next bar
  AdvisorSim held(opt);
  // A held quote shows the whole bar at once, which lets the test read in advance the high and low
  // that the moving quote will reach later.
  held.step();
  opt.moving_quote = true;
  opt.state_file = tmp.path() / "sim_state.json";
  AdvisorSim sim(opt);
  sim.step();
  const Bar target = held.bars().back();
  // A level that only the bar's wick reaches, never its open or close: a
  // target under its high, or a stop over its low, whichever wick is longer.
  const double upper = target.high - std::max(target.open, target.close);
  const double lower = std::min(target.open, target.close) - target.low;
  const bool rising = upper >= lower;
  // Half of a wick longer than 0.1 is more than 0.05, so rounding to cents cannot push the level
  // onto the bar's body or its extreme.
  ASSERT_GT(std::max(upper, lower), 0.1) << "the seed's bar has a wick";
  // For example, a high of 2651.60 over a body top of 2651.10 puts the target at 2651.35.
  const double level = base::round_half_even(rising ? target.high - upper / 2 : target.low + lower / 2, 2);
  // For a buy, a level above the body has to be the target and one below it the stop, so only that
  // one key is sent.
  const Json order{{"signal_id", "m1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1},
                   {rising ? "tp_price" : "sl_price", level}};
  request("m1", order);
  // The order fills at the start of the bar, before the wick is reached.
  sim.step();
  ASSERT_EQ(sim.positions().size(), 1u);
  // By second 299 the quote has left the wick again. The touch is found only if the step looks
  // through the ticks since the last one, not just at the current quote.
  clock.clock().advance(299);  // one cycle for the whole bar
  sim.step();
  EXPECT_TRUE(sim.positions().empty());
  ASSERT_EQ(sim.deals().size(), 2u);
  // The close is booked at the level itself, not at the price of the tick that passed it.
  EXPECT_EQ(sim.deals().back().price, level);
  EXPECT_EQ(sim.deals().back().signal_id, "");
  // The close is kept: a restarted stand-in holds no position.
  const Json kept = read_json_file(opt.state_file);
  EXPECT_TRUE(kept["positions"].empty()) << kept.dump();
  EXPECT_EQ(kept["deals"].size(), 2u);
  EXPECT_TRUE(AdvisorSim(opt).positions().empty());
  // The fill's report may still be there or not; what must not appear under this name is a report
  // of anything else.
  EXPECT_FALSE(fs::exists(from_ea("m1.report.json")) && read_json_file(from_ea("m1.report.json"))["status"] != "FILLED");
  // Held, the same bar closes nothing: its quote never leaves the close.
  Options held_opt = opt;
  held_opt.moving_quote = false;
  // A folder of its own and no state file keep the first run's deals and reports out of this one.
  held_opt.bridge_dir = tmp.path() / "held" / "bridge";
  held_opt.state_file.clear();
  // Back to the start of the bar, so that the same order meets the same 299 s.
  clock.clock().advance(-299);
  AdvisorSim still(held_opt);
  fs::create_directories(held_opt.bridge_dir / "to_ea");
  write_file(held_opt.bridge_dir / "to_ea" / "m1.request.json", order.dump());
  still.step();
  clock.clock().advance(299);
  still.step();
  EXPECT_EQ(still.positions().size(), 1u);
}

// The times 1 and 2 in the file are not kept: the last row becomes the current bar and the row
// before it lies 300 s earlier. The last close becomes the bid.
TEST_F(AdvisorSimTest, BarFilesAreLaidOutUpToTheCurrentBar) {
  write_file(tmp / "bars.csv", "time,open,high,low,close,tick_volume\n1,10,11,9,10.5,5\n2,10.5,12,10,11.5,6\n");
  opt.bars_file = tmp / "bars.csv";
  AdvisorSim csv(opt);
  ASSERT_EQ(csv.bars().size(), 2u);
  EXPECT_EQ(csv.bars().back().time, 1'800'000'000);
  EXPECT_EQ(csv.bars().front().time, 1'800'000'000 - 300);
  EXPECT_EQ(csv.bid(), 11.5);
  write_file(tmp / "bars.json", R"({"bars": [{"time": 5, "open": 1, "high": 2, "low": 0.5, "close": 1.5}]})");
  opt.bars_file = tmp / "bars.json";
  EXPECT_EQ(AdvisorSim(opt).bid(), 1.5);
  write_file(tmp / "empty.json", "[]");
  opt.bars_file = tmp / "empty.json";
  EXPECT_THROW(AdvisorSim{opt}, std::runtime_error);
}

TEST_F(AdvisorSimTest, FurtherInstrumentsAndTheCommonSnapshot) {
  // Rows with only a close are enough for a further instrument.
  write_file(tmp / "dxy.json", R"([{"close": 104.1}, {"close": 104.3}, {"close": 104.2}])");
  // The three forms are a name with a bar file, a name with a bar count, and a bare name.
  opt.extra_instruments = {parse_extra_instrument("DXY.f=" + (tmp / "dxy.json").string()),
                           parse_extra_instrument("USDJPY:60"), parse_extra_instrument("EURUSD")};
  // Applies wherever no count or file is given: XAUUSD and EURUSD get 30 bars, while USDJPY keeps
  // its 60 and DXY.f its three rows.
  opt.history_bars = 30;
  opt.common_snapshot = true;
  AdvisorSim sim(opt);
  sim.step();
  const Json snap = read_json_file(tmp / "market_snapshot.json");  // the common files folder
  EXPECT_EQ(snap, read_json_file(opt.bridge_dir / "market_snapshot.json"));
  const Json& inst = snap["instruments"];
  EXPECT_EQ(inst["XAUUSD"]["bars"].size(), 30u);
  ASSERT_EQ(inst["DXY.f"]["bars"].size(), 3u);
  EXPECT_EQ(inst["DXY.f"]["bars"][2]["close"], 104.2);
  EXPECT_EQ(inst["DXY.f"]["bars"][2]["time"], inst["XAUUSD"]["bars"].back()["time"]);  // ends at the current bar
  EXPECT_EQ(inst["USDJPY"]["bars"].size(), 60u);
  EXPECT_NEAR(inst["USDJPY"]["bars"][0]["close"].get<double>(), 150.0, 1.0);
  EXPECT_EQ(inst["EURUSD"]["bars"].size(), 30u);
  // The same seed gives the same walk.
  AdvisorSim again(opt);
  EXPECT_EQ(again.status_payload()["instruments"]["USDJPY"]["bars"], inst["USDJPY"]["bars"]);
  // Ten minutes on, every series has two new bars and the same length.
  clock.clock().advance(600.0);
  sim.step();
  const Json later = read_json_file(tmp / "market_snapshot.json")["instruments"];
  EXPECT_EQ(later["USDJPY"]["bars"].size(), 60u);
  EXPECT_EQ(later["DXY.f"]["bars"].size(), 3u);
  // The closes were 104.1, 104.3 and 104.2. Two new bars push out the two oldest, so 104.2 is now
  // the first.
  EXPECT_EQ(later["DXY.f"]["bars"][0]["close"], 104.2);
  EXPECT_EQ(later["USDJPY"]["bars"].back()["time"], later["XAUUSD"]["bars"].back()["time"]);
  // These lack a name, have a count that is zero or not a number, or name no file.
  for (const char* bad : {"", ":5", "USDJPY:0", "USDJPY:x", "DXY.f="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_extra_instrument(bad), std::invalid_argument);
  }
}

TEST_F(AdvisorSimTest, CalendarPerEconomyWithAControlCharacter) {
  // A calendar may be one list for all or, as here, a list for each economy. JP is left out on
  // purpose.
  write_file(tmp / "cal.json", R"({"US": [{"event": "美国CPI", "time": "2027.01.08 13:30:00"}], "EU": []})");
  opt.calendar_file = tmp / "cal.json";
  opt.calendar_control_char = true;
  AdvisorSim sim(opt);
  request("calendar_us_1", bridge::make_calendar_request("calendar_us_1", "US"));
  request("calendar_jp_1", bridge::make_calendar_request("calendar_jp_1", "JP"));
  sim.step();
  const std::string raw = read_file(from_ea("calendar_us_1.report.json"));
  // The raw text holds the control character and single quotes, neither of which strict JSON takes
  // inside or around a string.
  EXPECT_NE(raw.find("'美\x01国CPI'"), std::string::npos) << raw;
  auto us = bridge::read_calendar_report(from_ea("calendar_us_1.report.json"));
  ASSERT_TRUE(us);
  // The reader must keep the control character as part of the name and not cut the text there.
  EXPECT_EQ(bridge::calendar_events_from_report(*us)[0]["event"], "美\x01国CPI");
  auto jp = bridge::read_calendar_report(from_ea("calendar_jp_1.report.json"));
  ASSERT_TRUE(jp);
  // An economy the calendar does not know gets a successful, empty answer and not an error.
  EXPECT_EQ((*jp)["status"], "SUCCESS");
  EXPECT_EQ(bridge::calendar_events_from_report(*jp), Json::array());
}

TEST(AdvisorSimCommandLine, ParsesFoldersStepsAndFaults) {
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "advisor-sim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
  };
  RunConfig c = parse({"--files", "/x", "--once", "--ticket-zero", "--report-delay", "3"});
  // --files takes the common folder and adds pelmora/bridge to it, whereas --bridge is used as it
  // is given.
  EXPECT_EQ(c.options.bridge_dir, fs::path("/x/pelmora/bridge"));
  EXPECT_EQ(c.steps, 1);
  EXPECT_TRUE(c.options.faults.ticket_zero);
  EXPECT_EQ(c.options.faults.report_delay_s, 3.0);
  EXPECT_EQ(parse({"--bridge", "/b", "--steps", "5"}).options.bridge_dir, fs::path("/b"));
  EXPECT_FALSE(c.options.legacy);
  RunConfig legacy = parse({"--files", "/x", "--legacy"});
  EXPECT_TRUE(legacy.options.legacy);
  // The older exchange lives in the folder given on the command line itself, without
  // pelmora/bridge added.
  EXPECT_EQ(legacy.options.legacy_dir, fs::path("/x"));
  EXPECT_EQ(parse({"--bridge", "/b", "--legacy"}).options.legacy_dir, fs::path("/b"));
  // Exactly one of the two folder switches is needed: none is refused, and so are both.
  EXPECT_THROW(parse({}), std::invalid_argument);
  EXPECT_THROW(parse({"--files", "/x", "--bridge", "/b"}), std::invalid_argument);
  EXPECT_THROW(parse({"--files", "/x", "--status-dir", "nowhere"}), std::invalid_argument);
  RunConfig faults = parse({"--files", "/x", "--no-position-list", "--bar-age", "1500"});
  EXPECT_TRUE(faults.options.faults.no_position_list);
  EXPECT_EQ(faults.options.faults.bar_age_s, 1500.0);
  EXPECT_THROW(parse({"--files", "/x", "--bar-age", "-1"}), std::invalid_argument);
  // --instrument may be repeated, and the order given is kept.
  RunConfig market = parse({"--files", "/x", "--instrument", "DXY.f:40", "--instrument", "USDJPY=/b.json",
                            "--common-snapshot", "--calendar-control-char"});
  ASSERT_EQ(market.options.extra_instruments.size(), 2u);
  EXPECT_EQ(market.options.extra_instruments[0].bar_count, 40);
  // Only the path is kept here, unlike --price-path, whose file is read while parsing.
  EXPECT_EQ(market.options.extra_instruments[1].bars_file, fs::path("/b.json"));
  EXPECT_TRUE(market.options.common_snapshot);
  EXPECT_TRUE(market.options.calendar_control_char);
  EXPECT_THROW(parse({"--files", "/x", "--instrument", "X:-3"}), std::invalid_argument);
  EXPECT_EQ(parse({"--files", "/x"}).options.terminal_zone, "");  // this machine's zone
  EXPECT_EQ(parse({"--files", "/x", "--terminal-zone", "Asia/Shanghai"}).options.terminal_zone, "Asia/Shanghai");
  // The zone has to be a name; an offset is refused.
  EXPECT_THROW(parse({"--files", "/x", "--terminal-zone", "+08:00"}), std::invalid_argument);
  // The older advisor's switches.
  RunConfig older = parse({"--files", "/x", "--estimated-profit-close", "--reject-action", "close_all=UNKNOWN_ACTION",
                           "--reject-action", "CLOSE_PARTIAL=PARTIAL_CLOSE_NOT_SUPPORTED"});
  EXPECT_TRUE(older.options.faults.estimated_profit_close);
  // The action is stored in capitals however it was typed, so close_all ends up as CLOSE_ALL.
  EXPECT_EQ(older.options.faults.reject_actions,
            (std::map<std::string, std::string>{{"CLOSE_ALL", "UNKNOWN_ACTION"},
                                                {"CLOSE_PARTIAL", "PARTIAL_CLOSE_NOT_SUPPORTED"}}));
  // An action without a code after an equals sign is refused, since there would be nothing to
  // answer with.
  EXPECT_THROW(parse({"--files", "/x", "--reject-action", "CLOSE_ALL"}), std::invalid_argument);
  // The program's quote moves and is published at each tick unless held or
  // given an interval.
  RunConfig moving = parse({"--files", "/x"});
  EXPECT_TRUE(moving.options.moving_quote);
  // Without --interval a moving quote is published once a tick: 1 / 4 = 0.25 s by default and 1 /
  // 2 = 0.5 s at two ticks a second. An interval that is given wins, and a rate of 0 has no
  // interval at all.
  EXPECT_EQ(moving.interval_s, 0.25);
  RunConfig held = parse({"--files", "/x", "--held-quote"});
  EXPECT_FALSE(held.options.moving_quote);
  EXPECT_EQ(held.interval_s, 1.0);
  EXPECT_EQ(parse({"--files", "/x", "--ticks-per-second", "2", "--interval", "3"}).interval_s, 3.0);
  EXPECT_EQ(parse({"--files", "/x", "--ticks-per-second", "2"}).interval_s, 0.5);
  EXPECT_THROW(parse({"--files", "/x", "--ticks-per-second", "0"}), std::invalid_argument);
}

#ifdef ADVISOR_SIM_PATH
// Starts the real program; returns its pid and the read end of its standard error.
pid_t spawn_sim(const std::vector<std::string>& args, int* err_fd) {
  int fds[2];
  // Returns before err_fd is set, so callers must check the pid before they touch the descriptor.
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error becomes the write end of the pipe. The read end belongs to the test
  // and is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> all{ADVISOR_SIM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // Holds pointers into the strings of `all`, which must stay unchanged until the program has been
  // started.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  // The argument list for posix_spawn has to end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, ADVISOR_SIM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the test itself held a write end, reading would never reach the end of the stream, even
  // after the child had gone.
  close(fds[1]);
  *err_fd = fds[0];
  // The caller now owns both results: it closes the descriptor and collects the process with
  // wait_exit.
  return pid;
}

// Blocks until the process ends and collects it, so it is called once for each pid. A normal end
// gives the exit code and a death by signal the negative signal number, -15 for SIGTERM, so the
// two cannot be confused.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(AdvisorSimProgram, OneCycleOnATemporaryFolder) {
  testing::TempDir tmp;
  fs::path bridge = tmp / "pelmora/bridge";
  // The request has to be there before the start, because --once leaves the program a single cycle
  // to find it.
  write_file(bridge / "to_ea/p1.request.json", bridge::make_ping_request("p1").dump());
  int err = -1;
  pid_t pid = spawn_sim({"--files", tmp.path().string(), "--once"}, &err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  close(err);
  EXPECT_EQ(read_json_file(bridge / "terminal_status.json")["symbol"], "XAUUSD");
  EXPECT_EQ(read_json_file(bridge / "from_ea/p1.pong.json")["status"], "pong");
}

// The command file and its answer lie in the common folder itself. The ping in to_ea must stay
// untouched, while the status file is still published and shows the new position.
TEST(AdvisorSimProgram, LegacyModeAnswersTheCommandFileAndLeavesRequests) {
  testing::TempDir tmp;
  fs::path bridge = tmp / "pelmora/bridge";
  write_file(tmp / "mt5_cmd.json", R"({"action": "buy", "symbol": "XAUUSD", "volume": 0.02, "sl": 0, "tp": 0})");
  write_file(bridge / "to_ea/p1.request.json", bridge::make_ping_request("p1").dump());
  int err = -1;
  pid_t pid = spawn_sim({"--files", tmp.path().string(), "--legacy", "--once"}, &err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  close(err);
  Json answer = read_json_file(tmp / "mt5_rsp.json");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "ORDER_FILLED");
  EXPECT_FALSE(fs::exists(tmp / "mt5_cmd.json"));
  EXPECT_TRUE(fs::exists(bridge / "to_ea/p1.request.json"));
  EXPECT_EQ(read_json_file(bridge / "terminal_status.json")["positions"].size(), 1u);
}

TEST(AdvisorSimProgram, ServesUntilTerminated) {
  testing::TempDir tmp;
  int err = -1;
  pid_t pid = spawn_sim({"--files", tmp.path().string(), "--interval", "0.05"}, &err);
  ASSERT_GT(pid, 0);
  // The program announces itself once its signal handlers are in place.
  std::string line;
  // Reads byte by byte up to the end of the first line. The loop also ends if the program exits
  // early, and the check on the text then fails.
  char c;
  while (read(err, &c, 1) == 1 && c != '\n') line += c;
  EXPECT_NE(line.find("serving"), std::string::npos);
  // Sent before the handlers were in place, the signal would kill the program outright and
  // wait_exit would give -15 instead of 0.
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  close(err);
}

// No folder is named, so parsing fails and the program ends with code 2.
TEST(AdvisorSimProgram, BadCommandLineExitsWithTwo) {
  int err = -1;
  pid_t pid = spawn_sim({"--steps", "1"}, &err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 2);
  close(err);
}

// Starts the program serving `files` every 50 ms and waits until it is up.
pid_t start_serving(const fs::path& files, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--files", files.string(), "--interval", "0.05"};
  args.insert(args.end(), extra.begin(), extra.end());
  int err = -1;
  pid_t pid = spawn_sim(args, &err);
  if (pid <= 0) return pid;
  // Waiting for the first line means that the caller's next request or signal meets a program that
  // is ready.
  std::string line;
  char c;
  while (read(err, &c, 1) == 1 && c != '\n') line += c;
  close(err);
  return pid;
}

// A folder that is missing or cannot be read counts as 0 or stops the count, without throwing.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// An order through the advisor path, answered by the running program on the
// real clock; then the same order again, and an order to a silent advisor.
TEST(AdvisorSimProgram, OrdersThroughTheBridgeFolder) {
  testing::AppDirFixture app;
  const fs::path files = app.home() / "Common/Files";
  const fs::path bridge_dir = files / "pelmora/bridge";
  const fs::path archive = app.app_dir() / "data/bridge/archive";
  fs::create_directories(files);
  app.env().set("EA_BRIDGE_FILES_DIR", files.string());
  // The store is shared by the whole process, and an intent left by another test could be answered
  // from its record.
  bridge::intent_store().clear();

  pid_t pid = start_serving(files);
  ASSERT_GT(pid, 0);
  Json signal{{"signal_id", "sig_prog_1"}, {"strategy_id", "ema_macd"}, {"action", "OPEN"}, {"side", "BUY"},
              {"entry_price", 2650.0}, {"volume_lots", 0.02}, {"sl_price", 0}, {"tp_price", 0}};
  Json r = bridge::dispatch_execution(signal, "ea_bridge", "XAUUSD", std::nullopt);
  EXPECT_EQ(r["status"], "FILLED") << r.dump();
  EXPECT_GT(r["ticket"].get<long long>(), 0);
  const std::string intent = r["intent_id"].get<std::string>();
  // A position of 0 means the id starts with this text, which joins signal, strategy, action and
  // side. What follows is not fixed here.
  EXPECT_EQ(intent.rfind("sig_prog_1_ema_macd_OPEN_BUY_", 0), 0u) << intent;
  Json request = read_json_file(archive / "sig_prog_1.request.json");
  EXPECT_EQ(request["intent_id"], intent);
  EXPECT_EQ(request["action"], "OPEN");
  EXPECT_EQ(request["side"], "BUY");
  EXPECT_EQ(request["symbol"], "XAUUSD");
  EXPECT_EQ(read_json_file(archive / "sig_prog_1.report.json")["status"], "FILLED");
  // A report that has been handled is found in the archive and no longer in from_ea.
  EXPECT_FALSE(fs::exists(bridge_dir / "from_ea/sig_prog_1.report.json"));

  // The same intent within 300 s: the recorded fill, and no new file.
  const std::size_t archived = files_in(archive);
  Json again = bridge::dispatch_execution(signal, "ea_bridge", "XAUUSD", std::nullopt);
  EXPECT_EQ(again["status"], "FILLED");
  EXPECT_EQ(again["ticket"], r["ticket"]);
  EXPECT_EQ(files_in(bridge_dir / "to_ea"), 0u);
  EXPECT_EQ(files_in(archive), archived);
  // The first program has to be gone before the silent one starts on the same folder, or it would
  // answer the order.
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);

  // A silent advisor and a wait limit of 2 s from the override file.
  pid = start_serving(files, {"--silent"});
  ASSERT_GT(pid, 0);
  const fs::path inbox = app.app_dir() / "data/inbox/execution_report.json";
  // The wait limit is read from a file beside the report path, with the same name but ending in
  // .timeout.
  write_file(app.app_dir() / "data/inbox/execution_report.timeout", "2");
  Json quiet = signal;
  // A new id keeps this order from being answered with the fill recorded above.
  quiet["signal_id"] = "sig_prog_2";
  Json t = bridge::dispatch_execution(quiet, "ea_bridge", "XAUUSD", inbox);
  EXPECT_EQ(t["status"], "TIMEOUT");
  EXPECT_EQ(t["reason"], "EA_BRIDGE_TIMEOUT");
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  bool logged = false;
  for (const auto& e : fs::directory_iterator(app.app_dir() / "logs")) {
    // Only the start of the log's name is fixed, so every matching file is searched for the quoted
    // id.
    if (e.path().filename().string().rfind("mt5_exec_stats.", 0) != 0) continue;
    logged = logged || read_file(e.path()).find("\"sig_prog_2\"") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  bridge::intent_store().clear();
}

// The engine's market read against what the running program published.
TEST(AdvisorSimProgram, LiveSourceAndEngineRequestFromThePublishedFiles) {
  testing::AppDirFixture app;
  const fs::path files = app.home() / "Common/Files";
  fs::create_directories(files);
  app.env().set("EA_BRIDGE_FILES_DIR", files.string());
  // The hub is shared by the process, so anything it kept from an earlier test has to go first.
  bridge::hub().reset();
  int err = -1;
  pid_t pid = spawn_sim({"--files", files.string(), "--once"}, &err);
  ASSERT_GT(pid, 0);
  // The program has ended by now, so the files are complete and no longer change.
  ASSERT_EQ(wait_exit(pid), 0);
  close(err);

  bridge::EABridgeLiveSource source("XAUUSD", "M5", app.app_dir());
  ASSERT_TRUE(source.connect());
  EXPECT_EQ(source.snapshot_path.parent_path(), files / "pelmora/bridge");
  // Taken before the snapshot: the id ends in the epoch second of its making, which therefore
  // cannot be earlier than this.
  const long long before = base::now_epoch_s();
  auto snap = source.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["bars"].size(), 300u);
  EXPECT_EQ((*snap)["market"]["spread_p90_30m"], 20.0);  // the stand-in's 20-point spread on every bar
  const std::string id = (*snap)["ai_trade_plan"]["signal_id"].get<std::string>();
  ASSERT_EQ(id.rfind("ea_live_XAUUSD_", 0), 0u) << id;
  // The prefix ea_live_XAUUSD_ is 15 characters long, so the number starts at index 15.
  EXPECT_GE(std::stoll(id.substr(15)), before);

  Json request = bridge::to_engine_request(*snap);
  EXPECT_EQ(request["symbol"], "XAUUSD");
  EXPECT_EQ(request["timeframe"], "M5");
  EXPECT_EQ(request["market_metrics"]["spread_p90_30m"], 20.0);
  EXPECT_EQ(request["ai_trade_plan"]["signal_id"], id);
  EXPECT_EQ(request["account_metrics"]["equity"], 10000.0);
  bridge::hub().reset();
}
#endif

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::advisor_sim
