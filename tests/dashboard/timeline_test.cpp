// The review timeline (its sources, order, limit and waiting event) and the
// manual signal review queue (listing, decisions, ids that are not names).
#include "dashboard/status/timeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "bridge/trading_state_machine.hpp"
#include "core/kept_files.hpp"
#include "core/trading_types.hpp"
#include "dashboard/server/dashboard_app.hpp"
#include "dashboard/server/router.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/strategy_status.hpp"
#include "pipeline/dispatch/order_dispatch.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Tests write the files that the timeline and the review queue read, build the payload and check
// the events. Some files are written directly; others come from the real state transitions and the
// dispatcher, so writer and reader are tested against the same file. Events come newest first,
// which is why most tests fix file times or drive the clock. Built payloads are cached, and the
// cache is cleared around each test so that none sees another's events.
class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir());
    // An empty market state keeps strategy data out of the events.
    set_strategy_market_state_reader([] { return Json::object(); });
    reset_timeline_cache();
  }
  void TearDown() override {
    // Readers are process-wide; clearing them keeps one test's setting out of the next.
    set_strategy_market_state_reader({});
    set_timeline_macro_refresh_reader({});
    reset_timeline_cache();
    test_status::release_status_folders();
  }
  // The time is set after the write, which would otherwise move it back to now. Age is in seconds.
  void write_aged(const fs::path& p, const std::string& text, double age) {
    write_file(p, text);
    base::set_file_mtime(p, base::from_epoch(base::now_epoch() - age));
  }
  // Keeps the payload's order, so the indexes used by the tests also check the sorting.
  static Json by_source(const Json& payload, const std::string& source) {
    Json out = Json::array();
    for (const Json& e : payload["events"])
      if (e["source"] == source) out.push_back(e);
    return out;
  }
  // Pending records lie directly in this folder; decided ones move to a subfolder named after the
  // action.
  fs::path review() const { return folders.logs_dir / "review_pending"; }

  testing::AppDirFixture app;
  RuntimeFolders folders;
};

TEST_F(TimelineTest, WithoutDataOneWaitingEventIsShown) {
  const Json p = _build_timeline_payload();
  ASSERT_EQ(p["events"].size(), 1u) << p.dump();
  EXPECT_EQ(p["events"][0]["title"], "系统启动并等待数据");
  EXPECT_EQ(p["events"][0]["role"], "System");
  EXPECT_EQ(p["totalEvents"], 1);
  // The waiting event counts in the total but belongs to no source.
  EXPECT_EQ(p["sources"], Json::array());
}

TEST_F(TimelineTest, DirectionFilesShowTheirConfidenceAndOldOnesAreLeftOut) {
  const fs::path dir = folders.logs_dir / "agent_decisions";
  const double now = base::now_epoch();
  // Confidence may be a fraction or already a percentage: 0.85 shows as 85.0%, 72 as 72.0%, and a
  // missing one as 0.0%. The first file is one second past two hours old and is left out. The
  // second stores a time two hours back but was modified just now, and must stay.
  struct Case {
    const char* file;
    Json doc;
    double age;
    const char* shown;  // null: left out
  } cases[] = {
      {"direction_old.json", {{"direction", "LONG"}, {"confidence", 0.5}}, 7201.0, nullptr},
      {"direction_a.json", {{"direction", "LONG"}, {"confidence", 0.85}, {"timestamp", now - 7200}}, 0.0, "85.0%"},
      {"direction_b.json", {{"direction", "SHORT"}, {"confidence", 72}}, 10.0, "72.0%"},
      {"direction_c.json", {{"direction", "NEUTRAL"}}, 20.0, "0.0%"},
  };
  // The ages 0, 10 and 20 s also fix the order in which the three shown files are expected.
  for (const auto& c : cases) write_aged(dir / c.file, c.doc.dump(), c.age);
  const Json events = by_source(_build_timeline_payload(), "direction");
  ASSERT_EQ(events.size(), 3u) << events.dump();
  // Newest first: the file modified now (its stored time is too far from it).
  EXPECT_EQ(events[0]["data"]["Confidence"], "85.0%");
  EXPECT_EQ(events[1]["data"]["Confidence"], "72.0%");
  EXPECT_EQ(events[2]["data"]["Confidence"], "0.0%");
  EXPECT_EQ(events[0]["title"], "生成趋势预测: LONG");
}

