#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "core/data_layer.hpp"
#include "settings_fixtures.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::FakeHttpServer;
using pelmora::testing::FakeResponse;
using pelmora::testing::write_file;

// A development run whose code folder is a temporary folder, the application
// folder moved by PELMORA_APP_DIR, and the manual clock.
class DataLayer : public pelmora::testing::RunEnvTest {
 protected:
  void SetUp() override {
    RunEnvTest::SetUp();
    app = tmp / "app";
    env.set("PELMORA_APP_DIR", app.string());
    reset_app_dir_cache();
    refresh_config_cache();
    reset_quote_cache();
  }
  void TearDown() override {
    refresh_config_cache();
    reset_quote_cache();
    RunEnvTest::TearDown();
  }
  fs::path app;
  pelmora::testing::ClockGuard clock;
};

std::string quote_body(const std::string& bid, const std::string& ask) {
  return R"([{"topo": {"platform": "AT", "server": "Live1"}, "spreadProfilePrices": [{"spreadProfile": "prime", "bidSpread": 0.1, "askSpread": 0.1, "bid": )" +
         bid + R"(, "ask": )" + ask + R"(}]}])";
}

class Quote : public DataLayer {
 protected:
  void SetUp() override {
    DataLayer::SetUp();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.unset(v);
    save_app_config({{"public_quote_base_url", server.base_url() + "/"}});
  }
  void answer(const std::string& body, int status = 200) { server.set_response(kPublicQuotePath, {status, body}); }
  FakeHttpServer server;
};

// ---- folder and file names -------------------------------------------------

TEST_F(DataLayer, NamesDeriveFromTheSettingsLayer) {
  EXPECT_EQ(project_root(), source);
  EXPECT_EQ(app_dir(), app);
  EXPECT_EQ(data_dir(), app / "data");
  EXPECT_EQ(logs_dir(), app / "logs");
  EXPECT_EQ(mt5_dir(), tmp / "bridge" / "Files");
  EXPECT_EQ(llm_config_dir(), home / ".openclaw");
  EXPECT_EQ(bridge_to_ea_dir(), tmp / "bridge/Files/pelmora/bridge/to_ea");
  EXPECT_EQ(bridge_from_ea_dir(), tmp / "bridge/Files/pelmora/bridge/from_ea");
  EXPECT_EQ(bridge_archive_dir(), app / "data/bridge/archive");
  EXPECT_EQ(blackboard_state_path(), app / "data/bridge/state/blackboard_state.json");
  EXPECT_EQ(agent_state_path(), app / "data/bridge/state/agent_state.json");
  EXPECT_EQ(agent_state_db_path(), app / "data/bridge/state/agent_state.db");
  EXPECT_EQ(execution_state_path(), app / "data/execution_state.json");
  EXPECT_EQ(runtime_log_path(), app / "logs/runtime.log");
  EXPECT_EQ(decision_ledger_path(), app / "logs/decision_ledger.ndjson");
  EXPECT_EQ(trading_ledger_path(), app / "logs/trading_ledger.ndjson");
  EXPECT_EQ(signal_ledger_path(), app / "logs/signal_ledger.ndjson");
  EXPECT_EQ(risk_ledger_path(), app / "logs/risk_events.ndjson");
  EXPECT_EQ(gold_trader_log_path(), app / ("logs/gold_trader." + base::local_day(base::now()) + ".log"));
  EXPECT_EQ(gold_trader_log_path("20260102"), app / "logs/gold_trader.20260102.log");
  EXPECT_EQ(gold_trader_daemon_log_path(), app / "logs/gold_trader.daemon.log");
  EXPECT_EQ(gold_trader_pid_path(), app / "logs/gold_trader.pid");
  EXPECT_THROW(gold_trader_log_path("../x"), std::invalid_argument);
}

