// The history fetcher against the fake terminal and a loopback stand-in of
// the public history service.
#include <gtest/gtest.h>

#include <sstream>

#include "base/data_frame.hpp"
#include "base/file_time.hpp"
#include "bridge/history_fetcher.hpp"
#include "core/app_paths.hpp"
#include "support/fake_terminal.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// `n` terminal bars of `step` seconds ending before now.
std::vector<platform::Rate> terminal_rates(std::size_t n, long long step) {
  std::vector<platform::Rate> out;
  // The newest bar starts one step before now, so it has already closed.
  long long end = base::now_epoch_s() - step;
  for (std::size_t i = 0; i < n; ++i) {
    platform::Rate r;
    // Times ascend to `end`: with n = 1000 and step = 3600, bar 0 lies 999 hours before `end` and
    // bar 999 falls exactly on it.
    r.time = end - static_cast<long long>(n - 1 - i) * step;
    // Price and volume both grow with the index, so a value in a fetched table tells which source
    // bar it came from.
    r.open = 2650.0 + i;
    r.high = r.open + 2;
    r.low = r.open - 2;
    r.close = r.open + 1;
    r.tick_volume = 100.0 + i;
    r.spread = 20.0;
    r.real_volume = 0.0;
    out.push_back(r);
  }
  return out;
}

// A chart answer of the public service with `n` rows (one without a price).
std::string chart_answer(std::size_t n) {
  Json times = Json::array(), open = Json::array(), close = Json::array(), volume = Json::array();
  // One row more than `n` is built, and the last gets a null close, so exactly `n` rows are
  // usable.
  for (std::size_t i = 0; i < n + 1; ++i) {
    times.push_back(1'700'000'000 + static_cast<long long>(i) * 3600);
    open.push_back(2000.0 + i);
    close.push_back(i == n ? Json(nullptr) : Json(2001.0 + i));
    volume.push_back(10 * i);
  }
  // High and low reuse the open column; the tests check only closes and row counts.
  Json quote{{"open", open}, {"high", open}, {"low", open}, {"close", close}, {"volume", volume}};
  Json result{{"timestamp", times}, {"indicators", {{"quote", Json::array({quote})}}}};
  return Json{{"chart", {{"result", Json::array({result})}, {"error", nullptr}}}}.dump();
}

// Each test gets its own application folder, manual clock, fake terminal and loopback service. The
// code folder is kept apart from the application folder, so a test can prove that nothing is
// written into the code tree.
class HistoryFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    code = app.home() / "code";
    fs::create_directories(code);
    core::RunEnvironment env;
    env.executable_dir = app.home() / "build";
    env.source_dir = code;
    // The run environment is global state, which is why TearDown has to reset it before the next
    // test.
    core::set_run_environment(env);
    // The base URL is given a trailing slash on purpose: the recorded paths still begin with a
    // single slash, so the fetcher has to join the two without doubling it.
    testing::write_file(app.app_dir() / "app_config.json",
                        Json{{"history_service_base_url", service.base_url() + "/"}}.dump());
    // Sixty rows clear the fifty-row minimum, so the service succeeds by default unless a test
    // replaces this answer.
    service.set_fallback({200, chart_answer(60)});
  }
  void TearDown() override { core::set_run_environment(std::nullopt); }

  fs::path cache(const std::string& name) { return app.app_dir() / "data/offline" / name; }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
  platform::FakeTerminalGuard mt5;
  testing::FakeHttpServer service;
  fs::path code;
  std::ostringstream out;
};

