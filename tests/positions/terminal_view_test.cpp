/*
 * Checks what is read from the terminal's files: the quote for a symbol, the open position, the
 * freshness of a snapshot and the active symbol. Tests write status and snapshot files through the
 * advisor simulator or by hand, call a reader and compare its JSON, where failures show up as
 * reason or error fields and log lines. Ages and pauses are measured on a controlled clock, so
 * limits can be tested to the second without waiting. Several readers walk a list of candidate
 * files in order, so which folder a test writes to matters as much as the content.
 */
#include "positions/terminal_view.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "advisor_sim.hpp"
#include "base/file_time.hpp"
#include "support/fake_terminal.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

class TerminalView : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    // The variable must be set before tzset, which is what makes the C library take it over; local
    // quote times would otherwise be read in the zone of the machine.
    env.set("TZ", "UTC");
    ::tzset();
    opt.bridge_dir = bridge_dir;
  }
  // Here tzset comes after the base teardown, so the C library picks up the TZ value left by it
  // and not the one of this test.
  void TearDown() override {
    PositionsTest::TearDown();
    ::tzset();
  }
  // The simulator ends with this call and only its files remain, so tests that need an open
  // position keep a simulator of their own.
  void publish(const advisor_sim::Options& o) {
    advisor_sim::AdvisorSim sim(o);
    sim.step();
  }
  // Writes the status file alone; a market snapshot left by an earlier publish stays where it is.
  void status(const Json& doc) { write_file(bridge_dir / "terminal_status.json", doc.dump()); }

  advisor_sim::Options opt;
};

// ---- price truth ----

TEST_F(TerminalView, NoStatusFileMeansTheAdvisorIsNotDeployed) {
  Json r = get_price_truth("XAUUSD");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["reason"], "EA_NOT_DEPLOYED");
  EXPECT_EQ(r["help"], "Run setup.bat as admin, then in MT5 drag PelmoraBridgeEA onto a chart and enable DLL imports");
  // The path is empty because no candidate exists; a file that exists but cannot be read is named,
  // as a later test shows.
  EXPECT_EQ(r["sourcePath"], "");
  EXPECT_EQ(r["source"], "error");
  EXPECT_EQ(r["schemaState"], "invalid");
  EXPECT_EQ(r["marketSymbol"], "XAUUSD");
}

TEST_F(TerminalView, StandInQuotesByInstrumentByRootAndWhenStale) {
  // The suffixed key still answers a request for XAUUSD. The quote symbol keeps the spelling of
  // the file while the market symbol is put in upper case.
  opt.instrument_key = "XAUUSDm";
  publish(opt);
  Json r = get_price_truth("XAUUSD");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["quoteOrigin"], "instrument:XAUUSDm");
  EXPECT_EQ(r["source"], "mt5:instrument:XAUUSDm");
  EXPECT_EQ(r["quoteSymbol"], "XAUUSDm");
  EXPECT_EQ(r["marketSymbol"], "XAUUSDM");
  EXPECT_EQ(r["schemaState"], "instrument_map");
  EXPECT_EQ(r["ageSeconds"], 0);
  EXPECT_EQ(r["sourcePath"], (bridge_dir / "terminal_status.json").string());
  EXPECT_FALSE(r.contains("help"));

  advisor_sim::Options euro = opt;
  euro.symbol = "EURUSD";
  euro.start_price = 1.1;
  euro.digits = 5;
  // Without a usable instrument entry the root quote is considered, and it is refused here because
  // it belongs to EURUSD; a price of another symbol must not pass as gold.
  euro.instrument_key = "none";
  publish(euro);
  Json m = get_price_truth("XAUUSD");
  EXPECT_EQ(m["ok"], false);
  EXPECT_EQ(m["reason"], "ROOT_SYMBOL_MISMATCH:EURUSD");
  EXPECT_EQ(m["schemaState"], "legacy");
  EXPECT_EQ(m["topLevelSymbol"], "EURUSD");

  advisor_sim::Options stale = opt;
  stale.instrument_key = "none";
  // An old quote still has ok set to true and differs only in source, so a caller that needs a
  // live price must look at both.
  stale.faults.stale_s = 400;
  publish(stale);
  Json s = get_price_truth("XAUUSD");
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["quoteOrigin"], "root");
  EXPECT_EQ(s["schemaState"], "root_only");
  EXPECT_EQ(s["source"], "stale");
  EXPECT_EQ(s["ageSeconds"], 400);
}