TEST_F(DataLayer, RuntimeStatePathRefusesUnsafeTenantIds) {
  EXPECT_EQ(runtime_state_path(), source / "ops/runtime_state.json");
  EXPECT_EQ(runtime_state_path(""), source / "ops/runtime_state.json");
  EXPECT_EQ(runtime_state_path("acme"), source / "tenants/acme/ops/runtime_state.json");
  for (const char* bad : {"a/b", "a\\b", ".", "..", "../etc", "/abs"})
    EXPECT_THROW(runtime_state_path(bad), std::invalid_argument) << bad;
}

TEST_F(DataLayer, FoldersAreKeptSixtySeconds) {
  EXPECT_EQ(data_dir(), app / "data");
  const fs::path moved = tmp / "moved";
  env.set("PELMORA_APP_DIR", moved.string());
  reset_app_dir_cache();
  clock.clock().advance(59.0);
  EXPECT_EQ(data_dir(), app / "data");
  clock.clock().advance(1.0);
  EXPECT_EQ(data_dir(), moved / "data");

  env.set("PELMORA_APP_DIR", app.string());
  reset_app_dir_cache();
  EXPECT_EQ(logs_dir(), moved / "logs");
  refresh_config_cache();
  EXPECT_EQ(logs_dir(), app / "logs");
}

TEST_F(DataLayer, FailingSettingsLayerGivesTheCodeRootFallbacks) {
  write_file(tmp / "plainfile", "x");
  env.set("PELMORA_APP_DIR", (tmp / "plainfile/app").string());  // cannot be created
  reset_app_dir_cache();
  refresh_config_cache();
  EXPECT_EQ(app_dir(), source);
  EXPECT_EQ(data_dir(), source / "data");
  EXPECT_EQ(logs_dir(), source / "logs");
  EXPECT_EQ(execution_state_path(), source / "data/execution_state.json");
}

TEST_F(DataLayer, OpenclawConfigPathCandidates) {
  EXPECT_FALSE(openclaw_config_path());
  write_file(source / "openclaw.json", "{}");
  EXPECT_EQ(openclaw_config_path(), source / "openclaw.json");
  write_file(home / ".openclaw/openclaw.json", "{}");
  EXPECT_EQ(openclaw_config_path(), home / ".openclaw/openclaw.json");
  const fs::path chosen = tmp / "gw";
  write_file(chosen / "openclaw.json", "{}");
  save_app_config({{"llm_config_dir", chosen.string()}});
  refresh_config_cache();
  EXPECT_EQ(openclaw_config_path(), chosen / "openclaw.json");
}

// ---- public gold quote -----------------------------------------------------

TEST_F(Quote, PipSizeFollowsTheDecimalsOfThePrices) {
  struct Case {
    const char* bid;
    const char* ask;
    double spread;
    double pips;
  };
  const Case cases[] = {
      {"2345.67", "2345.89", 0.22, 22.0},      // two decimals: 0.01
      {"2345.5", "2345.8", 0.3, 30.0},         // one decimal counts as two: 0.01
      {"2345.5", "2345.75", 0.25, 25.0},
      {"2345.123", "2345.125", 0.002, 2.0},    // three: 0.001
      {"1.23456", "1.23466", 0.0001, 1.0},     // four or more: 0.0001
      {"2345", "2346", 1.0, 100.0},            // whole numbers count as two decimals
      {"\"2345.67\"", "\"2345.89\"", 0.22, 22.0},  // numeric texts
  };
  for (const auto& c : cases) {
    reset_quote_cache();
    answer(quote_body(c.bid, c.ask));
    Json q = live_xauusd_price();
    ASSERT_TRUE(base::json_bool(q, "success")) << c.bid;
    EXPECT_EQ(base::json_num(q, "spread"), c.spread) << c.bid;
    EXPECT_EQ(base::json_num(q, "spread_pips"), c.pips) << c.bid;
  }
}

TEST_F(Quote, RecordFormAndRequest) {
  answer(quote_body("2345.67", "2345.89"));
  Json q = live_xauusd_price();
  EXPECT_EQ(base::dump_line(q), R"({"source": "swissquote", "symbol": "XAUUSD", "bid": 2345.67, "ask": 2345.89, )"
                          R"("spread": 0.22, "spread_pips": 22.0, "timestamp": ")" +
                              base::fmt_iso_utc(base::now()) + R"(", "success": true})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kPublicQuotePath);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(get_live_bid_ask(), std::make_pair(2345.67, 2345.89));
}

