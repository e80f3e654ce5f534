// The tick feed: composite rule, source health, the three pollers against
// the advisor's quote file and loopback stand-ins of both quote services,
// the feed's cycles, circuit, journals and publish socket, and its tool.
#include <gtest/gtest.h>
#include <zmq.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/tick_feed.hpp"
#include "bridge/tick_quotes.hpp"
#include "core/data_layer.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The stamp is taken from the clock when the quote is built, so a test must hold its ClockGuard
// before it calls this; otherwise the ages drift between building the quotes and judging them.
TickQuote quote_of(const std::string& source, double bid, double ask, double age_s = 0.0) {
  return TickQuote(source, bid, ask, base::now_epoch() - age_s);
}

// One platform with one spread profile, nested as the poller expects it: a list of platforms, each
// with a list of profiles that carry the prices.
std::string swissquote_body(double bid, double ask) {
  return Json::array({Json{{"topo", {{"platform", "SwissquoteLtd"}}},
                           {"spreadProfilePrices", Json::array({Json{{"spreadProfile", "prime"}, {"bid", bid}, {"ask", ask}}})}}})
      .dump();
}

// The composite averages bids and asks over the quotes it uses, orders those by source priority
// and rounds to three decimals. Stale quotes are left out while a fresh one exists, and outliers
// are dropped only from four quotes up. The spread and gap flags look at a wider set than the
// average does: a quote that was left out or rejected can still raise them.
TEST(TickComposite, CasesOfTheCompositeRule) {
  testing::ClockGuard clock;
  struct Case {
    const char* name;
    std::vector<TickQuote> quotes;
    double bid, ask, spread, mid, confidence;
    std::vector<std::string> used, rejected;
    bool spread_anomaly, gap;
  };
  // Agreement of three mids, for the case with a fourth quote of bid 0.
  const double m1 = 2650.25, m2 = 2650.35, m3 = 2650.45, mean3 = (m1 + m2 + m3) / 3;
  // Population deviation: the squares are divided by 3, the number of quotes, not by 2.
  const double sigma3 = std::sqrt(((m1 - mean3) * (m1 - mean3) + (m2 - mean3) * (m2 - mean3) + (m3 - mean3) * (m3 - mean3)) / 3);
  // Confidence is the agreement of the used mids times the share of quotes used. Here sigma is
  // about 0.08 on a mean of 2650.35, so the first factor is almost 1 and 3 of 4 quotes give 0.75
  // after rounding.
  const double conf4 = base::round_half_even((1 - sigma3 / mean3) * 3 / 4, 3);
  // In the gap case the bids sum to 7952.50, and a third of that rounds to 2650.833; the far quote
  // pulls the average because three quotes are too few for the filter. In the case with one stale
  // quote, one of two is used, hence 0.5, and the gap comes from its mid of 2640.25 against
  // 2650.35.
  std::vector<Case> cases = {
      {"two fresh sources",
       {quote_of("mt5", 2650.10, 2650.40), quote_of("swissquote", 2650.20, 2650.50)},
       2650.15, 2650.45, 0.3, 2650.3, 1.0, {"mt5", "swissquote"}, {}, false, false},
      {"rank follows priority, not arrival",
       {quote_of("oanda", 2650.20, 2650.50), quote_of("mt5", 2650.10, 2650.40)},
       2650.15, 2650.45, 0.3, 2650.3, 1.0, {"mt5", "oanda"}, {}, false, false},
      {"third source far off: a gap, no outlier filter below four",
       {quote_of("mt5", 2650.10, 2650.40), quote_of("swissquote", 2650.20, 2650.50), quote_of("oanda", 2652.20, 2652.50)},
       2650.833, 2651.133, 0.3, 2650.983, 1.0, {"mt5", "swissquote", "oanda"}, {}, false, true},
      {"a quote without a bid counts against the confidence (and its odd spread and mid count in the tests)",
       {quote_of("mt5", 2650.10, 2650.40), quote_of("swissquote", 2650.20, 2650.50), quote_of("oanda", 2650.30, 2650.60),
        quote_of("x", 0.0, 2650.0)},
       2650.2, 2650.5, 0.3, 2650.35, conf4, {"mt5", "swissquote", "oanda"}, {}, true, true},
      {"all stale: made from them anyway",
       {quote_of("mt5", 2650.10, 2650.40, 10), quote_of("swissquote", 2650.20, 2650.50, 10)},
       2650.15, 2650.45, 0.3, 2650.3, 1.0, {"mt5", "swissquote"}, {}, false, false},
      {"a stale quote beside a fresh one is left out",
       {quote_of("mt5", 2640.10, 2640.40, 3), quote_of("swissquote", 2650.20, 2650.50)},
       2650.2, 2650.5, 0.3, 2650.35, 0.5, {"swissquote"}, {}, false, true},
      {"one source's wide spread",
       {quote_of("mt5", 2650.10, 2650.40), quote_of("swissquote", 2649.60, 2651.20)},
       2649.85, 2650.8, 0.95, 2650.325, 1.0, {"mt5", "swissquote"}, {}, true, false},
      {"outlier among four",
       {quote_of("a", 2650.0, 2650.2), quote_of("b", 2650.1, 2650.3), quote_of("c", 2650.2, 2650.4),
        quote_of("d", 2600.0, 2600.2)},
       2650.1, 2650.3, 0.2, 2650.2, 0.75, {"a", "b", "c"}, {"d"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompositeQuote q = compute_composite(c.quotes);
    EXPECT_DOUBLE_EQ(q.bid, c.bid);
    EXPECT_DOUBLE_EQ(q.ask, c.ask);
    EXPECT_DOUBLE_EQ(q.spread, c.spread);
    EXPECT_DOUBLE_EQ(q.mid, c.mid);
    EXPECT_DOUBLE_EQ(q.confidence, c.confidence);
    EXPECT_EQ(q.sources_used, c.used);
    EXPECT_EQ(q.primary_source, c.used.front());
    EXPECT_EQ(q.outlier_rejected, c.rejected);
    EXPECT_EQ(q.spread_anomaly, c.spread_anomaly);
    EXPECT_EQ(q.price_gap_detected, c.gap);
    // Quotes that were left out or rejected stay listed here, so the input can be compared with
    // what was used.
    EXPECT_EQ(q.all_quotes.size(), c.quotes.size());
    EXPECT_EQ(q.ts, base::now_epoch());
    EXPECT_EQ(q.composite_method, "majority_vote");
  }
  // A single quote counts its spread in hundredths of the price, so 0.30 becomes 30.0, whereas the
  // composite's spread above is in price units (0.3). The two must not be compared directly.
  EXPECT_EQ(quote_of("mt5", 2650.10, 2650.40).spread, 30.0);
  EXPECT_EQ(quote_of("mt5", 2650.10, 2651.70).spread, 160.0);
  EXPECT_EQ(compute_composite({}).bid, 0.0);
  // With no usable quote there is no primary source, and the name stays empty instead of pointing
  // at the source that failed.
  EXPECT_EQ(compute_composite({quote_of("mt5", 0, 0)}).primary_source, "");
  EXPECT_EQ(compute_composite({quote_of("mt5", 1, 2)}, "custom").composite_method, "custom");
}

// Each failure multiplies the reliability by 0.95 and each success adds 0.02, up to 1.0. Three
// failures in a row make a source degraded and five make it stale; one success restores healthy
// and restarts the count, which is why the later five are counted from zero. A new latency weighs
// one tenth: from 0, a sample of 40 ms gives 4.0.
TEST(TickComposite, SourceHealthScores) {
  testing::ClockGuard clock;
  SourceHealth h;
  h.reliability = 0.9;
  for (int i = 0; i < 2; ++i) h.record_failure();
  EXPECT_EQ(h.status, SourceStatus::healthy);
  h.record_failure();
  EXPECT_EQ(h.status, SourceStatus::degraded);
  EXPECT_DOUBLE_EQ(h.reliability, 0.9 * 0.95 * 0.95 * 0.95);
  EXPECT_EQ(h.consecutive_failures, 3);
  h.record_success(40.0);
  EXPECT_EQ(h.status, SourceStatus::healthy);
  EXPECT_DOUBLE_EQ(h.reliability, 0.9 * 0.95 * 0.95 * 0.95 + 0.02);
  EXPECT_DOUBLE_EQ(h.avg_latency_ms, 4.0);
  EXPECT_EQ(h.total_polls, 4);
  EXPECT_EQ(h.total_success, 1);
  for (int i = 0; i < 5; ++i) h.record_failure();
  EXPECT_EQ(h.status, SourceStatus::stale);
  EXPECT_EQ(to_text(h.status), "stale");
  // Reliability stands near 0.61 here, and sixty steps of 0.02 would carry it to about 1.81, so
  // the exact 1.0 shows the cap.
  for (int i = 0; i < 60; ++i) h.record_success(1.0);
  EXPECT_EQ(h.reliability, 1.0);
}

// Runs the feed against a temporary app folder, a held clock and two loopback HTTP servers. By
// default the advisor's file and swissquote both deliver, 0.10 apart, and oanda is switched off;
// each test then changes only what it is about.
class TickFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings from the surrounding environment would change which sources are polled, so they are
    // cleared before a test sets its own.
    app.env().unset("EA_BRIDGE_FILES_DIR").unset("TICK_SOURCE_MT5").unset("TICK_SOURCE_SWISSQUOTE");
    app.env().set("TICK_SOURCE_OANDA", "false").unset("TICK_ZMQ_ENABLED").unset("TICK_ZMQ_ADDR");
    app.env().unset("OANDA_API_KEY").unset("OANDA_ACCOUNT_ID");
    files = app.home() / "Common/Files";
    fs::create_directories(files / "pelmora/bridge/from_ea");
    testing::write_file(app.app_dir() / "app_config.json",
                        Json{{"mt5_data_dir", files.string()},
                             {"public_quote_base_url", swissquote.base_url()},
                             {"oanda_base_url", oanda.base_url()}}
                            .dump());
    // The config file must be written before this refresh, or the pollers could go on using
    // addresses cached earlier instead of the loopback servers.
    core::refresh_config_cache();
    set_mt5(2650.10, 2650.40);
    set_swissquote(2650.20, 2650.50);
  }
  void TearDown() override { core::refresh_config_cache(); }

  // The stamp is fixed when the file is written. After advancing the clock a test has to call this
  // again, or the quote ages; a positive offset puts the stamp ahead of the clock.
  void set_mt5(double bid, double ask, double ts_offset = 0.0) {
    testing::write_file(files / "pelmora/bridge/from_ea/quote_snapshot.json",
                        Json{{"bid", bid}, {"ask", ask}, {"ts", base::now_epoch() + ts_offset}}.dump());
  }
  void set_swissquote(double bid, double ask) {
    swissquote.set_response(core::kPublicQuotePath, {200, swissquote_body(bid, ask)});
  }
  // The newline that ends the last record leaves a blank piece after the split, which is skipped;
  // the other lines must be valid JSON.
  std::vector<Json> journal(const fs::path& p) {
    std::vector<Json> out;
    for (const auto& line : base::split(testing::read_file(p), '\n'))
      if (!base::trim(line).empty()) out.push_back(*base::parse_json(line));
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the app folder exists before the
  // clock and servers and outlives them.
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  testing::FakeHttpServer swissquote, oanda;
  fs::path files;
};

// A time that is missing or is unreadable text falls back to now, but null or a list makes the
// poller drop the whole quote. Prices may be numbers or numeric text. A zero bid, a missing ask
// and a file cut off in mid-record give no quote.
TEST_F(TickFeedTest, Mt5PollerReadsTheAdvisorsQuoteFile) {
  const std::string path = (files / "pelmora/bridge/from_ea/quote_snapshot.json").string();
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> ts;  // absent: no quote
  } cases[] = {
      {"utc text", R"({"bid": 2650.1, "ask": 2650.4, "ts": "2025-01-01T00:00:00Z"})", 1735689600.0},
      {"epoch number", R"({"bid": 2650.1, "ask": 2650.4, "ts": 1735689600.5})", 1735689600.5},
      {"missing time is now", R"({"bid": "2650.1", "ask": 2650.4})", base::now_epoch()},
      {"unreadable time is now", R"({"bid": 2650.1, "ask": 2650.4, "ts": "yesterday"})", base::now_epoch()},
      {"null time", R"({"bid": 2650.1, "ask": 2650.4, "ts": null})", std::nullopt},
      {"list time", R"({"bid": 2650.1, "ask": 2650.4, "ts": [1]})", std::nullopt},
      {"zero bid", R"({"bid": 0, "ask": 2650.4})", std::nullopt},
      {"no ask", R"({"bid": 2650.1})", std::nullopt},
      {"not json", R"({"bid": 2650.1, "ask)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.text);
    auto q = poll_mt5_quote();
    // Stops the test on a mismatch, since the checks below read both optionals.
    ASSERT_EQ(q.has_value(), c.ts.has_value());
    if (!q) continue;
    EXPECT_EQ(q->source, "mt5");
    EXPECT_EQ(q->symbol, "XAUUSD");
    EXPECT_DOUBLE_EQ(q->ts, *c.ts);
    EXPECT_EQ(q->spread, 30.0);
    EXPECT_EQ(q->ts_iso, base::fmt_iso_utc(base::from_epoch(*c.ts)));
  }
  fs::remove(path);
  EXPECT_FALSE(poll_mt5_quote());
}

