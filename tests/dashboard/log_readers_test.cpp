// The text logs the panes read (tails, targets, line order, noise) and the
// decision hall's risk block, final rejection, alerts and system messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "core/process_list.hpp"
#include "core/trading_memory.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/log_files.hpp"
#include "dashboard/status/risk_feeds.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Points the folders and the console capture into the test's own tree and runs in UTC, so the
// times in the written lines can be set against epoch values. The tests that need a fixed time
// create their own ClockGuard.
class LogReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.env().set("TZ", "UTC");
    ::tzset();
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    // The capture path is a global setting. Pointing it here keeps a real capture on the machine
    // out of the results; TearDown sets the /tmp path.
    set_console_capture_log(app.app_dir().parent_path() / "console.log");
    // The risk block is cached between reads, so a test that changes the logs or the clock and
    // reads again must call this in between.
    reset_risk_block_cache();
  }
  void TearDown() override {
    set_console_capture_log("/tmp/gold_trader.log");
    reset_risk_block_cache();
    test_status::release_status_folders();
    app.env().unset("TZ");
    ::tzset();
  }
  testing::AppDirFixture app;
  RuntimeFolders folders;
};

TEST_F(LogReadersTest, TailsTimesAndLineOrder) {
  std::string text;
  // 200 KiB is more than the 131072 bytes that the tail reader looks at, so the start of the file
  // must be missing from the result.
  for (int i = 0; text.size() < 200 * 1024; ++i)
    text += "line " + std::to_string(i) + " " + std::string(50, 'x') + "\n";
  write_file(folders.logs_dir / "big.log", text);
  const auto lines = _read_tail_lines(folders.logs_dir / "big.log");
  // Works out the expected window without the reader. The final newline is removed so that rfind
  // finds the newline before the last line, not the one that ends it.
  std::string window = text.substr(text.size() - 131072);
  window.pop_back();
  EXPECT_EQ(lines.back(), window.substr(window.rfind('\n') + 1));
  // Only whole lines: the window starts inside a line, whose end is left out.
  ASSERT_NE(text[text.size() - 131072 - 1], '\n');
  // The text between the first and the second newline of the window, that is the first line that
  // lies in it as a whole.
  EXPECT_EQ(lines.front(), window.substr(window.find('\n') + 1, window.find('\n', window.find('\n') + 1) -
                                                                     window.find('\n') - 1));
  // A JSON journal's tail holds no half record (the hall's daemon pane reads
  // runtime.log this way), and a window that starts at a line keeps it.
  for (const std::size_t line_bytes : {std::size_t{64}, std::size_t{100}}) {
    SCOPED_TRACE(line_bytes);
    std::string journal;
    for (int i = 0; journal.size() < 200 * 1024; ++i) {
      // The 20 bytes taken off the padding are 15 of JSON syntax, up to 4 digits of i and the
      // newline. At 64 bytes a line the loop ends with i = 3199, so four digits suffice; a fifth
      // would make the resize below cut off the closing brace.
      std::string record = Json{{"n", i}, {"pad", std::string(line_bytes - 20, 'p')}}.dump();
      // Shorter numbers are made up with blanks after the object, which JSON allows, so all
      // records have the same length.
      record.resize(line_bytes - 1, ' ');
      journal += record + "\n";
    }
    write_file(folders.logs_dir / "journal.ndjson", journal);
    // Both journals are 204800 bytes long, so the window starts at byte 73728. That is 1152 whole
    // lines of 64 bytes, but 737 lines of 100 bytes and 28 bytes of the next, whose other 72 bytes
    // are dropped.
    const auto tail = _read_tail_lines(folders.logs_dir / "journal.ndjson");
    ASSERT_FALSE(tail.empty());
    for (const auto& line : tail) EXPECT_TRUE(Json::accept(line)) << line;
    // 64-byte lines: the window starts at a line; 100-byte lines: inside one.
    EXPECT_EQ(tail.size(), 131072 / line_bytes);
  }
  write_file(folders.logs_dir / "empty.log", "");
  // The third path is a directory: like an empty or a missing file it gives no lines and no error.
  for (const auto& p : {folders.logs_dir / "empty.log", folders.logs_dir / "none.log", folders.logs_dir})
    EXPECT_TRUE(_read_tail_lines(p).empty()) << p;

  // 1 * 3600 + 2 * 60 + 3 = 3723; the parts need no leading zero, but all three must be there and
  // be numbers.
  EXPECT_EQ(_parse_hms_seconds("1:2:3"), 3723);
  EXPECT_EQ(_parse_hms_seconds("12:00"), std::nullopt);
  EXPECT_EQ(_parse_hms_seconds("1:x:3"), std::nullopt);

  std::vector<std::string> merged{"no time here", "2026-12-15 00:00:01,000 INFO later day", "[12:00:05] [INFO] x"};
  // The key of a line with a bare time has 0 in the date's place, so it sorts before a dated line,
  // and a line without any time comes last.
  std::sort(merged.begin(), merged.end(), [](const std::string& a, const std::string& b) {
    return _extract_log_line_sort_key(a) < _extract_log_line_sort_key(b);
  });
  EXPECT_EQ(merged, (std::vector<std::string>{"[12:00:05] [INFO] x", "2026-12-15 00:00:01,000 INFO later day",
                                              "no time here"}));
  // The text in the key is trimmed, so blanks around a line do not affect the order.
  EXPECT_EQ(_extract_log_line_sort_key("  [1:2:3] a "), (LogLineKey{0, 3723, "[1:2:3] a"}));
}

