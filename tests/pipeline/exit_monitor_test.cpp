/*
 * Drives the exit monitor's pass over one open position with scripted services, and checks its
 * helpers alone. A pass takes a stored state, looks at the terminal's view and the quote, and may
 * send a close through the stop watch, the macro escape or the exit optimizer. A close it then
 * sees is booked, sealed in the state and the guard file, and followed by a reset of the position
 * fields. The monitor remembers things between passes, such as the tracked position, the pass
 * count and the last histogram, so tests reset it before they rely on it. Time, waits and terminal
 * answers come from fakes, which makes figures and labels exact.
 */
#include "pipeline/daemon/exit_monitor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "market/context_services.hpp"
#include "platform/terminal.hpp"
#include "positions/exit_market_sensor.hpp"
#include "positions/terminal_deals.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr long long kTicket = 7001;

// The writer_owner of pipeline matters: it makes the monitor itself book a close that arrives by
// report. Price 2001 lies between the stop at 1995 and the target at 2010, so nothing triggers
// until a test changes something.
Json open_state() {
  return Json{{"position_open", true},
              {"position_ticket", kTicket},
              {"position_side", "BUY"},
              {"position_entry", 2000.0},
              {"position_price", 2001.0},
              {"position_sl", 1995.0},
              {"position_tp", 2010.0},
              {"position_vol", 0.05},
              {"position_time", base::now_epoch() - 600.0},
              {"position_signal_id", "sig_a"},
              {"position_decision_id", "dec_a"},
              {"position_strategy_id", "ema_macd"},
              {"position_attribution", {{"writer_owner", "pipeline"}, {"strategy_id", "ema_macd"}}},
              {"l2_partial_closed", false},
              {"_mt5_absent_count", 0}};
}

// What the terminal reports while the position lives. The ticket and levels agree with open_state,
// so a pass that reads both finds no absence and no change of position.
Json open_view() {
  return Json{{"position_open", true},  {"position_ticket", kTicket}, {"position_side", "BUY"},
              {"position_entry", 2000.0}, {"position_price", 2001.0}, {"position_sl", 1995.0},
              {"position_tp", 2010.0},  {"position_vol", 0.05},       {"balance", 10000.0},
              {"equity", 10005.0},      {"positions_all", Json::array({{{"ticket", kTicket}, {"side", "BUY"}}})}};
}

Json flat_view() {
  return Json{{"position_open", false}, {"positions_all", Json::array()}, {"balance", 10000.0}, {"equity", 10000.0}};
}

// One call of finalize_position_closure, flattened. Its reason and ticket are taken from the call
// itself, so they can be checked apart from what the pass later writes into the state.
struct Booking {
  std::string reason;
  long long ticket = 0;
  double exit_price = 0;
  double pnl = 0;
  CloseFigureSource source = CloseFigureSource::engine_estimate;
};

// A scripted position book, terminal and optimizer around one pass.
class ExitPassTest : public ::testing::Test {
 protected:
  // The monitor's memory belongs to the process and not to the fixture. Without the reset, a
  // position tracked or passes counted in one test would carry over into the next.
  void SetUp() override { reset_exit_monitor_state(); }
  void TearDown() override { reset_exit_monitor_state(); }

  // The lambdas capture this and read the members when they are called, so a test can change the
  // view, quote or decision between passes, or even within one through on_request. The returned
  // services must not outlive the fixture.
  ExitPassServices services() {
    ExitPassServices s;
    s.process_ea_reports = [this](const Json& state) {
      Json out = state;
      if (closed_by_report) out["position_open"] = false;
      return out;
    };
    s.reconcile_positions = [this](const Json& state) {
      ++reconciles;
      return state;
    };
    s.load_state = [this] { return stored; };
    // Replaces the stored state and also keeps a copy, so a test can tell the first save of a pass
    // from its last.
    s.save_state = [this](Json& state) {
      stored = state;
      saved.push_back(state);
    };
    s.get_mt5_position_state = [this] { return view; };
    s.get_price = [this] { return quote; };
    // The request is recorded before the claim is looked at, so requests counts attempts,
    // including those a live claim refuses. The hook also runs in either case, which lets a test
    // close the position while the monitor waits.
    s.write_trade_request = [this](const positions::TradeRequest& r) -> std::optional<std::string> {
      requests.push_back(r);
      if (on_request) on_request();
      // A live close claim of the position: the request is not written.
      if (claimed_by) return std::nullopt;
      return r.sig_id.value_or("generated");
    };
    s.close_claimed_by = [this](long long) { return claimed_by; };
    s.get_macro_event_signal = [this] { return macro_event; };
    s.analyze_all_sessions = [this] { return session_reading; };
    s.renew_vol_multiplier = [this] { ++vol_renewals; };
    // The context comes as a pointer, null when the pass has none. It is copied by value so that a
    // test can compare it after the pass has ended.
    s.evaluate_exit = [this](double, double, const positions::ExitPosition&, const Json&, double, const std::string&,
                             const std::string& regime, const positions::MarketContext* ctx) {
      regimes.push_back(regime);
      contexts.push_back(ctx ? std::optional<positions::MarketContext>(*ctx) : std::nullopt);
      return decision;
    };
    // Returns the number of actions in both places of the pair, so the fake presents each of them
    // as carried out.
    s.execute_exit_actions = [this](const Json& actions, Json&, double, double) {
      executed.push_back(actions);
      if (on_request) on_request();
      return std::make_pair(static_cast<int>(actions.size()), static_cast<int>(actions.size()));
    };
    // A refused booking is recorded too, so bookings counts attempts and not successes. With
    // ledger_refuses set, the answer is not_booked and the profit change 0, while the figure is
    // still handed back.
    s.finalize_position_closure = [this](Json& snapshot, const positions::CloseFigure& figure, double,
                                         const std::string& reason, double) {
      bookings.push_back({reason, snapshot.value("position_ticket", Json(0)).get<long long>(), figure.exit_price,
                          figure.pnl, figure.source});
      positions::ClosureBooking b;
      b.status = ledger_refuses ? positions::ClosureBooking::Status::not_booked
                                : positions::ClosureBooking::Status::booked;
      b.decision_id = reason;
      b.figure = figure;
      b.total_pnl_change = ledger_refuses ? 0.0 : figure.pnl;
      return b;
    };
    // Answers for the fixture's ticket alone; a lookup under another number finds no deal even
    // when one is scripted.
    s.known_close_deal = [this](long long ticket) -> std::optional<positions::CloseFigure> {
      if (!terminal_deal || ticket != kTicket) return std::nullopt;
      return terminal_deal;
    };
    s.request_close_deals = [this] { ++deal_requests; };
    s.read_bars = [this](int, const std::string&, const std::string&) { return bars; };
    // Records the seconds and returns at once, so the waits of a pass cost no time and their
    // lengths can be checked.
    s.wait = [this](double seconds) { waits.push_back(seconds); };
    return s;
  }

