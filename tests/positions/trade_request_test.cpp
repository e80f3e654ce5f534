/*
 * Checks what happens to one trade request between a caller's TradeRequest and the JSON file in
 * the advisor's to_ea folder. Each test fills in a request and calls write_trade_request, then
 * reads back the returned id, the request file, the decision links and the log lines. Refusals are
 * covered as closely as writes: blocked origins, unknown actions, bad prices, duplicate opens and
 * a second close of a claimed position. Lot rounding and stop/target repair are also called
 * directly with worked tables. Expected ids and timestamps are rebuilt from base::now(), so they
 * match only while the test clock stands still between the call and the check.
 */
#include "positions/trade_request.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "advisor_sim.hpp"
#include "base/file_time.hpp"
#include "positions/exit_action_writer.hpp"
#include "positions/pending_close.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/report_consumer.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

// Gives each test a flat advisor view and an empty memory of refused opens. The helpers read the
// files the writer leaves behind, so the tests judge its output on disk and not its inner state.
class TradeRequestWriter : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    // A flat terminal published by the stand-in: the writer's state loads
    // read its view at once.
    advisor_sim::Options opt;
    opt.bridge_dir = bridge_dir;
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    sim->step();
    // A repeated refusal is logged only once in its window. A refusal remembered from an earlier
    // test could therefore swallow the log line a later test looks for.
    reset_open_refusal_memory();
  }
  // Takes requests only when stepped, and no test here steps it after SetUp. Written request files
  // therefore stay in to_ea for the tests to read.
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
  fs::path request_file(const std::string& id) const { return bridge_dir / "to_ea" / (id + ".request.json"); }
  // A log that does not exist yet reads as empty text and gives no links, so a test can count
  // links before anything was written. Splitting on newlines leaves an empty last piece, which is
  // skipped.
  std::vector<Json> links() const {
    std::vector<Json> out;
    for (const auto& line : base::split(base::read_text(logs() / "decision_signal_links.ndjson").value_or(""), '\n'))
      if (!line.empty()) out.push_back(*base::parse_json(line));
    return out;
  }
  // The time is local; the Z is a plain character of the format and converts nothing.
  std::string local_stamp() const { return base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%SZ"); }
};

TEST_F(TradeRequestWriter, CloseIsWrittenInFileOrderAndLinked) {
  TradeRequest close;
  // Lower case on purpose: the request file must carry CLOSE, while the link log keeps the
  // caller's spelling.
  close.action = "close";
  close.side = "SELL";
  close.vol = 0.015;
  close.decision_id = "kill_switch_7";
  close.ticket = 7;
  const auto id = write_trade_request(close);
  ASSERT_TRUE(id);
  // Tests only the prefix (second and process id), because the writer may add a counter when that
  // name is taken.
  EXPECT_EQ(id->rfind("sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S") + "_" + std::to_string(::getpid()), 0), 0u)
      << *id;

  const Json req = read_json_file(request_file(*id));
  std::vector<std::string> keys;
  for (const auto& [k, v] : req.items()) keys.push_back(k);
  // Compares the sequence, not just the set, so moving a field in the writer fails here. This
  // relies on Json keeping insertion order. An optional field such as stable_id appears only when
  // the caller gave one.
  EXPECT_EQ(keys, (std::vector<std::string>{"signal_id", "decision_id", "action", "side", "symbol", "volume",
                                            "entry_price", "sl_price", "tp_price", "reason", "confidence",
                                            "timestamp", "ticket", "request_origin", "legacy_fallback",
                                            "intent_id", "attribution"}));
  EXPECT_EQ(req["attribution"]["action"], "CLOSE");  // built from the trader state
  EXPECT_EQ(req["decision_id"], "kill_switch_7");
  EXPECT_EQ(req["action"], "CLOSE");
  EXPECT_EQ(req["side"], "SELL");
  EXPECT_EQ(req["symbol"], "XAUUSD");
  // 0.015 is one and a half steps of 0.01 and becomes two steps, 0.02.
  EXPECT_EQ(req["volume"], 0.02);
  EXPECT_EQ(req["reason"], "auto");
  EXPECT_EQ(req["confidence"], 0.8);
  EXPECT_EQ(req["timestamp"], local_stamp());
  EXPECT_EQ(req["ticket"], 7);
  // The origin a request carries when its caller names none. The same origin is refused for an
  // OPEN, but a close passes with it.
  EXPECT_EQ(req["request_origin"], "bridge_legacy");
  EXPECT_EQ(req["legacy_fallback"], false);
  // With no intent id given, one is built from the signal id, the word unknown, the action, the
  // side, two zeros and the epoch milliseconds. The exact match needs a clock that has not moved
  // since the write.
  EXPECT_EQ(req["intent_id"], *id + "_unknown_CLOSE_SELL_0_0_" + std::to_string(base::now_epoch_ms()));

  const auto ledger = links();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["signal_id"], *id);
  EXPECT_EQ(ledger[0]["decision_id"], "kill_switch_7");
  EXPECT_EQ(ledger[0]["action"], "close");  // as the caller passed it
  EXPECT_EQ(ledger[0]["ticket"], 7);
  EXPECT_EQ(ledger[0]["source"], "write_trade_request");
  EXPECT_EQ(ledger[0]["intent_id"], req["intent_id"]);
  EXPECT_NE(daemon_log().find("Request: CLOSE SELL @0.0"), std::string::npos) << daemon_log();
}

