// The decision log as sentences: the label tables, the envelope renderer, the
// position-monitor and open-context lines and their ring.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/decision_log.hpp"
#include "dashboard/status/live_status.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// 2027-01-15 08:00:00 UTC.
constexpr double kNow = 1'800'000'000.0;

// Gives each test its own folders, a fixed clock in UTC and empty caches. The status, the folders
// and the monitor ring are shared across the process, so they are reset both before and after a
// test.
class DecisionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time labels are compared as UTC text. `tzset` has to follow each change of `TZ`, or the
    // C library may keep using the old zone.
    app.env().set("TZ", "UTC");
    ::tzset();
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    reset_live_status_for_tests();
    reset_arbitration_cache();
    reset_position_monitor_history();
    // A flat status is the default; tests with a position replace it through `use_status`.
    use_status(Json{{"positionOpen", false}});
  }
  void TearDown() override {
    reset_live_status_for_tests();
    reset_arbitration_cache();
    reset_position_monitor_history();
    test_status::release_status_folders();
    app.env().unset("TZ");
    ::tzset();
  }
  // The status the synthetic lines read while the status cache is empty.
  void use_status(Json status) {
    // The callback holds its own copy of the status and returns the same value on each call, so a
    // test changes the status only by calling `use_status` again.
    StatusSources s;
    s.build = [status] { return status; };
    set_status_sources(std::move(s));
  }
  // Writes one JSON value per line, replacing any earlier log. The file time is two minutes before
  // the fixed clock, so a label of 07:58:00 can be told from both the clock's 08:00:00 and the
  // envelopes' own times. The cache is dropped last, so a second log in the same test starts
  // afresh.
  fs::path write_log(const std::vector<Json>& envelopes) {
    std::string text;
    for (const auto& e : envelopes) text += e.dump() + "\n";
    const fs::path p = folders.logs_dir / "runtime.log";
    write_file(p, text);
    base::set_file_mtime(p, base::from_epoch(kNow - 120));  // 07:58:00
    reset_arbitration_cache();
    return p;
  }
  // A sent signal whose action, side and time, if any, sit in its single history entry and not on
  // the row itself.
  static Json sent_signal(const Json& history_entry) {
    return Json{{"state", "SENT"}, {"history", Json::array({history_entry})}};
  }
  // Replaces the whole file with a map from signal id to row, so rows of an earlier call are gone.
  void write_execution_state(const Json& signals) {
    write_file(folders.data_dir / "execution_state.json", Json{{"signals", signals}}.dump());
  }

  testing::AppDirFixture app;
  // Time stands still at `kNow`, which makes the ages exact: a row stamped `kNow - 60` is 60
  // seconds old however slowly the test runs.
  testing::ClockGuard clock{base::from_epoch(kNow)};
  RuntimeFolders folders;
};

