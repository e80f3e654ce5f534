/*
 * Drives the trading memory through its append, book, query, summary and archive calls, its
 * command line tool, and the reader that takes the last rows of a ledger. Rows go into line-based
 * JSON files below a temporary application folder and are read back through queries or straight
 * from disk. Times come from a manual clock, so stamps, file names and day windows have exact
 * expected values. The last tests build ledgers of up to about a GiB to check that reading back
 * from the end stops at the stated bound.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "core/kept_files.hpp"
#include "core/trading_memory.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// A trading memory in a temporary application folder, on a manual clock
// standing at 2027-01-15T08:00:00Z.
struct MemoryFixture : ::testing::Test {
  // Members are built in the order they are declared: the folder and the clock must be in place
  // before from_environment reads the environment, so mem has to stay last.
  AppDirFixture app;
  ClockGuard clock;
  TradingMemory mem = TradingMemory::from_environment();

  // Returns the keys in the order the row holds them. Tests compare the whole list, so moving a
  // key in a ledger row fails them even when its value is right.
  std::vector<std::string> keys(const Json& row) {
    std::vector<std::string> out;
    for (auto& [k, v] : row.items()) out.push_back(k);
    return out;
  }
  // Writes a line past the append methods, so a test can plant rows with odd times, missing keys
  // or text that is not JSON. The file is read and written again as a whole, which suits a few
  // lines.
  void append_raw(const fs::path& file, const std::string& line) {
    fs::create_directories(file.parent_path());
    std::string text = fs::exists(file) ? read_file(file) : "";
    write_file(file, text + line + "\n");
  }
  // Puts the program name in front, as in a real argument list, and checks the exit code. A run
  // expected to succeed gives back its normal output, any other its error text.
  std::string tool(std::vector<std::string> args, int expected_rc = 0) {
    args.insert(args.begin(), "skill_trading_memory.tool");
    std::ostringstream out, err;
    EXPECT_EQ(trading_memory_tool_run(args, out, err), expected_rc) << err.str();
    return expected_rc == 0 ? out.str() : err.str();
  }
  // Counts back from the manual clock, not the machine's, so the age agrees with what the code
  // under test calls now. The days become microseconds first, which keeps fractions: 0.5 gives
  // 43,200,000,000.
  void set_age_days(const fs::path& p, double days) {
    auto t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        base::now() - std::chrono::microseconds(static_cast<long long>(days * 86400e6)));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
  }
};

TEST_F(MemoryFixture, FoldersComeFromTheApplicationFolder) {
  EXPECT_EQ(mem.trading_ledger(), app.app_dir() / "logs" / "trading_ledger.ndjson");
  for (const char* dir : {"logs", "memory", "logs/archive", "logs/position_snapshots"})
    EXPECT_TRUE(fs::is_directory(app.app_dir() / dir)) << dir;

  TempDir elsewhere;
  app.env().set("PELMORA_LOGS_DIR", elsewhere.path().string());
  // The environment is read when the object is made, so a new one is needed to see the changed
  // variable; mem keeps its old paths.
  TradingMemory moved = TradingMemory::from_environment();
  EXPECT_EQ(moved.trading_ledger(), elsewhere / "trading_ledger.ndjson");
  EXPECT_EQ(moved.paths().snapshot_dir, elsewhere / "position_snapshots");
  EXPECT_EQ(moved.paths().memory_dir, app.app_dir() / "memory");  // only the ledgers move
  // A value of blanks counts as not set and falls back to the application folder.
  app.env().set("PELMORA_LOGS_DIR", "  ");
  EXPECT_EQ(TradingMemory::from_environment().trading_ledger(), mem.trading_ledger());
}

TEST_F(MemoryFixture, TradeRowKeysDefaultsAndTicket) {
  Json row = mem.append_trade({.ticket = 12345, .side = "BUY", .entry = 2345.5});
  EXPECT_EQ(keys(row), (std::vector<std::string>{"ticket", "order_id", "side", "entry", "exit", "pnl", "volume",
                                                  "duration_min", "session", "regime", "confidence", "strategy",
                                                  "sl_hit", "tp_hit", "sl_price", "tp_price", "action",
                                                  "action_type", "status", "ts"}));
  // Compares the raw bytes, which pins what a JSON comparison would let pass: the key order, the
  // spaces after colons and commas, and whole numbers written without a decimal point.
  EXPECT_EQ(read_file(mem.trading_ledger()),
            R"({"ticket": 12345, "order_id": 12345, "side": "BUY", "entry": 2345.5, "exit": 0, "pnl": 0, )"
            R"("volume": 0.01, "duration_min": 0, "session": "UNKNOWN", "regime": "UNKNOWN", "confidence": 0, )"
            R"("strategy": "AUTO", "sl_hit": false, "tp_hit": false, "sl_price": 0, "tp_price": 0, )"
            R"("action": "CLOSE", "action_type": "CLOSE", "status": "FILLED", )"
            R"("ts": "2027-01-15T08:00:00.000000+00:00"})"
            "\n");

  // Just a positive integer is taken as a ticket. Digits in a string, 5.0 and true are not
  // converted; the row is still written, with 0 in both ticket and order_id.
  for (const Json& bad : {Json("12345"), Json(0), Json(-5), Json(5.0), Json(true), Json(nullptr)}) {
    Json r = mem.append_trade({.ticket = bad, .side = "SELL"});
    EXPECT_EQ(r["ticket"], 0) << bad.dump();
    EXPECT_EQ(r["order_id"], 0) << bad.dump();
  }
}

TEST_F(MemoryFixture, TradeTimeAndFurtherKeys) {
  // Further keys are laid over the finished row: action_type is replaced with PARTIAL although
  // action is OPEN, and the new decision_id goes in before ts, which stays last.
  Json r = mem.append_trade({.ticket = 7,
                             .side = "SELL",
                             .action = "OPEN",
                             .ts = "2027-01-15T07:59:58Z",
                             .extra = Json{{"action_type", "PARTIAL"}, {"decision_id", "d1"}}});
  EXPECT_EQ(r["ts"], "2027-01-15T07:59:58Z");
  EXPECT_EQ(r["action"], "OPEN");
  EXPECT_EQ(r["action_type"], "PARTIAL");
  auto k = keys(r);
  EXPECT_EQ(k[k.size() - 2], "decision_id");
  EXPECT_EQ(k.back(), "ts");
  EXPECT_EQ(base::read_ndjson(mem.trading_ledger()).back(), r);
}

// A close row per ticket: the ledger is the record that a close is booked,
// whatever road books it again and in which order the figures come.
TEST_F(MemoryFixture, AClosedTicketKeepsOneRowAndTheAccountsFigure) {
  // Builds a close of a buy from 2400.0 with its stop at 2395.0. It leaves sl_hit alone, so a true
  // found in the ledger later was worked out during booking.
  auto close_row = [](long long ticket, double exit_price, double pnl) {
    TradeRow r;
    r.ticket = ticket;
    r.side = "BUY";
    r.entry = 2400.0;
    r.exit_price = exit_price;
    r.pnl = pnl;
    r.sl_price = 2395.0;
    return r;
  };
  // A partial close of the ticket before its close is never its close row.
  TradeRow partial = close_row(7, 2402.0, 1.0);
  // This flag sets the row apart from a close. Without it the ticket would already have a close
  // row, and the first step below could not be an append.
  partial.extra["partial"] = true;
  mem.append_trade(partial);
  using O = CloseRowBooking::Outcome;
  // The steps share one ledger and build on each other, so their order matters. A figure gives way
  // to a better source: quote, then advisor's report, then terminal's deal. The quote of -12.0
  // after the report changes nothing, while the deal replaces -10.0 with -10.01 though they differ
  // by a cent.
  struct Step {
    const char* name;
    double exit_price, pnl;
    CloseFigureSource source;
    O outcome;
    double pnl_after;
  } steps[] = {
      {"first, from the quote", 2394.8, -10.4, CloseFigureSource::engine_estimate, O::appended, -10.4},
      {"again from the quote", 2394.6, -10.8, CloseFigureSource::engine_estimate, O::kept, -10.4},
      {"the advisor's report", 2395.0, -10.0, CloseFigureSource::advisor_report, O::corrected, -10.0},
      {"the same report again", 2395.0, -10.0, CloseFigureSource::advisor_report, O::kept, -10.0},
      {"the quote after the report", 2394.0, -12.0, CloseFigureSource::engine_estimate, O::kept, -10.0},
      {"the terminal's deal, a cent apart", 2395.0, -10.01, CloseFigureSource::terminal_deal, O::corrected, -10.01},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const CloseRowBooking b = mem.book_close(close_row(7, step.exit_price, step.pnl), step.source);
    EXPECT_EQ(b.outcome, step.outcome);
    EXPECT_EQ(b.row["pnl"], step.pnl_after);
    const auto rows = read_ndjson(mem.trading_ledger());
    // One partial row and one close row after each step: a correction replaces the close row where
    // it stands and adds no line.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["pnl"], step.pnl_after);
    EXPECT_EQ(rows[0]["pnl"], 1.0);  // the partial close stands
  }
  const Json row = read_ndjson(mem.trading_ledger())[1];
  EXPECT_EQ(row["pnl_source"], "TERMINAL_DEAL");
  // Holds the figures first booked, -10.4 from the quote, and not the -10.0 of the report that
  // came between. A second correction must not overwrite this record.
  EXPECT_EQ(row["corrected_from"], (Json{{"exit", 2394.8}, {"pnl", -10.4}, {"pnl_source", "ENGINE_ESTIMATE"}}));
  EXPECT_EQ(row["sl_hit"], true);  // the deal left at the stop
  EXPECT_EQ(keys(row).back(), "ts");
  // A row without a positive ticket names no position: the ledger refuses
  // it, whatever its figure's source.
  for (const Json& ticket : {Json(0), Json(-7), Json("7"), Json(7.5), Json(nullptr)}) {
    SCOPED_TRACE(ticket.dump());
    for (const auto source : {CloseFigureSource::engine_estimate, CloseFigureSource::terminal_deal}) {
      TradeRow nobody = close_row(0, 2691.08, 2691.08);
      // Set after the helper has run, because close_row takes an integer and could not carry the
      // string, fraction or null tried here.
      nobody.ticket = ticket;
      nobody.entry = 0.0;
      const CloseRowBooking b = mem.book_close(nobody, source);
      EXPECT_EQ(b.outcome, O::refused);
      EXPECT_FALSE(b.booked());
    }
  }
  // Ten refused bookings, five tickets with two sources each, have left the file at its two rows.
  EXPECT_EQ(read_ndjson(mem.trading_ledger()).size(), 2u);
  // A correction of a ticket the ledger does not hold writes nothing.
  EXPECT_EQ(mem.correct_close(99, 2400.0, 1.0, CloseFigureSource::terminal_deal).outcome, O::kept);
  EXPECT_EQ(read_ndjson(mem.trading_ledger()).size(), 2u);
}

TEST_F(MemoryFixture, OtherLedgerRows) {
  Json s = mem.append_signal({.signal_id = "sig_1", .action = "BUY"});
  EXPECT_EQ(base::dump_line(s),
            R"({"signal_id": "sig_1", "action": "BUY", "side": null, "regime": "UNKNOWN", "confidence": 0, )"
            R"("session": "UNKNOWN", "agent_direction": "NEUTRAL", "governor": "APPROVED", "result": "PENDING", )"
            R"("duration_sec": 0, "indicators": {}, "sl": 0, "tp": 0, "entry": 0, )"
            R"("ts": "2027-01-15T08:00:00.000000+00:00"})");
  Json r = mem.append_risk_event({.event_type = "SPREAD", .reason = "wide"});
  EXPECT_EQ(keys(r), (std::vector<std::string>{"type", "reason", "price_bid", "price_ask", "spread", "threshold",
                                                "action", "details", "ts"}));
  EXPECT_EQ(r["action"], "HOLD");
  Json st = mem.append_strategy_stat({.win_rate = 0.66666, .total_pnl = 12.345, .avg_spread = 25.25, .max_loss = -3});
  EXPECT_EQ(st["date"], "2027-01-15");
  // Each figure has its own number of decimals: win rate three, total two, average spread one.
  // 25.25 is exact in binary, so it is a true tie and goes to the even digit, 25.2.
  EXPECT_EQ(st["win_rate"], 0.667);
  EXPECT_EQ(st["total_pnl"], 12.35);  // 12.345 is stored as 12.3450000000000006
  EXPECT_EQ(st["avg_spread"], 25.2);
  // Compared as text because -3 and -3.0 are equal as numbers; a whole number must stay whole in
  // the file.
  EXPECT_EQ(base::dump_line(st["max_loss"]), "-3");
  Json d = mem.append_agent_decision({.direction = "LONG", .reason = "dollar weak", .confidence = 0.7});
  EXPECT_EQ(keys(d), (std::vector<std::string>{"direction", "reason", "confidence", "indicators", "date", "ts"}));
  // Decisions carry the date without dashes, the same form as in their file name, while the
  // strategy row above uses 2027-01-15.
  EXPECT_EQ(d["date"], "20270115");
  EXPECT_TRUE(fs::exists(mem.agent_dir() / "decision_20270115.ndjson"));
}

TEST_F(MemoryFixture, PreparedRecordKeepsOrSetsItsTime) {
  fs::path file = mem.paths().ledger_dir / "recovered.ndjson";
  // Three ways to a time: one passed in with the call, one the record already has, and the clock
  // when there is neither.
  EXPECT_EQ(mem.ndjson_append(file, Json{{"a", 1}}, std::string("X"))["ts"], "X");
  EXPECT_EQ(mem.ndjson_append(file, Json{{"ts", "own"}, {"a", 2}})["ts"], "own");
  EXPECT_EQ(mem.ndjson_append(file, Json{{"a", 3}})["ts"], "2027-01-15T08:00:00.000000+00:00");
  EXPECT_EQ(base::read_ndjson(file).size(), 3u);
}

TEST_F(MemoryFixture, WindowKeepsOnlyZonedRecentTimes) {
  // Now is 2027-01-15T08:00:00Z, so a window of 7 days opens at 2027-01-08T08:00:00Z. The raw
  // lines below sit on and around that edge, or have no usable time.
  fs::path f = mem.trading_ledger();
  append_raw(f, R"({"ticket": 1, "ts": "2027-01-14T08:00:00+00:00"})");
  append_raw(f, R"({"ticket": 2, "ts": "2027-01-14T08:00:00"})");  // no offset: dropped
  append_raw(f, R"({"ticket": 3})");                                 // no time: dropped
  append_raw(f, R"({"ticket": 4, "ts": "2027-01-08T08:00:00Z"})");   // exactly 7 days: kept
  // With the offset taken off this is 07:59:59Z, one second before the window opens; comparing the
  // texts without the offset would keep it.
  append_raw(f, R"({"ticket": 5, "ts": "2027-01-08T15:59:59+08:00"})");  // a second older: dropped
  // The plus sign looks like the start of an offset, but the text is no time, so the row must drop
  // out of a window without an error.
  append_raw(f, R"({"ticket": 6, "ts": "yesterday+1"})");
  append_raw(f, "not json");
  append_raw(f, "");
  append_raw(f, R"({"ticket": 7, "ts": "2027-01-15T15:00:00+08:00"})");

  auto tickets = [](const std::vector<Json>& rows) {
    std::vector<int> out;
    for (auto& r : rows) out.push_back(r["ticket"].get<int>());
    return out;
  };
  // A limit of 0 means no limit, so the window alone decides here. Rows come back in file order,
  // not sorted by time.
  EXPECT_EQ(tickets(mem.query_trades(0, 7.0)), (std::vector<int>{1, 4, 7}));
  // Without a window the time is not looked at, so rows 2, 3, 5 and 6 are back. The line that is
  // not JSON and the blank one never become rows.
  EXPECT_EQ(tickets(mem.query_trades(0)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // A window of 0.0 days also means no window; taken literally it would drop rows that are
  // returned here.
  EXPECT_EQ(tickets(mem.query_trades(std::nullopt, 0.0)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // The limit counts rows from the end. The broken and the blank line lie between tickets 6 and 7
  // and take up no place.
  EXPECT_EQ(tickets(mem.query_trades(2)), (std::vector<int>{6, 7}));
  EXPECT_EQ(tickets(mem.query_trades()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));  // 30 by default
}

TEST_F(MemoryFixture, QueryFilters) {
  mem.append_trade({.ticket = 1, .side = "BUY", .strategy = "ema_macd"});
  mem.append_trade({.ticket = 2, .side = "SELL", .strategy = "ema_macd"});
  // This row names ema_macd under strategy_id while its strategy is AUTO. The filter goes by
  // strategy, so the row must not turn up in the query for both side and strategy.
  mem.append_trade({.ticket = 3, .side = "BUY", .strategy = "AUTO", .extra = {{"strategy_id", "ema_macd"}}});
  EXPECT_EQ(mem.query_trades(0, {}, "BUY").size(), 2u);
  auto rows = mem.query_trades(0, {}, "BUY", "ema_macd");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ticket"], 1);

  mem.append_signal({.signal_id = "a", .action = "BUY", .result = "FILLED"});
  mem.append_signal({.signal_id = "b", .action = "SELL"});
  EXPECT_EQ(mem.query_signals(50, {}, "FILLED").size(), 1u);
  mem.append_risk_event({.event_type = "SPREAD", .reason = "x"});
  mem.append_risk_event({.event_type = "NEWS", .reason = "y"});
  EXPECT_EQ(mem.query_risk_events(50, 1.0, "NEWS").at(0)["reason"], "y");
}

TEST_F(MemoryFixture, AgentDecisionsAcrossDays) {
  // Twelve decisions fall into three daily files, four in each, with reasons from 0-0 to 2-3. The
  // default limit of 10 drops the two oldest, so the first one returned is 0-2.
  for (int day = 0; day < 3; ++day) {
    for (int i = 0; i < 4; ++i)
      mem.append_agent_decision({.direction = "LONG", .reason = std::to_string(day) + "-" + std::to_string(i)});
    clock.clock().advance(86400);
  }
  // Files named by date read in date order, even when listed otherwise.
  auto rows = mem.query_agent_decisions();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front()["reason"], "0-2");
  EXPECT_EQ(rows.back()["reason"], "2-3");
  // One and a half days back is 2027-01-16 20:00, which leaves the four rows written on the 17th
  // at 08:00.
  EXPECT_EQ(mem.query_agent_decisions(10, 1.5).size(), 4u);  // now is 2027-01-18 08:00
  // With its folder gone the query gives an empty list and does not throw.
  fs::remove_all(mem.agent_dir());
  EXPECT_TRUE(mem.query_agent_decisions().empty());
}

TEST_F(MemoryFixture, SnapshotsPerMinuteNewestFirst) {
  fs::path first = mem.save_position_snapshot(Json::array({{{"ticket", 1}}}), 1000.5, 1000);
  EXPECT_EQ(first.filename(), "snapshot_20270115_0800.json");
  // From 08:00:00 to 08:00:30 the minute in the file name stays the same; the further 60 seconds
  // below lead to 08:01:30 and so to a second file.
  clock.clock().advance(30);
  fs::path again = mem.save_position_snapshot(Json::array({{{"ticket", 2}}}));
  EXPECT_EQ(again, first);  // same minute: replaced
  clock.clock().advance(60);
  mem.save_position_snapshot(Json::array(), 5, 6);
  // The year 2099 makes this the newest by name, so it comes first in the listing and tests how a
  // damaged file is passed over.
  write_file(mem.paths().snapshot_dir / "snapshot_20990101_0000.json", "{broken");

  auto snaps = mem.query_position_snapshots();
  ASSERT_EQ(snaps.size(), 2u);  // the damaged file is skipped
  EXPECT_EQ(snaps[0]["timestamp"], "2027-01-15T08:01:30.000000+00:00");
  EXPECT_EQ(snaps[1]["positions"][0]["ticket"], 2);
  // The second save gave no equity, so the 1000.5 of the first is gone: the file is replaced as a
  // whole, not merged.
  EXPECT_EQ(snaps[1]["equity"], 0);
  // The limit is applied to the file names before their content is read, so a damaged file uses up
  // a place and no older one fills in.
  EXPECT_EQ(mem.query_position_snapshots(1).size(), 0u);  // the newest name is the damaged one
  EXPECT_EQ(read_file(first).substr(0, 16), "{\n  \"timestamp\":");
}

TEST_F(MemoryFixture, SummaryCountsOpenRowsLikeCloseRows) {
  mem.append_trade({.ticket = 1, .side = "BUY", .entry = 2345.0, .action = "OPEN"});
  mem.append_trade({.ticket = 1, .side = "BUY", .entry = 2345.0, .exit_price = 2350.0, .pnl = 12.5, .tp_hit = true});
  // Its time lies more than a year back. Were it counted, total_pnl would be -27.5 and max_loss
  // -40.
  mem.append_trade({.ticket = 9, .side = "SELL", .pnl = -40.0, .ts = "2026-01-01T00:00:00Z"});  // outside the window
  // Twelve events are written, but the summary counts 10 and lists the last 5, so risk_events
  // stops growing at 10 and is no full count for the period.
  for (int i = 0; i < 12; ++i) mem.append_risk_event({.event_type = "SPREAD", .reason = std::to_string(i)});
  mem.append_signal({.signal_id = "a", .action = "BUY", .confidence = 0.8, .governor = "APPROVED", .result = "FILLED"});
  mem.append_signal({.signal_id = "b", .action = "SELL", .confidence = 0.5, .governor = "BLOCKED"});
  mem.append_agent_decision({.direction = "SHORT", .reason = "dollar strong"});

  Json s = mem.get_memory_summary(7);
  std::vector<std::string> k;
  for (auto& [key, v] : s.items()) k.push_back(key);
  EXPECT_EQ(k, (std::vector<std::string>{"period_days", "total_trades", "wins", "losses", "win_rate", "total_pnl",
                                         "max_win", "max_loss", "sl_hits", "tp_hits", "approved_signals",
                                         "blocked_signals", "avg_confidence", "risk_events", "latest_agent_direction",
                                         "latest_agent_reason", "recent_trades", "recent_risks"}));
  EXPECT_EQ(s["total_trades"], 2);
  // The open row has a pnl of 0, which is neither a win nor a loss but does count as a trade. One
  // win in two rows gives a rate of 0.5.
  EXPECT_EQ(s["wins"], 1);
  EXPECT_EQ(s["losses"], 0);
  EXPECT_EQ(s["win_rate"], 0.5);
  EXPECT_EQ(s["total_pnl"], 12.5);
  EXPECT_EQ(s["max_win"], 12.5);
  EXPECT_EQ(base::dump_line(s["max_loss"]), "0");  // the open row's pnl 0
  EXPECT_EQ(s["tp_hits"], 1);
  EXPECT_EQ(s["approved_signals"], 1);
  EXPECT_EQ(s["blocked_signals"], 1);
  // The mean of 0.8 and 0.5; the blocked signal is included.
  EXPECT_EQ(s["avg_confidence"], 0.65);
  EXPECT_EQ(s["risk_events"], 10);
  EXPECT_EQ(s["recent_risks"].size(), 5u);
  EXPECT_EQ(s["recent_risks"].back()["reason"], "11");
  EXPECT_EQ(s["latest_agent_direction"], "SHORT");
  EXPECT_EQ(s["latest_agent_reason"], "dollar strong");
}

TEST_F(MemoryFixture, SummaryOfNothing) {
  // A pnl that is not a number must not stop the summary: the row is counted as a trade and adds
  // nothing to the sums.
  append_raw(mem.trading_ledger(), R"({"pnl": "lots", "ts": "2027-01-15T00:00:00Z"})");  // odd content: pnl 0
  Json s = mem.get_memory_summary(3);
  EXPECT_EQ(s["period_days"], 3);
  EXPECT_EQ(s["total_trades"], 1);
  EXPECT_EQ(s["win_rate"], 0.0);
  EXPECT_EQ(base::dump_line(s["total_pnl"]), "0");
  // There are no signals at all, so the average has nothing to divide by and is given as a plain
  // 0.
  EXPECT_EQ(base::dump_line(s["avg_confidence"]), "0");
  EXPECT_EQ(s["latest_agent_direction"], "NEUTRAL");
  EXPECT_EQ(s["latest_agent_reason"], "");
}

TEST_F(MemoryFixture, ArchiveMovesSnapshotsOlderThan90Days) {
  fs::path dir = mem.paths().snapshot_dir;
  write_file(dir / "snapshot_20260101_0000.json", "{}");
  write_file(dir / "snapshot_20261201_0000.json", "{}");
  write_file(dir / "other.json", "{}");
  // The ages of 91 and 89 days lie on either side of the limit. The third file is older than both
  // but stays, because its name does not begin like a snapshot's.
  set_age_days(dir / "snapshot_20260101_0000.json", 91);
  set_age_days(dir / "snapshot_20261201_0000.json", 89);
  set_age_days(dir / "other.json", 200);
  EXPECT_EQ(mem.auto_archive(), 1);
  EXPECT_TRUE(fs::exists(mem.paths().archive_dir / "positions" / "snapshot_20260101_0000.json"));
  EXPECT_TRUE(fs::exists(dir / "snapshot_20261201_0000.json"));
  EXPECT_TRUE(fs::exists(dir / "other.json"));
  // The moved file is no longer in the snapshot folder, so a second run finds nothing to do.
  EXPECT_EQ(mem.auto_archive(), 0);
}

TEST_F(MemoryFixture, ToolPrintsWhatEachOptionAsks) {
  EXPECT_EQ(tool({"--archive"}), "归档完成：0 个旧快照已移动\n");

  mem.append_trade({.ticket = 5, .side = "BUY", .entry = 2345.5, .exit_price = 2350.0, .pnl = 4.5, .sl_hit = false});
  append_raw(mem.trading_ledger(), R"({"entry": 1, "ts": "2027-01-15T01:00:00Z"})");
  append_raw(mem.trading_ledger(), R"({"side": "SELL", "ts": "2027-01-15T01:00:00"})");  // no offset: not listed
  // Numbers print as they were stored, 2350.0 with its decimal and 1 without. A missing side shows
  // as a question mark, other missing values as None.
  EXPECT_EQ(tool({"--trades"}),
            "  2027-01-15 | BUY | entry=2345.5 exit=2350.0 pnl=4.5 sl_hit=False tp_hit=False\n"
            "  2027-01-15 | ? | entry=1 exit=None pnl=None sl_hit=None tp_hit=None\n");
  // The last line in the file is the one without an offset. It is left out before the limit
  // applies, so the single place goes to the row before it.
  EXPECT_EQ(tool({"--trades", "--limit", "1"}),
            "  2027-01-15 | ? | entry=1 exit=None pnl=None sl_hit=None tp_hit=None\n");

  mem.append_risk_event({.event_type = "SPREAD", .reason = "点差过大"});
  EXPECT_EQ(tool({"--risks"}), "  2027-01-15 | SPREAD | 点差过大\n");
  mem.append_strategy_stat({.regime = "RANGING", .total_trades = 4, .win_rate = 0.5, .total_pnl = 10.25});
  EXPECT_EQ(tool({"--stats"}), "  2027-01-15 | regime=RANGING trades=4 win_rate=0.5 pnl=10.25\n");
  mem.append_signal({.signal_id = "s", .action = "BUY", .side = "BUY", .confidence = 0.7});
  EXPECT_EQ(tool({"--signals", "--days", "1"}), "  2027-01-15 | BUY BUY conf=0.7 result=PENDING\n");

  // The summary comes first among the choices, and without any.
  std::string summary = tool({});
  // When several choices are given the summary wins, even though it comes second on the command
  // line.
  EXPECT_EQ(summary, tool({"--trades", "--summary"}));
  EXPECT_EQ(summary.substr(0, 40), "{\n  \"period_days\": 7,\n  \"total_trades\": ");
  Json parsed = Json::parse(summary);
  // Three rows are in the ledger, but the one whose time has no offset falls outside the default
  // window of 7 days.
  EXPECT_EQ(parsed["total_trades"], 2);
  EXPECT_EQ(Json::parse(tool({"--summary", "--days", "30"}))["total_trades"], 2);
}

TEST_F(MemoryFixture, ToolRejectsBadOptions) {
  // A bad value ends with code 2, and the error text must name the option at fault.
  EXPECT_NE(tool({"--days", "many"}, 2).find("--days"), std::string::npos);
  // The returned text is not needed, since the helper itself checks the exit code.
  tool({"--bogus"}, 2);
  std::ostringstream out, err;
  EXPECT_EQ(trading_memory_tool_run({"skill_trading_memory.tool", "--help"}, out, err), 0);
  EXPECT_NE(out.str().find("记忆总览"), std::string::npos);
  EXPECT_NE(out.str().find("查询天数"), std::string::npos);
}

TEST(LedgerTail, ReadsOnlyTheLastLinesAcrossBlocks) {
  TempDir dir;
  const fs::path file = dir / "trading_ledger.ndjson";
  EXPECT_TRUE(read_ledger_tail(file, 5).empty());  // missing
  std::string text;
  // Each line takes about 60 bytes, so the 3000 lines come to nearly 190,000 and the reader has a
  // long file to work back through.
  for (int i = 0; i < 3000; ++i) text += "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + std::string(40, 'x') + "\"}\n";
  text += "\n[1]\nnot json\n{\"n\": 3000}";  // blank skipped; two bad lines count; no final newline
  write_file(file, text);
  // The limit counts lines, not rows: from the end these are 3000, the text that is not JSON, the
  // array and 2999. Just two of the four are objects, so two rows come back.
  auto rows = read_ledger_tail(file, 4);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["n"], 2999);
  EXPECT_EQ(rows[1]["n"], 3000);
  auto all = read_ledger_tail(file, 10000);
  // With a limit above the number of lines the whole file is read: 3000 padded rows and the one
  // without a final newline.
  ASSERT_EQ(all.size(), 3001u);
  EXPECT_EQ(all.front()["n"], 0);
}
// Ledgers past their stated bound, however made: each is read from its end
// at most as far as its bound (the whole file before, backwards, at a cost
// that grew with the square of a line's length: a GiB without a line end
// was not through after a minute), and a sound ledger gives what it always
// gave.
TEST(LedgerTail, AFileIsReadBackNoFurtherThanItsStatedBound) {
  constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
  // The bound is asked for and not written out here, so the sizes of the cases below follow it
  // when it changes.
  const std::uintmax_t bound = kept_file_bound("logs/trading_ledger.ndjson").value();
  auto rows_of = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "{\"n\": " + std::to_string(i) + "}\n";
    return text;
  };
  // Appends bytes; `hole` bytes of nothing first (sparse: no disk taken).
  auto add = [](const fs::path& file, std::uintmax_t hole, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    // The new end is the present size plus the hole. ftruncate grows the file to it with zero
    // bytes, and pwrite then puts the text right behind them; with a hole of 0 this is a plain
    // append.
    const off_t end = ::lseek(fd, 0, SEEK_END) + static_cast<off_t>(hole);
    ASSERT_EQ(::ftruncate(fd, end), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), end), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  // Whole lines of about 14 bytes, about one and a half bounds of them.
  const int kPastBoundRows = static_cast<int>(bound / 10);
  // Length of a line from rows_of: eight fixed characters, the newline among them, plus the
  // digits. For 300 that makes 11. It must be kept in step with rows_of, as the last case adds up
  // bytes with it.
  auto line_bytes = [](int n) { return std::to_string(n).size() + 8; };
  using Ns = std::vector<int>;
  // The name does more than label the file: the path below the folder decides which bound applies,
  // so the same content can be read differently under another name.
  struct Case {
    const char* what;
    const char* name;  // below a fresh folder
    std::function<void(const fs::path&)> make;
    std::size_t max_lines;
    std::function<void(const Ns&)> check;  // on the `n` of the rows, in file order
  };
  auto exactly = [](Ns expected) { return [expected](const Ns& got) { EXPECT_EQ(got, expected); }; };
  const std::vector<Case> cases = {
      {"a sound ledger", "logs/trading_ledger.ndjson",
       [&](const fs::path& f) { add(f, 0, rows_of(0, 300) + "\n\n" + rows_of(300, 303)); }, 4,
       exactly({299, 300, 301, 302})},
      {"a sound file the table names no bound for", "elsewhere/ledger.ndjson",
       [&](const fs::path& f) { add(f, 0, rows_of(0, 5000)); }, 10000,
       [](const Ns& got) {
         ASSERT_EQ(got.size(), 5000u);
         EXPECT_EQ(got.front(), 0);
         EXPECT_EQ(got.back(), 4999);
       }},
      {"a GiB without a line end", "logs/trading_ledger.ndjson", [&](const fs::path& f) { add(f, kGiB, ""); }, 200,
       exactly({})},
      {"sound lines, then a last line of a GiB", "logs/trading_ledger.ndjson",
       [&](const fs::path& f) {
         // The first call leaves the last line open, and the second adds a GiB of zero bytes and
         // the closing characters. Reading back meets the bound inside that line, so not even the
         // ten sound rows before it are reached.
         add(f, 0, rows_of(0, 10) + "{\"n\": 10, \"pad\": \"");
         add(f, kGiB, "\"}");
       },
       200, exactly({})},
      {"a GiB of nothing, then sound lines", "data/learning/events/closures.jsonl",
       [&](const fs::path& f) { add(f, kGiB, "\n" + rows_of(0, 3)); }, 400, exactly({0, 1, 2})},
      {"whole lines past the bound", "logs/trading_ledger.ndjson",
       [&](const fs::path& f) { add(f, 0, rows_of(0, kPastBoundRows)); }, 1000000,
       [&](const Ns& got) {
         // The rows of the last bound's bytes: the newest kept, the oldest
         // left behind.
         ASSERT_FALSE(got.empty());
         EXPECT_EQ(got.back(), kPastBoundRows - 1);
         // The file holds about 1.4 times the bound, so row 0 must be out of reach although a
         // million lines were asked for. It also keeps got.front() - 1 below from being negative.
         EXPECT_GT(got.front(), 0);
         std::uintmax_t bytes = 0;
         for (const int n : got) bytes += line_bytes(n);
         EXPECT_LE(bytes, bound);
         // Together with the check above this fixes the cut exactly: the kept rows fit within the
         // bound, and one older line would go beyond it. A reader that stopped too early would
         // fail here.
         EXPECT_GT(bytes + line_bytes(got.front() - 1), bound);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, since add appends and several cases use the same file name.
    TempDir dir;
    const fs::path file = dir / c.name;
    c.make(file);
    Ns got;
    for (const Json& row : read_ledger_tail(file, c.max_lines)) got.push_back(row["n"].get<int>());
    c.check(got);
  }
}
}  // namespace PELMORA_UNITY_ID