TEST_F(TradeRequestWriter, GivenIdsAndNoTicket) {
  TradeRequest modify;
  modify.action = "MODIFY_TP";
  modify.side = "BUY";
  modify.tp = 2010.5;
  modify.sig_id = "tp_1";
  modify.stable_id = "st_1";
  // The surrounding blanks must be trimmed: the file is expected to hold "intent-9".
  modify.intent_id = "  intent-9 ";
  modify.request_origin = "sl_confirmed_tp_release";
  ASSERT_EQ(write_trade_request(modify), "tp_1");
  const Json req = read_json_file(request_file("tp_1"));
  // Without a decision id of its own, the request takes its signal id as the decision id.
  EXPECT_EQ(req["decision_id"], "tp_1");
  EXPECT_EQ(req["tp_price"], 2010.5);
  EXPECT_EQ(req["stable_id"], "st_1");
  // The key is left out altogether when no ticket was given, so a reader must not count on finding
  // it.
  EXPECT_FALSE(req.contains("ticket"));
  EXPECT_EQ(req["intent_id"], "intent-9");
  EXPECT_EQ(req["request_origin"], "sl_confirmed_tp_release");
}

// The origin decides the first three cases and the action the last. An OPEN needs a pipeline
// origin, so bridge_legacy fails there, and certain legacy origins are blocked by name. The third
// origin has capitals and a trailing blank, which shows that it is trimmed and lowercased before
// the comparison. CLOSE_ALL is no known action, whoever asks.
TEST_F(TradeRequestWriter, RefusalsWriteNothing) {
  struct Case {
    const char* action;
    const char* origin;
    const char* log_line;
  } cases[] = {
      {"OPEN", "bridge_legacy", "[PIPELINE_OWNER] blocked non-pipeline OPEN request origin=bridge_legacy sig=r"},
      {"OPEN", "soft_limit_trigger", "[PIPELINE_OWNER] blocked legacy trade request origin=soft_limit_trigger action=OPEN"},
      {"MODIFY_SL", "Legacy_Post_Fill_Repair ",
       "[PIPELINE_OWNER] blocked legacy trade request origin=legacy_post_fill_repair action=MODIFY_SL"},
      {"CLOSE_ALL", "manual_panic", "[AUDIT] write_trade_request skipped: unsupported action=CLOSE_ALL sig=r"},
  };
  // The daemon log keeps growing through the loop. Each expected line differs from the others, so
  // an earlier case cannot satisfy a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.origin);
    TradeRequest r;
    r.action = c.action;
    r.side = "BUY";
    r.entry = 2000;
    r.sl = 1995;
    r.tp = 2010;
    r.sig_id = "r";
    r.request_origin = c.origin;
    EXPECT_FALSE(write_trade_request(r));
    EXPECT_FALSE(fs::exists(request_file("r")));
    EXPECT_NE(daemon_log().find(c.log_line), std::string::npos) << daemon_log();
  }
  // A partial close is not guarded: the same blocked origin passes.
  TradeRequest partial;
  partial.action = "CLOSE_PARTIAL";
  partial.side = "BUY";
  partial.sig_id = "p";
  partial.request_origin = "legacy_post_fill_repair";
  EXPECT_EQ(write_trade_request(partial), "p");
  // The single link belongs to the partial close, so the four refusals left no link either.
  EXPECT_TRUE(links().size() == 1u);
}

