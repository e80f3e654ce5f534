/*
 * Sends signals through dispatch_execution in "direct" mode to a fake terminal and checks the
 * report handed back, the requests the terminal received and the line added to the day's stats
 * log. A test queues answers in send_results or sets an error text in throw_on, dispatches, then
 * reads what the fake counted. The connection and the intent store outlive a single dispatch, so
 * the fixture resets both before and after a test, and the store is cleared again where a repeated
 * signal must really be sent. The clock is manual, so waits and timestamps are exact.
 */
#include <gtest/gtest.h>

#include "bridge/direct_order_path.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/intent.hpp"
#include "bridge/pending_close.hpp"
#include "base/text.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using platform::TradeResult;
using pelmora::testing::read_file;

// Leaving deal at 0 gives an answer without a deal number, the case FillWithoutDealNumber relies
// on.
TradeResult result(int retcode, long long deal = 0, long long order = 0) {
  TradeResult r;
  r.retcode = retcode;
  r.deal = deal;
  r.order = order;
  r.volume = 0.1;
  r.price = 2650.5;
  return r;
}

// The guards are members, so they are in place before the constructor body runs and are still
// there while the destructor body resets the connection and the store.
class DirectPath : public ::testing::Test {
 protected:
  DirectPath() {
    reset_mt5_conn();
    intent_store().clear();
    // Bid 2650.0 and ask 2650.5 differ so that a test can tell which one an order took. The time
    // is given in seconds and in milliseconds and equals 2027-01-15T08:00:00 UTC.
    fake->ticks["XAUUSD"] = platform::Tick{2650.0, 2650.5, 0, 1'800'000'000, 1'800'000'000'000};
  }
  ~DirectPath() override {
    reset_mt5_conn();
    intent_store().clear();
  }

  // Entry price and volume come back in the intent id multiplied by 1000: 2650.0 gives 2650000 and
  // 0.1 gives 100. The project root points at the test's own folder, which is where stats() looks
  // for the log.
  Json signal(const std::string& side = "BUY") {
    return {{"signal_id", "sig_d"},     {"strategy_id", "ema_macd"}, {"action", "OPEN"},
            {"side", side},             {"entry_price", 2650.0},     {"volume_lots", 0.1},
            {"sl_price", 2640.0},       {"tp_price", -1},            {"_project_root", app.app_dir().string()}};
  }
  // The signal is taken by value, so whatever the dispatch writes into it stays in this copy. A
  // test that wants to see such additions has to call dispatch_execution with its own variable.
  Json dispatch(Json s) { return dispatch_execution(s, "direct", "XAUUSD", std::nullopt); }
  // The date in the file name is the manual clock's day; a test that moved the clock past midnight
  // UTC would have to read another file. Blank pieces, such as the one after the last line end,
  // are skipped before parsing.
  std::vector<Json> stats() {
    std::vector<Json> out;
    for (auto& l : base::split(read_file(app.app_dir() / "logs/mt5_exec_stats.20270115.ndjson"), '\n'))
      if (!base::trim(l).empty()) out.push_back(*base::parse_json(l));
    return out;
  }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clk;
  platform::FakeTerminalGuard fake;
};

TEST_F(DirectPath, FillCarriesTheReceiptAndIsRecorded) {
  fake->send_results.push_back(result(10009, 555, 444));
  platform::Deal d;
  d.ticket = 555;
  d.time = 1'800'000'000;
  // Reconciliation looks the deal up in the terminal's history, so deal 555 has to be there for
  // reconciliation_ok to be true.
  fake->deals = std::vector<platform::Deal>{d};
  Json sig = signal();
  Json r = dispatch_execution(sig, "direct", "XAUUSD", std::nullopt);
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_EQ(r["reason"], "ORDER_FILLED");
  EXPECT_EQ(r["ticket"], 555);
  EXPECT_EQ(r["order_id"], 444);
  EXPECT_EQ(r["deal_id"], 555);
  EXPECT_EQ(r["reconciliation_ok"], true);
  EXPECT_EQ(r["retries"], 0);
  EXPECT_EQ(r["retcode"], 10009);
  EXPECT_EQ(r["latency_ms"], 0);
  // The dispatch stores the snapshot in the caller's signal as well as in the report, and the two
  // must agree.
  EXPECT_EQ(r["effective_param_snapshot"], sig["effective_param_snapshot"]);
  EXPECT_EQ(r["intent_id"], "sig_d_ema_macd_OPEN_BUY_2650000_100_stable");

  ASSERT_EQ(fake->sent.size(), 1u);
  const auto& req = fake->sent[0];
  EXPECT_EQ(req.action, platform::TRADE_ACTION_DEAL);
  EXPECT_EQ(req.type, platform::ORDER_TYPE_BUY);
  EXPECT_EQ(req.price, 2650.5);
  EXPECT_EQ(req.volume, 0.1);
  EXPECT_EQ(req.sl, 2640.0);
  // The signal's tp_price of -1 means no target and reaches the terminal as 0.0.
  EXPECT_EQ(req.tp, 0.0);
  EXPECT_EQ(req.deviation, 10);
  EXPECT_EQ(req.type_filling, platform::ORDER_FILLING_IOC);
  EXPECT_EQ(req.comment, "sig_d_ema_macd_OPEN_BUY_2650000_100_stable");

  auto lines = stats();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(base::dump_line(lines[0]),
            "{\"signal_id\": \"sig_d\", \"status\": \"FILLED\", \"reason\": \"ORDER_FILLED\", \"retcode\": 10009, "
            "\"order_id\": 444, \"deal_id\": 555, \"reconciliation_ok\": true, \"latencies_ms\": [0], \"retries\": 0, "
            "\"ts\": \"2027-01-15T08:00:00.000000+00:00\"}");
}

// A CLOSE sent straight to the terminal takes the position's one close
// claim for its send: while another road's close of the position waits for
// its report it is not sent and says a close is pending; after its own send
// the claim is free again.
TEST_F(DirectPath, ACloseWhileAnotherCloseOfThePositionPendsIsNotSent) {
  Json close = signal("SELL");
  close["action"] = "CLOSE";
  close["ticket"] = 42;
  // An empty return means that the claim was recorded, so from here on ticket 42 belongs to the
  // other road.
  ASSERT_FALSE(claim_close(42, "exit_sltp_42", "pipeline_sltp"));
  const Json r = dispatch(close);
  EXPECT_EQ(r["status"], "REJECTED") << r;
  EXPECT_EQ(r["reason"], "CLOSE_PENDING") << r;
  EXPECT_EQ(r["pending_signal_id"], "exit_sltp_42") << r;
  EXPECT_EQ(r["pending_origin"], "pipeline_sltp") << r;
  EXPECT_TRUE(fake->sent.empty());

  release_close(42);
  // The second dispatch has the same intent as the first; with the store cleared it cannot be
  // answered from a stored report.
  intent_store().clear();
  fake->send_results.push_back(result(10009, 556, 445));
  EXPECT_EQ(dispatch(close)["status"], "FILLED");
  EXPECT_EQ(fake->sent.size(), 1u);
  EXPECT_FALSE(pending_close(42));
}

TEST_F(DirectPath, ReturnCodeOutcomes) {
  struct Case {
    // An empty entry is a send that returned no result at all, which is reported with retcode -99
    // and not tried again.
    std::vector<std::optional<TradeResult>> answers;
    std::string status, reason;
    // Retries count the rounds after the first one. The immediate resend with return filling
    // belongs to its round, so six refusals with 10030 are three rounds of two sends and give
    // retries 2.
    int retries, retcode;
    std::size_t sends;
    // Seconds waited between rounds: two retries wait 0.5 and then 1.0, together 1.5.
    double slept;
  } cases[] = {
      // Filling mode refused: sent again at once with return filling.
      {{result(10030), result(10009, 7, 8)}, "FILLED", "ORDER_FILLED", 0, 10009, 2, 0.0},
      {{result(10031), result(10031), result(10031)}, "RETRY_EXHAUSTED", "MT5_RETCODE_RETRY_10031", 2, 10031, 3, 1.5},
      {{result(10031), result(10009, 9, 9)}, "FILLED", "ORDER_FILLED", 1, 10009, 2, 0.5},
      {{result(10016)}, "REJECTED", "MT5_RETCODE_10016", 0, 10016, 1, 0.0},
      {{std::nullopt}, "TIMEOUT", "ORDER_SEND_NONE", 0, -99, 1, 0.0},
      // 10030 twice: the second answer is retryable like the first.
      {{result(10030), result(10030), result(10030), result(10030), result(10030), result(10030)},
       "RETRY_EXHAUSTED", "MT5_RETCODE_RETRY_10030", 2, 10030, 6, 1.5},
  };
  for (const auto& c : cases) {
    reset_mt5_conn();
    intent_store().clear();
    // Cleared at the start of a round and not at its end, because the check after the loop still
    // reads the last case's requests.
    fake->sent.clear();
    fake->send_results.assign(c.answers.begin(), c.answers.end());
    // The slept total keeps growing over the cases, so each case is measured by the difference.
    double before = clk.clock().slept_total();
    Json r = dispatch(signal());
    EXPECT_EQ(r["status"], c.status) << c.reason;
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["retries"], c.retries) << c.reason;
    EXPECT_EQ(r["retcode"], c.retcode) << c.reason;
    EXPECT_EQ(fake->sent.size(), c.sends) << c.reason;
    EXPECT_DOUBLE_EQ(clk.clock().slept_total() - before, c.slept) << c.reason;
  }
  // The resend after 10030 asked for return filling.
  EXPECT_EQ(fake->sent[1].type_filling, platform::ORDER_FILLING_RETURN);
}

