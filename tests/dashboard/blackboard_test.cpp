// The runtime blackboard in the live status: the cached reader with its size
// guard, the three role cards, the compact block and the technical trend
// that never makes a status build wait.
#include "dashboard/status/blackboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/named_thread.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Each test runs in its own app directory and drives the status builders through two inputs: JSON
// files written there, and callbacks that return this fixture's Json members. SetUp clears the
// caches before installing the callbacks, because the reader and the trend keep values between
// calls and one test's result would otherwise reach the next. A test sets members or files first,
// then calls a builder and checks the returned Json. The trend test adds a blocking callback of
// its own to hold a refresh open.
class BlackboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir());
    _reset_blackboard_caches();
    install();
  }
  void TearDown() override {
    // This wait comes before the sources are cleared, since a refresh thread still running could
    // use callbacks that capture the test's objects. It gives up after 20 s and teardown then goes
    // on regardless.
    testing::wait_until([] { return !base::ThreadRegistry::instance().find_alive(kTechnicalTrendThread); }, 20.0);
    set_blackboard_sources({});
    _reset_blackboard_caches();
    test_status::release_status_folders();
  }
  // The callbacks capture this and read the members when called, so a test that assigns decision,
  // effective or market needs no second install. The technical_trend source stays unset here.
  void install() {
    BlackboardSources s;
    s.decision_snapshot = [this] { return decision; };
    s.runtime_strategy_status = [this] { return Json{{"active", active}}; };
    s.effective_params = [this] { return effective; };
    s.market_state = [this] { return market; };
    set_blackboard_sources(s);
  }
  fs::path board() const { return app.app_dir() / "blackboard_state.json"; }
  void write_board(const Json& doc) { write_file(board(), doc.dump()); }
  void write_snapshot(const Json& doc) { write_file(folders.logs_dir / "runtime_scheduler_snapshot.json", doc.dump()); }

  testing::AppDirFixture app;
  RuntimeFolders folders;
  Json decision = Json{{"direction", "NEUTRAL"}};
  // No test here assigns this, so the runtime strategy status stays {"active": {}} throughout.
  Json active = Json::object();
  Json effective = Json::object();
  Json market = Json::object();
};

// The multipliers 0.5, 0.75 and 0.1 differ so that each answer shows which version of the file it
// came from.
TEST_F(BlackboardTest, TheReaderParsesOnlyWhatChangedAndKeepsItsValueThroughBadOrHugeFiles) {
  EXPECT_TRUE(_get_blackboard_data().is_null()) << "no file";
  write_board(Json{{"Risk_Commissar", {{"position_multiplier", 0.5}}}});
  EXPECT_EQ(_get_blackboard_data()["Risk_Commissar"]["position_multiplier"], 0.5);
  EXPECT_EQ(_get_blackboard_data()["Risk_Commissar"]["position_multiplier"], 0.5);
  // The earlier call with no file added nothing to the count; of the two reads since then, only
  // the first parsed.
  EXPECT_EQ(_blackboard_parse_count(), 1) << "an unchanged file within 2 s is parsed once";

  write_board(Json{{"Risk_Commissar", {{"position_multiplier", 0.75}}}});
  EXPECT_EQ(_get_blackboard_data()["Risk_Commissar"]["position_multiplier"], 0.75) << "a rewrite is read at once";

  write_file(board(), "{not json");
  EXPECT_TRUE(_get_blackboard_data().is_null()) << "invalid JSON";
  // A 3 MB file with an earlier value: the earlier value, not parsed.
  const long long parses = _blackboard_parse_count();
  // The multiplier follows the padding, so the text is valid JSON of just over 3,000,000 bytes. A
  // reader that did parse it would answer 0.1.
  std::string big = R"({"pad":")" + std::string(3'000'000, 'x') + R"(","Risk_Commissar":{"position_multiplier":0.1}})";
  write_file(board(), big);
  // The null answer for the broken file did not replace the stored value, so 0.75 from the last
  // good parse is still there to return.
  EXPECT_EQ(_get_blackboard_data()["Risk_Commissar"]["position_multiplier"], 0.75) << "the cache kept its value";
  EXPECT_EQ(_blackboard_parse_count(), parses);
  // The same file at first use is parsed.
  _reset_blackboard_caches();
  // After the reset there is no earlier value to fall back on, so the size guard lets the file
  // through and 0.1 appears.
  EXPECT_EQ(_get_blackboard_data()["Risk_Commissar"]["position_multiplier"], 0.1);
}