TEST_F(HistoryFetcherTest, TerminalBarsAreCountedByTimeframeAndCached) {
  mt5->rates["XAUUSD"] = terminal_rates(1000, 3600);
  // The two flags are whether to try the terminal first and whether to use the cache file.
  base::DataFrame h1 = fetch_history("XAUUSD", "H1", 30, true, true, out);
  EXPECT_EQ(h1.size(), 720u);  // 30 days x 24 bars
  EXPECT_EQ(mt5->timeframes_asked, std::vector<int>{platform::TIMEFRAME_H1});
  EXPECT_EQ(mt5->shutdown_calls, 1);
  EXPECT_EQ(h1.columns, (std::vector<std::string>{"Open", "High", "Low", "Close", "Volume", "spread", "real_volume"}));
  // The manual clock makes "now" the same here as when the bars were built, so the newest stamp
  // can be compared exactly.
  EXPECT_EQ(h1.index.back(), base::fmt_utc(base::from_epoch(static_cast<double>(base::now_epoch_s() - 3600)),
                                            "%Y-%m-%d %H:%M:%S"));
  // The newest 720 of 1000 bars are kept, so the first row is source bar 1000 - 720 = 280, whose
  // volume is 100 + 280 = 380.
  EXPECT_DOUBLE_EQ(h1.at(0, "Volume"), 100.0 + 280);
  const fs::path file = cache("mt5_XAUUSD_30d_h1.csv");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(base::read_csv(file).size(), 720u);
  EXPECT_NE(out.str().find("[mt5_data] MT5 获取成功: XAUUSD h1 30d → 720 根K线\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("[mt5_data] 缓存已保存: " + file.string()), std::string::npos);

  // Two days of D1 ask for the minimum of 100 bars.
  mt5->timeframes_asked.clear();
  // Two days at one bar a day would be 2 bars, which the minimum raises to 100. With the cache
  // flag off, no file may appear.
  EXPECT_EQ(fetch_history("XAUUSD", "1d", 2, true, false, out).size(), 100u);
  EXPECT_EQ(mt5->timeframes_asked, std::vector<int>{platform::TIMEFRAME_D1});
  EXPECT_FALSE(fs::exists(cache("mt5_XAUUSD_2d_1d.csv")));
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(HistoryFetcherTest, CacheOfFiftyRowsWinsAtAnyAgeAndShorterOnesAreReplaced) {
  base::DataFrame small;
  small.columns = {"Open", "High", "Low", "Close", "Volume"};
  // Starting the minutes at 10 keeps them two digits wide and valid: i = 0 gives 10 and i = 48
  // gives 58. The 49 rows are one short of what a cache needs to be used.
  for (int i = 0; i < 49; ++i) small.add_row("2024-01-01 00:" + std::to_string(10 + i) + ":00", {1, 2, 0.5, 1.5, 10});
  const fs::path file = cache("mt5_XAUUSD_30d_m5.csv");
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(base::write_csv(file, small));
  mt5->rates["XAUUSD"] = terminal_rates(9000, 300);
  // M5 has 288 bars a day, so 30 days take 8640 of the 9000 offered, and that table overwrites the
  // short cache.
  EXPECT_EQ(fetch_history("XAUUSD", "M5", 30, true, true, out).size(), 8640u);
  EXPECT_EQ(base::read_csv(file).size(), 8640u);

  // Months later the cache still answers, and the terminal is not asked.
  base::set_file_mtime(file, base::now() - std::chrono::hours(24 * 120));
  // Clearing the call record first means an empty one afterwards proves that the file alone gave
  // the answer.
  mt5->calls.clear();
  EXPECT_EQ(fetch_history("XAUUSD", "m5", 30, true, true, out).size(), 8640u);
  EXPECT_TRUE(mt5->calls.empty());
  EXPECT_NE(out.str().find("[mt5_data] 缓存读取: " + file.string() + " → 8640 根K线"), std::string::npos);

  // A damaged cache is passed over with its line.
  testing::write_file(file, "time,Open\n2024-01-01,abc\n");
  // The terminal still holds 9000 bars, so the fetch recovers after the unreadable file, and only
  // the logged line is of interest here.
  fetch_history("XAUUSD", "M5", 30, true, true, out);
  EXPECT_NE(out.str().find("[mt5_data] 缓存读取失败: "), std::string::npos);
}

TEST_F(HistoryFetcherTest, PublicServiceStandsInForTheTerminal) {
  // The terminal is present but refuses to initialize, which prints a different line from a
  // terminal that isn't loaded.
  mt5->init_ok = false;
  base::DataFrame h4 = fetch_history("XAUUSD", "H4", 30, true, true, out);
  EXPECT_EQ(h4.size(), 60u);  // the row without a close is dropped
  EXPECT_EQ(h4.columns, (std::vector<std::string>{"Open", "High", "Low", "Close", "Volume"}));
  EXPECT_DOUBLE_EQ(h4.at(0, "Close"), 2001.0);
  ASSERT_EQ(service.requests().size(), 1u);
  const auto req = service.requests()[0];
  // The gold symbol is translated for the service, and its equals sign is sent escaped as %3D.
  // EURUSD further down goes out unchanged.
  EXPECT_EQ(req.path, "/v8/finance/chart/GC%3DF");
  EXPECT_EQ(req.query, "range=30d&interval=1h");  // no 4 h interval: 1 h bars
  EXPECT_TRUE(fs::exists(cache("mt5_XAUUSD_30d_h4.csv")));
  EXPECT_NE(out.str().find("[mt5_data] MT5 initialize() 失败，确保 MT5 客户端正在运行"), std::string::npos);

  // Without prefer_mt5 the terminal is not contacted.
  mt5->initialize_calls = 0;
  fetch_history("EURUSD", "M15", 5, false, false, out);
  EXPECT_EQ(mt5->initialize_calls, 0);
  EXPECT_EQ(service.requests().back().path, "/v8/finance/chart/EURUSD");
  EXPECT_EQ(service.requests().back().query, "range=5d&interval=15m");
}

TEST_F(HistoryFetcherTest, PublicServiceIsTriedThreeTimesWithPausesAfterErrors) {
  // An unloaded terminal sends the fetch straight on to the service, with the unavailable text in
  // the output.
  mt5->loaded = false;
  int calls = 0;
  // The answers run through three outcomes in turn: an HTTP error, a well-formed reply with no
  // result, and 55 usable rows. Each of the first two uses up one of the three attempts.
  service.set_handler([&](const testing::RecordedRequest&) -> testing::FakeResponse {
    ++calls;
    if (calls == 1) return {500, "{}"};
    if (calls == 2) return {200, Json{{"chart", {{"result", Json::array()}, {"error", nullptr}}}}.dump()};
    return {200, chart_answer(55)};
  });
  EXPECT_EQ(fetch_history("XAUUSD", "M5", 3, true, false, out).size(), 55u);
  EXPECT_EQ(calls, 3);
  // One pause after the error, none after the empty answer.
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 3.0);
  EXPECT_NE(out.str().find("[mt5_data] Yahoo Finance 第 1/3 次尝试失败: HTTP 500"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(platform::kTerminalUnavailableText), std::string::npos);
}

TEST_F(HistoryFetcherTest, FewerThanFiftyRowsEverywhereIsRefused) {
  mt5->rates["XAUUSD"] = terminal_rates(40, 300);
  // Both sources fall just short, 40 bars from the terminal and 49 from the service, so neither
  // may be accepted in place of the other.
  service.set_fallback({200, chart_answer(49)});
  // A try block is used because the message has to be checked as well as the exception type; it
  // carries the symbol, the lower-case timeframe and the days.
  try {
    fetch_history("XAUUSD", "M5", 1, true, true, out);
    FAIL() << "expected HistoryUnavailable";
  } catch (const HistoryUnavailable& e) {
    EXPECT_STREQ(e.what(), "无法获取数据: XAUUSD m5 1d。请确保 MT5 客户端正在运行，或网络可访问 Yahoo Finance。");
  }
  // A refused table must not reach the cache.
  EXPECT_FALSE(fs::exists(cache("mt5_XAUUSD_1d_m5.csv")));
  // Too few rows is not an error of the service, so no retry pause is spent on it.
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 0.0);

  // The multi-timeframe call turns each failure into an empty table under the name as it was
  // passed in, so one bad timeframe doesn't cost the caller the others.
  auto tables = fetch_history_multi_timeframe("XAUUSD", {"M5", "bad/tf"}, 1, out);
  EXPECT_TRUE(tables.at("M5").empty());
  EXPECT_TRUE(tables.at("bad/tf").empty());
  EXPECT_NE(out.str().find("[mt5_data] M5 获取失败: 无法获取数据"), std::string::npos);
}

TEST_F(HistoryFetcherTest, SymbolAndTimeframeMustNameAPlainCacheFile) {
  // Both names become part of a cache file name, so separators, a leading dot and an empty symbol
  // are each refused.
  struct Case {
    std::string symbol, timeframe;
  } cases[] = {{"../XAUUSD", "M5"}, {"XAU/USD", "M5"}, {"XAUUSD", "../../m5"}, {".hidden", "M5"}, {"", "M5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol + " " + c.timeframe);
    EXPECT_THROW(fetch_history(c.symbol, c.timeframe, 30, true, true, out), std::invalid_argument);
  }
  EXPECT_THROW(fetch_history("XAUUSD", "M5", 0, true, false, out), std::invalid_argument);
  // Rejection comes before either source is contacted, so a bad name costs no terminal start and
  // no request.
  EXPECT_EQ(mt5->initialize_calls, 0);
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(code / "data"));
}

TEST(HistoryTimeframe, EitherNotationAnyCase) {
  // Names outside the table, here W1 and the empty string, fall back to the 5m row instead of
  // failing.
  struct Case {
    const char* name;
    const char* row;
  } cases[] = {{"M1", "1m"}, {"1m", "1m"}, {"m5", "5m"}, {"15M", "15m"}, {"M30", "30m"},
               {"h1", "1h"}, {"4H", "4h"}, {"D1", "1d"}, {"W1", "5m"},  {"", "5m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_timeframe(c.name).row, c.row);
  }
  EXPECT_EQ(history_timeframe("H1").bars_per_day, 24);
  // The row name and the interval sent to the service are separate values: the 1h row asks for
  // 60m.
  EXPECT_EQ(history_timeframe("1h").public_interval, "60m");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