// With deal number 0 the ticket falls back to the order number, 321. There is nothing to look up,
// so the history is not asked and the fill counts as not reconciled. The lower-case side is
// accepted.
TEST_F(DirectPath, FillWithoutDealNumber) {
  fake->send_results.push_back(result(10009, 0, 321));
  Json r = dispatch(signal("sell"));
  EXPECT_EQ(r["ticket"], 321);
  EXPECT_EQ(r["reconciliation_ok"], false);
  EXPECT_EQ(fake->sent[0].price, 2650.0);  // a sell takes the bid
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "history_deals_get"), 0);
}

// A fill stays a fill even when it cannot be confirmed: a deal missing from the history and a
// history call that throws both just turn reconciliation_ok to false.
TEST_F(DirectPath, DealMissingFromHistoryOrHistoryFailing) {
  fake->send_results.push_back(result(10009, 12, 13));
  EXPECT_EQ(dispatch(signal())["reconciliation_ok"], false);
  intent_store().clear();
  fake->throw_on["history_deals_get"] = "history broken";
  fake->send_results.push_back(result(10009, 12, 13));
  Json r = dispatch(signal());
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_EQ(r["reconciliation_ok"], false);
}

// The error stays set, so all three attempts fail, and each failure forces a new connection. The
// last error decides the reason, and retcode -98 tells a thrown error from the -99 of an empty
// answer.
TEST_F(DirectPath, ErrorsOnEverySendReconnectEachTime) {
  struct Case {
    std::string message, reason;
  } cases[] = {
      {"terminal busy", "EXCEPTION:RuntimeError:terminal busy"},
      {"IPC INIT lost", "INIT_FAILED"},
  };
  for (const auto& c : cases) {
    reset_mt5_conn();
    intent_store().clear();
    fake->initialize_calls = 0;
    fake->throw_on["order_send"] = c.message;
    Json r = dispatch(signal());
    EXPECT_EQ(r["status"], "TIMEOUT");
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["retcode"], -98);
    EXPECT_EQ(r["retries"], 2);
    EXPECT_EQ(fake->initialize_calls, 1 + 3);  // first connect, then a forced one after each error
  }
}