TEST_F(TradeRequestWriter, LotRounding) {
  struct Case {
    double in;
    double want;
  } cases[] = {{0.015, 0.02}, {0.025, 0.02}, {0.123, 0.12}, {0.0073, 0.01}, {0.0, 0.0}, {1.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(round_request_volume(c.in), c.want);
  }
  write_file(app.app_dir() / "config/risk_governor_rules.json", Json{{"lot_step", 0.1}, {"min_lot", 0.2}}.dump());
  // The rules are cached, so the new step and minimum count only after this refresh.
  core::refresh_config_cache();
  EXPECT_DOUBLE_EQ(round_request_volume(0.15), 0.2);  // 2 steps, and the minimum
  // 4.6 steps of 0.1 round to 5, which already lies above the minimum of 0.2.
  EXPECT_DOUBLE_EQ(round_request_volume(0.46), 0.5);
}

// Both closes fall in the same second of the same process, so only the added suffix separates
// their ids. Claims are held by ticket and neither close names one, so the second is not refused
// as a repeat.
TEST_F(TradeRequestWriter, GeneratedIdsStayDistinctWithinOneSecond) {
  TradeRequest close;
  close.action = "CLOSE";
  close.side = "BUY";
  const auto first = write_trade_request(close);
  const auto second = write_trade_request(close);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string stem = "sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S") + "_" + std::to_string(::getpid());
  EXPECT_EQ(first->rfind(stem, 0), 0u) << *first;
  EXPECT_EQ(second->rfind(stem + "_", 0), 0u) << *second;
  EXPECT_TRUE(fs::exists(request_file(*first)));
  EXPECT_TRUE(fs::exists(request_file(*second)));
}

TEST_F(TradeRequestWriter, UnwritableOrUnsafeRequestIsNoSuccess) {
  fs::create_directories(request_file("blocked"));  // a folder where the file should go
  TradeRequest close;
  close.action = "CLOSE";
  close.side = "BUY";
  close.sig_id = "blocked";
  EXPECT_FALSE(write_trade_request(close));
  EXPECT_NE(daemon_log().find("Write req failed: request file not written"), std::string::npos) << daemon_log();

  // An id that is no plain file name is replaced by a generated one.
  close.sig_id = "../escape";
  const auto replaced = write_trade_request(close);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->rfind("sig_", 0), 0u) << *replaced;
  // Used as it stands, the id would climb out of to_ea and land here, one folder up.
  EXPECT_FALSE(fs::exists(bridge_dir / "escape.request.json"));
  EXPECT_TRUE(fs::exists(request_file(*replaced)));
  EXPECT_NE(daemon_log().find("[REQUEST_ID] unsafe signal id replaced"), std::string::npos);
}