// Pins the small text helpers that the longer lines are built from. Their wording reappears inside
// the sentences of the tests below, so a changed label has to be changed there as well.
TEST_F(DecisionLogTest, LabelTables) {
  // For sides, actions, styles and statuses, case doesn't matter and an unknown word comes back in
  // capitals: `init_failed` gives `INIT_FAILED`. An empty side, style or status gets its own
  // "unknown" or "unlabelled" text. HOLD ignores the side. In the entry style neither argument
  // simply wins: `pullback_limit` beats OPEN_MARKET, but OPEN_LIMIT beats MARKET. A reason label
  // ignores a `:SELL` tail, while `low_confidence: 0.3` stays as it is. A reason code is found
  // inside longer text, and with two codes present their order in the text doesn't decide.
  struct Case {
    // Confidence up to 1 is read as a fraction and above 1 as a percentage, so 1.0 gives 100.0%
    // but 1.5 gives 1.5%; the result is held between 0 and 100, and text that isn't a number gives
    // 0. A time label falls back to the second argument when the first can't be read, and without
    // one returns the text itself. In guard sentences the guard's own reason goes before the one
    // passed in, and a guard without `allow_open` counts as blocking.
    std::string got, want;
  } cases[] = {
      {_pipeline_side_label("long"), "做多"},
      {_pipeline_side_label("SELL"), "做空"},
      {_pipeline_side_label("none"), "无方向"},
      {_pipeline_side_label(""), "未知方向"},
      {_pipeline_side_label("neutral"), "NEUTRAL"},
      {_pipeline_action_label("open", "buy"), "策略尝试开多单"},
      {_pipeline_action_label("CLOSE", "SHORT"), "策略尝试平掉空单"},
      {_pipeline_action_label("MODIFY", "BUY"), "策略尝试调整多单"},
      {_pipeline_action_label("REDUCE", "SELL"), "策略尝试减仓空单"},
      {_pipeline_action_label("OPEN", "NEUTRAL"), "策略尝试开NEUTRAL持仓"},
      {_pipeline_action_label("OPEN", ""), "策略尝试开未知方向持仓"},
      {_pipeline_action_label("HOLD", "BUY"), "本轮未触发开仓动作"},
      {_pipeline_action_label("flip", "NONE"), "FLIP 无方向持仓"},
      {_pipeline_action_label("", "NONE"), "无方向持仓"},
      {_pipeline_entry_style_label("pullback_limit", "OPEN_MARKET"), "回调限价挂单"},
      {_pipeline_entry_style_label("MARKET", "OPEN_LIMIT"), "限价挂单"},
      {_pipeline_entry_style_label("", "ARM_WAIT_CONFIRMATION"), "等待确认"},
      {_pipeline_entry_style_label("CONFIRMATION_ONLY", ""), "等待确认"},
      {_pipeline_entry_style_label("market", ""), "市价直入"},
      {_pipeline_entry_style_label("odd", "OTHER"), "ODD"},
      {_pipeline_entry_style_label("", "other"), "OTHER"},
      {_pipeline_entry_style_label("", ""), "未标注"},
      {_pipeline_status_label("acked"), "EA已确认"},
      {_pipeline_status_label("REJECTED"), "已拒绝"},
      {_pipeline_status_label("BLOCKED"), "已阻断"},
      {_pipeline_status_label("CREATED"), "已生成"},
      {_pipeline_status_label("VETOED"), "已否决"},
      {_pipeline_status_label("FAILED"), "执行失败"},
      {_pipeline_status_label("ERROR"), "执行异常"},
      {_pipeline_status_label("FILLED"), "已成交"},
      {_pipeline_status_label("SENT"), "已发送"},
      {_pipeline_status_label("PENDING"), "待确认"},
      {_pipeline_status_label("RECONCILED"), "已归档"},
      {_pipeline_status_label("SKIPPED"), "已跳过"},
      {_pipeline_status_label("TIMEOUT"), "等待超时"},
      {_pipeline_status_label("VALIDATED"), "已校验"},
      {_pipeline_status_label("init_failed"), "INIT_FAILED"},
      {_pipeline_status_label(""), "未知状态"},
      {_pipeline_reason_label("ROUTE_ALLOWED_SIDE_BLOCK:SELL"), "当前方向路由不允许执行"},
      {_pipeline_reason_label("active_position_exists"), "当前已有活动持仓"},
      {_pipeline_reason_label("AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY"), "当前无可执行机会"},
      {_pipeline_reason_label("DIRECTION_BLOCKED"), "宏观方向风控阻断"},
      {_pipeline_reason_label("MACRO_DIRECTION_CONFLICT"), "宏观方向与信号冲突"},
      {_pipeline_reason_label("LOW_CONFIDENCE"), "信号置信度不足"},
      {_pipeline_reason_label("LIMIT_ONLY"), "当前环境只允许保守执行"},
      {_pipeline_reason_label("MARKET_DATA_DELAY_GATE"), "行情数据延迟，已暂停执行"},
      {_pipeline_reason_label("NO_SIGNAL"), "当前无有效信号"},
      {_pipeline_reason_label("NO_ACTIONABLE_SETUP"), "当前没有合格入场形态"},
      {_pipeline_reason_label("POST_CLOSE_COOLDOWN"), "平仓冷却中"},
      {_pipeline_reason_label("RISK_BLOCKED"), "风险闸门阻断"},
      {_pipeline_reason_label("WAIT_CONFIRMATION"), "等待确认后再执行"},
      {_pipeline_reason_label("low_confidence: 0.3"), "low_confidence: 0.3"},
      {_pipeline_reason_label("  "), "-"},
      {_pipeline_reason_code("gate_DIRECTION_BLOCKED_by_macro"), "DIRECTION_BLOCKED"},
      {_pipeline_reason_code("RISK_BLOCKED after LOW_CONFIDENCE"), "LOW_CONFIDENCE"},
      {_pipeline_reason_code(" something else "), "SOMETHING ELSE"},
      {_pipeline_reason_code(""), ""},
      {_format_confidence_percent_label(0.65), "65.0%"},
      {_format_confidence_percent_label(1.0), "100.0%"},
      {_format_confidence_percent_label(1.5), "1.5%"},
      {_format_confidence_percent_label(150), "100.0%"},
      {_format_confidence_percent_label("0.5"), "50.0%"},
      {_format_confidence_percent_label(-0.2), "0.0%"},
      {_format_confidence_percent_label("n/a"), "0.0%"},
      {_format_log_time_label("2027-01-15T07:00:05Z"), "07:00:05"},
      {_format_log_time_label(kNow - 1), "07:59:59"},
      {_format_log_time_label("not a time", kNow), "08:00:00"},
      {_format_log_time_label("[09:10:11] tail"), "09:10:11"},
      {_format_log_time_label("plain"), "plain"},
      {_format_log_time_label(""), "--:--:--"},
      {_pipeline_policy_sentence("NEUTRAL", "LIMIT_ONLY", "SELL", "trend_a"),
       "策略 trend_a 当前看到的环境是：宏观偏NEUTRAL，局部结构偏做空，执行建议为“仅允许保守执行”。"},
      {_pipeline_policy_sentence("BUY", "BLOCK_ALL", "UNKNOWN", "-"),
       "策略 - 当前看到的环境是：宏观偏做多，局部结构偏未知方向，执行建议为“当前禁止自动执行”。"},
      {_pipeline_policy_sentence("SELL", "NORMAL", "NONE", "x"),
       "策略 x 当前看到的环境是：宏观偏做空，局部结构偏无方向，执行建议为“允许正常执行”。"},
      {_pipeline_policy_sentence("SELL", "CUSTOM", "NONE", "x"),
       "策略 x 当前看到的环境是：宏观偏做空，局部结构偏无方向，执行建议为“CUSTOM”。"},
      {_pipeline_guard_sentence(Json{{"allow_open", true}}, ""), "执行闸门放行，本轮信号允许继续进入下单阶段。（ALLOW_OPEN）"},
      {_pipeline_guard_sentence(Json{{"allow_open", true}, {"reason", "ok"}}, "x"),
       "执行闸门放行，本轮信号允许继续进入下单阶段。（ok）"},
      {_pipeline_guard_sentence(Json{{"allow_open", false}, {"active_side", "SELL"}, {"active_ticket", 4711}},
                                "ACTIVE_POSITION_EXISTS"),
       "执行闸门拦截：检测到已有做空持仓 4711，因此禁止继续反向开仓。（ACTIVE_POSITION_EXISTS）"},
      {_pipeline_guard_sentence(Json{{"active_side", "BUY"}, {"reason", "held"}}, "x"),
       "执行闸门拦截：当前已有做多持仓在场，本轮信号不允许继续开仓。（held）"},
      {_pipeline_guard_sentence(Json{{"allow_open", false}}, "POST_CLOSE_COOLDOWN"),
       "执行闸门拦截：平仓冷却中。（POST_CLOSE_COOLDOWN）"},
  };
  // The helpers have already run while the table was built. `EXPECT_EQ` lets the remaining rows be
  // compared after one fails.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  using Pair = std::pair<std::string, std::string>;
  // The pair is label and code. The first blocked reason that isn't blank wins over the report's
  // reason and is trimmed, so LOW_CONFIDENCE doesn't show here.
  EXPECT_EQ(_pipeline_display_reason("LOW_CONFIDENCE", Json::array({" ", " RISK_BLOCKED "})),
            (Pair{"风险闸门阻断", "RISK_BLOCKED"}));
  // A value that isn't a list is ignored, and the report's own reason is used in capitals for both
  // halves.
  EXPECT_EQ(_pipeline_display_reason("why_not", "not a list"), (Pair{"WHY_NOT", "WHY_NOT"}));
  EXPECT_EQ(_pipeline_display_reason(" ", Json::array()), (Pair{"-", "-"}));
  // Repeats are dropped and the list stops at four: a, b, a, c, d, e becomes a, b, c, d. The
  // winner comes from `selection` and need not be among the contributors.
  EXPECT_EQ(_pipeline_strategy_summary(Json{{"contributors", {{{"strategyId", "a"}}, {{"strategyId", "b"}},
                                                              {{"strategyId", "a"}}, {{"strategyId", "c"}},
                                                              {{"strategyId", "d"}}, {{"strategyId", "e"}}}},
                                            {"selection", {{"winnerStrategyId", "w"}}}}),
            (Pair{"a, b, c, d", "w"}));
  // Without a selection the contributor also stands as the winner. Ids are trimmed.
  EXPECT_EQ(_pipeline_strategy_summary(Json{{"contributors", {{{"strategyId", " a "}}}}}), (Pair{"a", "a"}));
  EXPECT_EQ(_pipeline_pending_entry_summary(Json{{"entryStyle", "MARKET"}}, Json::object()), "市价直入");
  // With no entry style, a non-empty list of soft limits is enough to call the entry a pullback
  // limit order; an empty list gives no text at all.
  EXPECT_EQ(_pipeline_pending_entry_summary(Json::object(), Json{{"soft_limits", {{{"side", "BUY"}}}}}), "回调限价挂单");
  EXPECT_EQ(_pipeline_pending_entry_summary(Json::object(), Json{{"soft_limits", Json::array()}}), "");

  // A timeout raises the level, and so does a list with an incident even when there is no report.
  // BLOCKED stays at INFO, as does an `incidents` value that isn't a list.
  EXPECT_EQ(_pipeline_log_level(Json{{"execution_report", {{"status", "timeout"}}}}), "WARN");
  EXPECT_EQ(_pipeline_log_level(Json{{"execution_report", {{"status", "BLOCKED"}}}}), "INFO");
  EXPECT_EQ(_pipeline_log_level(Json{{"incidents", {{{"code", "x"}}}}}), "WARN");
  EXPECT_EQ(_pipeline_log_level(Json{{"incidents", "not a list"}}), "INFO");
}