TEST_F(Quote, SuccessIsKeptFiveSeconds) {
  answer(quote_body("2345.67", "2345.89"));
  live_xauusd_price();
  clock.clock().advance(4.9);
  answer(quote_body("2400.0", "2400.5"));
  EXPECT_EQ(base::json_num(live_xauusd_price(), "bid"), 2345.67);
  EXPECT_EQ(server.count(kPublicQuotePath), 1u);
  clock.clock().advance(0.1);
  EXPECT_EQ(base::json_num(live_xauusd_price(), "bid"), 2400.0);
  EXPECT_EQ(server.count(kPublicQuotePath), 2u);
}

TEST_F(Quote, FailuresAreZerosAndNotCached) {
  struct Case {
    const char* name;
    FakeResponse response;
  };
  const Case cases[] = {
      {"status", {503, quote_body("1.0", "2.0")}},
      {"not json", {200, "<html>"}},
      {"empty list", {200, "[]"}},
      {"object", {200, R"({"bid": 1.0})"}},
      {"no prices", {200, R"([{"spreadProfilePrices": []}])"}},
      {"zero bid", {200, quote_body("0", "2345.8")}},
      {"negative ask", {200, quote_body("2345.5", "-1")}},
      {"text bid", {200, quote_body("\"n/a\"", "2345.8")}},
      {"dropped", {200, "", "application/json", {}, true}},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.set_response(kPublicQuotePath, c.response);
    Json q = live_xauusd_price();
    EXPECT_EQ(base::dump_line(q), R"({"source": "swissquote", "symbol": "XAUUSD", "bid": 0.0, "ask": 0.0, )"
                            R"("spread": 0.0, "spread_pips": 0.0, "timestamp": ")" +
                                base::fmt_iso_utc(base::now()) + R"(", "success": false})")
        << c.name;
    EXPECT_FALSE(get_live_bid_ask()) << c.name;
    EXPECT_EQ(server.count(kPublicQuotePath), 2u) << c.name;  // fetched again at once
  }
}

TEST_F(Quote, BaseAddressMayCarryAPath) {
  save_app_config({{"public_quote_base_url", server.base_url() + "/feed"}});
  server.set_response(std::string("/feed") + kPublicQuotePath, {200, quote_body("2345.67", "2345.89")});
  EXPECT_TRUE(base::json_bool(live_xauusd_price(), "success"));
}

TEST_F(Quote, RefusedConnectionFails) {
  std::string closed;
  {
    FakeHttpServer gone;
    closed = gone.base_url();
  }
  save_app_config({{"public_quote_base_url", closed}});
  EXPECT_FALSE(base::json_bool(live_xauusd_price(), "success"));
  EXPECT_FALSE(get_live_bid_ask());
}
// ---- the tick's quote ---------------------------------------------------------