TEST_F(TickFeedTest, SwissquoteAndOandaPollersSpeakTheirProtocols) {
  auto q = poll_swissquote_quote();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bid, 2650.2);
  EXPECT_EQ(q->ts, base::now_epoch());
  auto req = swissquote.requests().at(0);
  EXPECT_EQ(req.header("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(req.header("Accept"), "application/json");
  // An empty list, a platform without profiles, a profile without an ask and an object in place of
  // the list: each must end as no quote, not as an exception.
  for (const std::string body : {"[]", R"([{"spreadProfilePrices": []}])", R"([{"spreadProfilePrices": [{"bid": 1}]}])",
                                 "{\"not\": \"a list\"}"}) {
    SCOPED_TRACE(body);
    swissquote.set_response(core::kPublicQuotePath, {200, body});
    EXPECT_FALSE(poll_swissquote_quote());
  }
  // The body holds usable prices, so only the status code can make this poll fail.
  swissquote.set_response(core::kPublicQuotePath, {503, swissquote_body(1, 2)});
  EXPECT_FALSE(poll_swissquote_quote());

  // OANDA: nothing is asked without credentials.
  EXPECT_FALSE(poll_oanda_quote());
  EXPECT_EQ(oanda.requests().size(), 0u);
  const std::string key = "secret-vendor-key-123";
  app.env().set("OANDA_API_KEY", key).set("OANDA_ACCOUNT_ID", "101-004-1");
  // Prices arrive as text on the bid side and as a number on the ask side, and the ask has only
  // the market field. The time carries nine fractional digits, of which .500000000 must survive as
  // half a second.
  Json price{{"instrument", "XAU_USD"},
             {"time", "2025-01-01T00:00:00.500000000Z"},
             {"bids", Json::array({Json{{"price", "2650.30"}, {"market", "2650.30"}}})},
             {"asks", Json::array({Json{{"market", 2650.60}}})}};
  oanda.set_response("/v3/accounts/101-004-1/pricing", {200, Json{{"prices", Json::array({price})}}.dump()});
  auto o = poll_oanda_quote();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->source, "oanda");
  EXPECT_EQ(o->bid, 2650.3);
  EXPECT_DOUBLE_EQ(o->ts, 1735689600.5);
  EXPECT_EQ(oanda.requests().at(0).header("Authorization"), "Bearer " + key);
  EXPECT_EQ(oanda.requests().at(0).query, "instruments=XAU_USD");

  // Failures say nothing, least of all the key.
  app.env().set("TICK_SOURCE_OANDA", "true");
  // The sink keeps a reference to this vector, so it is removed before the vector goes out of
  // scope. The refused request is made twice, once by the poller alone and once through a whole
  // cycle, to cover what either of them logs.
  std::vector<std::string> logged;
  base::set_log_sink([&](base::LogLevel, const std::string& line) { logged.push_back(line); });
  oanda.set_response("/v3/accounts/101-004-1/pricing", {401, R"({"errorMessage": "Insufficient authorization"})"});
  EXPECT_FALSE(poll_oanda_quote());
  TickFeed feed;
  feed.run_cycle();
  base::set_log_sink(nullptr);
  for (const auto& line : logged) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// Cycles are run by hand without start(), which keeps the number of journal lines exact and leaves
// is_running false in the status.
TEST_F(TickFeedTest, CycleStoresJournalsAndReportsTheComposite) {
  TickFeed feed;
  EXPECT_EQ(feed.get_quote().bid, 0.0);
  feed.run_cycle();
  CompositeQuote c = feed.get_quote();
  EXPECT_EQ(c.bid, 2650.15);
  EXPECT_EQ(c.ask, 2650.45);
  EXPECT_EQ(c.spread, 0.3);
  EXPECT_EQ(c.primary_source, "mt5");

  auto ticks = journal(app.app_dir() / "data/ticks/tick_stream.ndjson");
  ASSERT_EQ(ticks.size(), 1u);
  // Comparing the line as text, not as parsed JSON, also pins the key order and the way numbers
  // are written, such as 1.0 for a full confidence.
  EXPECT_EQ(base::dump_line(ticks[0]),
            "{\"ts\": \"" + c.ts_iso + "\", \"ts_unix\": " + base::shortest_repr(c.ts) +
                ", \"symbol\": \"XAUUSD\", \"bid\": 2650.15, \"ask\": 2650.45, \"spread\": 0.3, \"mid\": 2650.3, "
                "\"primary_source\": \"mt5\", \"sources_used\": [\"mt5\", \"swissquote\"], \"confidence\": 1.0, "
                "\"spread_anomaly\": false, \"price_gap\": false, \"outlier_rejected\": []}");
  // There is one metrics line per polled source. The disabled oanda writes none, though the status
  // below still lists it with zero polls. A set is compared, so the order of the lines does not
  // matter.
  auto metrics = journal(app.app_dir() / "logs/tick_feed_metrics.ndjson");
  ASSERT_EQ(metrics.size(), 2u);
  std::set<std::string> polled;
  for (const auto& m : metrics) {
    polled.insert(m["source"].get<std::string>());
    EXPECT_EQ(m["status"], "ok");
    EXPECT_EQ(m["success"], true);
  }
  EXPECT_EQ(polled, (std::set<std::string>{"mt5", "swissquote"}));

  Json status = feed.get_feed_status();
  EXPECT_EQ(status["is_running"], false);
  EXPECT_EQ(status["poll_interval_ms"], 50);
  EXPECT_EQ(status["normal_spread"], 0.3);
  EXPECT_EQ(status["composite"]["primary_source"], "mt5");
  EXPECT_EQ(status["sources"]["mt5"]["total_success"], 1);
  EXPECT_EQ(status["sources"]["oanda"]["total_polls"], 0);
  EXPECT_EQ(status["sources"]["swissquote"]["status"], "healthy");

  // A failing source is recorded as such.
  swissquote.set_response(core::kPublicQuotePath, {500, "{}"});
  feed.run_cycle();
  // The journal is appended to, so the second cycle brings it from 2 lines to 4. A poll without a
  // quote is written as timeout with latency 0.0, even though the server did answer, with a 500.
  metrics = journal(app.app_dir() / "logs/tick_feed_metrics.ndjson");
  ASSERT_EQ(metrics.size(), 4u);
  bool timeout_seen = false;
  for (const auto& m : metrics)
    if (m["source"] == "swissquote" && m["status"] == "timeout") timeout_seen = m["latency_ms"] == 0.0;
  EXPECT_TRUE(timeout_seen);
  EXPECT_EQ(feed.get_feed_status()["sources"]["swissquote"]["consecutive_failures"], 1);
  // The clock has not moved, yet the swissquote price of the first cycle is not carried over: a
  // composite uses only what its own cycle polled.
  EXPECT_EQ(feed.get_quote().sources_used, std::vector<std::string>{"mt5"});
}

// Both sources widen together to a spread of 3.0 against the normal 0.3, so the spread is abnormal
// while their mids stay 0.10 apart and no gap is seen. The anomaly's time is recorded, but mt5
// delivered in this very cycle, so it ends up unsuppressed and the count is where it was.
TEST_F(TickFeedTest, SpreadSpikeOfAPrimaryThatDeliveredIsReleasedInTheSameCycle) {
  TickFeed feed;
  for (int i = 0; i < 10; ++i) feed.run_cycle();
  const int count_before = feed.circuit().anomaly_count();
  clock.clock().advance(5);
  set_mt5(2649.00, 2652.00);
  set_swissquote(2649.10, 2652.10);
  feed.run_cycle();
  EXPECT_TRUE(feed.get_quote().spread_anomaly);
  EXPECT_FALSE(feed.circuit().is_source_suppressed("mt5"));
  EXPECT_EQ(feed.circuit().anomaly_count(), count_before);
  EXPECT_EQ(feed.circuit().last_anomaly_ts(), base::now_epoch());
}

// The mids are 2650.25 and 2660.15, and three cycles with that gap open the circuit. A quiet cycle
// more than thirty seconds later closes it, but the gap entry stays suppressed and the count is
// kept. So a single new gap reopens the circuit at once, with a count of 4 rather than 1.
TEST_F(TickFeedTest, PriceGapsOpenTheCircuitUntilThirtyQuietSeconds) {
  TickFeed feed;
  set_swissquote(2660.00, 2660.30);
  for (int i = 0; i < 3; ++i) feed.run_cycle();
  EXPECT_TRUE(feed.circuit().is_open());
  EXPECT_TRUE(feed.circuit().is_source_suppressed("cross_source_gap"));
  EXPECT_TRUE(feed.get_feed_status()["circuit_open"]);
  // Polling, logging and the sources go on while the circuit is open.
  EXPECT_EQ(feed.get_quote().sources_used.size(), 2u);

  set_swissquote(2650.20, 2650.50);
  clock.clock().advance(31);
  // Written after the advance so that its stamp is current; the earlier file would be 31 seconds
  // old by now.
  set_mt5(2650.10, 2650.40);
  feed.run_cycle();
  EXPECT_FALSE(feed.circuit().is_open());
  EXPECT_TRUE(feed.circuit().is_source_suppressed("cross_source_gap"));

  set_swissquote(2660.00, 2660.30);
  feed.run_cycle();
  EXPECT_TRUE(feed.circuit().is_open());
  EXPECT_EQ(feed.circuit().anomaly_count(), 4);
}

TEST_F(TickFeedTest, WithEverySourceOffNothingIsStored) {
  // Both FALSE and no switch a source off, whatever the case of the letters; oanda is already off
  // from SetUp. With nothing polled the cycle must not write an empty tick.
  app.env().set("TICK_SOURCE_MT5", "FALSE").set("TICK_SOURCE_SWISSQUOTE", "no");
  TickFeed feed;
  feed.run_cycle();
  EXPECT_EQ(feed.get_quote().bid, 0.0);
  for (const auto& h : feed.source_health()) EXPECT_EQ(h.total_polls, 0) << h.name;
  EXPECT_FALSE(fs::exists(app.app_dir() / "data/ticks/tick_stream.ndjson"));
  EXPECT_EQ(swissquote.requests().size(), 0u);
  // The module-level view answers without a process-wide feed, and never creates one.
  EXPECT_EQ(get_feed_status(), (Json{{"is_running", false}}));
  EXPECT_EQ(get_composite_quote().bid, 0.0);
}

TEST_F(TickFeedTest, StartIsIdempotentAndStopEndsTheLoop) {
  TickFeed feed(10);
  feed.start();
  feed.start();
  EXPECT_TRUE(feed.is_running());
  EXPECT_TRUE(feed.get_feed_status()["is_running"]);
  feed.stop();
  EXPECT_FALSE(feed.is_running());
  EXPECT_EQ(get_composite_quote().bid, 0.0);  // a feed created directly is not the process-wide one
}

// Whether the feed publishes is settled when it is constructed, so each setting is made before the
// next TickFeed. Only a true value enables it: yes does not, TRUE does.
TEST_F(TickFeedTest, PublishingFollowsItsSettings) {
  app.env().set("XDG_RUNTIME_DIR", app.home().string());
  EXPECT_EQ(default_tick_zmq_address(), "ipc://" + app.home().string() + "/tick_feed.ipc");
  app.env().unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_tick_zmq_address(), "ipc:///tmp/tick_feed.ipc");

  const std::string addr = "ipc://" + (app.home() / "feed.ipc").string();
  app.env().set("TICK_ZMQ_ADDR", addr);
  app.env().set("TICK_ZMQ_ENABLED", "yes");
  EXPECT_FALSE(TickFeed().publishing());
  // 256 is out of range for an IPv4 octet, so the socket cannot be bound to this address.
  app.env().set("TICK_ZMQ_ADDR", "tcp://256.1.1.1:1");
  app.env().set("TICK_ZMQ_ENABLED", "TRUE");
  TickFeed broken;
  EXPECT_FALSE(broken.publishing());
  broken.run_cycle();
  EXPECT_EQ(broken.get_quote().bid, 2650.15);  // the feed runs on without a socket

  app.env().set("TICK_ZMQ_ADDR", addr);
  TickFeed feed;
  ASSERT_TRUE(feed.publishing());
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  // With no linger, closing the socket discards pending messages, so ending the context cannot
  // wait on them.
  int linger = 0;
  zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  ASSERT_EQ(zmq_connect(sub, addr.c_str()), 0);
  std::string message;
  // A new subscriber misses what was sent before its subscription arrived.
  for (int attempt = 0; attempt < 50 && message.empty(); ++attempt) {
    // Each round publishes once and waits up to 20 ms, so fifty rounds bound the wait at roughly a
    // second if nothing arrives.
    feed.run_cycle();
    zmq_pollitem_t item{sub, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 20) > 0) {
      char buf[512];
      // zmq_recv returns the full message size even when it had to cut the message to fit the
      // buffer, hence the limit of 512; an error gives -1 and leaves the message empty.
      int n = zmq_recv(sub, buf, sizeof buf, 0);
      if (n > 0) message.assign(buf, static_cast<std::size_t>(std::min(n, 512)));
    }
  }
  // The order matters: zmq_ctx_term blocks until every socket of the context is closed.
  zmq_close(sub);
  zmq_ctx_term(ctx);
  CompositeQuote c = feed.get_quote();
  EXPECT_EQ(message, "{\"bid\": 2650.15, \"ask\": 2650.45, \"mid\": 2650.3, \"ts\": " + base::shortest_repr(c.ts) +
                         ", \"source\": \"mt5\", \"confidence\": 1.0}");
  feed.stop();
  EXPECT_FALSE(feed.publishing());
  feed.start();
  EXPECT_FALSE(feed.publishing());  // closed for good
  feed.stop();
}