// Each envelope yields a decision and a policy line; effects, incidents, actions and guard lines
// follow only where the envelope carries them. The three envelopes here give 5, 2 and 3 lines.
TEST_F(DecisionLogTest, EnvelopesBecomeSentences) {
  // The fullest case. The binding macro direction, NEUTRAL, wins over the effective one, BUY. Five
  // effects are cut to four and four incidents to three. An incident that is plain text is printed
  // as it is, while an object is printed as JSON.
  const Json rejected = {
      {"timestamp", "2027-01-15T07:00:00Z"},
      {"signal",
       {{"action", "OPEN"},
        {"side", "BUY"},
        {"strategy_id", "trend_a"},
        {"trace",
         {{"confidence", 0.42},
          {"policy",
           {{"effective_macro_direction", "BUY"},
            {"binding_macro_direction", "NEUTRAL"},
            {"execution_advice", "limit_only"},
            {"structural_side", "SELL"},
            {"effects", {"macro_aligned_boost", "a", "b", "c", "d"}}}}}}}},
      {"execution_report", {{"status", "REJECTED"}, {"reason", "LOW_CONFIDENCE"}}},
      {"incidents", {{{"code", "X"}, {"n", 1}}, "plain", {{"k", 2}}, {{"k", 3}}}},
      {"auto_actions", {{{"a", 1}}}}};
  // The fallbacks: an unreadable timestamp takes the log file's time, 07:58:00, a missing report
  // reads as PENDING, and `selected_strategy_id` fills in for the absent `strategy_id`.
  const Json pending = {{"timestamp", "garbage"}, {"signal", {{"action", "open"}, {"side", "NEUTRAL"}, {"selected_strategy_id", "s2"}}}};
  // Here `strategy_id` is present but empty, so `s3` is not used and the strategy shows as a dash.
  // The guard's empty reason is replaced by the report's. The guard line is at WARN even though
  // the guard allows the opening.
  const Json guarded = {{"timestamp", "2027-01-15T07:01:00Z"},
                        {"signal", {{"action", "OPEN"}, {"side", "SELL"}, {"strategy_id", ""}, {"selected_strategy_id", "s3"}}},
                        {"execution_report",
                         {{"status", "BLOCKED"},
                          {"reason", "ACTIVE_POSITION_EXISTS"},
                          {"open_guard", {{"allow_open", true}, {"reason", ""}, {"active_side", "BUY"}, {"active_ticket", 77}}}}}};
  // The bare string is valid JSON but not an object. It is skipped without a line of its own and
  // without stopping the envelopes after it.
  const fs::path log = write_log({rejected, "not a map", pending, guarded});

  const std::vector<std::string> want = {
      "[07:00:00] [WARN] [PipelineDecision] 策略尝试开多单，信号置信度 0.42；结果：已拒绝（信号置信度不足 / REJECTED / LOW_CONFIDENCE）",
      "[07:00:00] [INFO] [PipelinePolicy] 策略 trend_a 当前看到的环境是：宏观偏NEUTRAL，局部结构偏做空，执行建议为“仅允许保守执行”。 "
      "(macro=NEUTRAL | advice=LIMIT_ONLY | structure=SELL | strategy=trend_a)",
      "[07:00:00] [INFO] [PipelineEffects] macro_aligned_boost, a, b, c",
      R"([07:00:00] [WARN] [PipelineIncident] {"code":"X","n":1} | plain | {"k":2})",
      R"([07:00:00] [INFO] [PipelineAction] {"a":1})",
      "[07:58:00] [INFO] [PipelineDecision] 策略尝试开NEUTRAL持仓，信号置信度 0.00；结果：待确认（- / PENDING / -）",
      "[07:58:00] [INFO] [PipelinePolicy] 策略 s2 当前看到的环境是：宏观偏未知方向，局部结构偏未知方向，执行建议为“执行建议未明确”。 "
      "(macro=UNKNOWN | advice=UNKNOWN | structure=UNKNOWN | strategy=s2)",
      "[07:01:00] [INFO] [PipelineDecision] 策略尝试开空单，信号置信度 0.00；结果：已阻断（当前已有活动持仓 / BLOCKED / ACTIVE_POSITION_EXISTS）",
      "[07:01:00] [INFO] [PipelinePolicy] 策略 - 当前看到的环境是：宏观偏未知方向，局部结构偏未知方向，执行建议为“执行建议未明确”。 "
      "(macro=UNKNOWN | advice=UNKNOWN | structure=UNKNOWN | strategy=-)",
      "[07:01:00] [WARN] [PipelineGuard] 执行闸门放行，本轮信号允许继续进入下单阶段。（ACTIVE_POSITION_EXISTS） "
      "(allow_open=true | reason=ACTIVE_POSITION_EXISTS | active_side=BUY | ticket=77)",
  };
  EXPECT_EQ(_format_pipeline_runtime_lines(log, 50), want);
  // The limit counts lines, not envelopes, and keeps the newest. Two lines are the last envelope's
  // policy and guard, without its decision.
  EXPECT_EQ(_format_pipeline_runtime_lines(log, 2), (std::vector<std::string>(want.end() - 2, want.end())));
  // Zero and negative limits are raised to one line.
  for (long long lines : {0LL, -3LL}) EXPECT_EQ(_format_pipeline_runtime_lines(log, lines).size(), 1u) << lines;
  EXPECT_TRUE(_format_pipeline_runtime_lines(folders.logs_dir / "missing.log", 50).empty());
}

