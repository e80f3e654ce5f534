// The decision hall's mailbox: blackboard and swarm messages, the live
// signal and quote, de-duplication, chatter and the freshness windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "dashboard/status/mailbox.hpp"
#include "dashboard/status/decision_log.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

constexpr long long kAnchor = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// Fixture with a private app folder, a clock held at the anchor, and the message ring emptied
// before and after a test. The tests write source files by hand, call _mailbox_payload() and
// compare the JSON it returns.
class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.env().set("TZ", "UTC");
    ::tzset();
    // An APPDATA whose common files folder exists wins over EA_BRIDGE_FILES_DIR, so a value
    // inherited from the machine could replace the test's quote.
    app.env().unset("APPDATA");
    app.env().set("EA_BRIDGE_FILES_DIR", bridge_files.string());
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    reset_mailbox_ring();
  }
  void TearDown() override {
    reset_mailbox_ring();
    test_status::release_status_folders();
    app.env().unset("TZ");
    ::tzset();
  }
  // A blackboard whose roles posted (seconds before the anchor, text); its
  // modification time is the anchor.
  void write_blackboard(const std::vector<std::tuple<std::string, long long, std::string>>& posts) {
    Json board = Json::object();
    for (const auto& [role, ago, text] : posts) board[role]["_logs"].push_back(Json{{"ts", kAnchor - ago}, {"text", text}});
    const fs::path p = app.app_dir() / "blackboard_state.json";
    write_file(p, board.dump());
    // The payload takes freshnessAnchorTs from this file time. Left alone, it would be the real
    // time of writing, and the ages would be wrong.
    base::set_file_mtime(p, base::from_epoch(kAnchor));
  }
  static std::vector<std::string> contents(const Json& payload) {
    std::vector<std::string> out;
    for (const auto& m : payload["logs"]) out.push_back(m["content"].get<std::string>());
    return out;
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock{base::from_epoch(static_cast<double>(kAnchor))};
  fs::path bridge_files = app.app_dir().parent_path() / "mt5files";
  RuntimeFolders folders;
};

TEST_F(MailboxTest, BlackboardMessagesShowOnceWithoutChatter) {
  // All nine posts are at most 80 seconds old, so what is missing below was dropped as chatter and
  // not as stale. The same opening words are dropped from Risk_Commissar and kept from
  // Macro_Commander, which shows that the filter looks at the role too.
  write_blackboard({{"Micro_Sniper", 10, "Signal: LONG(BUY) 2400.10"},
                    {"Micro_Sniper", 20, "Signal: HOLD"},
                    {"Micro_Sniper", 30, "Signal: OPEN BUY"},
                    {"Micro_Sniper", 40, "Signal: CLOSE"},
                    {"Micro_Sniper", 45, "MT5异常 no quote"},
                    {"Risk_Commissar", 50, "Execution rejected: LOW_CONFIDENCE"},
                    {"Risk_Commissar", 60, "本轮继续观望：无信号"},
                    {"Risk_Commissar", 70, "本轮未受理，未进入审批链"},
                    {"Macro_Commander", 80, "本轮继续观望：宏观未定"}});
  Json payload;
  // Repeated polls read the same file while the ring already holds its messages; without matching
  // on identity the list would grow with the polls.
  for (int poll = 0; poll < 5; ++poll) payload = _mailbox_payload();
  EXPECT_EQ(contents(payload), (std::vector<std::string>{"Signal: LONG(BUY) 2400.10", "Execution rejected: LOW_CONFIDENCE",
                                                          "本轮继续观望：宏观未定"}));
  // The post is 10 seconds before 1800000000, hence 1799999990. The event id joins sender, stamp
  // and text, so a change in any of the three gives another id.
  EXPECT_EQ(payload["logs"][0], (Json{{"sender", "Micro_Sniper"},
                                      {"timestamp", "1799999990"},
                                      {"eventTimestamp", "1799999990"},
                                      {"eventId", "Micro_Sniper|1799999990|Signal: LONG(BUY) 2400.10"},
                                      {"content", "Signal: LONG(BUY) 2400.10"}}));
  EXPECT_EQ(payload["success"], true);
  EXPECT_EQ(payload["source"]["blackboard"], (folders.repo_root / "blackboard_state.json").string());  // the last candidate
  EXPECT_EQ(payload["source"]["freshnessAnchorTs"], static_cast<double>(kAnchor));

  // A message its source dropped stays in the feed through the ring.
  write_blackboard({{"Micro_Sniper", 5, "Signal: SHORT(SELL) 2399.90"}});
  // The rewritten board holds one post. It is 5 seconds old against 10 for the newest earlier one,
  // so it leads; with the three kept by the ring that makes 4.
  EXPECT_EQ(contents(_mailbox_payload()).front(), "Signal: SHORT(SELL) 2399.90");
  EXPECT_EQ(contents(_mailbox_payload()).size(), 4u);
}