TEST_F(TimelineTest, RiskEventsTheirTypesAndTheLimit) {
  std::string lines;
  const double now = base::now_epoch();
  // Six events one second apart, the oldest at now - 100 and the newest at now - 95. The first two
  // differ only in the case of their type.
  for (int i = 0; i < 6; ++i)
    lines += Json{{"ts", now - 100 + i}, {"event_type", i == 0 ? "gate_pass" : i == 1 ? "GATE_PASS" : "block"}}.dump() +
             "\n";
  write_file(folders.logs_dir / "risk_events.ndjson", lines);
  const Json all = _build_timeline_payload();
  const Json risk = by_source(all, "risk_events");
  ASSERT_EQ(risk.size(), 6u);
  // Newest first, so index 5 is the first line written and index 4 the second. The type is matched
  // with regard to case.
  EXPECT_EQ(risk[5]["type"], "analyze") << "lower-case pass";
  EXPECT_EQ(risk[4]["type"], "warning") << "upper-case PASS";
  EXPECT_EQ(all["sources"], (Json::array({{{"id", "risk_events"}, {"count", 6}}})));
  // The limit cuts the list after sorting, while the total still tells how many there were.
  const Json limited = _build_timeline_payload(4);
  EXPECT_EQ(limited["events"].size(), 4u);
  EXPECT_EQ(limited["totalEvents"], 6);
  EXPECT_EQ(limited["events"][0]["timestamp"], now - 95) << "the newest kept";
}

TEST_F(TimelineTest, AnExecutionRowWithoutTimeSortsAmongTheNewest) {
  const double now = base::now_epoch();
  Json signals = Json::object();
  // A row with neither state nor time: it must still be shown, and with no time of its own it
  // takes that of the build.
  signals["bare"] = Json{{"history", Json::array()}};
  signals["filled"] = Json{{"state", "FILLED"}, {"updated_at", now - 600}};
  write_file(folders.data_dir / "execution_state.json", Json{{"signals", signals}}.dump());
  write_file(folders.logs_dir / "risk_events.ndjson", Json{{"ts", now - 60}, {"event_type", "block"}}.dump() + "\n");
  const Json events = _build_timeline_payload()["events"];
  // Expected order: the bare row at now, the risk event 60 s back, the filled row 600 s back.
  ASSERT_EQ(events.size(), 3u) << events.dump();
  // rfind with position 0 tests the beginning of the text only.
  EXPECT_EQ(events[0]["content"].get<std::string>().rfind("Signal bare", 0), 0u) << "stamped with the build time";
  EXPECT_EQ(events[1]["source"], "risk_events");
  EXPECT_EQ(events[2]["type"], "trade") << "a filled row";
}