// Each envelope here makes exactly two lines, a decision and a policy, so the expected sizes and
// first strategies can be worked out by hand.
TEST_F(DecisionLogTest, RendererReadsBetweenTwelveAndOneHundredSixtyEnvelopes) {
  std::vector<Json> envelopes;
  for (int i = 1; i <= 200; ++i)
    envelopes.push_back(Json{{"timestamp", "2027-01-15T07:00:00Z"}, {"signal", {{"strategy_id", "s" + std::to_string(i)}}}});
  const fs::path log = write_log(envelopes);
  // For 500 lines the reader stops at 160 envelopes, hence 320 lines. For 5 lines the tail is two
  // lines each of s200 and s199 plus the policy line of s198. For 13 it is six whole envelopes,
  // s195 to s200, plus the policy line of s194.
  struct Case {
    long long lines;
    std::size_t size;
    std::string first_strategy;
  } cases[] = {{500, 320, "s41"}, {5, 5, "s198"}, {13, 13, "s194"}};  // s41: 200 − 160 + 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const auto got = _format_pipeline_runtime_lines(log, c.lines);
    // Must hold before `front()` and `got[1]` are used below.
    ASSERT_EQ(got.size(), c.size);
    // An odd limit cuts an envelope in half and leaves its policy line first. With an even count
    // the decision line is first and the policy line is the one after it.
    const std::string& policy = got.front().find("[PipelinePolicy]") != std::string::npos ? got.front() : got[1];
    EXPECT_NE(policy.find("strategy=" + c.first_strategy + ")"), std::string::npos) << policy;
  }
}