  void pass() { _run_exit_monitoring_cycle(stored, services()); }
  // The terminal and the stored state after the advisor closed the position.
  void close_in_terminal() {
    view = flat_view();
    stored["position_open"] = false;
  }
  Json guard_file() const { return testing::read_json_file(app_.app_dir() / "data/runtime_open_guard.json"); }

  testing::AppDirFixture app_;
  // Must stand before stored: members are initialised in the order of their declaration, and
  // open_state reads the clock for position_time.
  testing::ClockGuard clock_;
  platform::FakeTerminalGuard terminal_;  // a terminal without deals: profits are estimated
  Json stored = open_state();
  Json view = open_view();
  bridge::HubPrice quote{2001.0, 2001.2, 0.2, "mt5", 1.0};
  Json macro_event = Json{{"tier", "NONE"}};
  // A failed reading by default, so the optimizer works with an empty regime unless a test
  // supplies one.
  std::shared_ptr<const Json> session_reading = std::make_shared<const Json>(Json{{"error", "no quote"}});
  std::vector<std::string> regimes;  // the regime of each optimizer call
  std::vector<std::optional<positions::MarketContext>> contexts;  // the market context of each optimizer call
  Json bars = Json::array();  // the M5 bars the feed hands out
  positions::ExitDecision decision;
  bool closed_by_report = false;
  bool ledger_refuses = false;  // the trading ledger cannot be written: nothing is booked
  std::optional<positions::CloseFigure> terminal_deal;
  std::optional<std::string> claimed_by;  // the origin of a live close claim of the position
  int deal_requests = 0;
  // Runs inside a trade request or an optimizer action, before the monitor looks at the terminal
  // again. Left empty, the position simply stays open after the request.
  std::function<void()> on_request;
  std::vector<positions::TradeRequest> requests;
  std::vector<Json> executed;
  std::vector<Booking> bookings;
  std::vector<Json> saved;
  std::vector<double> waits;
  int reconciles = 0;
  int vol_renewals = 0;
};

TEST(ExitSltpCheck, StopsTargetsSpreadAndSide) {
  testing::ClockGuard clock;
  // A buy's stop is tested on the bid and its target on the ask; a sell is the mirror image, with
  // the stop on the ask and the target on the bid. Touching a level is enough. The spread counts
  // in hundredths: 1995.6 - 1994.0 = 1.6 gives 160 and suppresses the test, while 1995.5 - 1994.0
  // = 1.5 gives 150 and still lets it run. A level of 0 means there is none.
  struct Case {
    const char* name;
    double bid, ask, sl, tp;
    const char* side;
    bool open;
    bool want;
  } cases[] = {
      {"buy bid at the stop", 1995.0, 1995.2, 1995.0, 2010.0, "BUY", true, true},
      {"buy above the stop", 1995.1, 1995.3, 1995.0, 2010.0, "BUY", true, false},
      {"buy target by the ask while the bid is below", 2009.8, 2010.0, 1995.0, 2010.0, "BUY", true, true},
      {"empty side reads as buy", 1994.0, 1994.2, 1995.0, 0.0, "", true, true},
      {"spread 160 suppresses", 1994.0, 1995.6, 1995.0, 2010.0, "BUY", true, false},
      {"spread 150 still tests", 1994.0, 1995.5, 1995.0, 2010.0, "BUY", true, true},
      {"stop 0 never triggers", 1900.0, 1900.2, 0.0, 2010.0, "BUY", true, false},
      {"sell ask at the stop", 2004.8, 2005.0, 2005.0, 1990.0, "SELL", true, true},
      {"sell target by the bid", 1990.0, 1990.2, 2005.0, 1990.0, "SELL", true, true},
      {"no position", 1990.0, 1990.2, 1995.0, 2010.0, "BUY", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json state{{"position_open", c.open}, {"position_side", c.side}, {"position_sl", c.sl}, {"position_tp", c.tp}};
    // The check reads the position through the same view that a pass uses, so the table covers
    // both the reading of the fields and the comparison.
    SltpCheck check = _check_sltp_conditions(c.bid, c.ask, read_exit_position_view(state));
    EXPECT_EQ(check.triggered, c.want);
    EXPECT_EQ(check.action, c.want ? "CLOSE" : "");
  }
}

TEST(ExitPositionViewReader, OddAndMissingFields) {
  // Three forms of the side are told apart: side_word is the trimmed upper-case text, side is the
  // parsed value, and side_text is the word to send on. An absent or null side has no word but
  // reads as BUY; "none" is a side of its own; "long" stays as LONG with no parsed side.
  struct Case {
    const char* name;
    Json state;
    long long ticket;
    std::string side_word;
    std::optional<Side> side;
    std::string side_text;
    double sl;
    double volume;
    std::string owner;
    // False when a field cannot be read at all. The view itself still fills in 0.0 for a stop of
    // "abc", but it then holds an error text in place of the optimizer's position.
    bool optimizer_reads;
  } cases[] = {
      {"as the terminal writes it",
       {{"position_open", true}, {"position_ticket", 7001}, {"position_side", "SELL"}, {"position_sl", 2005.0},
        {"position_vol", 0.05}, {"position_strategy_id", "ema_macd"}},
       7001, "SELL", Side::sell, "SELL", 2005.0, 0.05, "ema_macd", true},
      {"ticket and stop written as text",
       {{"position_open", true}, {"position_ticket", "7001"}, {"position_side", "BUY"}, {"position_sl", "1995.5"}},
       7001, "BUY", Side::buy, "BUY", 1995.5, 0.0, "", true},
      {"side in lower case with spaces", {{"position_open", true}, {"position_side", " sell "}}, 0, "SELL",
       Side::sell, "SELL", 0.0, 0.0, "", true},
      {"absent side and stop", {{"position_open", true}, {"position_ticket", 5}}, 5, "", Side::buy, "BUY", 0.0,
       0.0, "", true},
      {"null side", {{"position_open", true}, {"position_side", nullptr}}, 0, "", Side::buy, "BUY", 0.0, 0.0, "",
       true},
      {"no side named", {{"position_open", true}, {"position_side", "none"}}, 0, "NONE", Side::none, "NONE", 0.0,
       0.0, "", true},
      {"a word that is no side", {{"position_open", true}, {"position_side", "long"}}, 0, "LONG", std::nullopt,
       "LONG", 0.0, 0.0, "", true},
      {"owner from the attribution",
       {{"position_open", true},
        {"position_strategy_id", "  "},
        {"position_attribution", {{"strategy_id", " grid_osc "}}}},
       0, "", Side::buy, "BUY", 0.0, 0.0, "grid_osc", true},
      {"a stop that is no number", {{"position_open", true}, {"position_sl", "abc"}, {"position_vol", true}}, 0, "",
       Side::buy, "BUY", 0.0, 0.0, "", false},
      {"no map", Json::array(), 0, "", Side::buy, "BUY", 0.0, 0.0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A state that is no map is accepted as well and yields the defaults rather than an exception.
    const ExitPositionView v = read_exit_position_view(c.state);
    EXPECT_EQ(v.ticket, c.ticket);
    EXPECT_EQ(v.side_word, c.side_word);
    EXPECT_EQ(v.side, c.side);
    EXPECT_EQ(v.side_text(), c.side_text);
    EXPECT_DOUBLE_EQ(v.sl, c.sl);
    EXPECT_DOUBLE_EQ(v.volume, c.volume);
    EXPECT_EQ(v.owner_strategy, c.owner);
    // Exactly one of the two is present: a readable position for the optimizer, or the text saying
    // why there is none.
    EXPECT_EQ(v.optimizer.has_value(), c.optimizer_reads);
    EXPECT_EQ(v.optimizer_error.empty(), c.optimizer_reads);
    if (v.optimizer) {
      EXPECT_EQ(v.optimizer->ticket, c.ticket);
      EXPECT_DOUBLE_EQ(v.optimizer->sl, c.sl);
    }
  }
}

TEST_F(ExitPassTest, StopTouchClosesBooksSealsAndResets) {
  // The bid of 1994.9 is below the stop at 1995.0, and the spread of 0.2, or 20 hundredths, is too
  // small to suppress the test.
  quote = bridge::HubPrice{1994.9, 1995.1, 0.2, "mt5", 1.0};
  on_request = [this] { close_in_terminal(); };
  pass();

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].action, "CLOSE");
  EXPECT_EQ(requests[0].side, "BUY");
  EXPECT_EQ(requests[0].ticket, kTicket);
  EXPECT_DOUBLE_EQ(requests[0].vol, 0.05);
  // The request carries the position's own signal and decision ids, which ties the close to the
  // entry that opened it.
  EXPECT_EQ(requests[0].sig_id.value_or(""), "sig_a");
  EXPECT_EQ(requests[0].decision_id.value_or(""), "dec_a");
  EXPECT_EQ(requests[0].request_origin, "pipeline_sltp");
  EXPECT_EQ(waits, std::vector<double>{1.5});

  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_EQ(bookings[0].reason, "SLTP_CLOSE_DETECTED");
  EXPECT_EQ(bookings[0].ticket, kTicket);
  // The midpoint of 1994.9 and 1995.1, which here equals the stop.
  EXPECT_DOUBLE_EQ(bookings[0].exit_price, 1995.0);
  EXPECT_DOUBLE_EQ(bookings[0].pnl, -25.0);  // estimated: (1995 - 2000) x 0.05 x 100

  EXPECT_EQ(stored["position_open"], false);
  // The reset clears the ticket and side, so the last_closed fields are what still tells which
  // position this was.
  EXPECT_EQ(stored["position_ticket"], 0);
  EXPECT_TRUE(stored["position_side"].is_null());
  EXPECT_EQ(stored["last_closed_side"], "BUY");
  EXPECT_EQ(stored["last_closed_ticket"], kTicket);
  EXPECT_EQ(stored["last_close_action"], "SLTP_CLOSE_DETECTED");
  EXPECT_EQ(stored["last_closed_strategy"], "ema_macd");
  const Json guard = guard_file();
  EXPECT_EQ(guard["last_closed_side"], "BUY");
  EXPECT_EQ(guard["last_closed_strategy"], "ema_macd");
  // Exact equality holds because the clock moves just when a test advances it and the wait is a
  // fake.
  EXPECT_DOUBLE_EQ(guard["last_close_time"].get<double>(), base::now_epoch());
  // The close sets the pass count back to 0, although this pass itself had been run.
  EXPECT_EQ(exit_monitor_pass_count(), 0);
}