TEST_F(TerminalView, QuoteAgeAgainstTheTerminalClockAndZone) {
  // This machine runs on UTC; the stand-in's terminal runs ahead, behind or
  // in another zone.
  struct Case {
    const char* name;
    double clock_offset_s;
    double stale_s;
    const char* zone;
    // Positive means old, negative means stamped ahead. A stamp 600 s ahead on a quote 400 s old
    // gives 400 - 600 = -200, so a clock error can hide the true age.
    long long age;
    const char* source;
    const char* reason;
  } cases[] = {
      {"same clock", 0, 0, "", 0, "mt5", ""},
      {"400 s old", 0, 400, "", 400, "stale", ""},
      {"3 s ahead, within the tolerance", 3, 0, "", -3, "mt5", ""},
      {"10 minutes ahead", 600, 0, "", -600, "stale", "TERMINAL_CLOCK_AHEAD"},
      {"10 minutes ahead, 400 s old", 600, 400, "", -200, "stale", "TERMINAL_CLOCK_AHEAD"},
      {"terminal zone UTC", 0, 0, "UTC", 0, "mt5", ""},
      {"terminal in Shanghai", 0, 0, "Asia/Shanghai", -28'800, "stale", "TERMINAL_CLOCK_AHEAD"},
      {"terminal in New York", 0, 0, "America/New_York", 18'000, "stale", ""},
  };
  // The stamp carries no zone and is read as local time, here UTC. Shanghai is 8 hours ahead, so
  // the age is -8 * 3600 = -28800; New York in January is 5 hours behind, so it is 18000 and looks
  // like a merely old quote, with no reason given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    advisor_sim::Options o = opt;
    o.instrument_key = "none";
    o.faults.clock_offset_s = c.clock_offset_s;
    o.faults.stale_s = c.stale_s;
    o.terminal_zone = c.zone;
    publish(o);
    Json r = get_price_truth("XAUUSD");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["ageSeconds"], c.age);
    EXPECT_EQ(r["source"], c.source);
    EXPECT_EQ(r["reason"], c.reason);
  }
}

TEST_F(TerminalView, PositionViewSkipsASnapshotStampedAheadAndSaysWhy) {
  advisor_sim::Options ahead = opt;
  // 600 s is far beyond the tolerance, while the 3 s used below lie within it, so the same kind of
  // file is then served as a normal snapshot.
  ahead.faults.clock_offset_s = 600;
  publish(ahead);
  EXPECT_EQ(snapshot_freshness(read_json_file(bridge_dir / "terminal_status.json"),
                               bridge_dir / "terminal_status.json"),
            StampFreshness::clock_ahead);
  Json view = get_mt5_position_state();
  EXPECT_FALSE(view.contains("_source")) << view;  // only the last-resort read took it
  EXPECT_NE(daemon_log().find("[MT5_STATE] stale snapshot reason=TERMINAL_CLOCK_AHEAD"), std::string::npos)
      << daemon_log();

  advisor_sim::Options close_enough = opt;
  close_enough.faults.clock_offset_s = 3;
  publish(close_enough);
  EXPECT_EQ(get_mt5_position_state()["_source"], "terminal_status");
}