TEST_F(DecisionLogTest, MonitorLineWhileAPositionIsOpen) {
  // The position's own fields fill the monitor line, with prices and profit printed to two
  // decimals. The empty `quoteOrigin` shows as `unknown` at the end of the source.
  use_status(Json{{"positionOpen", true},
                  {"positions", {{{"ticket", 123}, {"side", "buy"}, {"volume", 0.1}, {"entry", 2400}, {"pnl", 12.5},
                                  {"strategy_id", "trend_a"}}}},
                  {"bid", 2401.1},
                  {"ask", 2401.3},
                  {"priceSource", "mt5"},
                  {"quoteOrigin", ""}});
  // Only `sig-1` fits the open position. `sig-other` is newer but of another strategy, `sig-close`
  // is newer but not an opening, and `sig-sent` isn't filled. That last row is the one counted in
  // `pending_signals=1`; the three filled rows are not.
  write_execution_state(Json{
      {"sig-1",
       {{"signal_id", "sig-1"},
        {"state", "FILLED"},
        {"action", "OPEN"},
        {"side", "BUY"},
        {"history", {{{"state", "FILLED"}, {"ts", "2027-01-15T07:59:00Z"}}}},
        {"metadata", {{"strategy_id", "trend_a"}, {"contributors", {{{"confidence", 0.72}}}}, {"entry_style", "MARKET"}}}}},
      {"sig-other",
       {{"state", "FILLED"},
        {"action", "OPEN"},
        {"side", "BUY"},
        {"updated_at", "2027-01-15T07:59:30Z"},
        {"metadata", {{"strategy_id", "other"}}}}},
      {"sig-close", {{"state", "FILLED"}, {"action", "CLOSE"}, {"updated_at", "2027-01-15T07:59:40Z"}}},
      {"sig-sent", {{"state", "SENT"}, {"action", "OPEN"}}}});
  // The monitor line carries the current time, 08:00:00, since it describes the position now.
  EXPECT_EQ(_build_pipeline_position_snapshot_line(),
            "[08:00:00] [INFO] 监控 #123: BUY bid=2401.10 ask=2401.30 | 主仓浮盈~$12.50 | open_positions=1 | "
            "pending_signals=1 | entry=2400.00 lots=0.10 | 开仓策略=trend_a | source=pipeline_status/mt5/unknown");
  // This line carries the time of the fill instead, 07:59:00 from the history of `sig-1`. The row
  // has no confidence of its own, so the contributor's 0.72 is used.
  EXPECT_EQ(_build_pipeline_open_context_line(),
            "[07:59:00] [INFO] 开仓信息: 策略尝试开多单 | 策略=trend_a | 开仓置信度=72.0% | 入场=市价直入 | signal=sig-1 | "
            "source=pipeline_open_context");

  // A newer fill of the same strategy with its confidence in the metadata wins; a
  // position of the other side matches nothing.
  Json history_entry = {{"ts", "2027-01-15T07:59:50Z"},
                        {"metadata", {{"action", "OPEN"}, {"side", "BUY"}, {"requested_confidence", 0.5}}}};
  // Action and side are only in the history entry here, and the row has no id, so `sig-2` comes
  // from its key in the map. It names no strategy either: `trend_a` in the expected line is the
  // position's. With no entry style, that part of the line is left out.
  Json sig2 = {{"state", "FILLED"}, {"history", Json::array({history_entry})}};
  write_execution_state(Json{{"sig-2", sig2}});
  EXPECT_EQ(_build_pipeline_open_context_line(),
            "[07:59:50] [INFO] 开仓信息: 策略尝试开多单 | 策略=trend_a | 开仓置信度=50.0% | signal=sig-2 | "
            "source=pipeline_open_context");
  // The side now comes from `positionSide`, as the list of positions is empty. The only fill is a
  // BUY, so no opening matches, while the monitor line still appears with a dash for the ticket.
  use_status(Json{{"positionOpen", true}, {"positionSide", "SELL"}, {"positions", Json::array()}});
  EXPECT_EQ(_build_pipeline_open_context_line(), std::nullopt);
  EXPECT_NE(_build_pipeline_position_snapshot_line()->find("监控 #-: SELL"), std::string::npos);
}