// The stop is touched while another road's close of the position (the
// dashboard's panic) awaits its report: the stop watch writes no request,
// and the close its wait then sees is that road's, labelled by it (the
// report's close), never a stop-out; while its report has not come, the
// close is left to the passes that watch a position gone, and the report
// books it when it comes. The stop watch's own earlier close, still the live
// claim, keeps the stop watch's label.
TEST_F(ExitPassTest, ACloseIsLabelledByTheRoadThatClaimedIt) {
  struct Case {
    const char* name;
    const char* claimant;
    bool report_with_the_close;
    const char* label;
  } cases[] = {
      {"the panic's close, its report taken in the wait", "manual_panic", true, "EA_REPORT_CLOSE_DETECTED"},
      {"the panic's close, its report a pass late", "manual_panic", false, "EA_REPORT_CLOSE_DETECTED"},
      {"the stop watch's own earlier close", "pipeline_sltp", false, "SLTP_CLOSE_DETECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_exit_monitor_state();
    stored = open_state();
    view = open_view();
    bookings.clear();
    closed_by_report = false;
    // With a claimant set, the fake refuses the stop watch's request but still runs the hook, so
    // the close appears during the wait although the watch has sent nothing.
    claimed_by = c.claimant;
    quote = bridge::HubPrice{1994.9, 1995.1, 0.2, "mt5", 1.0};
    on_request = [&] {
      close_in_terminal();
      closed_by_report = c.report_with_the_close;
    };
    pass();
    // The position is gone but its report is not here yet. The pass counts one absence and keeps
    // the ticket, since a booking now would need a label that nobody has confirmed.
    if (std::string(c.claimant) == "manual_panic" && !c.report_with_the_close) {
      EXPECT_TRUE(bookings.empty());
      EXPECT_EQ(stored["_mt5_absent_count"], 1);
      EXPECT_EQ(stored["position_ticket"], kTicket);
      // The panic's report comes.
      on_request = nullptr;
      // The hook is off and the claim gone, so the report alone makes this pass book the close.
      closed_by_report = true;
      claimed_by.reset();
      pass();
    }
    ASSERT_EQ(bookings.size(), 1u);
    EXPECT_EQ(bookings[0].reason, c.label);
    EXPECT_EQ(bookings[0].ticket, kTicket);
    EXPECT_EQ(stored["last_close_action"], c.label);
    EXPECT_EQ(stored["last_closed_ticket"], kTicket);
  }

  // The exit optimizer's close, refused under the panic's claim, likewise.
  SCOPED_TRACE("the exit optimizer under the panic's claim");
  reset_exit_monitor_state();
  stored = open_state();
  view = open_view();
  bookings.clear();
  claimed_by = "manual_panic";
  // Back between the stop and the target, so the stop watch keeps quiet and the optimizer's
  // decision is what leads to the close.
  quote = bridge::HubPrice{2001.0, 2001.2, 0.2, "mt5", 1.0};
  decision.should_exit = true;
  decision.detail = Json{{"actions", Json::array({{{"action", "CLOSE"}, {"volume", 0.05}}})}};
  on_request = [this] {
    close_in_terminal();
    closed_by_report = true;
  };
  pass();
  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_EQ(bookings[0].reason, "EA_REPORT_CLOSE_DETECTED");
  EXPECT_EQ(stored["last_close_action"], "EA_REPORT_CLOSE_DETECTED");
}

TEST_F(ExitPassTest, StopRequestWithThePositionStillOpenGoesOn) {
  quote = bridge::HubPrice{1994.9, 1995.1, 0.2, "mt5", 1.0};
  // No hook is set, so the view still shows the position after the wait. A request that was sent
  // does not count as a close: nothing is booked and the state stays open.
  pass();
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_TRUE(bookings.empty());
  EXPECT_EQ(stored["position_open"], true);
}

TEST_F(ExitPassTest, ThirdAbsentPassBooksAnExternalClose) {
  // The terminal is flat although no close was requested. A single such look may be a gap in the
  // terminal's data, so the count has to reach 3 before the close is booked.
  view = flat_view();
  pass();
  pass();
  EXPECT_TRUE(bookings.empty());
  EXPECT_EQ(stored["_mt5_absent_count"], 2);
  pass();
  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_EQ(bookings[0].reason, "EXTERNAL_CLOSE_DETECTED");
  EXPECT_EQ(bookings[0].ticket, kTicket);
  EXPECT_EQ(stored["last_close_action"], "EXTERNAL_CLOSE_DETECTED");
  EXPECT_EQ(stored["last_closed_ticket"], kTicket);
  EXPECT_EQ(stored["last_closed_side"], "BUY");
  EXPECT_EQ(stored["_mt5_absent_count"], 0);
  EXPECT_EQ(stored["position_open"], false);
  EXPECT_TRUE(requests.empty());
}

// The trading ledger refuses the stop-out's booking (a full disk): the
// position is kept, flat, for the next pass, which books it under the same
// reason; nothing is sealed before it is booked.
TEST_F(ExitPassTest, ACloseTheLedgerCannotTakeIsBookedAtTheNextPassUnderItsOwnReason) {
  ledger_refuses = true;
  quote = bridge::HubPrice{1994.9, 1995.1, 0.2, "mt5", 1.0};
  on_request = [this] { close_in_terminal(); };
  pass();
  // This is the refused attempt. The missing last_closed_ticket below shows that sealing comes
  // after a successful booking.
  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_FALSE(stored.contains("last_closed_ticket"));
  EXPECT_EQ(stored["position_ticket"], kTicket);
  EXPECT_EQ(stored["position_open"], false);
  // One short of the limit, so a single further absent look is enough to book the close instead of
  // three new ones.
  EXPECT_EQ(stored["_mt5_absent_count"], kMt5AbsentPassesForClose - 1);

  ledger_refuses = false;
  // exit_pass_state decides whether a loaded state holds something to watch. The state is already
  // flat here, yet it must be returned, or the unbooked close would be lost.
  auto state = exit_pass_state(stored);
  ASSERT_TRUE(state);
  _run_exit_monitoring_cycle(*state, services());
  ASSERT_EQ(bookings.size(), 2u);
  EXPECT_EQ(bookings[1].reason, "SLTP_CLOSE_DETECTED");
  EXPECT_EQ(bookings[1].ticket, kTicket);
  EXPECT_EQ(stored["last_closed_ticket"], kTicket);
  EXPECT_EQ(stored["last_close_action"], "SLTP_CLOSE_DETECTED");
  // Cleared once the booking has succeeded, so that a later close cannot take over the old reason.
  EXPECT_EQ(stored["_unbooked_close_reason"], "");
  EXPECT_EQ(requests.size(), 1u);  // one close request
}

// A position the terminal closed by itself: its deals are asked for at the
// first absent look; a deal known by the third books the account's figure,
// else the estimate is booked and waits for the deal.
TEST_F(ExitPassTest, AnExternalCloseTakesTheTerminalsDealWhenItIsKnown) {
  struct Case {
    const char* name;
    std::optional<positions::CloseFigure> deal;
    CloseFigureSource booked;
    bool awaits;
  } cases[] = {
      {"the deal known", positions::CloseFigure{1995.0, -25.1, CloseFigureSource::terminal_deal},
       CloseFigureSource::terminal_deal, false},
      {"no deal yet", std::nullopt, CloseFigureSource::engine_estimate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_exit_monitor_state();
    stored = open_state();
    view = flat_view();
    bookings.clear();
    deal_requests = 0;
    terminal_deal = c.deal;
    pass();
    // The deal is asked for at the first absent look and not again, which leaves two passes for it
    // to arrive before the count is full.
    EXPECT_EQ(deal_requests, 1);
    pass();
    pass();
    EXPECT_EQ(deal_requests, 1);
    ASSERT_EQ(bookings.size(), 1u);
    EXPECT_EQ(bookings[0].source, c.booked);
    // The quote stays above the entry of 2000, so an estimate for this BUY would be a gain; the
    // loss of 25.1 can come from the deal alone.
    if (c.deal) EXPECT_DOUBLE_EQ(bookings[0].pnl, -25.1);
    // The list is keyed by the ticket as text and outlives the reset of the position, so a late
    // deal can still be matched. The pointer is null when the key is absent, hence the test before
    // contains.
    const Json* awaiting = base::json_find(stored, positions::kCloseFiguresAwaitingKey);
    EXPECT_EQ(awaiting && awaiting->contains(std::to_string(kTicket)), c.awaits);
  }
}

TEST_F(ExitPassTest, TwoAbsentPassesThenThePositionAgainBookNothing) {
  view = flat_view();
  pass();
  pass();
  // The position is back before the third absent look. The count must fall to 0 and not stay at 2,
  // or one later gap would be enough to book a close that never happened.
  view = open_view();
  pass();
  EXPECT_TRUE(bookings.empty());
  EXPECT_EQ(stored["_mt5_absent_count"], 0);
  EXPECT_EQ(stored["position_open"], true);
  EXPECT_FALSE(stored.contains("last_close_action"));
}

TEST_F(ExitPassTest, AbsenceIsCountedThroughLoadsThatAlreadyShowTheTerminalFlat) {
  // Loads overlay the terminal's view: once it shows no position, the loaded
  // state is flat with no ticket and no absence count.
  const Json flat_load{{"position_open", false}, {"position_ticket", 0}, {"position_side", nullptr},
                       {"_mt5_absent_count", 0}, {"last_closed_ticket", 5}};
  EXPECT_FALSE(exit_pass_state(flat_load));  // nothing tracked yet
  ASSERT_TRUE(exit_pass_state(stored));
  pass();  // the position is open and watched
  view = flat_view();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    // The stored absence count comes back too, over a load without the ticket.
    Json load = flat_load;
    load["_mt5_absent_count"] = i - 1;
    // The tracked ticket is put back into the flat load while the load's own count is kept. The
    // rounds therefore start at 0, 1 and 2, and the third reaches the limit.
    auto state = exit_pass_state(load);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["position_ticket"], kTicket);
    EXPECT_EQ((*state)["_mt5_absent_count"], i - 1);
    _run_exit_monitoring_cycle(*state, services());
  }
  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_EQ(bookings[0].reason, "EXTERNAL_CLOSE_DETECTED");
  EXPECT_EQ(stored["last_closed_ticket"], kTicket);
  EXPECT_EQ(stored["last_closed_side"], "BUY");
  EXPECT_FALSE(exit_pass_state(flat_load));  // booked: nothing left to watch
}