TEST_F(LogReadersTest, SystemPaneNoiseIsFilteredOut) {
  // Start banners matter only while there is nothing else to show: then the last one stays, but a
  // single real line removes them all. Repeats are compared after trimming, so " a " after "a" is
  // dropped.
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  } cases[] = {
      {"banners only keep the last",
       {"[GREEN] 系统启动 | PID=1", "[daemon] started PID 2", ""},
       {"[daemon] started PID 2"}},
      {"banners and one line keep the line", {"[GREEN] 系统启动 | PID=1", "real line"}, {"real line"}},
      {"repeats in a row collapse, apart they stay", {"a", " a ", "b", "a"}, {"a", "b", "a"}},
      {"tracebacks and access lines go",
       {"Traceback (most recent call last):", "  File \"x.py\", line 3, in f", "raise ValueError",
        "INFO:     127.0.0.1:5 - \"GET / HTTP/1.1\" 200", "kept"},
       {"kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_filter_log_lines("system", c.in), c.out);
  }
  // The daemon type does not collapse repeats here.
  EXPECT_EQ(_filter_log_lines("daemon", {"a", "a"}), (std::vector<std::string>{"a", "a"}));
}

TEST_F(LogReadersTest, PaneTargetsAndTheDecisionLog) {
  // No runtime.log anywhere, but an earlier daily log beside the daemon log.
  write_file(folders.logs_dir / "gold_trader.20200101.log", "[10:00:00] [INFO] old day\n");
  write_file(folders.logs_dir / "gold_trader.daemon.log", "[10:00:00] [daemon] up\n");
  // With no runtime.log the search falls back to a daily log, even one whose day is long past.
  EXPECT_EQ(_resolve_signal_pipeline_log_file(), folders.logs_dir / "gold_trader.20200101.log");
  EXPECT_EQ(_resolve_gold_trader_daily_log_file(), folders.logs_dir / "gold_trader.20200101.log");

  // The daemon log is a runtime candidate and DAEMON_LOG at once: twice in
  // both target lists, once in the daemon pane's files.
  const fs::path daemon_log = folders.logs_dir / "gold_trader.daemon.log";
  // Compares the files and not the spelling of their paths, so one file reached by two different
  // paths still counts twice.
  const auto count = [&](const std::vector<fs::path>& list) {
    return std::count_if(list.begin(), list.end(), [&](const fs::path& p) { return fs::equivalent(p, daemon_log); });
  };
  EXPECT_EQ(count(_resolve_log_targets("daemon")), 2);
  EXPECT_EQ(count(_resolve_log_targets("system")), 2);
  EXPECT_TRUE(_resolve_log_targets("other").empty());
  const auto files = _resolve_gold_trader_bridge_log_files();
  EXPECT_EQ(count(files), 1);
  // The daily log and the daemon log, each listed once.
  EXPECT_EQ(files.size(), 2u);

  // As soon as runtime.log exists it goes before the daily log, whatever is in it.
  write_file(folders.logs_dir / "runtime.log", "{}\n");
  EXPECT_EQ(_resolve_signal_pipeline_log_file(), folders.logs_dir / "runtime.log");
}

TEST_F(LogReadersTest, TheRiskBlockIsTheNewestFreshBlockLine) {
  // The base epoch is 08:00 UTC, so taking off 8 hours gives midnight; 12 hours and 600 seconds
  // later it is 12:10.
  testing::ClockGuard clock(base::from_epoch(1'800'000'000 - 8 * 3600 + 12 * 3600 + 600));  // 12:10 UTC
  const fs::path today = folders.logs_dir / ("gold_trader." + base::local_day(base::now()) + ".log");
  write_file(today,
             "[11:00:00] [WARNING] RiskManager BLOCKED: LOW_CONFIDENCE 0.3\n"
             "[12:00:00] [WARNING] RiskManager BLOCKED: WIDE_SPREAD spread too high [trace]\n"
             "[12:05:00] [INFO] heartbeat\n");
  // A newly written file has the machine's real time, which has nothing to do with the test clock,
  // so its time is set by hand.
  base::set_file_mtime(today, base::now());
  // The 12:00 block wins over the one at 11:00, and the later heartbeat is passed over. The reason
  // is the text after "BLOCKED: " without the bracketed tail, and the age is 12:10 - 12:00 = 600
  // s.
  Json block = _read_latest_risk_block_event();
  EXPECT_EQ(block["exists"], true);
  EXPECT_EQ(block["rawReason"], "WIDE_SPREAD spread too high");
  EXPECT_EQ(block["categoryCode"], "MARKET_GUARD");
  EXPECT_EQ(block["time"], "12:00:00");
  EXPECT_EQ(block["fresh"], true);
  EXPECT_NEAR(block["ageSec"].get<double>(), 600.0, 1.0);

  // A block line of the console capture replaces the newer one in today's
  // log, while the capture is the user's own file.
  const fs::path capture = app.app_dir().parent_path() / "console.log";
  // At 11:50 this block is older than the 12:00 one but, at 1200 s, still within the 1800 s limit,
  // so the result depends on the source and not on the time.
  write_file(capture, "[11:50:00] [WARNING] RiskManager BLOCKED: DYNAMIC_COOLDOWN wait\n");
  base::set_file_mtime(capture, base::now());
  reset_risk_block_cache();
  EXPECT_EQ(_read_latest_risk_block_event()["categoryCode"], "COOLDOWN");
  // A capture that is a link (to a file another account could have planted)
  // is not read.
  fs::rename(capture, capture.string() + ".real");
  // The link leads to the same content as before, so the changed answer comes from the link alone.
  fs::create_symlink(capture.string() + ".real", capture);
  reset_risk_block_cache();
  EXPECT_EQ(_read_latest_risk_block_event()["categoryCode"], "MARKET_GUARD");

  // Older than 1800 s: the default record.
  clock.clock().advance(1801);
  // It is now 12:40:01: the 12:00 block is 600 + 1801 = 2401 s old and the one in the capture
  // older still.
  reset_risk_block_cache();
  EXPECT_EQ(_read_latest_risk_block_event(), _default_risk_block_payload());
}

TEST_F(LogReadersTest, ABlockBeforeMidnightBelongsToTheDayBefore) {
  // 24 hours and 10 seconds after the midnight of the base day, so the log written below is named
  // after the new day.
  testing::ClockGuard clock(base::from_epoch(1'800'000'000 - 8 * 3600 + 24 * 3600 + 10));  // 00:00:10 UTC
  const fs::path today = folders.logs_dir / ("gold_trader." + base::local_day(base::now()) + ".log");
  write_file(today, "[23:59:30] [WARNING] RiskManager BLOCKED: KILL_SWITCH on\n");
  base::set_file_mtime(today, base::now());
  const Json block = _read_latest_risk_block_event();
  EXPECT_EQ(block["categoryCode"], "TERMINAL_RISK");
  // Read as a time of the new day, 23:59:30 would lie in the future. Put on the day before, it is
  // 30 s before midnight plus 10 s after it, 40 s in all.
  EXPECT_NEAR(block["ageSec"].get<double>(), 40.0, 0.01);
}

TEST_F(LogReadersTest, CategoriesFinalRejectsAndBlockerLists) {
  struct Case {
    const char* reason;
    const char* code;
  } cases[] = {
      {"CONTEXT_ARB_dozuza_session_matrix_block x", "SESSION_MATRIX"},
      {"CONTEXT_ARB_dozuza_session_block", "SESSION_WINDOW"},
      {"DAILY_LOSS_LIMIT_HIT", "TERMINAL_RISK"},
      {"ATR_FILTER", "UNKNOWN"},
      {"  RSI_OVERBOUGHT", "TECH_FILTER"},
  };
  // The two CONTEXT_ARB codes must be told apart although they share a long prefix. Blanks in
  // front and text behind a code do not disturb the match, and a code without a category gives
  // UNKNOWN.
  for (const auto& c : cases) EXPECT_EQ(_map_risk_block_reason(c.reason)["categoryCode"], c.code) << c.reason;

  testing::ClockGuard clock;
  const double now = base::now_epoch();
  // One second inside the limit the event is returned with its freshness fields added; one second
  // past it the answer is an empty object, the same as when no rejection was recorded.
  const Json shown = _get_fresh_final_reject_event(Json{{"last_final_reject", {{"reason", "R"}, {"ts", now - 1799}}}});
  EXPECT_EQ(shown["reason"], "R");
  EXPECT_EQ(shown["fresh"], true);
  EXPECT_EQ(shown["maxAgeSec"], 1800);
  EXPECT_EQ(_get_fresh_final_reject_event(Json{{"last_final_reject", {{"ts", now - 1801}}}}), Json::object());
  EXPECT_EQ(_get_fresh_final_reject_event(Json::object()), Json::object());

  // Entries are trimmed before they are compared, so " A " and "A" become one. An empty entry
  // goes, and so does one that merely contains the aggregated hold code. A value that is no array
  // gives an empty list.
  EXPECT_EQ(_normalize_blocker_reasons(Json::array({" A ", "A", "x AGGREGATED_HOLD_LOW_NET_SCORE y", "", "B"})),
            Json::array({"A", "B"}));
  EXPECT_EQ(_normalize_blocker_reasons(Json("A")), Json::array());
}

TEST_F(LogReadersTest, AlertsFeedTheRiskLedgerAndRepairs) {
  testing::ClockGuard clock;
  auto memory = core::TradingMemory(core::TradingMemoryPaths::under(folders.app_dir, folders.logs_dir));
  core::RiskEventRow event;
  event.event_type = "SPREAD_GUARD";
  event.reason = "spread 80 > 50";
  memory.append_risk_event(event);
  // Keeps the record the writer made and adds two of another form. Of these, the one with the
  // numeric timestamp becomes an alert and the one with the ISO text does not, so three ledger
  // records and one repair give three alerts.
  testing::write_file(folders.logs_dir / "risk_events.ndjson",
                      testing::read_file(folders.logs_dir / "risk_events.ndjson") +
                          R"({"event_type": "FORCE_CLOSE", "timestamp": "2026-01-01T00:00:00Z"})" + "\n" +
                          R"({"event_type": "FORCE_CLOSE", "timestamp": 1799999000, "ticket": 77})" + "\n");
  write_file(folders.config_dir / "strategy_market_state.json", "{bad");
  // The clock moves between the steps so that the repair is older than the request. This settles
  // the order below: ledger record at the time of the request, repair 5 s earlier, forced close
  // last.
  clock.clock().advance(5);
  _recover_corrupt_json_file(folders.config_dir / "strategy_market_state.json", Json::object(), "x");
  clock.clock().advance(5);
  const Json alerts = _alerts_payload()["alerts"];
  ASSERT_EQ(alerts.size(), 3u);
  // The ledger writer's record (`type` and an ISO `ts`): stamped with the
  // time of the request.
  EXPECT_EQ(alerts[0]["type"], "系统告警");
  EXPECT_EQ(alerts[0]["desc"], "spread 80 > 50");
  // The id keeps 0 as its time part although ts shows the time of the request.
  EXPECT_EQ(alerts[0]["id"], "alert_0_1");
  EXPECT_EQ(alerts[0]["ts"], base::now_epoch());
  EXPECT_EQ(alerts[1]["type"], "自动修复");
  EXPECT_EQ(alerts[1]["kind"], "file_repair");
  EXPECT_EQ(alerts[1]["desc"],
            "检测到配置/状态文件损坏，系统已自动恢复 `strategy_market_state.json`，已备份损坏原文件。 原因: x");
  EXPECT_EQ(alerts[2]["desc"], "触发强平,票号: 77");
  EXPECT_EQ(alerts[2]["color"], "danger");
  EXPECT_EQ(alerts[2]["id"], "alert_1799999000_0");
}

TEST_F(LogReadersTest, SystemMessagesAreLimitedAndCounted) {
  testing::ClockGuard clock;
  // 210 messages are more than the largest answer of 200. They are a second apart, so newest first
  // is a definite order, and the two kinds alternate.
  for (int i = 0; i < 210; ++i) {
    record_system_message(SystemMessage{.kind = i % 2 ? "publish" : "file_repair", .title = "t", .desc = ""});
    clock.clock().advance(1);
  }
  struct Case {
    long long limit;
    std::size_t want;
  } cases[] = {{0, 80}, {500, 200}, {-3, 1}, {5, 5}};
  // A limit of 0 means the default of 80, 500 is cut to 200 and -3 is raised to 1. The total
  // counts the messages in the answer, not the 210 stored.
  for (const auto& c : cases) {
    const Json answer = _system_messages_payload(c.limit);
    EXPECT_EQ(answer["messages"].size(), c.want) << c.limit;
    EXPECT_EQ(answer["summary"]["total"], c.want);
    EXPECT_EQ(answer["source"], (folders.logs_dir / "system_messages.ndjson").string());
  }
  const Json five = _system_messages_payload(5);
  EXPECT_GT(five["messages"][0]["ts"].get<double>(), five["messages"][1]["ts"].get<double>());
  // Just two kinds were recorded, so the two counters must add up to the five messages returned.
  EXPECT_EQ(five["summary"]["publishCount"].get<long long>() + five["summary"]["repairCount"].get<long long>(), 5);
  // rfind with start 0 can match at the front alone, which makes this a test for the prefix.
  EXPECT_EQ(_system_messages_payload(5)["messages"][0]["id"].get<std::string>().rfind("sys_", 0), 0u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