// Without a position the monitor line describes the current signal instead, from a recent signal
// row or else from the log. The steps build on each other: each write leaves the other file as it
// was.
TEST_F(DecisionLogTest, MonitorLineWhileFlat) {
  use_status(Json{{"positionOpen", false}, {"soft_limits", Json::array()}});
  EXPECT_EQ(_build_pipeline_open_context_line(), std::nullopt);
  EXPECT_EQ(_build_pipeline_position_snapshot_line(), std::nullopt);  // no signal, no log

  // The newest signal row is 1801 s old: the line comes from the newest envelope.
  write_execution_state(Json{{"sig-old", sent_signal(Json{{"ts", kNow - 1801},
                                                          {"metadata", {{"action", "OPEN"}, {"side", "BUY"}}}})}});
  // The second envelope is the one that speaks, as the last in the log; the first has no strategy
  // and no report.
  write_log({Json{{"signal", {{"action", "OPEN"}}}},
             Json{{"timestamp", "2027-01-15T07:30:00Z"},
                  {"signal", {{"action", "HOLD"}, {"strategy_id", "trend_a"}, {"entry_style", "LIMIT"}}},
                  {"execution_report",
                   {{"status", "REJECTED"},
                    {"reason", "x"},
                    {"hold_diagnostics", {{"blocked_reasons", {"MACRO_DIRECTION_CONFLICT:SELL"}}}}}}}});
  // The blocked reason replaces the report's `x` and loses its `:SELL` tail. The time is the
  // envelope's, yet the old row still counts in `active_signals=1`: age bars it from supplying the
  // text, not from the count.
  EXPECT_EQ(_build_pipeline_position_snapshot_line(),
            "[07:30:00] [INFO] 当前信号: 本轮未触发开仓动作 | 策略=trend_a | 入场=限价挂单 | 状态=已拒绝 | "
            "原因=宏观方向与信号冲突 / MACRO_DIRECTION_CONFLICT | active_signals=1 | source=pipeline_signal_state");
  // An envelope with an empty signal and an empty report has nothing to tell, so there is no line,
  // although the old signal row is still in the file.
  write_log({Json{{"timestamp", "2027-01-15T07:30:00Z"}, {"signal", Json::object()}, {"execution_report", Json::object()}}});
  EXPECT_EQ(_build_pipeline_position_snapshot_line(), std::nullopt);

  // A fresh row speaks for itself.
  write_execution_state(Json{{"sig-new", sent_signal(Json{{"ts", kNow - 60},
                                                          {"reason", "LOW_CONFIDENCE"},
                                                          {"metadata", {{"action", "OPEN"}, {"side", "SELL"}, {"strategy_id", "s9"}}}})}});
  // The time is the row's, 60 seconds before the clock. The log still ends with the empty envelope
  // from above, so all the text here comes from the signal row.
  EXPECT_EQ(_build_pipeline_position_snapshot_line(),
            "[07:59:00] [INFO] 当前信号: 策略尝试开空单 | 策略=s9 | 状态=已发送 | 原因=信号置信度不足 / LOW_CONFIDENCE | "
            "active_signals=1 | source=pipeline_signal_state");
}

// The ring is shared by the whole process and starts empty only because the fixture resets it. The
// counts below rely on that.
TEST_F(DecisionLogTest, RingKeepsEachLineOnceInARow) {
  // Lines are trimmed before they are compared, so `" a "` repeats `"a"` and is dropped, as is the
  // empty line. The last `"a"` is kept because `"b"` stands between.
  for (const char* line : {"a", " a ", "", "b", "a"}) _remember_position_monitor_line(line);
  EXPECT_EQ(_recent_position_monitor_lines(), (std::vector<std::string>{"a", "b", "a"}));
  for (int i = 0; i < 130; ++i) _remember_position_monitor_line("line " + std::to_string(i));
  // A request for 0 lines is answered with 20, not with an empty list.
  EXPECT_EQ(_recent_position_monitor_lines(0).size(), 20u);
  const auto all = _recent_position_monitor_lines(500);
  ASSERT_EQ(all.size(), 120u);
  EXPECT_EQ(all.front(), "line 10");
  EXPECT_EQ(all.back(), "line 129");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