TEST_F(ExitPassTest, ATrackedPositionBookedElsewhereIsDropped) {
  // An ordinary pass makes the monitor track the position, which the calls below then have to give
  // up.
  pass();
  Json booked{{"position_open", false}, {"_mt5_absent_count", 0}, {"last_closed_ticket", kTicket}};
  EXPECT_FALSE(exit_pass_state(booked));
  // With the matching ticket gone, a position that was merely hidden would come back. That nothing
  // is returned shows the tracking itself was dropped.
  booked["last_closed_ticket"] = 1;
  EXPECT_FALSE(exit_pass_state(booked));  // and forgotten
}

TEST_F(ExitPassTest, ReportCloseIsBookedOnlyForThePipelinesPosition) {
  closed_by_report = true;
  pass();
  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_EQ(bookings[0].reason, "EA_REPORT_CLOSE_DETECTED");
  // The midpoint of the quote, (2001.0 + 2001.2) / 2.
  EXPECT_DOUBLE_EQ(bookings[0].exit_price, 2001.1);
  EXPECT_EQ(stored["last_close_action"], "EA_REPORT_CLOSE_DETECTED");

  bookings.clear();
  stored = open_state();
  // Without the pipeline as writer the monitor books nothing, which keeps the profit from being
  // counted twice. It still seals and resets the position, as the assertions on the state show.
  stored["position_attribution"] = Json::object();
  pass();
  EXPECT_TRUE(bookings.empty());  // the report consumer books the others
  EXPECT_EQ(stored["last_close_action"], "EA_REPORT_CLOSE_DETECTED");
  EXPECT_EQ(stored["position_open"], false);
}