TEST_F(DirectPath, SendErrorWhoseReconnectFailsEndsInTimeout) {
  fake->init_results = {true};  // the first connect only
  // Used once init_results has run out, so the reconnects after the first error fail.
  fake->init_ok = false;
  fake->throw_on["order_send"] = "terminal busy";
  Json r = dispatch(signal());
  EXPECT_EQ(r["status"], "TIMEOUT");
  // The first attempt fails with "terminal busy", but the later ones find no connection, and the
  // report carries the last error.
  EXPECT_EQ(r["reason"], "EXCEPTION:RuntimeError:terminal not connected");
  EXPECT_EQ(r["retcode"], -98);
  EXPECT_EQ(r["retries"], 2);
  EXPECT_EQ(fake->sent.size(), 0u);
}

// A missing price stops the attempt before anything is sent, yet it ends in TIMEOUT like a failed
// send and not in REJECTED.
TEST_F(DirectPath, MissingTickIsRetriedLikeAnError) {
  fake->ticks.clear();
  Json r = dispatch(signal());
  EXPECT_EQ(r["status"], "TIMEOUT");
  EXPECT_EQ(r["reason"], "EXCEPTION:RuntimeError:no tick for XAUUSD");
  EXPECT_TRUE(fake->sent.empty());
}

// Trying again cannot mend a bad side or volume, so retries stays 0 and nothing is sent. The
// negative retcodes, -1 and -2, tell the two refusals apart.
TEST_F(DirectPath, InvalidSideOrVolumeAfterOneAttempt) {
  Json r = dispatch(signal("NONE"));
  EXPECT_EQ(r["status"], "REJECTED");
  EXPECT_EQ(r["reason"], "INVALID_SIDE");
  EXPECT_EQ(r["retries"], 0);
  EXPECT_EQ(r["retcode"], -1);
  intent_store().clear();
  Json zero = signal();
  zero["volume_lots"] = 0;
  zero["volume"] = 1.0;  // only volume_lots counts here
  Json v = dispatch(zero);
  EXPECT_EQ(v["reason"], "INVALID_VOLUME");
  EXPECT_EQ(v["retcode"], -2);
  EXPECT_TRUE(fake->sent.empty());
}