// A close whose position records cannot be written (a full disk, here a
// folder where the lifecycle file goes) still goes out: the position must not
// stay open for want of room for its bookkeeping.
TEST_F(TradeRequestWriter, ACloseGoesOutWhenItsPositionRecordsCannotBeWritten) {
  fs::create_directories(data() / "position_lifecycle.json");
  TradeRequest close;
  close.action = "CLOSE";
  close.side = "SELL";
  close.sig_id = "stop_7";
  close.ticket = 7;
  close.request_origin = "pipeline_sltp";
  ASSERT_EQ(write_trade_request(close), "stop_7") << daemon_log();
  const Json req = read_json_file(request_file("stop_7"));
  EXPECT_EQ(req["action"], "CLOSE");
  EXPECT_EQ(req["ticket"], 7);
  EXPECT_NE(daemon_log().find("[CLOSE] CLOSE stop_7 goes out without its position records"), std::string::npos)
      << daemon_log();
  // Its claim holds: a second road's close waits for this one's report.
  close.sig_id = "panic_7";
  close.request_origin = "manual_panic";
  // The refusal shows that the claim on ticket 7 was stored even though the lifecycle file could
  // not be written.
  EXPECT_FALSE(write_trade_request(close));
  EXPECT_FALSE(fs::exists(request_file("panic_7")));
}

TEST_F(TradeRequestWriter, GeneratedIdSkipsANameAnotherWriterTook) {
  const std::string stem = "sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S") + "_" + std::to_string(::getpid());
  // Another process wrote a request under the name of this second already.
  write_file(request_file(stem), Json{{"signal_id", stem}, {"action", "CLOSE"}}.dump());
  TradeRequest close;
  close.action = "CLOSE";
  close.side = "BUY";
  const auto id = write_trade_request(close);
  ASSERT_TRUE(id);
  // The plain stem is tried first. A file of that name on disk counts as taken, so the next
  // candidate ends in _2.
  EXPECT_EQ(*id, stem + "_2");
  EXPECT_EQ(read_json_file(request_file(stem))["action"], "CLOSE");
  EXPECT_FALSE(read_json_file(request_file(stem)).contains("intent_id"));  // untouched
}

// The stop is settled first, then the target is pushed out to at least min_rr times the stop
// distance. In the first row the stop moves from 0.2 to 0.6 below the entry, so the target needs
// 0.9 and becomes 2000.9. In the fourth row a SELL stop at 1995 is mirrored to 2005; 5 points of
// risk ask for 7.5 of reward, and the target at 1990 already gives 10. An unknown side or a zero
// entry returns the prices unchanged with a ratio of 0.
TEST_F(TradeRequestWriter, RepairForMinimumRiskReward) {
  struct Case {
    const char* side;
    double entry, sl, tp, min_rr;
    double want_sl, want_tp;
    bool changed;
    double rr;
  } cases[] = {
      {"BUY", 2000, 1999.8, 2000.5, 1.5, 1999.4, 2000.9, true, 1.5},
      {"BUY", 2000, 0, 2010, 1.5, 0.0, 5000.0, true, 1.5},     // no stop: the distance is the entry
      {"SELL", 2000, 0, 1990, 1.5, 4000.0, -1000.0, true, 1.5},  // a negative target follows
      {"SELL", 2000, 1995, 1990, 1.5, 2005.0, 1990.0, true, 2.0},  // mirrored; 1990 lies below 1992.5
      {"sell", 2000, 2005, 1990, 1.5, 2005.0, 1990.0, false, 2.0},
      {"HOLD", 2000, 1995, 1990, 1.5, 1995.0, 1990.0, false, 0.0},
      {"BUY", 0, 1995, 2010, 1.5, 1995.0, 2010.0, false, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " sl=" + std::to_string(c.sl));
    const RrRepair r = _repair_sl_tp_for_rr(c.side, c.entry, c.sl, c.tp, 0.0, c.min_rr);
    EXPECT_DOUBLE_EQ(r.sl, c.want_sl);
    EXPECT_DOUBLE_EQ(r.tp, c.want_tp);
    EXPECT_EQ(r.changed, c.changed);
    // The ratio comes from a division of price differences, so it is compared within a small
    // tolerance.
    EXPECT_NEAR(r.rr, c.rr, 1e-9);
  }
}

// Builds an OPEN whose origin passes the pipeline ownership check, so that a refusal in these
// tests comes from the later open checks.
TradeRequest pipeline_open(const std::string& id, const std::string& side, double entry, double sl, double tp) {
  TradeRequest r;
  r.action = "OPEN";
  r.side = side;
  r.entry = entry;
  r.sl = sl;
  r.tp = tp;
  r.vol = 0.02;
  r.sig_id = id;
  r.request_origin = "pipeline_dispatch";
  return r;
}