TEST_F(ExitPassTest, MacroBlockSendsAnEscapeClose) {
  // The quote lies well inside the stop and target and the optimizer has no decision, so the BLOCK
  // tier alone causes this close.
  macro_event = Json{{"tier", "BLOCK"}, {"reason", "NFP"}};
  on_request = [this] { close_in_terminal(); };
  pass();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_origin, "pipeline_macro_escape");
  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_EQ(bookings[0].reason, "MACRO_ESCAPE_CLOSE_DETECTED");
}

TEST_F(ExitPassTest, OptimizerCloseMarksStagesThenTheResetClearsThem) {
  decision.should_exit = true;
  decision.reason = "L2";
  decision.detail = Json{{"mark_l2_closed", true},
                         {"actions", Json::array({{{"action", "CLOSE"}, {"volume", 0.05}}})},
                         {"trail_debug", {{"profit_atr", 1.2}, {"phase", "L2"}}}};
  on_request = [this] { close_in_terminal(); };
  pass();
  ASSERT_EQ(executed.size(), 1u);
  // One second after the optimizer's actions, against 1.5 after a stop request.
  EXPECT_EQ(waits, std::vector<double>{1.0});
  // The stage flag was saved before the actions went out...
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.front()["l2_partial_closed"], true);
  // ...and the close resets it for the next position.
  ASSERT_EQ(bookings.size(), 1u);
  EXPECT_EQ(bookings[0].reason, "EXIT_OPTIMIZER_CLOSE_DETECTED");
  EXPECT_EQ(stored["l2_partial_closed"], false);
  EXPECT_EQ(stored["trailing_telemetry"], Json::object());

  // The file keeps the telemetry of the closed position although the reset has emptied it in the
  // state.
  const Json telemetry = testing::read_json_file(app_.app_dir() / "logs/trailing_telemetry_latest.json");
  EXPECT_EQ(telemetry["phase"], "L2");
  EXPECT_EQ(telemetry["ask"], 2001.2);
  EXPECT_EQ(telemetry["updated_at"], base::fmt_utc_z(base::now()));
  // No temporary file is left over beside the finished one.
  EXPECT_FALSE(fs::exists(app_.app_dir() / "logs/trailing_telemetry_latest.tmp"));
}

// A pass whose optimizer saved the state saves it again at its end only when
// something changed after that save: the telemetry of a trailing stop, set
// after the flags were saved, reaches the store.
TEST_F(ExitPassTest, ThePassSavesAgainOnlyWhatChangedAfterTheOptimizersSave) {
  // Marks a stage without an exit or telemetry, so nothing changes after the optimizer's save and
  // a second one would only repeat it.
  decision.detail = Json{{"mark_l1_done", true}};
  pass();
  ASSERT_EQ(saved.size(), 1u) << "the optimizer's save holds the whole pass";
  EXPECT_EQ(stored["l1_breakeven_done"], true);

  saved.clear();
  decision.detail = Json{{"trail_debug", {{"profit_atr", 0.8}, {"phase", "L1"}}}};
  pass();
  // The first save precedes the telemetry and the second carries it; with the first alone, the
  // trailing data would never reach the store.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved.front().contains("trailing_telemetry"));
  EXPECT_EQ(stored["trailing_telemetry"]["phase"], "L1");
  EXPECT_EQ(stored["trailing_telemetry"]["bid"], 2001.0);

  // The same telemetry at a later time is a change too.
  saved.clear();
  // Phase and profit stay as they were and just updated_at moves, yet this still requires the
  // second save.
  clock_.clock().advance(2.0);
  pass();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(stored["trailing_telemetry"]["updated_at"], base::fmt_utc_z(base::now()));
}