// The tick takes the last answer and never waits for the feed: a feed that
// takes the connection and never answers leaves the call at once, its fetch
// still under way.
TEST_F(Quote, TheTicksQuoteNeverWaitsForTheFeed) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);  // connections wait in the backlog, never answered
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  save_app_config({{"public_quote_base_url", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
  EXPECT_FALSE(recent_live_bid_ask());
  EXPECT_TRUE(recent_quote_fetch_in_flight());  // returned before the feed could answer
  EXPECT_FALSE(recent_live_bid_ask());          // and again, with one fetch under way
  // Closing the listener resets the waiting connection; the fetch ends before
  // the process does, so no fetch thread outlives the test.
  ::close(silent);
  EXPECT_TRUE(pelmora::testing::wait_until([] { return !recent_quote_fetch_in_flight(); }, 30.0, 10));
  reset_quote_cache();  // the failed answer is dropped
}

// A good answer is served from then on; a failure is asked again only after
// its back-off, first 10 s, then 20 s.
TEST_F(Quote, TheTicksQuoteFollowsTheFeedWithABackOff) {
  answer(quote_body("2345.67", "2345.89"));
  EXPECT_FALSE(recent_live_bid_ask());  // nothing fetched yet
  ASSERT_TRUE(pelmora::testing::wait_until([] { return !recent_quote_fetch_in_flight(); }, 10.0, 10));
  EXPECT_EQ(recent_live_bid_ask(), std::make_pair(2345.67, 2345.89));
  // Past its 5 s the quote is still served while it is fetched again.
  clock.clock().advance(6);
  answer("", 503);
  EXPECT_EQ(recent_live_bid_ask(), std::make_pair(2345.67, 2345.89));
  ASSERT_TRUE(pelmora::testing::wait_until([] { return !recent_quote_fetch_in_flight(); }, 10.0, 10));
  EXPECT_EQ(recent_live_bid_ask(), std::make_pair(2345.67, 2345.89));  // the failure taken in; the quote stays
  const std::size_t asked = server.count(kPublicQuotePath);
  clock.clock().advance(9.9);
  recent_live_bid_ask();
  EXPECT_FALSE(recent_quote_fetch_in_flight());  // within the first back-off
  clock.clock().advance(0.1);
  recent_live_bid_ask();
  ASSERT_TRUE(pelmora::testing::wait_until([] { return !recent_quote_fetch_in_flight(); }, 10.0, 10));
  EXPECT_EQ(server.count(kPublicQuotePath), asked + 1);
  recent_live_bid_ask();  // the second failure taken in
  clock.clock().advance(19.9);
  recent_live_bid_ask();
  EXPECT_FALSE(recent_quote_fetch_in_flight());  // the second back-off is twice as long
  // A minute after the last success the tick has no quote.
  clock.clock().advance(30);
  answer("", 503);
  EXPECT_FALSE(recent_live_bid_ask());
}

// The trader-state mirror is written when anything but the positions'
// marks (current price, floating profit) and the equity changed; those alone
// are written once a minute.
TEST(AgentStateMirror, ThePositionsMarksAloneAreWrittenOnceAMinute) {
  pelmora::testing::TempDir dir;
  pelmora::testing::ClockGuard clock;
  const auto state = [](long long ticket, double price, double equity, bool open = true) {
    return Json{{"position_open", open},
                {"equity", equity},
                {"positions_all", Json::array({Json{{"ticket", ticket}, {"current_price", price}, {"profit", price - 2650.0}}})}};
  };
  struct Step {
    const char* name;
    Json state;
    double advance;
    bool written;
    bool replaced_before = false;  // another writer put the last written map there anew
  } steps[] = {
      {"a position", state(7, 2651.0, 10001.0), 0.0, true},
      {"its marks moved", state(7, 2652.0, 10002.0), 2.0, false},
      {"again", state(7, 2653.5, 10003.5), 2.0, false},
      {"and again", state(7, 2654.0, 10004.0), 2.0, false},
      {"another ticket", state(8, 2653.5, 10003.5), 2.0, true},
      {"a minute on, the marks", state(8, 2655.0, 10005.0), 60.0, true},
      {"the marks after two held moves", state(8, 2656.0, 10006.0), 2.0, false},
      {"", state(8, 2657.0, 10007.0), 2.0, false},
      {"a flag beside moved marks", state(8, 2658.0, 10008.0, false), 2.0, true},
      {"held marks again", state(8, 2659.0, 10009.0, false), 2.0, false},
      {"", state(8, 2660.0, 10010.0, false), 2.0, false},
      {"the marks on a file another writer put there", state(8, 2661.0, 10011.0, false), 2.0, true, true},
      {"then held again", state(8, 2662.0, 10012.0, false), 2.0, false},
  };
  // Both ways of changing the mirror: a change of the caller's, and the
  // state's keys laid over it.
  for (const bool laid_over : {false, true}) {
    SCOPED_TRACE(laid_over ? "laid over" : "changed");
    const fs::path file = dir.path() / (laid_over ? "laid_over" : "changed") / "agent_state.json";
    Json last_written;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      clock.clock().advance(step.advance);
      if (step.replaced_before) {
        const Json before = load_agent_state_mirror(file);
        ASSERT_TRUE(base::atomic_write_json(file, before));
      }
      const bool written = laid_over ? lay_over_agent_state_mirror(file, step.state)
                                     : update_agent_state_mirror(file, [&](Json& m) {
                                         for (const auto& [k, v] : step.state.items()) m[k] = v;
                                       });
      EXPECT_EQ(written, step.written);
      if (step.written) last_written = step.state;
      EXPECT_EQ(load_agent_state_mirror(file), last_written);
    }
  }
}

// The mirror's readers see every change at once: this process's own write,
// and another writer's replacement (a new file); a missing, empty, damaged or
// non-map file reads as an empty map.
TEST(AgentStateMirror, ReadersSeeEachWriteAndAnUnusableFileAsEmpty) {
  pelmora::testing::TempDir dir;
  const fs::path file = dir.path() / "agent_state.json";
  EXPECT_EQ(load_agent_state_mirror(file), Json::object());
  ASSERT_TRUE(update_agent_state_mirror(file, [](Json& m) { m["total_pnl"] = 1.5; }));
  EXPECT_EQ(load_agent_state_mirror(file), (Json{{"total_pnl", 1.5}}));
  EXPECT_FALSE(update_agent_state_mirror(file, [](Json& m) { m["total_pnl"] = 1.5; }));  // nothing new
  ASSERT_TRUE(update_agent_state_mirror(file, [](Json& m) { m["total_pnl"] = 2; }));      // 2 is not 2.0 in the file
  EXPECT_EQ(load_agent_state_mirror(file), (Json{{"total_pnl", 2}}));
  ASSERT_TRUE(base::atomic_write_json(file, Json{{"total_pnl", 3.0}, {"agent_direction", "LONG"}}));
  EXPECT_EQ(load_agent_state_mirror(file), (Json{{"total_pnl", 3.0}, {"agent_direction", "LONG"}}));
  // The writer lays its change over the other writer's keys.
  ASSERT_TRUE(update_agent_state_mirror(file, [](Json& m) { m["total_pnl"] = 4.0; }));
  EXPECT_EQ(load_agent_state_mirror(file), (Json{{"total_pnl", 4.0}, {"agent_direction", "LONG"}}));
  for (const char* text : {"", "{\"total_pnl\": ", "[1, 2]"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::atomic_write_text(file, text));
    EXPECT_EQ(load_agent_state_mirror(file), Json::object());
  }
  fs::remove(file);
  EXPECT_EQ(load_agent_state_mirror(file), Json::object());
}

// Within a cycle the mirror is looked at once; a change made from it under
// its lock reads the file afresh, so another writer's keys written meanwhile
// are kept, and the next cycle reads what the file holds then.
TEST(AgentStateMirror, OneLookPerCycleYetAChangeKeepsAnotherWritersKeys) {
  pelmora::testing::TempDir dir;
  const fs::path file = dir.path() / "agent_state.json";
  {
    const base::FileLookScope cycle;
    EXPECT_EQ(load_agent_state_mirror(file), Json::object());
    ASSERT_TRUE(base::atomic_write_json(file, Json{{"agent_direction", "LONG"}}));  // another writer
    ASSERT_TRUE(update_agent_state_mirror(file, [](Json& m) { m["total_pnl"] = 1.5; }));
    EXPECT_EQ(load_agent_state_mirror(file), (Json{{"agent_direction", "LONG"}, {"total_pnl", 1.5}}));
  }
  ASSERT_TRUE(base::atomic_write_json(file, Json{{"agent_direction", "SHORT"}}));  // between two cycles
  {
    const base::FileLookScope cycle;
    EXPECT_EQ(load_agent_state_mirror(file), (Json{{"agent_direction", "SHORT"}}));
  }
  fs::remove(file);
  const base::FileLookScope cycle;
  EXPECT_EQ(load_agent_state_mirror(file), Json::object());
}

}  // namespace PELMORA_UNITY_ID