TEST_F(TickFeedTest, ToolPrintsStatusAndQuoteLines) {
  std::ostringstream status, err;
  EXPECT_EQ(tick_feed_tool_run({"tick_feed.tool", "--status"}, status, err, nullptr), 0);
  EXPECT_EQ(status.str(), "{\n  \"is_running\": false\n}\n");

  std::ostringstream tested;
  tick_feed_tool_run({"tick_feed.tool", "--test-sources", "--status"}, tested, err, nullptr);
  EXPECT_EQ(tested.str(), "{\n  \"is_running\": false\n}\n");  // --status wins
  tested.str("");
  tick_feed_tool_run({"tick_feed.tool", "--test-sources"}, tested, err, nullptr);
  EXPECT_NE(tested.str().find("Testing MT5...\n  MT5: {\"source\": \"mt5\""), std::string::npos) << tested.str();
  EXPECT_NE(tested.str().find("Testing OANDA...\n  OANDA: None\n"), std::string::npos) << tested.str();

  // A short run against both quote services and the advisor's file; the
  // advisor's quote stays fresh however far the racing test clock runs.
  set_mt5(2650.10, 2650.40, 1e6);
  app.env().set("TICK_SOURCE_OANDA", "true").set("OANDA_API_KEY", "k").set("OANDA_ACCOUNT_ID", "a1");
  Json price{{"bids", Json::array({Json{{"market", "2650.20"}}})}, {"asks", Json::array({Json{{"market", "2650.50"}}})}};
  oanda.set_response("/v3/accounts/a1/pricing", {200, Json{{"prices", Json::array({price})}}.dump()});
  // The pattern allows extra digits because the average depends on which services are fresh: mt5
  // alone gives a bid of 2650.1, with one service 2650.15, with both 2650.167. The confidence
  // varies likewise.
  std::ostringstream out;
  // (The services' quotes may turn stale on that clock; the advisor's stays first.)
  const std::regex line(R"(\[\d\d:\d\d:\d\d\] XAUUSD bid=2650\.1\d* ask=2650\.4\d* spread=0\.3 primary=mt5 conf=[01]\.\d+\n)");
  auto printed_a_quote = [&] { return std::regex_search(out.str(), line); };
  long long checks = 0;
  // Stops at the first printed quote; the limit on checks makes a run that never prints one end in
  // a failed expectation instead of hanging.
  auto stop = [&] { return printed_a_quote() || ++checks > 2'000'000; };
  EXPECT_EQ(tick_feed_tool_run({"tick_feed.tool", "--poll-ms", "20"}, out, err, stop), 0);
  EXPECT_EQ(out.str().rfind("Tick feed started at 20ms interval. Press Ctrl+C to stop.\n", 0), 0u) << out.str();
  EXPECT_TRUE(printed_a_quote()) << out.str();
  EXPECT_NE(out.str().find("\n\nStopped.\n"), std::string::npos);
  EXPECT_FALSE(journal(app.app_dir() / "data/ticks/tick_stream.ndjson").empty());
  std::set<std::string> polled;
  for (const auto& m : journal(app.app_dir() / "logs/tick_feed_metrics.ndjson")) polled.insert(m.value("source", ""));
  EXPECT_EQ(polled, (std::set<std::string>{"mt5", "swissquote", "oanda"}));
  EXPECT_GE(oanda.requests().size(), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
