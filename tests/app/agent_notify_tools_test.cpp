// The agent gateway's tools through the built executable: the morning
// briefing (also `--run-briefing`), the review notifier (also
// `--run-notify`) and the signal pusher, with a fake `openclaw` on PATH that
// records its arguments.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Formats in UTC whatever the zone of the test process, so a test that needs a local date shifts
// the time before calling.
std::string utc_text(base::SysTime t, const char* pattern) { return base::fmt_utc(t, pattern); }

class AgentToolRun : public ::testing::Test {
 protected:
  // Declared first because the paths and the environment below are built from it, and members are
  // initialised in declaration order.
  testing::TempDir tmp;
  fs::path app = tmp / "app";
  fs::path logs = tmp / "app" / "logs";
  fs::path calls = tmp / "openclaw_calls.txt";
  // The temporary bin folder leads PATH, so the fake is found before any installed program. Only
  // the child gets this map, and a test may edit it before calling engine().
  base::EnvMap env{{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", app.string()},
                   {"OPENCLAW_FEISHU_TARGET", "feishu-user"},
                   {"OPENCLAW_QQ_TARGET", "qq-user"},
                   {"OPENCLAW_REVIEW_JOB_ID", "review-job"},
                   {"TZ", "UTC"},
                   {"PMR_SUBPROCESS", "1"}};

  // For `agent` the script prints a plain log line ahead of the JSON reply, so the tool has to
  // find the reply within mixed output.
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(logs);
    // Each call appends its arguments, one per line, then a line "--".
    testing::write_file(tmp / "bin" / "openclaw",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + calls.string() +
                            "'; done\necho -- >> '" + calls.string() +
                            "'\nif [ \"$1\" = agent ]; then echo 'gateway log line'; "
                            "echo '{\"result\": {\"payloads\": [{\"text\": \"Hello\"}]}}'; fi\n"
                            "if [ \"$1\" = message ]; then echo sent; fi\n");
    // Sets the execute bit, without which the script could not be started.
    fs::permissions(tmp / "bin" / "openclaw", fs::perms::owner_all);
  }

  // Runs the built executable to its end with both output streams captured and a limit of 60
  // seconds. The working directory is the temporary root and not the app folder. The environment
  // is passed by pointer, so changes made between two calls take effect in the next.
  base::CompletedProcess engine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    o.cwd = tmp.path();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    return base::run(argv, o);
  }
  // Empty text when the fake was never called, so tests can compare without checking for the file.
  std::string recorded() { return fs::exists(calls) ? testing::read_file(calls) : ""; }
};

// The zone is eight hours ahead of UTC, which makes the local date differ from the UTC date in the
// ledger. Both dates are therefore computed from the time plus eight hours.
TEST_F(AgentToolRun, RunBriefingCountsYesterdaysClosesAndPushesTheReply) {
  env["TZ"] = "Asia/Shanghai";
  const auto now = base::now();
  const std::string yesterday = utc_text(now + hours(8) - hours(24), "%Y-%m-%d");
  const std::string day_before = utc_text(now + hours(8) - hours(48), "%Y-%m-%d");
  std::string ledger;
  auto row = [&](const std::string& ts, Json fields) {
    fields["ts"] = ts;
    ledger += base::dump_line(fields) + "\n";
  };
  // The expected total of 7.02 over 4 trades fixes how these rows count. The two zero rows are
  // valued from their prices: the BUY wins and the SELL loses the same amount, so they cancel in
  // the sum but count as two trades. The 0.01 row is left out, while 0.02 and 7.0 count. That
  // makes 3 wins in 4 trades, or 75%.
  row(yesterday + "T03:00:00Z", {{"pnl", 0}, {"entry", 4500}, {"exit", 4510}, {"volume", 0.05}, {"side", "BUY"}});
  row(yesterday + "T03:01:00Z", {{"pnl", 0}, {"entry", 4500}, {"exit", 4510}, {"volume", 0.05}, {"side", "SELL"}});
  row(yesterday + "T03:02:00Z", {{"pnl", 0.01}});
  row(yesterday + "T03:03:00Z", {{"pnl", 0.02}});
  // 23:30 UTC is 07:30 the next morning in the local zone. If rows were picked by UTC date, this
  // 7.0 would be missing and the 100.0 below would be included.
  row(day_before + "T23:30:00Z", {{"pnl", 7.0}});   // the local date is yesterday
  row(yesterday + "T23:30:00Z", {{"pnl", 100.0}});  // the local date is today
  // A broken line must be skipped without failing the run or changing the figures.
  ledger += "not json\n";
  testing::write_file(logs / "trading_ledger.ndjson", ledger);

  auto r = engine({"--run-briefing"});
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("昨日交易统计：共交易 4 笔，胜率 75.0%，总盈亏 7.02 美元。"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("今日早盘波动率状态：UNKNOWN (乘数: 1.00)。"), std::string::npos);
  EXPECT_EQ(r.out.find("数据警告"), std::string::npos);
  const std::string briefing = testing::read_file(logs / "morning_briefing_latest.md");
  EXPECT_EQ(briefing.rfind("时间: ", 0), 0u);
  // The last seven characters are the blank line and the reply text, which shows that the fake's
  // log line and the JSON around the reply stay out of the file.
  EXPECT_EQ(briefing.substr(briefing.size() - 7), "\n\nHello");
  const std::string args = recorded();
  // The recorder writes one argument per line, so the empty line after --message means that the
  // prompt itself begins with a line break.
  EXPECT_NE(args.find("agent\n--session-id\ngold-morning-briefing\n--message\n\n请作为"), std::string::npos) << args;
  EXPECT_NE(args.find("message\nsend\n--channel\nfeishu\n--target\nfeishu-user\n--message\n时间: "), std::string::npos);
  EXPECT_NE(args.find("message\nsend\n--channel\nqqbot\n--target\nqq-user\n"), std::string::npos);
}