TEST_F(MailboxTest, FreshnessWindows) {
  // The window widens until enough messages fall inside it. Twelve are enough for 1800 seconds,
  // but four are not; nine are enough for 7200, but five are not and get 21600. With nothing but a
  // day-old message the window is null and that message is shown, while an empty feed reports
  // 1800.
  struct Case {
    const char* name;
    int recent, older;  // messages within 30 min of the anchor, and between 30 min and 2 h
    bool day_old;       // one more message a day before the anchor
    Json window;
    std::size_t shown;
  } cases[] = {{"twelve recent", 12, 0, true, 1800, 12},
               {"four recent, nine in two hours", 4, 5, true, 7200, 9},
               {"three recent, five in six hours", 3, 2, true, 21600, 5},
               {"only a day old", 0, 0, true, nullptr, 1},
               {"none", 0, 0, false, 1800, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_mailbox_ring();
    std::vector<std::tuple<std::string, long long, std::string>> posts;
    // One per minute, so twelve reach back 720 seconds, well inside 1800. The number in the text
    // also keeps the messages distinct.
    for (int i = 0; i < c.recent; ++i) posts.emplace_back("Macro_Commander", 60 * (i + 1), "recent " + std::to_string(i));
    for (int i = 0; i < c.older; ++i) posts.emplace_back("Macro_Commander", 2400 + 60 * i, "older " + std::to_string(i));
    // 90000 seconds is 25 hours, beyond the widest window, so the day-old post is left out of the
    // counts wherever a window applies.
    if (c.day_old) posts.emplace_back("Macro_Commander", 90000, "a day ago");
    write_blackboard(posts);
    const Json payload = _mailbox_payload();
    EXPECT_EQ(payload["source"]["freshnessWindowSec"], c.window);
    EXPECT_EQ(payload["logs"].size(), c.shown);
  }
}

TEST_F(MailboxTest, SwarmLogsAreDatedFromTheirTimeOfDay) {
  const fs::path swarm = app.app_dir() / "logs" / "swarm";
  write_file(swarm / "agents.jsonl",
             Json{{"role", "Macro_Commander"}, {"text", "before midnight"}, {"time", "23:59:00"}}.dump() + "\n" +
                 Json{{"role", "Risk_Commissar"}, {"text", "bad stamp"}, {"time", "00:01:00"}, {"timestamp", "yesterday"}}
                     .dump() +
                 "\nnot json\n" + Json{{"role", "Micro_Sniper"}, {"text", "after midnight"}, {"time", "00:05:00"}}.dump() +
                 "\n");
  // The entries have a time of day but no date, so the file time supplies it. This one is 00:06:00
  // on 2027-01-15: 00:05:00 fits that day, whereas 23:59:00 would lie after the last write and
  // must belong to the day before.
  base::set_file_mtime(swarm / "agents.jsonl", base::from_epoch(static_cast<double>(kAnchor - 8 * 3600 + 360)));
  EXPECT_EQ(_resolve_active_swarm_dir(), swarm);

  const auto entries = _load_swarm_entries_with_inferred_ts(swarm / "agents.jsonl", 200);
  // Four lines give three entries: the one that is not JSON is skipped without ending the read.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["_sort_ts"], static_cast<double>(kAnchor - 8 * 3600 - 60));  // 2027-01-14 23:59:00
  EXPECT_EQ(entries[2]["_sort_ts"], static_cast<double>(kAnchor - 8 * 3600 + 300));  // 2027-01-15 00:05:00
  // A time of day does not rescue an entry whose own timestamp cannot be parsed; it is loaded, yet
  // kept out of the feed below.
  EXPECT_FALSE(_has_trustworthy_mailbox_timestamp(entries[1]));
  EXPECT_TRUE(_has_trustworthy_mailbox_timestamp(entries[0]));

  // No runtime state file: anchor 0, every trustworthy entry is fresh.
  const Json payload = _mailbox_payload();
  EXPECT_EQ(payload["source"]["freshnessAnchorTs"], 0.0);
  EXPECT_EQ(payload["source"]["freshnessWindowSec"], nullptr);
  EXPECT_EQ(payload["source"]["swarmDir"], swarm.string());
  EXPECT_EQ(contents(payload), (std::vector<std::string>{"after midnight", "before midnight"}));
  EXPECT_EQ(payload["logs"][1]["eventTimestamp"], "2027-01-14T23:59:00Z");
  EXPECT_EQ(payload["logs"][1]["eventId"], "Macro_Commander|2027-01-14T23:59:00Z|before midnight");
}

// One reading of a cycle's confidence: the hall's mailbox and its decision
// log show the same figure for the same envelope (a signal whose trace
// carries the confidence, none at its top level), never 94% beside 0%.
TEST_F(MailboxTest, TheMailboxAndTheDecisionLogShowOneConfidence) {
  const Json envelope{{"timestamp", "2027-01-15T07:59:30Z"},
                      {"signal", {{"action", "OPEN"}, {"side", "BUY"}, {"trace", {{"confidence", 0.936}}}}},
                      {"execution_report", {{"status", "FILLED"}}}};
  write_file(folders.data_dir / "outbox" / "signal.json", envelope.dump());
  const fs::path log = folders.logs_dir / "runtime.log";
  write_file(log, envelope.dump() + "\n");
  const Json payload = _mailbox_payload();
  bool shown = false;
  for (const Json& m : payload["logs"])
    shown = shown || m["content"].get<std::string>().ends_with("信号=OPEN BUY 置信度=94%");
  EXPECT_TRUE(shown) << payload.dump();
  const auto lines = _format_pipeline_runtime_lines(log, 10);
  ASSERT_FALSE(lines.empty());
  // 0.936 is rounded to two decimals here and to a whole percent in the mailbox, giving 0.94 and
  // 94%.
  EXPECT_NE(lines[0].find("信号置信度 0.94；"), std::string::npos) << lines[0];
}

TEST_F(MailboxTest, LiveSignalAndQuote) {
  const fs::path quote = bridge_files / "pelmora" / "bridge" / "from_ea" / "terminal_status.json";
  write_file(quote, Json{{"bid", 2400.456}, {"ask", 2400.789}}.dump());
  EXPECT_TRUE(contents(_mailbox_payload()).empty());  // no live signal, no quote

  const fs::path signal = folders.data_dir / "outbox" / "signal.json";
  write_file(signal, Json{{"timestamp", "2027-01-15T07:59:00Z"},
                          {"regime_audit", {{"regime", "TRENDING"}}},
                          {"route_audit", {{"route_family", "trend"}}},
                          {"signal",
                           {{"action", "HOLD"},
                            {"reject_reason", std::string(70, 'r')},
                            {"trace", {{"policy", {{"effective_macro_direction", "BUY"}}}}}}}}
                         .dump());
  Json payload = _mailbox_payload();
  ASSERT_EQ(payload["logs"].size(), 2u);
  EXPECT_EQ(payload["logs"][0]["sender"], "Micro_Sniper");
  EXPECT_EQ(payload["logs"][0]["content"], "探明最新报价 2400.46/2400.79，当前环境: TRENDING");
  // The text has two decimals but the id has one: 2400.456 becomes 2400.46 and 2400.5. A move too
  // small to change the tenths therefore keeps the id and is no new message.
  EXPECT_EQ(payload["logs"][0]["eventId"], "live_quote|2400.5|2400.8");
  EXPECT_EQ(payload["logs"][1]["sender"], "Risk_Commissar");
  EXPECT_EQ(payload["logs"][1]["content"], "蜂群状态 | 行情=TRENDING | 路由=trend | 宏观=BUY | 拦截=" + std::string(60, 'r'));
  EXPECT_EQ(payload["logs"][1]["eventId"], "live_signal|2027-01-15T07:59:00Z|HOLD|NONE");

  // No audits and no policy trace this time, so regime, route and macro direction fall back to
  // UNKNOWN, unknown and NEUTRAL. An OPEN signal shows action, side and confidence where the hold
  // showed its reject reason, cut from 70 characters to 60.
  write_file(signal, Json{{"timestamp", "2027-01-15T07:59:30Z"},
                          {"signal", {{"action", "OPEN"}, {"side", "BUY"}, {"confidence", 0.65}}}}
                         .dump());
  payload = _mailbox_payload();
  EXPECT_EQ(payload["logs"][1]["content"], "蜂群状态 | 行情=UNKNOWN | 路由=unknown | 宏观=NEUTRAL | 信号=OPEN BUY 置信度=65%");

  // APPDATA names the quote's folder only when its common files folder exists;
  // never the working folder.
  const fs::path appdata = app.home() / "AppData";
  app.env().set("APPDATA", appdata.string());
  // (The ring's copy of the same quote, still naming the earlier regime, is shown.)
  EXPECT_TRUE(_mailbox_payload()["logs"][0]["content"].get<std::string>().starts_with("探明最新报价 2400.46/2400.79，"));
  // Writing the file creates the common files folder, and from then on its quote wins over the one
  // in the bridge folder. Its id is new, so the text names the current regime, UNKNOWN.
  write_file(appdata / "MetaQuotes" / "Terminal" / "Common" / "Files" / "pelmora" / "bridge" / "terminal_status.json",
             Json{{"bid", 2500.0}, {"ask", 2500.2}}.dump());
  EXPECT_EQ(_mailbox_payload()["logs"][0]["content"], "探明最新报价 2500.00/2500.20，当前环境: UNKNOWN");
  app.env().unset("APPDATA");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
