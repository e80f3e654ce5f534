/*
 * Checks the shared hub() that reads the terminal's status file and serves price, symbol, bars,
 * positions and account from one cached copy. The tests write the file, set its age against the
 * test clock and count the reads through file_reads. Content is kept for about two seconds, so a
 * test that rewrites the file must reset the hub or move the clock before the new content shows.
 * Content that is empty or invalid is not kept, and the next call reads again.
 */
#include <gtest/gtest.h>

#include "bridge/data_hub.hpp"
#include "base/file_time.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {
namespace fs = std::filesystem;

using testing::write_file;

class DataHubTest : public ::testing::Test {
 protected:
  // The hub outlives a single test, so its cache and read count are cleared here and again in
  // TearDown.
  void SetUp() override {
    files = app.home() / "Common" / "Files";
    bridge = files / "pelmora" / "bridge";
    fs::create_directories(bridge);
    write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    hub().reset();
  }
  void TearDown() override { hub().reset(); }
  // Writes the status file and backdates it by `age`, cut to whole seconds. It does not touch the
  // hub's cache.
  void status(const Json& j, double age = 0) {
    write_file(bridge / "terminal_status.json", j.dump());
    base::set_file_mtime(bridge / "terminal_status.json", base::now() - std::chrono::seconds(static_cast<long>(age)));
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
  fs::path files, bridge;
};

TEST_F(DataHubTest, ConnectedOnlyWhileTheStatusFileIsYoungerThan120s) {
  EXPECT_FALSE(hub().is_connected());
  write_file(bridge / "market_snapshot.json", "{}");
  // A snapshot file can supply content but does not count as a connection.
  EXPECT_FALSE(hub().is_connected());
  status(Json::object(), 119);
  EXPECT_TRUE(hub().is_connected());
  // No reset is needed between 119 and 121: the connection follows the file's time, not the cached
  // content.
  status(Json::object(), 121);
  EXPECT_FALSE(hub().is_connected());
}

TEST_F(DataHubTest, PriceFromTheRootQuoteOnly) {
  status(Json{{"instruments", {{"XAUUSD", {{"bid", 2000.0}, {"ask", 2000.5}}}}}});
  // A quote nested under instruments is not used in place of a missing root quote.
  EXPECT_EQ(hub().get_price().source, "error");
  hub().reset();
  status(Json{{"bid", 2345.67}, {"ask", 2345.89}, {"_ts", base::now_epoch() - 3}});
  HubPrice p = hub().get_price();
  EXPECT_EQ(p.source, "mt5");
  // Exact equality holds only because the spread is rounded; the plain difference of the two
  // doubles is not exactly 0.22.
  EXPECT_EQ(p.spread, 0.22);
  EXPECT_NEAR(*p.age, 3.0, 1e-6);
}

TEST_F(DataHubTest, AgeIsCappedAndFallsBackToTheCacheTime) {
  status(Json{{"bid", 1.0}, {"ask", 1.1}, {"_ts", base::now_epoch() - 5000}});
  // The quote is 5000 seconds old, but the age stops at 999.
  EXPECT_EQ(hub().get_price().age, 999.0);
  hub().reset();
  status(Json{{"bid", 1.0}, {"ask", 1.1}});
  hub().get_price();
  // Still inside the two seconds, so the second call sees the same cached copy. Without _ts its
  // age counts from when it was cached: 1.5 seconds.
  clock.clock().advance(1.5);
  EXPECT_NEAR(*hub().get_price().age, 1.5, 1e-6);
}

TEST_F(DataHubTest, ReadsAtMostOncePerTwoSeconds) {
  status(Json{{"symbol", " xauusdm "}});
  // The symbol is trimmed and put in upper case.
  EXPECT_EQ(hub().get_symbol(), "XAUUSDM");
  clock.clock().advance(1.5);
  hub().get_symbol();
  EXPECT_EQ(hub().file_reads(), 1);
  // 1.5 + 1.0 = 2.5 seconds since the first read, so the copy has expired.
  clock.clock().advance(1.0);
  hub().get_symbol();
  EXPECT_EQ(hub().file_reads(), 2);
  // Reads at once, although the copy was just renewed.
  hub().refresh();
  EXPECT_EQ(hub().file_reads(), 3);
}

TEST_F(DataHubTest, OneReadServesTheQuoteAndTheWholeContentAlike) {
  // A repeated key reads as its last value.
  write_file(bridge / "terminal_status.json",
             R"({"symbol": "XAUUSD", "bid": 2345.5, "bars": [{"time": 1}, {"time": 2}], "ask": 2345.75,)"
             R"( "positions": [{"ticket": 7}], "bid": 2346.5})");
  HubPrice p = hub().get_price();
  EXPECT_EQ(p.bid, 2346.5);
  EXPECT_EQ(p.ask, 2345.75);
  EXPECT_EQ(hub().get_symbol(), "XAUUSD");
  // Bars are taken from the end: asking for one gives the latest.
  EXPECT_EQ(hub().get_bars(1), Json::parse(R"([{"time": 2}])"));
  EXPECT_EQ(hub().get_positions().size(), 1u);
  EXPECT_EQ(hub().get_price().bid, 2346.5);
  EXPECT_EQ(hub().file_reads(), 1);
  // Content without a quote: no price, the rest as before, still one read.
  hub().reset();
  status(Json{{"symbol", "EURUSD"}});
  EXPECT_EQ(hub().get_price().source, "error");
  EXPECT_EQ(hub().get_symbol(), "EURUSD");
  EXPECT_EQ(hub().file_reads(), 1);
  // An empty map is no content: it is read again at the next call.
  hub().reset();
  status(Json::object());
  EXPECT_EQ(hub().get_price().source, "error");
  // XAUUSD is the default when no content names a symbol.
  EXPECT_EQ(hub().get_symbol(), "XAUUSD");
  EXPECT_EQ(hub().file_reads(), 2);
}

TEST_F(DataHubTest, InvalidFileIsReadAgainAndTheOldContentIsNotServed) {
  status(Json{{"symbol", "EURUSD"}});
  EXPECT_EQ(hub().get_symbol(), "EURUSD");
  // Cut off in the middle of a string, as a half-written file would be.
  write_file(bridge / "terminal_status.json", "{\"symbol\": \"EUR");
  clock.clock().advance(3);
  EXPECT_EQ(hub().get_symbol(), "XAUUSD");
  EXPECT_EQ(hub().get_symbol(), "XAUUSD");
  // One good read and two failed ones: a failure is not cached, so each call tried the file again.
  EXPECT_EQ(hub().file_reads(), 3);
  status(Json{{"symbol", "GBPUSD"}});
  // Found without a reset or a clock step, because the failed reads left nothing in the cache.
  EXPECT_EQ(hub().get_symbol(), "GBPUSD");
}

TEST_F(DataHubTest, SnapshotFileStandsInForAMissingStatusFile) {
  write_file(bridge / "market_snapshot.json", Json{{"bars", Json::array({{{"time", 1}}, {{"time", 2}}, {{"time", 3}}})}}.dump());
  EXPECT_EQ(hub().get_bars(2), Json::parse(R"([{"time": 2}, {"time": 3}])"));
  // A count of 0 is raised to 1.
  EXPECT_EQ(hub().get_bars(0).size(), 1u);
  EXPECT_EQ(hub().get_instruments(), Json::object());
}

TEST_F(DataHubTest, PositionsPreferPositionsAllEvenWhenEmpty) {
  // The presence of positions_all decides, so its empty list hides the ticket under positions.
  status(Json{{"positions_all", Json::array()}, {"positions", Json::array({{{"ticket", 1}}})}});
  EXPECT_EQ(hub().get_positions(), Json::array());
  hub().reset();
  status(Json{{"positions", Json::array({{{"ticket", 1}}})}});
  EXPECT_EQ(hub().get_positions().size(), 1u);
  hub().reset();
  status(Json{{"positions_all", "none"}});
  // A value that is not a list reads as no positions.
  EXPECT_EQ(hub().get_positions(), Json::array());
}

TEST_F(DataHubTest, AccountLoginAndTerminalEquity) {
  EXPECT_EQ(hub().get_account(), Json::object());
  status(Json{{"account", 5001}});
  // A bare number is taken as the login and returned as text. With no terminal to ask, equity is
  // 0.0.
  EXPECT_EQ(hub().get_account(), (Json{{"login", "5001"}, {"equity", 0.0}}));
  platform::FakeTerminalGuard g;
  g->account = platform::AccountInfo{};
  g->account->equity = 777.5;
  hub().reset();
  status(Json{{"account", {{"login", 42}, {"equity", 1.0}}}});
  // Equity comes from the terminal, 777.5, and not from the 1.0 in the file.
  EXPECT_EQ(hub().get_account(), (Json{{"login", "42"}, {"equity", 777.5}}));
  hub().reset();
  status(Json{{"account", ""}, {"x", 1}});
  EXPECT_EQ(hub().get_account()["login"], "0");
}

TEST_F(DataHubTest, NoFilesFolderMeansNoContent) {
  // Points the configuration at a folder that does not exist, so every getter falls back to its
  // default.
  write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", (app.home() / "gone").string()}}.dump());
  EXPECT_FALSE(hub().is_connected());
  EXPECT_EQ(hub().get_price().source, "error");
  EXPECT_EQ(hub().get_symbol(), "XAUUSD");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