// The optimizer works in the regime of the tick's session reading, looked at
// where it is kept: trimmed, and empty for a failed reading, one that is no
// map or none at all.
TEST_F(ExitPassTest, TheOptimizerWorksInTheRegimeOfTheSessionReading) {
  // An error outranks the regime beside it: the reading with "no quote" and RANGE gives an empty
  // regime. A null pointer must be taken like any other reading without a regime.
  const struct {
    std::shared_ptr<const Json> reading;
    std::string regime;
  } cases[] = {
      {std::make_shared<const Json>(Json{{"regime", " STRONG_TREND "}, {"overall_direction", "BULLISH"}}),
       "STRONG_TREND"},
      {std::make_shared<const Json>(Json{{"error", "no quote"}, {"regime", "RANGE"}}), ""},
      {std::make_shared<const Json>(Json::array({"RANGE"})), ""},
      {std::make_shared<const Json>(Json{{"overall_direction", "NEUTRAL"}}), ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    session_reading = c.reading;
    // The fake adds one entry per optimizer call, so clearing the list lets the size check show
    // that each pass asks just once.
    regimes.clear();
    pass();
    ASSERT_EQ(regimes.size(), 1u);
    EXPECT_EQ(regimes[0], c.regime);
  }
}

// M5 bar maps as the feed writes them, closes rising with a wobble.
Json feed_bars(int n) {
  // The wobble makes every fourth step fall back: bar 3 closes at 2000 + 1.2 + 0.9 = 2002.1 and
  // bar 4 at 2000 + 1.6 = 2001.6. Each bar keeps low < open < close < high, and the times advance
  // by 300 seconds, one M5 bar.
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    const double c = 2000.0 + i * 0.4 + (i % 4) * 0.3;
    out.push_back({{"time", 1'800'000'000 + i * 300},
                   {"open", c - 0.2},
                   {"high", c + 0.9},
                   {"low", c - 1.1},
                   {"close", c},
                   {"tick_volume", 100 + (i % 7) * 10}});
  }
  return out;
}

// The market context the optimizer gets is the sensor's reading of the
// feed's bar maps, whichever way the pass reads them: bars it reads once for
// the indicators and the sensor (plain maps, in the feed's order or not,
// whole numbers, absent or null optional fields) and bars each reader takes
// its own way (numeric texts, a last bar without open, a bar without close,
// a bar that is no map).
TEST_F(ExitPassTest, TheOptimizersMarketContextIsTheSensorsReadingOfTheBars) {
  std::vector<std::pair<std::string, Json>> cases;
  cases.emplace_back("feed records", feed_bars(120));
  cases.emplace_back("few bars", feed_bars(30));
  cases.emplace_back("too few for the indicators", feed_bars(25));
  {
    Json b = feed_bars(120);
    for (auto& bar : b) {
      // The new map is built in full before it replaces the bar, because its values are read from
      // that same bar. They do not change, just the order in which they are inserted.
      Json shuffled{{"close", bar["close"]}, {"tick_volume", bar["tick_volume"]}, {"low", bar["low"]},
                    {"time", bar["time"]},   {"high", bar["high"]},               {"open", bar["open"]}};
      bar = std::move(shuffled);
    }
    cases.emplace_back("other key order", b);
  }
  {
    Json b = feed_bars(120);
    // Adding 1 before the cut keeps the high above its old value: 2000.9 becomes 2001.9 and then
    // 2001. A plain cut to 2000 could put a high below its own close.
    for (auto& bar : b) bar["high"] = static_cast<long long>(bar["high"].get<double>() + 1);
    b[5].erase("tick_volume");
    b[6]["tick_volume"] = nullptr;
    b[7].erase("open");
    b[8]["time"] = "later";
    cases.emplace_back("whole numbers and absent fields", b);
  }
  {
    Json b = feed_bars(120);
    // Bar 10 closes at 2000 + 4.0 + 0.6 = 2004.6, so the text stays close to the number it
    // replaces and within the bar's high and low.
    b[10]["close"] = "2004.5";
    b[11]["tick_volume"] = " 120 ";
    cases.emplace_back("numeric texts", b);
  }
  {
    Json b = feed_bars(120);
    // The last of the 120 bars, index 119.
    b[119].erase("open");
    cases.emplace_back("last bar without open", b);
  }
  {
    Json b = feed_bars(120);
    b[3].erase("close");
    cases.emplace_back("a bar without close", b);
  }
  {
    Json b = feed_bars(120);
    // A truth value where a price belongs; the expected outcome is again whatever the sensor makes
    // of the same list.
    b[3]["low"] = true;
    cases.emplace_back("a truth value", b);
  }
  {
    Json b = feed_bars(120);
    b[4]["open"] = Json::array();
    cases.emplace_back("an open that is no number", b);
  }
  {
    Json b = feed_bars(120);
    b[3] = Json::array({1, 2, 3});
    cases.emplace_back("a bar that is no map", b);
  }
  session_reading = std::make_shared<const Json>(Json{{"regime", "STRONG_TREND"}});
  for (const auto& [label, input] : cases) {
    SCOPED_TRACE(label);
    bars = input;
    contexts.clear();
    vol_renewals = 0;
    // The position stays open from case to case, because neither the quote nor the decision asks
    // for a close.
    pass();
    ASSERT_EQ(contexts.size(), 1u);
    // The volatility model is renewed where the pass looked it up: with the
    // indicators' bars.
    EXPECT_EQ(vol_renewals, input.size() >= static_cast<std::size_t>(kExitIndicatorMinBars) ? 1 : 0);
    std::optional<positions::MarketContext> expected;
    try {
      // The spread is worked out by subtraction and not written as 0.2: in doubles, 2001.2 -
      // 2001.0 is not exactly 0.2, and the comparison below is of exact text.
      expected = positions::get_exit_market_sensor().sense(input, *quote.bid, *quote.ask, *quote.ask - *quote.bid,
                                                           "STRONG_TREND");
    } catch (const std::exception&) {
      expected.reset();  // the pass goes on without a market context
    }
    // A list the indicators cannot take gives no context at all.
    if (input.size() < static_cast<std::size_t>(kExitIndicatorMinBars)) expected.reset();
    // Having no context is a result too: where the direct call throws, the pass must still reach
    // the optimizer, with a null context.
    ASSERT_EQ(contexts[0].has_value(), expected.has_value());
    if (!expected) continue;
    Json got = contexts[0]->to_json();
    Json want = expected->to_json();
    // The two contexts come from separate calls of the sensor, so their time stamps are no part of
    // the comparison.
    got.erase("timestamp_ms");
    want.erase("timestamp_ms");
    EXPECT_EQ(got.dump(), want.dump());
    // Without this check, two contexts that were both marked invalid could agree and the case
    // would prove nothing.
    EXPECT_TRUE(want["data_valid"].get<bool>());
  }
}

// The engine's pass takes the installed services' shared reading itself (no
// copy of it), and a reading that fails as the failure answer.
TEST(ExitSessionReading, TheEnginesPassSharesTheInstalledReading) {
  struct Kept : market::MarketContextServices {
    std::shared_ptr<const Json> reading = std::make_shared<const Json>(Json{{"regime", "RANGE"}});
    std::shared_ptr<const Json> shared_session_analysis(std::string_view) override { return reading; }
  };
  struct Failing : market::MarketContextServices {
    std::shared_ptr<const Json> shared_session_analysis(std::string_view) override {
      throw std::runtime_error("feed down");
    }
  };
  const auto kept = std::make_shared<Kept>();
  // The setter returns the services installed before, which are put back at the end because the
  // installation is shared by the whole process.
  auto prev = market::set_context_services(kept);
  const ExitPassServices s = default_exit_pass_services();
  // Comparing shared pointers compares addresses, so an equal copy of the reading would fail here.
  EXPECT_EQ(s.analyze_all_sessions(), kept->reading);
  market::set_context_services(std::make_shared<Failing>());
  // The services in s were built while Kept was installed, yet they answer from Failing. The
  // installed services are therefore looked up at each call and not fixed when s is made.
  const std::shared_ptr<const Json> failed = s.analyze_all_sessions();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, market::session_analysis_unavailable("feed down"));
  market::set_context_services(prev);
}