// Repair runs before the price checks, so the logged prices are the repaired ones. A BUY at 2000
// without a stop has a distance of 2000 and a target of 2000 + 1.5 * 2000 = 5000, which is why the
// line does not show 2010. The SELL ends with a target of -1000. With a zero entry nothing is
// repaired, and the BUY fails because its stop lies above its entry.
TEST_F(TradeRequestWriter, PipelineOpenRunsTheOpenChecks) {
  struct Case {
    const char* id;
    const char* side;
    double entry, sl, tp;
    const char* line;
  } cases[] = {
      {"o_nosl_buy", "BUY", 2000, 0, 2010, "致命拦截：尝试写入 SL=0.0 或 TP=5000.0 的裸奔订单"},
      {"o_nosl_sell", "SELL", 2000, 0, 1990, "致命拦截：尝试写入 SL=4000.0 或 TP=-1000.0 的裸奔订单"},
      {"o_noentry", "BUY", 0, 1995, 2010, "致命拦截：BUY 单倒挂 (entry=0.0, sl=1995.0, tp=2010.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(write_trade_request(pipeline_open(c.id, c.side, c.entry, c.sl, c.tp)));
    EXPECT_FALSE(fs::exists(request_file(c.id)));
    EXPECT_NE(daemon_log().find(c.line), std::string::npos) << daemon_log();
  }
  // A repaired open passes, with its repaired prices in the file.
  ASSERT_EQ(write_trade_request(pipeline_open("o_ok", "BUY", 2000, 1999.8, 2000.5)), "o_ok");
  const Json req = read_json_file(request_file("o_ok"));
  EXPECT_EQ(req["sl_price"], 1999.4);
  EXPECT_EQ(req["tp_price"], 2000.9);
  EXPECT_EQ(req["volume"], 0.02);
  EXPECT_NE(daemon_log().find("[OPEN_REPAIR] side=BUY entry=2000.00 repaired SL/TP -> SL=1999.40 TP=2000.90 RR=1.50"),
            std::string::npos);
}

// The search moves on by one character after each hit, so overlapping matches would count too.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST_F(TradeRequestWriter, RepeatedRefusalIsLoggedOnceInItsWindow) {
  reset_open_refusal_memory();
  // Each of the three calls is still refused; only the log line is held back, in the daemon log
  // and the daily log alike.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(write_trade_request(pipeline_open("o_r", "BUY", 2000, 0, 2010)));
  EXPECT_EQ(occurrences(daemon_log(), "的裸奔订单"), 1u);
  EXPECT_EQ(occurrences(daily_log(), "的裸奔订单"), 1u);
  // 301 seconds are past the window, so the same refusal is logged a second time.
  clock.clock().advance(301);
  EXPECT_FALSE(write_trade_request(pipeline_open("o_r", "BUY", 2000, 0, 2010)));
  EXPECT_EQ(occurrences(daemon_log(), "的裸奔订单"), 2u);
}

TEST_F(TradeRequestWriter, PendingOpenDuplicateWithin180Seconds) {
  const fs::path pending = request_file("dispatch_1");
  // Entry and target differ slightly from the new open (2000.2 against 2000, 2010.1 against 2010).
  // A duplicate is therefore found by nearness, not by equal prices.
  write_file(pending, Json{{"signal_id", "dispatch_1"}, {"action", "OPEN"}, {"side", "BUY"},
                           {"entry_price", 2000.2}, {"sl_price", 1995.0}, {"tp_price", 2010.1}, {"volume", 0.02}}
                          .dump());
  // The age is taken from the file's modification time. Exactly 180 seconds still blocks and 181
  // no longer does; the pending file itself stays where it is.
  base::set_file_mtime(pending, base::now() - std::chrono::seconds(180));
  EXPECT_FALSE(write_trade_request(pipeline_open("o_dup", "BUY", 2000, 1995, 2010)));
  EXPECT_NE(daemon_log().find("Skip duplicate OPEN: pending request dispatch_1.request.json"), std::string::npos);
  base::set_file_mtime(pending, base::now() - std::chrono::seconds(181));
  EXPECT_EQ(write_trade_request(pipeline_open("o_dup", "BUY", 2000, 1995, 2010)), "o_dup");
}