// The daemon refusing the same order every 2 s: one line for the run, with
// the refusal's reason, the strategy and side it belongs to, how many and
// from when to when (the line's time is the last); a fill after it is a line
// of its own naming its signal.
TEST_F(TimelineTest, RepeatedRefusalsAreOneLineWithTheirReasonStrategyAndCount) {
  // A fixed start makes the times in the expected line reproducible.
  testing::ClockGuard clock(base::SysTime(std::chrono::seconds(1'800'000'000)));
  const fs::path path = folders.data_dir / "execution_state.json";
  const Json buy{{"side", "BUY"}, {"strategy_id", "ema_macd"}, {"instance_id", "ema_macd_main"}};
  const std::string small = "VOLUME_BELOW_MIN_LOT:volume_plan:0.0033 < 0.01";
  std::string first_time;
  // Each refusal has its own signal id; what makes them one run is the shared reason, side and
  // strategy. The first 29 come 2 s apart.
  for (int i = 1; i <= 30; ++i) {
    // The daemon publishes a growing run with the heartbeat: the last
    // refusal comes a heartbeat after the one before it.
    clock.clock().advance(i == 30 ? core::cycle_heartbeat_seconds() + 1.0 : 2.0);
    // Taken after the first advance, so it is the time of the first refusal and not of the test's
    // start.
    if (i == 1) first_time = base::fmt_local(base::now(), "%H:%M:%S");
    bridge::transition_state(path, "ea_live_" + std::to_string(i), core::OrderStatus::rejected, small, buy);
  }
  const std::string last_time = base::fmt_local(base::now(), "%H:%M:%S");
  Json lines = by_source(_build_timeline_payload(), "execution_state");
  ASSERT_EQ(lines.size(), 1u) << lines.dump();
  EXPECT_EQ(lines[0]["title"], "执行链状态更新: REJECTED");
  // No signal id appears, as the line stands for thirty of them; the span runs from the first
  // refusal to the last.
  EXPECT_EQ(lines[0]["content"], "BUY · strategy=ema_macd · " + small + " · ×30 (" + first_time + "–" + last_time + ")");
  EXPECT_EQ(lines[0]["time"], last_time);
  EXPECT_EQ(lines[0]["data"]["Count"], 30);
  EXPECT_EQ(lines[0]["data"]["Reason"], small);

  clock.clock().advance(2);
  // Only this transition carries the side and strategy. The fill after it has none, yet its line
  // must show both, so they have to survive from the earlier state.
  bridge::transition_state(path, "fill-1", core::OrderStatus::validated, "", buy);
  bridge::transition_state(path, "fill-1", core::OrderStatus::filled);
  // The payload built above may still be cached and would not show the fill.
  reset_timeline_cache();
  lines = by_source(_build_timeline_payload(), "execution_state");
  ASSERT_EQ(lines.size(), 2u) << lines.dump();
  EXPECT_EQ(lines[0]["content"], "Signal fill-1 · BUY · strategy=ema_macd");
  EXPECT_EQ(lines[0]["type"], "trade");
  // The fill ends the run without changing its count.
  EXPECT_EQ(lines[1]["data"]["Count"], 30);
}

// The daemon refusing orders through a post-close cooldown of 600 s: the
// one line of the run and the position card's refusal say the cooldown in
// force and the time left of it, counted down from its end.
TEST_F(TimelineTest, ACooldownsRefusalsShowTheCooldownInForceAndTheTimeLeft) {
  testing::ClockGuard clock(base::SysTime(std::chrono::seconds(1'800'000'000)));
  const fs::path path = folders.data_dir / "execution_state.json";
  // The cooldown's end as a fixed moment, 579 s from the start, as if 21 of its 600 s had already
  // passed.
  const double until = base::now_epoch() + 600 - 21;
  for (int i = 1; i <= 5; ++i) {
    // The daemon publishes the grown run with the heartbeat.
    clock.clock().advance(i == 5 ? core::cycle_heartbeat_seconds() + 1.0 : 2.0);
    // Differs in each refusal, for instance 577 for the first and 575 for the second. The run must
    // stay one line all the same, so this figure may not tell refusals apart.
    const long long left = static_cast<long long>(until - base::now_epoch());
    bridge::transition_state(path, "ea_live_" + std::to_string(i), core::OrderStatus::rejected, "POST_CLOSE_COOLDOWN",
                             Json{{"side", "BUY"}, {"strategy_id", "key_level"}, {"cooldown_sec", 600},
                                  {"cooldown_remaining_sec", left}, {"cooldown_until", until}});
  }
  clock.clock().advance(10);  // the page looks a little later
  // Worked out again at viewing time: the page has to count down from the stored end, not repeat
  // the seconds left that the last refusal recorded, which are 10 s old by now.
  const long long left_now = static_cast<long long>(until - base::now_epoch());
  const Json lines = by_source(_build_timeline_payload(), "execution_state");
  ASSERT_EQ(lines.size(), 1u) << lines.dump();
  EXPECT_NE(lines[0]["content"].get<std::string>().find("POST_CLOSE_COOLDOWN · cooldown 600s, " +
                                                        std::to_string(left_now) + "s left · ×5"),
            std::string::npos)
      << lines.dump();
  // The position card reads the same run by another route and must agree with the timeline on
  // count, length and time left.
  const Json refusal = _last_refusal_payload();
  EXPECT_EQ(refusal["reason"], "POST_CLOSE_COOLDOWN");
  EXPECT_EQ(refusal["count"], 5);
  EXPECT_EQ(refusal["cooldown"]["inForceSec"], 600) << refusal.dump();
  EXPECT_EQ(refusal["cooldown"]["leftSec"], left_now) << refusal.dump();
  // An hour later the end is long past, and the plain difference would be negative.
  clock.clock().advance(3600);
  EXPECT_EQ(_last_refusal_payload()["cooldown"]["leftSec"], 0) << "over, never negative";
}

// A pullback entry waiting through a minute of cycles while the quote moves
// up and back: each cycle registers it again at the limit of the moment, so
// the timeline shows one waiting line for the run and no refusal (nothing was
// refused), and the cycle's signal stays an opening every cycle.
TEST_F(TimelineTest, AWaitingPullbackEntryIsOneWaitingLineAndNoRefusal) {
  testing::ClockGuard clock(base::SysTime(std::chrono::seconds(1'800'000'000)));
  pipeline::PipelineRunContext ctx;
  ctx.project_root = app.app_dir();
  // The dispatcher writes to the very file the timeline reads; the two meet only there.
  ctx.state_path = folders.data_dir / "execution_state.json";
  ctx.execution_mode = "ea_bridge";
  ctx.symbol = "XAUUSD";
  ctx.agent_context = Json{{"regime", "WEAK_TREND"}, {"session_bucket", "LONDON"}};
  // Starts from the default services and replaces those that would look outside the test, so the
  // dispatch logic itself runs unchanged.
  pipeline::DispatchServices services = pipeline::default_dispatch_services();
  services.resolve_market_context = [](const Json&, const Json&, const Json&) {
    return Json{{"regime", "WEAK_TREND"}, {"route_family", "trend"}};
  };
  // Messages are discarded; this test looks only at the state file and the outcome.
  services.mailbox_emit = [](const fs::path&, const std::string&, const std::string&, const std::string&,
                             const std::string&, double) {};
  services.load_trader_state = [] { return Json::object(); };
  services.get_point = [](const std::string&) { return 0.01; };
  int orders = 0;
  // Counts the orders that would go out. A waiting entry must never reach this point, so the
  // FILLED answer is not expected to be used.
  services.dispatch_execution = [&](Json&, const std::string&, const std::string&,
                                    const std::optional<fs::path>&, const std::string&) {
    ++orders;
    return Json{{"status", "FILLED"}};
  };
  // Ten quotes 6 s apart fill the minute. They move by up to 0.5 between cycles, so the limit
  // worked out from them moves too, and a registration is not a plain repeat of the last.
  const double bids[] = {2345.0, 2345.3, 2345.0, 2345.3, 2345.0, 2344.8, 2345.0, 2345.3, 2345.0, 2345.3};
  for (const double bid : bids) {
    clock.clock().advance(6);
    ctx.market.doc = Json{{"market", {{"bid", bid}, {"ask", bid + 0.35}}}};
    // Rebuilt every cycle under the same id, as the dispatch may have changed the previous one.
    // The entry price is the ask, 0.35 over the bid.
    ctx.signal = Json{{"signal_id", "ea_live_XAUUSD_1800000000"},
                      {"action", "OPEN"},
                      {"side", "BUY"},
                      {"strategy_id", "ema_macd"},
                      {"instance_id", "ema_macd_main"},
                      {"entry_price", bid + 0.35},
                      {"volume_lots", 0.01},
                      {"entry_style", "PULLBACK_LIMIT"},
                      {"materialized_action", "OPEN_MARKET"}};
    ctx.signal_id = "ea_live_XAUUSD_1800000000";
    const pipeline::DispatchOutcome outcome = pipeline::_dispatch_signal(ctx, services);
    // Checked in every cycle: a repeated registration has to give the same outcome as the first,
    // not a duplicate's refusal.
    EXPECT_EQ(outcome.reason, "SOFT_LIMIT_REGISTERED") << bid;
    // The action is read after the dispatch, which must not have turned the opening into something
    // else.
    EXPECT_EQ(ctx.signal["action"], "OPEN") << bid;
  }
  // Though the signal's materialized action is OPEN_MARKET, no order went out.
  EXPECT_EQ(orders, 0);
  const Json lines = by_source(_build_timeline_payload(), "execution_state");
  ASSERT_EQ(lines.size(), 1u) << lines.dump();
  // The state shown is that of an accepted entry, and the line below makes sure that no duplicate
  // marker has slipped into its text.
  EXPECT_EQ(lines[0]["title"], "执行链状态更新: ACKED") << lines.dump();
  EXPECT_EQ(lines[0]["content"].get<std::string>().find("DEDUP"), std::string::npos) << lines.dump();
}

// Whatever a source's record lacks, no line shows an empty field: no
// "Answer:" without an answer, no "·  ·" for a missing side, no "Ticket: ,".
TEST_F(TimelineTest, NoLineEndsInAnEmptyField) {
  // Each record lacks something a line might show: the first report has no message, the second no
  // ticket, the ledger row no volume, and the state row neither side nor strategy.
  write_file(folders.data_dir / "bridge" / "archive" / "sig-1.report.json",
             Json{{"action", "OPEN"}, {"status", "FILLED"}, {"ticket", 100001}}.dump());
  write_file(folders.data_dir / "bridge" / "archive" / "sig-2.report.json",
             Json{{"action", "OPEN"}, {"status", "REJECTED"}, {"message", "market closed"}}.dump());
  write_file(folders.logs_dir / "trading_ledger.ndjson", Json{{"side", "BUY"}, {"strategy", "ema_macd"}}.dump() + "\n");
  bridge::transition_state(folders.data_dir / "execution_state.json", "sig-3", core::OrderStatus::rejected, "EXPOSURE_CAP");
  const Json events = _build_timeline_payload()["events"];
  // Two reports, one ledger row and one state row. Without this check the loop could pass on an
  // empty list.
  ASSERT_GE(events.size(), 4u) << events.dump();
  for (const Json& e : events) {
    for (const char* field : {"title", "content"}) {
      // Trimmed first, as a trailing space would hide a separator left hanging at the end.
      const std::string text = base::trim(e[field].get<std::string>());
      SCOPED_TRACE(e["source"].get<std::string>() + " " + field + ": " + text);
      ASSERT_FALSE(text.empty());
      // The lines use both the ASCII and the full-width colon, so both are checked.
      for (const char* end : {":", "：", "=", "·", ","}) EXPECT_FALSE(text.ends_with(end)) << end;
      // The same fault inside a line: two separators with nothing between them.
      for (const char* gap : {"·  ·", ": ,", "= ·", ":  "}) EXPECT_EQ(text.find(gap), std::string::npos) << gap;
    }
  }
  const Json archive = by_source(_build_timeline_payload(), "bridge_archive");
  std::vector<std::string> contents;
  for (const Json& e : archive) contents.push_back(e["content"].get<std::string>());
  // The reports are written moments apart and their order is not fixed, so the texts are sorted
  // before they are compared.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"执行状态: FILLED", "执行状态: REJECTED。返回信息: market closed"}));
  const Json ledger = by_source(_build_timeline_payload(), "trading_ledger");
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["title"], "交易账本记录: BUY");
  EXPECT_EQ(ledger[0]["content"], "策略: ema_macd");
}

// A close in the ledger reads as a close: the position's side and volume,
// its exit price and its profit, not the bare "BUY 0.01" of an entry.
TEST_F(TimelineTest, ALedgerCloseShowsItsExitAndProfit) {
  // The first row is marked CLOSE and has an exit and a profit; the second has no action and must
  // keep the plain form of an entry. Neither has a time, so the titles are sorted below.
  write_file(folders.logs_dir / "trading_ledger.ndjson",
             Json{{"ticket", 100001}, {"side", "BUY"}, {"entry", 2403.45}, {"exit", 2363.25}, {"pnl", -40.2},
                  {"volume", 0.01}, {"strategy", "key_level"}, {"action", "CLOSE"}}
                     .dump() +
                 "\n" + Json{{"side", "SELL"}, {"volume", 0.02}, {"strategy", "ema_macd"}}.dump() + "\n");
  const Json ledger = by_source(_build_timeline_payload(), "trading_ledger");
  std::vector<std::string> titles;
  for (const Json& e : ledger) titles.push_back(e["title"].get<std::string>());
  std::sort(titles.begin(), titles.end());
  // The profit is shown with two decimals, -40.2 as -40.20. SELL sorts first because its bytes are
  // lower than those of the Chinese text.
  EXPECT_EQ(titles, (std::vector<std::string>{"交易账本记录: SELL 0.02",
                                               "交易账本记录: 平仓 BUY 0.01，平仓价 2363.25，盈亏 -40.20"}));
}

// A close booked through the decision state machine (the fill, then the
// return to idle) reads as a close with its exit price and profit, not as
// "FILLED · BUY · COMPLETE".
TEST_F(TimelineTest, AClosesExecutionLineShowsItsExitAndProfit) {
  // The state machine and the direct transition below work on the same state file, as the entry
  // and its close do.
  bridge::TradingStateMachine machine(app.app_dir(), folders.data_dir / "execution_state.json");
  // Used for both steps of the close. It names another signal than the decision and gives no
  // strategy, so the line must take these from the decision's own row.
  const Json meta{{"ticket", 100001}, {"signal_id", "sig-9"}, {"side", "BUY"}, {"exit_price", 2363.25},
                  {"realized_pnl", -40.2}, {"recovered", false}};
  // The entry's order went out; its decision was confirmed and went back to
  // idle; then the position's close was booked on the same decision.
  bridge::transition_state(folders.data_dir / "execution_state.json", "dec-9", core::OrderStatus::sent, "",
                           Json{{"side", "BUY"}, {"strategy_id", "key_level"}});
  machine.transition(core::TradingState::confirmed, "dec-9", std::string("OPEN_FILLED"), Json{{"side", "BUY"}});
  machine.transition(core::TradingState::idle, "dec-9", std::string("COMPLETE"), Json{{"side", "BUY"}});
  // This second confirmation brings the exit price and profit; the return to idle then leaves
  // COMPLETE as the last reason, which must not hide the close.
  machine.transition(core::TradingState::confirmed, "dec-9", std::string("TP_HIT"), meta);
  machine.transition(core::TradingState::idle, "dec-9", std::string("COMPLETE"), meta);
  const Json lines = by_source(_build_timeline_payload(), "execution_state");
  // Five transitions under one decision id still make one line.
  ASSERT_EQ(lines.size(), 1u) << lines.dump();
  const std::string content = lines[0]["content"].get<std::string>();
  // The strategy was given only with the first transition and has to survive the four that follow.
  EXPECT_EQ(content, "Signal dec-9 · closed BUY at 2363.25, profit -40.20 · strategy=key_level");
  EXPECT_EQ(content.find("COMPLETE"), std::string::npos) << content;
}

TEST_F(TimelineTest, TheMorningBriefingShowsOnlyOnItsDay) {
  const fs::path briefing = folders.logs_dir / "morning_briefing_latest.md";
  write_aged(briefing, "# 今日", 0.0);
  EXPECT_EQ(by_source(_build_timeline_payload(), "morning_briefing").size(), 1u);
  // The same file, now a day and a minute old. The cache is not reset in between, and the second
  // build must leave the briefing out all the same.
  write_aged(briefing, "# 昨日", 86400.0 + 60.0);
  EXPECT_EQ(by_source(_build_timeline_payload(), "morning_briefing").size(), 0u);
}

TEST_F(TimelineTest, TheReviewQueueListsAndMovesRecordsByNameOrSignalId) {
  // A missing folder is an empty queue, not an error.
  EXPECT_EQ(_pending_signals_payload()["signalReviewPendingCount"], 0) << "no folder";
  // No id inside, so the file's name without its suffix has to serve as one.
  write_file(review() / "abc.review.json", Json{{"confidence", 0.4}}.dump());
  write_file(review() / "stable-7.review.json",
             Json{{"stable_id", "stable-7"}, {"signal_id", "sig-7"}, {"reason", "r"}, {"requested_confidence", 0.6}}.dump());
  // Cut-off JSON is skipped and must not spoil the listing: three files, two rows.
  write_file(review() / "broken.review.json", "{");
  const Json listed = _pending_signals_payload();
  ASSERT_EQ(listed["signalReviewPendingCount"], 2) << listed.dump();
  // Searched by id, as the order of the rows is not part of the test.
  for (const Json& row : listed["signals"])
    if (row["id"] == "abc") {
      // The record gives no reason, so a default one is shown.
      EXPECT_EQ(row["reason"], "低置信度需复核");
      EXPECT_EQ(row["confidence"], 0.4);
    }

  // The cases run in order on the same folder. An unsupported action is refused even for an
  // existing record. Ids with dots or separators get the same answer as an unknown one, even where
  // the path they spell would lead to a real record. The last finds its record by the signal id
  // inside it, since the file is named after the stable id.
  struct Case {
    const char* id;
    const char* action;
    bool success;
    const char* message;
  } cases[] = {
      {"abc", "hold", false, "不支持的操作: hold"},
      {"nope", "approve", false, "信号已过期或不存在"},
      {"..", "approve", false, "信号已过期或不存在"},
      {"../review_pending/abc", "approve", false, "信号已过期或不存在"},
      {"sig-7", "approve", true, "信号已 approve"},
  };
  for (const auto& c : cases) {
    const Json r = _decide_pending_signal(c.id, c.action);
    EXPECT_EQ(r["success"], c.success) << c.id;
    EXPECT_EQ(r["message"], c.message) << c.id;
  }
  // The moved file takes its name from the stable id, not from the id asked for, and loses the
  // .review part.
  EXPECT_TRUE(fs::exists(review() / "approve" / "stable-7.json"));
  EXPECT_FALSE(fs::exists(review() / "stable-7.review.json"));
  EXPECT_TRUE(fs::exists(review() / "abc.review.json")) << "the refused action moved nothing";
  // A refused action must not even leave an empty folder behind.
  EXPECT_FALSE(fs::exists(review() / "hold"));
}

TEST_F(TimelineTest, TheRoutesAnswerAndEncodedSeparatorsMatchNothing) {
  write_file(review() / "abc.review.json", Json{{"signal_id", "s1"}}.dump());
  const Router router = assemble_dashboard_routes(nullptr);
  // Goes through target parsing and the router as a request would, but without a socket.
  const auto call = [&](const char* method, const char* target) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    parse_target(r);
    return router.dispatch(r);
  };
  // Encoded forms of the dots, the slash and the backslash, in upper and lower case hex. Once
  // decoded, each id contains a separator or is the parent folder.
  for (const char* target : {"/api/signals/%2E%2E/approve", "/api/signals/..%2Fabc/approve",
                             "/api/signals/abc%2F/approve", "/api/signals/%2e%2e%5cabc/approve"}) {
    const HttpResponse res = call("POST", target);
    // The router may also turn such a target away with another status; what counts is that no
    // answer reports success.
    if (res.status == 200) EXPECT_EQ(Json::parse(res.body)["success"], false) << target;
  }
  // Checked after all four requests: the record they circled around has not moved.
  EXPECT_TRUE(fs::exists(review() / "abc.review.json"));
  EXPECT_EQ(Json::parse(call("GET", "/api/pending_signals").body)["signalReviewPendingCount"], 1);
  EXPECT_EQ(Json::parse(call("GET", "/api/timeline").body)["success"], true);
  // The plain name works through the same route, which shows that the refusals above were due to
  // the ids. The record's own signal id is s1, yet the file's name is accepted and returned.
  const Json moved = Json::parse(call("POST", "/api/signals/abc/reject").body);
  EXPECT_EQ(moved["id"], "abc");
  EXPECT_TRUE(fs::exists(review() / "reject" / "abc.json"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