TEST_F(ExitPassTest, TheThirtiethPassReconciles) {
  // The count must stand at 29 without a reconcile. The second round shows that the step repeats
  // at pass 60 and is not a single event.
  for (int i = 1; i <= 29; ++i) pass();
  EXPECT_EQ(reconciles, 0);
  pass();
  EXPECT_EQ(reconciles, 1);
  for (int i = 1; i <= 29; ++i) pass();
  EXPECT_EQ(reconciles, 1);
  pass();
  EXPECT_EQ(reconciles, 2);
}

TEST_F(ExitPassTest, NoBidEndsThePassWithoutSaving) {
  // The pass has no price to test the stops against, so it must stop before it sends a request or
  // writes the state.
  quote = bridge::HubPrice{std::nullopt, std::nullopt, std::nullopt, "error", std::nullopt};
  pass();
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(requests.empty());
}

TEST_F(ExitPassTest, ReadFailuresCountButNeverCloseAfterAReload) {
  // Every pass starts from a reloaded state, whose load resets the count.
  view = Json{{"error", "file_missing"}};
  // Six passes are more than the five that force a close, but each starts from 0 and so ends at 1.
  // Failures are added up just while the count survives between passes.
  for (int i = 0; i < 6; ++i) {
    stored["_mt5_sync_err_count"] = 0;
    pass();
  }
  EXPECT_TRUE(bookings.empty());
  EXPECT_EQ(stored["position_open"], true);
  EXPECT_EQ(stored["_mt5_sync_err_count"], 1);
}

TEST_F(ExitPassTest, FiveReadFailuresInARowForceTheClose) {
  view = Json{{"error", "file_missing"}};
  // Here the count is not put back between passes, so the fifth failure reaches the limit.
  for (int i = 0; i < 5; ++i) pass();
  ASSERT_EQ(bookings.size(), 1u);
  // The booking's reason carries the read error after a colon, while last_close_action keeps the
  // bare label.
  EXPECT_EQ(bookings[0].reason, "MT5_SYNC_FORCED_CLOSE:file_missing");
  EXPECT_EQ(stored["last_close_action"], "MT5_SYNC_FORCED_CLOSE");
}

// Covers the seal on its own. It writes to two places, the state passed in and the guard file
// under the application directory.
class ExitCloseGuardTest : public ::testing::Test {
 protected:
  Json guard() const { return testing::read_json_file(app_.app_dir() / "data/runtime_open_guard.json"); }
  testing::AppDirFixture app_;
  testing::ClockGuard clock_;
};

TEST_F(ExitCloseGuardTest, SideWithoutStrategyAndStrategyWithoutSide) {
  // The file already holds keys that the seal does not own, which shows that it merges into the
  // file instead of rewriting it.
  testing::write_file(app_.app_dir() / "data/runtime_open_guard.json",
                      R"({"dedup": {"k": 1}, "position_open": false})");
  Json state = Json::object();
  // The lower-case side is stored in upper case, both in the state and in the guard file.
  _seal_close_guard(state, "sell", 42, "", 100.0);
  EXPECT_EQ(state["last_closed_side"], "SELL");
  EXPECT_EQ(state["last_closed_ticket"], 42);
  EXPECT_EQ(state["last_close_action"], "CLOSE");
  EXPECT_FALSE(state.contains("_strategy_close_times"));
  Json g = guard();
  EXPECT_EQ(g["last_closed_side"], "SELL");
  EXPECT_EQ(g["last_close_time"], 100.0);
  EXPECT_FALSE(g.contains("_strategy_close_times"));
  EXPECT_EQ(g["dedup"]["k"], 1);  // the other keys stay

  // The strategy is found through the attribution. Its name and close time go to the guard file,
  // while the state passed in gets neither.
  Json with_strategy{{"position_attribution", {{"strategy_id", "wyckoff"}}}};
  _seal_close_guard(with_strategy, "", 0, "close", 200.0);
  EXPECT_FALSE(with_strategy.contains("_strategy_close_times"));
  EXPECT_FALSE(with_strategy.contains("last_closed_strategy"));
  EXPECT_FALSE(with_strategy.contains("last_closed_ticket"));
  g = guard();
  EXPECT_EQ(g["_strategy_close_times"]["wyckoff"], 200.0);
  EXPECT_EQ(g["last_closed_strategy"], "wyckoff");
  EXPECT_EQ(g["last_closed_side"], "SELL");  // kept from the first seal
}

TEST_F(ExitCloseGuardTest, ADamagedGuardFileIsLeftAlone) {
  const fs::path path = app_.app_dir() / "data/runtime_open_guard.json";
  // Readable JSON, but a list and not a map, so there is nowhere to merge the seal into. The file
  // keeps its content, and the state in memory is sealed all the same.
  testing::write_file(path, "[1, 2]");
  Json state = Json::object();
  _seal_close_guard(state, "BUY", 1, "CLOSE", 5.0);
  EXPECT_EQ(testing::read_file(path), "[1, 2]");
  EXPECT_EQ(state["last_closed_side"], "BUY");
}