TEST_F(DirectPath, NoTerminalConnection) {
  fake->init_ok = false;
  Json r = dispatch(signal());
  EXPECT_EQ(r["status"], "TIMEOUT");
  EXPECT_EQ(r["reason"], "INIT_FAILED");
  EXPECT_EQ(r["intent_id"], "sig_d_ema_macd_OPEN_BUY_2650000_100_stable");
  // Two connection attempts with 2 seconds of waiting in all, which is why the stats line below is
  // stamped 08:00:02.
  EXPECT_EQ(fake->initialize_calls, 2);
  EXPECT_DOUBLE_EQ(clk.clock().slept_total(), 2.0);
  // The log words this failure differently from the report: INIT_FAILED with MT5_INIT_FAILED,
  // against TIMEOUT with INIT_FAILED.
  auto lines = stats();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(base::dump_line(lines[0]),
            "{\"signal_id\": \"sig_d\", \"status\": \"INIT_FAILED\", \"reason\": \"MT5_INIT_FAILED\", \"ts\": "
            "\"2027-01-15T08:00:02.000000+00:00\", \"retries\": 0}");
}

TEST_F(DirectPath, ConnectionIsReusedWhileHealthy) {
  dispatch(signal());
  Json other = signal();
  // Another signal id makes another intent, so the second dispatch really uses the connection and
  // does not just return a stored report.
  other["signal_id"] = "sig_e";
  dispatch(other);
  EXPECT_EQ(fake->initialize_calls, 1);
  EXPECT_TRUE(get_mt5_conn().is_healthy());
  get_mt5_conn().close();
  EXPECT_EQ(fake->shutdown_calls, 1);
  EXPECT_FALSE(get_mt5_conn().is_healthy());
}

// A repeated intent gets the first outcome, even a rejection, with _completed_at added and no
// second send. After 301 seconds the stored report no longer counts; the queue is empty by then,
// and the fake answers with a fill.
TEST_F(DirectPath, SameIntentWithinTtlGetsTheStoredReport) {
  fake->send_results.push_back(result(10016));
  Json first = dispatch(signal());
  Json second = dispatch(signal());
  EXPECT_EQ(second["status"], "REJECTED");
  EXPECT_EQ(second["_completed_at"], 1'800'000'000.0);
  EXPECT_EQ(fake->sent.size(), 1u);
  clk.clock().advance(301);
  Json third = dispatch(signal());
  EXPECT_EQ(third["status"], "FILLED");
  EXPECT_EQ(fake->sent.size(), 2u);
}

TEST_F(DirectPath, HoldAndUnsupportedActions) {
  Json hold = signal();
  hold["action"] = "HOLD";
  Json r = dispatch(hold);
  EXPECT_EQ(r["status"], "RECONCILED");
  EXPECT_EQ(r["reason"], "HOLD_NO_ORDER");
  Json reduce = signal();
  reduce["action"] = "reduce";
  EXPECT_EQ(dispatch(reduce)["reason"], "UNSUPPORTED_ACTION");
  // Both actions are settled before a terminal connection is opened.
  EXPECT_EQ(fake->initialize_calls, 0);
}

// Stands outside the fixture because no fake terminal may be installed here. The exception must
// also leave no pending intent behind, or a later dispatch of the same signal would meet a stale
// entry.
TEST(DirectPathLinux, UnavailableInterfaceReachesTheCaller) {
  pelmora::testing::AppDirFixture app;
  reset_mt5_conn();
  intent_store().clear();
  Json sig = {{"signal_id", "s"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.1}};
  EXPECT_THROW(dispatch_execution(sig, "direct", "XAUUSD", std::nullopt), platform::TerminalUnavailable);
  EXPECT_EQ(intent_store().pending_count(), 0u);
  reset_mt5_conn();
}

// The wait doubles from 0.5 seconds and stops at 4.0, so step 6 gives 4.0 where plain doubling
// would give 32. The retryable codes are no single range: 10037 lies between 10030 and 10042 but
// is final.
TEST(Backoff, Schedule) {
  EXPECT_EQ(exponential_backoff(0), 0.5);
  EXPECT_EQ(exponential_backoff(1), 1.0);
  EXPECT_EQ(exponential_backoff(3), 4.0);
  EXPECT_EQ(exponential_backoff(6), 4.0);
  for (int code : {10027, 10030, 10042}) EXPECT_TRUE(is_retryable_code(code));
  for (int code : {10009, 10016, 10037, 10043}) EXPECT_FALSE(is_retryable_code(code));
}
}  // namespace PELMORA_UNITY_ID