// A NEUTRAL direction counts as saying nothing: with a neutral snapshot the route's SELL gives
// SHORT, while a snapshot's BUY gives LONG despite that same SELL. Confidence accepts numeric
// text, caps 1.5 at 1.0, falls back to the snapshot's bias_weight when empty, and is null when no
// source holds a number.
TEST_F(BlackboardTest, TheMacroCardTakesItsBiasAndConfidenceFromTheFirstSourceThatSaysSomething) {
  struct Case {
    const char* name;
    Json macro, route, snapshot;
    const char* bias;
    Json confidence;
  } cases[] = {
      {"a lower-case bull", {{"bias", "bull"}, {"confidence", "0.6"}}, {}, {{"direction", "NEUTRAL"}}, "LONG", 0.6},
      {"the route's sell after a neutral snapshot", {}, {{"macro_direction", "SELL"}}, {{"direction", "NEUTRAL"}},
       "SHORT", nullptr},
      {"a directional snapshot wins over the route", {}, {{"macro_direction", "SELL"}},
       {{"direction", "BUY"}}, "LONG", nullptr},
      {"nothing anywhere", {}, {}, {{"direction", "NEUTRAL"}}, "NEUTRAL", nullptr},
      {"confidence over 1", {{"confidence", 1.5}}, {}, {{"direction", "NEUTRAL"}}, "NEUTRAL", 1.0},
      {"confidence missing, the snapshot's weight", {{"confidence", ""}}, {},
       {{"direction", "NEUTRAL"}, {"bias_weight", 0.4}}, "NEUTRAL", 0.4},
      {"the snapshot's macro part", {}, {}, {{"macro", {{"direction", "SHORT"}, {"bias_weight", "x"}}}}, "SHORT",
       nullptr},
  };
  for (const auto& c : cases) {
    // The snapshot is not an argument of the builder; it arrives through the installed decision
    // callback, so it must be set before the call.
    decision = c.snapshot;
    const Json card = _build_macro_commander_preview(c.macro, c.route);
    EXPECT_EQ(card["bias"], c.bias) << c.name;
    EXPECT_EQ(card["confidence"], c.confidence) << c.name;
    EXPECT_EQ(card["daily_calls"], 0) << c.name;
    EXPECT_TRUE(card["trigger_reason"].is_null()) << c.name;
  }
}

// A missing is_defensive_env is derived from the regime, but a stored false wins, so the builder
// has to tell absent from false.
TEST_F(BlackboardTest, TheRegimeAndRiskCardsReadTheirSectionsWithDefaults) {
  struct Case {
    const char* name;
    Json micro, route;
    const char* regime;
    bool defensive;
  } regimes[] = {
      {"the route's sideways, upper-cased and defensive", Json::object(), {{"regime", "sideways"}}, "SIDEWAYS", true},
      {"a stored false stays false", {{"is_defensive_env", false}}, {{"regime", "sideways"}}, "SIDEWAYS", false},
      {"nothing anywhere", Json::object(), Json::object(), "UNKNOWN", false},
  };
  for (const auto& c : regimes) {
    const Json card = _build_micro_sniper_preview(c.micro, c.route);
    EXPECT_EQ(card["current_regime"], c.regime) << c.name;
    EXPECT_EQ(card["is_defensive_env"], c.defensive) << c.name;
    EXPECT_EQ(card["override_threshold"], 2) << c.name;
  }
  // Negative values are raised to 0.0, and unusable ones become 1.0. A stored 0 stays 0.0 and must
  // not be taken for a missing value.
  struct Multiplier {
    Json stored;
    double shown;
  } multipliers[] = {{-0.5, 0.0}, {"abc", 1.0}, {nullptr, 1.0}, {0, 0.0}, {"0.3", 0.3}};
  for (const auto& m : multipliers) {
    Json section = Json::object();
    // Assigning by key keeps a null as a present entry, a different case from the absent key
    // checked after the loop.
    section["position_multiplier"] = m.stored;
    EXPECT_EQ(_build_risk_commissar_preview(section)["position_multiplier"], m.shown) << m.stored.dump();
  }
  EXPECT_EQ(_build_risk_commissar_preview(Json::object())["position_multiplier"], 1.0) << "absent";
}