// One live close per position, whichever road asks first: the stop watch's
// close holds the ticket; the exit optimizer's and a panic's close by ticket
// wait for its report instead of writing a second request. Its report (here
// a refusal) or its age lets the next close go out.
TEST_F(TradeRequestWriter, OneLiveClosePerPositionWhicheverRoadAsksFirst) {
  // Directory order is not fixed, so the result is compared only where a single file is expected.
  const auto requests = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bridge_dir / "to_ea"))
      if (e.path().filename().string().ends_with(".request.json")) out.push_back(e.path().filename().string());
    return out;
  };
  TradeRequest sltp;
  sltp.action = "CLOSE";
  sltp.side = "BUY";
  sltp.ticket = 7;
  sltp.sig_id = "sig-pos7";
  sltp.request_origin = "pipeline_sltp";
  ASSERT_EQ(write_trade_request(sltp), "sig-pos7");
  ASSERT_TRUE(pending_close(7));
  EXPECT_EQ(pending_close(7)->origin, "pipeline_sltp");

  Json state{{"position_open", true}, {"position_ticket", 7}, {"position_side", "BUY"}, {"position_vol", 0.01}};
  const auto optimizer = execute_exit_actions(Json::array({Json{{"action", "CLOSE"}, {"reason", "LOSS_CUT"}}}), state, 0, 0);
  // The first member counts the actions that were requested: 0 while the claim holds, 1 once the
  // report has released it.
  EXPECT_EQ(optimizer.first, 0);
  TradeRequest panic = sltp;
  panic.action = "CLOSE_TICKET";
  panic.sig_id = "panic_close_ticket_7";
  panic.request_origin = "manual_panic";
  EXPECT_FALSE(write_trade_request(panic));
  // The same origin under a new signal id is refused as well: the claim belongs to the ticket, not
  // to the road that asked.
  TradeRequest other = sltp;
  other.sig_id = "sig-again";
  EXPECT_FALSE(write_trade_request(other));
  EXPECT_EQ(requests(), std::vector<std::string>{"sig-pos7.request.json"});
  EXPECT_NE(daemon_log().find("[CLOSE_PENDING] CLOSE_TICKET for ticket 7 (manual_panic) not written"), std::string::npos);
  // Another position is not held by it.
  TradeRequest eight = sltp;
  eight.ticket = 8;
  eight.sig_id = "sig-pos8";
  EXPECT_TRUE(write_trade_request(eight));

  // The advisor refused the close: the next road may ask again.
  fs::remove(request_file("sig-pos7"));
  fs::remove(request_file("sig-pos8"));
  write_file(bridge_dir / "from_ea" / "sig-pos7.report.json",
             Json{{"signal_id", "sig-pos7"}, {"status", "REJECTED"}, {"action", "CLOSE"}, {"ticket", 7},
                  {"retcode", "10006"}}.dump());
  // Reading the report releases the claim although the close was refused. Without that, the
  // position could not be closed again until the claim had aged out.
  process_ea_reports(state);
  EXPECT_FALSE(pending_close(7));
  EXPECT_EQ(execute_exit_actions(Json::array({Json{{"action", "CLOSE"}, {"reason", "LOSS_CUT"}}}), state, 0, 0).first,
            1);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(pending_close(7)->origin, "exit_optimizer");
  // A claim whose report never came no longer holds after its time.
  clock.clock().advance(kPendingCloseSeconds + 1);
  // Ticket 7 is still claimed by the optimizer's close, whose report never came. Only the passed
  // time lets this request through, the same one that was refused above.
  EXPECT_TRUE(write_trade_request(other));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