TEST_F(TerminalView, QuoteReasonsOfHandWrittenStatusFiles) {
  // The reasons tell apart an entry with an unusable price, a map without the symbol, a file
  // without quotes, a quote without a name and a document that is no map. A nameless quote is
  // reported as UNKNOWN and is not assumed to be the symbol asked for.
  struct Case {
    const char* name;
    Json doc;
    const char* reason;
    const char* schema;
  } cases[] = {
      {"zero instrument bid", Json{{"instruments", {{"XAUUSD", {{"bid", 0}, {"ask", 2350.4}}}}}},
       "XAUUSD_QUOTE_INVALID", "instrument_map"},
      {"text instrument bid", Json{{"instruments", {{"XAUUSD", {{"bid", "n/a"}, {"ask", 2350.4}}}}}},
       "XAUUSD_QUOTE_INVALID", "instrument_map"},
      {"other instruments", Json{{"instruments", {{"EURUSD", {{"bid", 1.1}, {"ask", 1.2}}}}}},
       "XAUUSD_MISSING_IN_INSTRUMENTS", "instrument_map"},
      {"no quotes at all", Json{{"symbol", "XAUUSD"}}, "LEGACY_SCHEMA_NO_QUOTES", "legacy"},
      {"root quote without symbol", Json{{"bid", 2350.1}, {"ask", 2350.4}}, "ROOT_SYMBOL_MISMATCH:UNKNOWN",
       "legacy"},
      {"a list, not a map", Json::array({1, 2}), "TERMINAL_STATUS_INVALID_JSON", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status(c.doc);
    Json r = get_price_truth("XAUUSD");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["schemaState"], c.schema);
    EXPECT_EQ(r["source"], "error");
  }
  // A root quote under a broker suffix of the symbol is taken, numbers as text too.
  status(Json{{"symbol", "xauusd.pro"}, {"bid", "2350.1"}, {"ask", 2350.4}, {"spread", 30},
              {"updated", "2027.01.15 07:53:20"}});
  // The alias gold leads to XAUUSD, which the root symbol matches once its suffix is ignored. The
  // stamp 07:53:20 lies 400 s before the clock's 08:00:00, hence stale.
  Json r = get_price_truth("gold");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["quoteSymbol"], "XAUUSD.PRO");
  EXPECT_EQ(r["bid"], 2350.1);
  EXPECT_EQ(r["spread"], 30.0);
  EXPECT_EQ(r["ageSeconds"], 400);
  EXPECT_EQ(r["source"], "stale");
}

TEST_F(TerminalView, UnreadableStatusFileAsksToConnectTheAdvisor) {
  // The text breaks off inside a number, as in a file caught half written, so the reader tries
  // again before it gives up.
  write_file(bridge_dir / "terminal_status.json", "{\"bid\": 23");
  Json r = get_price_truth("XAUUSD");
  EXPECT_EQ(r["reason"], "TERMINAL_STATUS_UNREADABLE");
  EXPECT_EQ(r["help"], std::string(kEaNotConnectedHelp));
  EXPECT_EQ(r["sourcePath"], (bridge_dir / "terminal_status.json").string());
  EXPECT_NEAR(clock.clock().slept_total(), 9 * 0.05, 1e-9);  // ten reads, 0.05 s apart
  EXPECT_NE(daily_log().find("[ERROR] [ERROR] MT5 terminal_status.json not found in "), std::string::npos);
  // An oversized file is not read at all.
  write_file(bridge_dir / "terminal_status.json",
             "{\"pad\": \"" + std::string(kAdvisorFileMaxBytes, 'x') + "\"}");
  // The padded text is complete JSON, and the filler alone reaches the limit, so the quotes and
  // braces push it over; only its size can cause the refusal.
  EXPECT_EQ(get_price_truth("XAUUSD")["reason"], "TERMINAL_STATUS_UNREADABLE");
}

TEST_F(TerminalView, StatusFileCandidatesUnderAppdataOnlyWhenItExists) {
  // Asks for the list anew each time, so every change of APPDATA takes effect at once.
  const auto count = [] { return terminal_status_candidates().size(); };
  EXPECT_EQ(count(), 4u);
  env.set("APPDATA", "relative/appdata");
  EXPECT_EQ(count(), 4u);  // never taken against the working folder
  env.set("APPDATA", (app.home() / "missing").string());
  EXPECT_EQ(count(), 4u);
  // Only an absolute folder that exists adds candidates, two of them, placed behind the four fixed
  // ones.
  fs::create_directories(app.home() / "AppData/Roaming");
  env.set("APPDATA", (app.home() / "AppData/Roaming").string());
  auto c = terminal_status_candidates();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[4], app.home() / "AppData/Roaming/MetaQuotes/Terminal/Common/Files/pelmora/bridge/from_ea/"
                               "terminal_status.json");
  write_file(c[5], Json{{"bid", 1}}.dump());
  // The file lies at the last candidate, so finding it shows that missing ones before it are
  // passed over.
  EXPECT_EQ(_resolve_mt5_terminal_status_file(), c[5]);
}

// ---- position view ----