// The strategy ids tell the sources apart: x is in the stale snapshot, breakout in the blackboard
// and ema_macd in the fallback scheduler.
TEST_F(BlackboardTest, TheCompactBlockCompletesTheSectionsFromTheSnapshotAndTheProjection) {
  // A stale snapshot: the blackboard's scheduler section serves, nothing is stamped.
  Json stale = Json{{"generated_at", base::now_epoch() - 600}, {"snapshot_id", "old"}, {"selected_strategy_id", "x"}};
  write_snapshot(stale);
  const Json bb = {
      {"Scheduler_Runtime", {{"selected_strategy_id", "breakout"}}},
      {"Risk_Protocol",
       {{"global_state", "BLOCKED"},
        {"per_instance_health_details", {{"i-1", {{"grade", "B"}, {"loss_streak", 2}}}}}}},
  };
  // The dashboard's fallback scheduler names two active instances.
  effective = Json{{"runtime_scheduler",
                    {{"active_strategy_ids", {"ema_macd"}},
                     {"active_instance_ids", {"i-1", "i-2"}},
                     {"selected_instance_id", "i-2"},
                     {"selected_strategy_id", "ema_macd"}}}};
  market = Json{{"runtime_instances",
                 {{{"instance_id", "i-1"}, {"strategy_id", "ema_macd"}, {"status", "running"}, {"allocation", 0.5}},
                  {{"instance_id", "i-2"}, {"strategy_id", "ema_macd"}, {"status", "running"}}}}};
  Json block = _compact_blackboard_for_status(bb);
  ASSERT_EQ(block.size(), 8u) << block.dump();
  EXPECT_EQ(block["Execution_Arbitration"]["source_layer"], "blackboard");
  EXPECT_EQ(block["Risk_Protocol"]["source_layer"], "blackboard");
  // Empty rather than "old": the stale file's id must not be shown as current.
  EXPECT_EQ(block["Scheduler_Runtime"]["snapshot_id"], "");
  EXPECT_EQ(block["Strategy_Projection"]["runtime"]["source"], "blackboard_scheduler")
      << "the projection runs on the blackboard's section";
  EXPECT_EQ(block["Strategy_Projection"]["runtime"]["selectedStrategyId"], "breakout");
  EXPECT_EQ(block["Risk_Protocol"]["global_state"], "normal") << "blocked without any blocker";
  EXPECT_EQ(block["Risk_Protocol"]["per_instance_health_details"]["i-1"]["grade"], "B")
      << "the pipeline's health records pass through";
  // This reference points into block and the rows are keyed by instance id. Do not use it after
  // block is reassigned below.
  const Json& rows = block["Strategy_Instances"]["instances"];
  ASSERT_EQ(rows.size(), 2u) << block.dump();
  EXPECT_EQ(block["Strategy_Instances"]["contributors_count"], 2);
  EXPECT_EQ(rows["i-1"]["allocation"], 0.5);
  EXPECT_EQ(rows["i-1"]["status"], "running");
  // i-2 is the fallback scheduler's selected_instance_id; both instances share one strategy, so
  // the strategy id alone could not decide this.
  EXPECT_EQ(rows["i-2"]["selected"], true);
  EXPECT_EQ(rows["i-1"]["selected"], false);

  // A fresh snapshot: its stamps, its owner and its risk decision.
  write_snapshot(Json{{"generated_at", base::now_epoch()},
                      {"snapshot_id", "snap-9"},
                      {"selected_strategy_id", "ema_macd"},
                      {"risk_decision",
                       {{"global_state", "blocked"}, {"blocked_reasons", {"KILL_SWITCH"}}, {"risk_code", "R1"}}},
                      {"route", {{"entry_owner_strategy_id", "ema_macd"}}}});
  // With a null blackboard the sections must come from the snapshot. The effective and market
  // members still hold the values set above.
  block = _compact_blackboard_for_status(nullptr);
  EXPECT_EQ(block["Execution_Arbitration"]["source_layer"], "runtime_snapshot");
  EXPECT_EQ(block["Scheduler_Runtime"]["snapshot_id"], "snap-9");
  EXPECT_EQ(block["Execution_Arbitration"]["entry_owner_strategy_id"], "ema_macd");
  EXPECT_EQ(block["Risk_Protocol"]["global_state"], "blocked");
  EXPECT_EQ(block["Risk_Protocol"]["risk_code"], "R1");
  EXPECT_EQ(block["Risk_Protocol"]["decision"], "");
  // The health records came from the blackboard argument, so without one this is an empty object,
  // not null.
  EXPECT_EQ(block["Risk_Protocol"]["per_instance_health_details"], Json::object());
  EXPECT_FALSE(block["Strategy_Projection"].contains("current"));
  for (const char* k : {"configured", "runtime", "fallback", "effective"})
    EXPECT_TRUE(block["Strategy_Projection"].contains(k)) << k;
}

TEST_F(BlackboardTest, TheTrendAnswersAtOnceAndStartsOneRefreshAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  BlackboardSources s = set_blackboard_sources({});
  // The count rises before the callback blocks, so the test can see that a refresh has started
  // while it is still held. The locals are captured by reference, so the thread must end before
  // they go out of scope.
  s.technical_trend = [&](bool) {
    ++calls;
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and a release set before the wait begins.
    cv.wait(lock, [&] { return release; });
    return std::pair<std::string, Json>{"LONG", Json{{"ema9", 1.0}}};
  };
  set_blackboard_sources(s);

  auto [first, first_data] = _get_technical_trend_snapshot();
  EXPECT_EQ(first, "NEUTRAL");
  EXPECT_EQ(first_data, Json::object());
  // Waiting for the callback to be entered makes the next request certain to fall within a running
  // refresh.
  ASSERT_TRUE(testing::wait_until([&] { return calls.load() == 1; }, 10.0));
  EXPECT_EQ(_get_technical_trend_snapshot().first, "NEUTRAL") << "a second request during the refresh";
  {
    // Setting the flag under the mutex keeps the change from slipping between the waiter's check
    // and its sleep, which would lose the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The thread's end is awaited, not just the callback's return, because the result can only be
  // stored after the callback has returned.
  ASSERT_TRUE(testing::wait_until([] { return !base::ThreadRegistry::instance().find_alive(kTechnicalTrendThread); }));
  EXPECT_EQ(calls.load(), 1) << "one refresh thread";
  auto [dir, data] = _get_technical_trend_snapshot();
  EXPECT_EQ(dir, "LONG");
  EXPECT_EQ(data["ema9"], 1.0);
  EXPECT_EQ(calls.load(), 1) << "a fresh cache starts none";
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