// No trade ledger is written here, so a filled signal stands without a matching trade. A signal
// that was merely generated gives no reason to expect one.
TEST_F(AgentToolRun, BriefingWarnsOfFilledSignalsWithoutTrades) {
  // The fixture's zone is UTC, so no shift is needed here.
  const std::string yesterday = utc_text(base::now() - hours(24), "%Y-%m-%d");
  struct Case {
    const char* result;
    bool warns;
  } cases[] = {{"FILLED", true}, {"GENERATED", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    testing::write_file(
        logs / "signal_ledger.ndjson",
        base::dump_line(Json{{"ts", yesterday + "T10:00:00Z"}, {"action", "OPEN"}, {"result", c.result}}) + "\n");
    auto r = engine({"morning_briefing.tool"});
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out.find("数据警告：昨日 signal_ledger 有 1 个交易信号") != std::string::npos, c.warns) << r.out;
    if (c.warns) EXPECT_NE(r.out.find("recover_ledger_from_snapshots.tool --date " + yesterday), std::string::npos);
  }
  // Without the agent tool nothing is written or pushed.
  fs::remove(logs / "morning_briefing_latest.md");
  fs::remove(tmp / "bin" / "openclaw");
  auto r = engine({"morning_briefing.tool"});
  EXPECT_NE(r.out.find("Failed to call openclaw agent: "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(logs / "morning_briefing_latest.md"));
}

TEST_F(AgentToolRun, ReviewNotifierStartsTheJobOnlyForAFreshRequest) {
  auto none = engine({"review_notify.tool"});
  EXPECT_EQ(none.out, "[review_notify] 无待复核信号\n");
  EXPECT_FALSE(fs::exists(logs / ".agent_state.json"));

  // An unrelated key is placed in the state first, to check that the tool merges its own fields
  // and does not rewrite the file from nothing.
  testing::write_file(logs / ".agent_state.json", R"({"other": "保留"})");
  struct Case {
    int age_s;
    bool starts_job;
  } cases[] = {{299, true}, {300, false}};
  // The two ages sit on either side of the five-minute limit: 299 seconds still starts the job,
  // 300 does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_s);
    // Clears the previous pass, so recorded() holds only the calls of this one.
    fs::remove(calls);
    const fs::path request = logs / "review_pending" / "sig-9.review.json";
    testing::write_file(request, R"({"signal_id": "sig-9", "side": "BUY", "action": "OPEN", "confidence": 0.8})");
    // The request's age is set through the file's modification time; its content carries no time.
    fs::last_write_time(request, fs::file_time_type::clock::now() - seconds(c.age_s));
    auto r = engine({"review_notify.tool"});
    EXPECT_NE(r.out.find("[review_notify] 发现 1 条待复核信号"), std::string::npos) << r.out;
    // Compares the whole record, so a fresh request must lead to exactly this one call.
    EXPECT_EQ(recorded() == "cron\nrun\nreview-job\n--\n", c.starts_job) << recorded();
    EXPECT_EQ(r.out.find("信号过老(5.0分钟)") != std::string::npos, !c.starts_job) << r.out;
    const std::string state_text = testing::read_file(logs / ".agent_state.json");
    EXPECT_NE(state_text.find("\\u4fdd\\u7559"), std::string::npos);  // non-ASCII escaped, the key kept
    const Json state = Json::parse(state_text);
    // Checked on both passes: a request too old to start the job is still counted and recorded in
    // the state.
    EXPECT_EQ(state["review_pending_count"], 1);
    EXPECT_EQ(state["review_pending_latest"], "sig-9");
    // Date, "T" and time to the second take 19 characters, so this requires the offset to follow
    // at once, with no fraction. It is +08:00 although the child runs with TZ=UTC.
    EXPECT_EQ(state["review_pending_updated"].get<std::string>().substr(19), "+08:00");
  }

  // The words after --text are joined with one space into a single message.
  auto text = engine({"--run-notify", "--text", "请", "复核"});
  EXPECT_EQ(text.returncode, 0) << text.err;
  const Json trigger = testing::read_json_file(logs / "agent_review_trigger.json");
  EXPECT_EQ(trigger["type"], "URGENT_REVIEW");
  EXPECT_EQ(trigger["message"], "请 复核");
  EXPECT_EQ(trigger["notify_via"], "qq");
}