TEST_F(TerminalView, StaleSnapshotIsDeletedAndTheNextCandidateRead) {
  // The stand-in serves the storage root's data/bridge: its status file and
  // snapshot are the second and fourth candidates.
  advisor_sim::Options old = opt;
  old.bridge_dir = data() / "bridge";
  // Bars may be 1800 s old, so 2000 is stale while the 1500 of the other folder is still fresh.
  old.faults.bar_age_s = 2000;
  publish(old);
  // A fresh snapshot in the application root's bridge folder comes after them.
  advisor_sim::Options fresh = opt;
  fresh.bridge_dir = app_root() / "bridge";
  fresh.faults.bar_age_s = 1500;
  // This simulator stays alive because the ticket of its position is compared with the view below.
  advisor_sim::AdvisorSim holder(fresh);
  // The request must be in place before the step, which carries it out and publishes the resulting
  // position.
  write_file(fresh.bridge_dir / "to_ea/o.request.json",
             Json{{"signal_id", "o"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
  holder.step();

  Json v = get_mt5_position_state();
  // Of the two stale files only the market snapshot is deleted; the status file is merely passed
  // over.
  EXPECT_FALSE(fs::exists(data() / "bridge/market_snapshot.json"));
  EXPECT_TRUE(fs::exists(data() / "bridge/terminal_status.json"));  // stale, skipped, kept
  EXPECT_EQ(v["position_open"], true);
  EXPECT_EQ(v["_source"], "market_snapshot");
  EXPECT_EQ(v["position_ticket"], holder.positions().front().ticket);
  const std::string log = daemon_log();
  // The file itself is 0 s old, yet the snapshot is stale, because the bar time is considered
  // before the file time.
  EXPECT_NE(log.find("[MT5_STATE] stale snapshot: bars=300 last_bar=" +
                     std::to_string(base::now_epoch_s() - 2000) + " age_sec=2000 file_age=0s path=terminal_status.json"),
            std::string::npos);
  EXPECT_NE(log.find("[MT5_STATE] deleted stale snapshot: " + (data() / "bridge/market_snapshot.json").string()),
            std::string::npos);
  // One warning per path per minute.
  publish(old);
  get_mt5_position_state();
  // The search starts one character behind the first hit, so it can find only a second warning for
  // the same path. The clock has not moved a minute since then.
  EXPECT_EQ(daemon_log().find("path=terminal_status.json", log.find("path=terminal_status.json") + 1),
            std::string::npos);
}

TEST_F(TerminalView, CountWithoutAListFallsThrough) {
  advisor_sim::Options o = opt;
  // The status then holds a count of 1 but no entries, so side and ticket cannot be taken from it
  // and the view has to go on to a file with the list.
  o.faults.no_position_list = true;
  advisor_sim::AdvisorSim sim(o);
  write_file(bridge_dir / "to_ea/o.request.json",
             Json{{"signal_id", "o"}, {"action", "OPEN"}, {"side", "SELL"}, {"volume", 0.01}}.dump());
  sim.step();
  // The snapshot with the list lies in the common files folder.
  fs::copy_file(bridge_dir / "market_snapshot.json", files / "market_snapshot.json");
  Json v = get_mt5_position_state();
  EXPECT_EQ(v["position_open"], true);
  EXPECT_EQ(v["position_side"], "SELL");
  EXPECT_EQ(v["_source"], "market_snapshot");
  EXPECT_NE(daemon_log().find("[MT5_STATE] terminal_status missing position details despite positions_count=1; "
                              "falling back to terminal_status"),
            std::string::npos);
}

TEST_F(TerminalView, AccountAndPositionFieldsOfHandWrittenSnapshots) {
  const double now = base::now_epoch();
  // A tick stamped now makes these documents fresh, so they are read as snapshots and not by the
  // last resort.
  Json tick{{"time_msc", static_cast<long long>(now * 1000)}};
  struct Case {
    const char* name;
    Json doc;
    // The whole result is compared, so an unexpected extra field fails too. A missing account
    // gives zeros even though the top level has a balance; an account of the wrong type sends the
    // reader to the top level, where the text 990 becomes 990.0.
    Json want;
  } cases[] = {
      {"no account: zeros", Json{{"tick", tick}, {"balance", 1000}, {"positions", Json::array()}},
       Json{{"position_open", false}, {"positions_all", Json::array()}, {"balance", 0.0}, {"equity", 0.0},
            {"_source", "terminal_status"}}},
      {"account not a map: top level", Json{{"tick", tick}, {"account", "n/a"}, {"balance", 1000}, {"equity", "990"}},
       Json{{"position_open", false}, {"positions_all", Json::array()}, {"balance", 1000.0}, {"equity", 990.0},
            {"_source", "terminal_status"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status(c.doc);
    EXPECT_EQ(get_mt5_position_state(), c.want);
  }
  // Odd types in a position entry never fail the read.
  status(Json{{"tick", tick}, {"account", {{"balance", 500.0}, {"equity", 480.5}}},
              {"positions_all", Json::array({{{"ticket", "123"}, {"side", nullptr}, {"entry", "2350.5"},
                                             {"sl", Json::object()}, {"volume", true}}})}});
  Json v = get_mt5_position_state();
  // Numeric text is converted, a null side becomes BUY, and an object or a boolean where a number
  // belongs becomes 0.0.
  EXPECT_EQ(v["position_ticket"], 123);
  EXPECT_EQ(v["position_side"], "BUY");
  EXPECT_EQ(v["position_entry"], 2350.5);
  EXPECT_EQ(v["position_price"], 2350.5);
  EXPECT_EQ(v["position_sl"], 0.0);
  EXPECT_EQ(v["position_vol"], 0.0);
  EXPECT_EQ(v["equity"], 480.5);
}

TEST_F(TerminalView, LastResortReadsTheStatusFileOrNamesTheFailure) {
  // No status file at all: eight reads with growing pauses, about 6 s.
  Json none = get_mt5_position_state();
  // An absent file is reported as read_failed, while broken text at the end of this test gives
  // json_parse_failed, so callers can tell the two apart.
  EXPECT_EQ(none, (Json{{"error", "read_failed"}}));
  EXPECT_GT(clock.clock().slept_total(), 4.0);
  EXPECT_LT(clock.clock().slept_total(), 8.5);
  EXPECT_NE(daily_log().find("[DEBUG] [DEBUG] get_mt5_position_state error: "), std::string::npos);

  // A stale status file is skipped as a snapshot but read as the last resort.
  status(Json{{"balance", 900.0}, {"positions", Json::array({{{"ticket", 7}, {"side", "sell"}, {"entry", 10.5}}})}});
  // The document has neither bars nor tick, so its file time decides, and 600 s is too old. The
  // time must be set again after each write, because writing renews it.
  base::set_file_mtime(bridge_dir / "terminal_status.json", base::now() - std::chrono::seconds(600));
  Json open = get_mt5_position_state();
  EXPECT_EQ(open["position_ticket"], 7);
  EXPECT_EQ(open["position_side"], "SELL");
  EXPECT_EQ(open["_source"], "terminal_status");
  EXPECT_EQ(open["balance"], 900.0);
  status(Json{{"balance", 900.0}, {"equity", 901.0}});
  base::set_file_mtime(bridge_dir / "terminal_status.json", base::now() - std::chrono::seconds(600));
  // Without an open position the last resort adds no _source, and that absence is how the test of
  // the stamp ahead recognises this path.
  EXPECT_EQ(get_mt5_position_state(),
            (Json{{"position_open", false}, {"positions_all", Json::array()}, {"balance", 900.0}, {"equity", 901.0}}));
  write_file(bridge_dir / "terminal_status.json", "{broken");
  EXPECT_EQ(get_mt5_position_state(), (Json{{"error", "json_parse_failed"}}));
}

TEST(SnapshotFreshness, BarThenTickThenFileTime) {
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
  // Taken once the clock guard stands, so the ages below refer to the same time the reader uses
  // and the limits can be met exactly.
  const double now = base::now_epoch();
  const fs::path f = tmp / "s.json";
  write_file(f, "{}");
  // At 1000 s the file is stale by its own time, so a fresh answer in the next checks can only
  // come from the bar or the tick.
  base::set_file_mtime(f, base::now() - std::chrono::seconds(1000));
  auto bars = [&](double age) { return Json{{"bars", Json::array({{{"time", now - age}}})}}; };
  // Ticks are stamped in milliseconds and bars in seconds, hence the factor.
  auto tick = [&](double age) { return Json{{"tick", {{"time_msc", (now - age) * 1000}}}}; };
  EXPECT_TRUE(snapshot_is_fresh(bars(1500), f));
  // Both limits are inclusive: a bar of 1800 s and a tick of 180 s pass, and one second more
  // fails.
  EXPECT_TRUE(snapshot_is_fresh(bars(1800), f));
  EXPECT_FALSE(snapshot_is_fresh(bars(1801), f));
  EXPECT_TRUE(snapshot_is_fresh(tick(180), f));
  EXPECT_FALSE(snapshot_is_fresh(tick(181), f));
  EXPECT_FALSE(snapshot_is_fresh(Json{{"bars", Json::array({{{"time", 5}}})}}, f));  // bar time too small: file time
  EXPECT_FALSE(snapshot_is_fresh(Json::object(), f));
  base::set_file_mtime(f, base::now() - std::chrono::seconds(100));
  EXPECT_TRUE(snapshot_is_fresh(Json::object(), f));
  // Without a bar, a tick or a file there is no time to judge by, and that counts as not fresh.
  EXPECT_FALSE(snapshot_is_fresh(Json::object(), tmp / "missing.json"));
  // A bar or tick stamped ahead of our clock beyond the tolerance is stale.
  struct Case {
    const char* name;
    Json doc;
    StampFreshness want;
  } cases[] = {
      {"bar 3 s ahead", bars(-3), StampFreshness::fresh},
      {"bar 10 minutes ahead", bars(-600), StampFreshness::clock_ahead},
      {"tick 3 s ahead", tick(-3), StampFreshness::fresh},
      {"tick 10 minutes ahead", tick(-600), StampFreshness::clock_ahead},
      {"tick 181 s old", tick(181), StampFreshness::stale},
  };
  // The file is now 100 s old and fresh by itself, so the tick of 181 s being stale shows that the
  // file time does not overrule it. The yes or no form treats clock_ahead like stale.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshot_freshness(c.doc, f), c.want);
    EXPECT_EQ(snapshot_is_fresh(c.doc, f), c.want == StampFreshness::fresh);
  }
}

// ---- quote for trading ----

TEST_F(TerminalView, PriceComesFromTheHub) {
  publish(opt);
  auto p = get_price();
  EXPECT_EQ(p.source, "mt5");
  // Asserted, because the next line dereferences the optional prices.
  ASSERT_TRUE(p.bid);
  EXPECT_GT(*p.ask, *p.bid);
  fs::remove(bridge_dir / "terminal_status.json");
  fs::remove(bridge_dir / "market_snapshot.json");
  // The hub is reset along with the files, so the second answer cannot come from anything it kept
  // of the first read.
  bridge::hub().reset();
  EXPECT_EQ(get_price().source, "error");
}

// ---- active symbol ----

TEST_F(TerminalView, ActiveSymbolFromTerminalStatusFileInstancesElseGold) {
  EXPECT_EQ(_detect_active_symbol(), "XAUUSD");  // nothing anywhere; not kept
  // The first entry is no map and the second has an empty symbol, so both are skipped; the third
  // is trimmed and put in upper case.
  write_file(app.app_dir() / "config/active_instances.json",
             Json{{"a", "x"}, {"b", {{"symbol", ""}}}, {"c", {{"symbol", " eurusd "}}}}.dump());
  EXPECT_EQ(_detect_active_symbol(), "EURUSD");
  // The status file ranks above the instances, but the detected symbol is kept, so the change
  // shows only after 30 s.
  status(Json{{"marketSymbol", "xagusd"}});
  EXPECT_EQ(_detect_active_symbol(), "EURUSD");  // kept for 30 s
  // Exactly 30 s is enough for the kept symbol to expire.
  clock.clock().advance(30.0);
  EXPECT_EQ(_detect_active_symbol(), "XAGUSD");
  {
    // A symbol answered by the terminal itself outranks the status file. The guard ends with this
    // block, and after that the status file decides again.
    platform::FakeTerminalGuard term;
    term->chart_symbol_answer = "xauusd.m";
    clock.clock().advance(31.0);
    EXPECT_EQ(_detect_active_symbol(), "XAUUSD.M");
  }
  // The unavailable terminal passes on silently.
  clock.clock().advance(31.0);
  EXPECT_EQ(_detect_active_symbol(), "XAGUSD");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