TEST(ExitResetPosition, ClearsThePositionKeepsTheStrategy) {
  Json state = open_state();
  state["l1_breakeven_done"] = true;
  state["trailing_telemetry"] = Json{{"phase", "L1"}};
  state["_mt5_absent_count"] = 2;
  // The stage flags, telemetry and absence count belong to one position and must not pass to the
  // next one. The strategy id is the exception and stays.
  _reset_position_state(state);
  EXPECT_EQ(state["position_open"], false);
  EXPECT_EQ(state["position_ticket"], 0);
  EXPECT_EQ(state["position_regime"], "UNKNOWN");
  EXPECT_EQ(state["position_signal_id"], "");
  EXPECT_EQ(state["l1_breakeven_done"], false);
  EXPECT_EQ(state["trailing_telemetry"], Json::object());
  EXPECT_EQ(state["_mt5_absent_count"], 0);
  EXPECT_EQ(state["position_strategy_id"], "ema_macd");
}

class ExitClosePnlTest : public ::testing::Test {
 protected:
  testing::ClockGuard clock_;
};

TEST_F(ExitClosePnlTest, DealProfitRoundedToTwoPlaces) {
  platform::FakeTerminalGuard guard;
  // The guard installs its fake as the terminal of the process; the cast gets back at it to script
  // deals and count shutdowns.
  auto fake = std::dynamic_pointer_cast<platform::FakeTerminal>(platform::terminal());
  ASSERT_TRUE(fake);
  platform::Deal other;
  // Another position's deal stands first in the list, so taking the first deal without matching
  // the position would give 50.0.
  other.position_id = 9;
  other.profit = 50.0;
  platform::Deal mine;
  mine.ticket = 500002;
  mine.position_id = 77;
  mine.profit = 7.126;
  fake->deals = std::vector<platform::Deal>{other, mine};
  Json state{{"position_side", "BUY"}, {"position_entry", 2000.0}, {"position_vol", 0.02},
             {"position_position_id", 77}, {"position_ticket", 77}};
  // An estimate would be (2100 - 2000) x 0.02 x 100 = 200, so 7.13 can come from the matching deal
  // alone, rounded from 7.126.
  EXPECT_DOUBLE_EQ(_compute_close_pnl(read_exit_position_view(state), 2100.0), 7.13);
  EXPECT_EQ(fake->shutdown_calls, 1);

  // Without a matching deal the estimate answers, and the terminal is shut down.
  state["position_position_id"] = 0;
  state["position_ticket"] = 5;
  EXPECT_DOUBLE_EQ(_compute_close_pnl(read_exit_position_view(state), 2001.0), 2.0);
  EXPECT_EQ(fake->shutdown_calls, 2);
}

TEST_F(ExitClosePnlTest, EstimateWithoutTheTerminal) {
  // The process-wide terminal is the unavailable one here.
  Json sell{{"position_side", "SELL"}, {"position_entry", 2000.0}, {"position_vol", 0.5}};
  EXPECT_DOUBLE_EQ(_compute_close_pnl(read_exit_position_view(sell), 1995.0), 5.0);
  // The side is accepted in lower case: (2002 - 2000) x 0.05 x 100 = 10.
  Json buy{{"position_side", "buy"}, {"position_entry", 2000.0}, {"position_vol", 0.05}};
  EXPECT_DOUBLE_EQ(_compute_close_pnl(read_exit_position_view(buy), 2002.0), 10.0);
  // With no side there is no direction to reckon in, so the answer is 0 despite the price
  // difference of 100.
  Json unknown{{"position_side", "NONE"}, {"position_entry", 2000.0}};
  EXPECT_DOUBLE_EQ(_compute_close_pnl(read_exit_position_view(unknown), 2100.0), 0.0);
}

TEST(ExitIndicators, DefaultsWithFewBarsAndReadingsWithEnough) {
  // The build remembers the last histogram for the whole process; one left by an earlier test
  // would spoil the check of the first build.
  reset_exit_monitor_state();
  ExitPassServices s = default_exit_pass_services();
  s.read_bars = [](int, const std::string&, const std::string&) { return Json::array(); };
  Json ind = _build_exit_indicators(ExitPositionView{}, 0, 0, fs::path(), s);
  EXPECT_EQ(ind["atr"], 3.0);
  EXPECT_EQ(ind["adx_label"], "UNCERTAIN");
  EXPECT_EQ(ind["_data_valid"], false);

  Json bars = Json::array();
  for (int i = 0; i < 80; ++i) {
    const double c = 2000.0 + i * 0.5 + (i % 3) * 0.2;
    bars.push_back({{"time", 1'800'000'000 + i * 300}, {"open", c - 0.3}, {"high", c + 0.6}, {"low", c - 0.7},
                    {"close", c}, {"tick_volume", 100}});
  }
  // The bars are captured by value, so a bar added to the list later does not reach this reader.
  // The build asks for 120 and must manage with the 80 it is given.
  s.read_bars = [bars](int count, const std::string& tf, const std::string&) {
    EXPECT_EQ(count, 120);
    EXPECT_EQ(tf, "M5");
    return bars;
  };
  ind = _build_exit_indicators(ExitPositionView{}, 0, 0, fs::path(), s);
  EXPECT_EQ(ind["_data_valid"], true);
  // The closes rise over the whole run, so the faster average has to lie above the slower one.
  EXPECT_GT(ind["ema9"].get<double>(), ind["ema21"].get<double>());
  EXPECT_GT(ind["atr"].get<double>(), 0.0);
  EXPECT_EQ(ind["bars"].size(), 80u);
  // The first build's previous histogram is its own; the next one remembers it.
  EXPECT_EQ(ind["macd_hist_prev"], ind["macd_hist"]);
  const Json first_hist = ind["macd_hist"];
  // A sharp fall from a last close of 2039.7 to 2031.0 moves the histogram, so the value
  // remembered from the first build differs from the new one. The bar has no tick_volume, which
  // the build accepts.
  bars.push_back({{"time", 1'800'024'000}, {"open", 2041.0}, {"high", 2041.0}, {"low", 2030.0}, {"close", 2031.0}});
  s.read_bars = [bars](int, const std::string&, const std::string&) { return bars; };
  ind = _build_exit_indicators(ExitPositionView{}, 0, 0, fs::path(), s);
  EXPECT_EQ(ind["macd_hist_prev"], first_hist);
  reset_exit_monitor_state();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