TEST_F(AgentToolRun, SignalPusherQueuesOneHighConfidenceEntry) {
  const fs::path user_logs = tmp / "app" / "logs";
  const auto now = base::now();
  const fs::path log = user_logs / ("gold_trader." + utc_text(now, "%Y%m%d") + ".log");
  const std::string at = utc_text(now - minutes(1), "%H:%M:%S");
  auto line = [&](const std::string& signal, const char* conf) {
    return "[" + at + "] Signal: " + signal + " | WEAK_TREND | eff_conf=" + conf + "% XAUUSD 4500.1/4500.4\n";
  };
  // The first two cases mark the 80% limit and the third shows that a HOLD is refused at any
  // confidence. The last one guards the 30-minute pause: after 24 h 10 min, a check that dropped
  // whole days would see only ten minutes and refuse. It must stay last and must push, since the
  // message check after the loop reads the file it leaves.
  struct Case {
    const char* name;
    std::string log_text;
    std::optional<std::string> last_push;
    bool pushes;
  } cases[] = {
      {"80.0% pushes", line("OPEN BUY", "80.0"), std::nullopt, true},
      {"79.9% does not", line("OPEN BUY", "79.9"), std::nullopt, false},
      {"never a hold", line("HOLD", "95.0"), std::nullopt, false},
      {"within 30 minutes", line("OPEN SELL", "90.0"), base::fmt_local_iso_micros(now - minutes(20)), false},
      {"24 h 10 min later", line("OPEN SELL", "90.0"), base::fmt_local_iso_micros(now - hours(24) - minutes(10)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(log, c.log_text);
    fs::remove(user_logs / ".pending_qq_push.txt");
    // Resets the push time and the signal hash, so a push from an earlier case cannot block this
    // one.
    testing::write_file(
        user_logs / ".signal_push_state.json",
        Json{{"last_push_time", c.last_push ? Json(*c.last_push) : Json(nullptr)}, {"last_signal_hash", nullptr}}
            .dump());
    auto r = engine({"signal_pusher.tool"});
    EXPECT_EQ(fs::exists(user_logs / ".pending_qq_push.txt"), c.pushes) << r.out;
    if (!c.pushes) continue;
    // The same signal again: never pushed twice in a row.
    auto again = engine({"signal_pusher.tool"});
    // "checked 1" shows that the log line was read again and then turned down, not overlooked.
    EXPECT_NE(again.out.find("No high-confidence signal to push (checked 1 recent signals)"), std::string::npos)
        << again.out;
  }
  const std::string message = testing::read_file(user_logs / ".pending_qq_push.txt");
  EXPECT_EQ(message, "[XAUUSD High Confidence Signal] [SELL]\nTime: " + at +
                         " | Regime: WEAK_TREND\nDirection: SELL\nConfidence: 90%\nPrice: 4500.1/4500.4\n\n"
                         "For reference only. Not investment advice.");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
