/*
 * Tests the cached runtime observability answer and the functions that build its sections. The
 * serving tests replace the real build with one they can hold open, then look at the answer, the
 * cache probe and the number of builds to see when a refresh starts and what it stores. The patrol
 * test drives the background loop on a test clock. Sources, hooks, cache and thread registry
 * outlive a single test, so a test has to finish its builds before it clears the sources they
 * call. The section tests at the end are plain input and output checks.
 */
#include "dashboard/status/runtime_observability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "dashboard/status/trading_safety.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// A build the test holds open until it lets go, counting its calls.
struct HeldBuild {
  // Guards released; the condition variable waits on it.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  // Tests assign this without the lock, so they may do so only while no build is running.
  Json payload = Json{{"success", true}, {"gateway", {{"daemonRunning", true}}}};

  Json operator()() {
    // Counted before the wait, so a build that is still held open already shows in calls.
    ++calls;
    std::unique_lock lk(mu);
    // The flag is not set back, so once released, later builds pass straight through.
    cv.wait(lk, [this] { return released; });
    return payload;
  }
  void release() {
    {
      // Set under the lock, so a build that has just tested the flag and is about to sleep cannot
      // miss the wake-up. The notification follows once the lock is free.
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// Connects the observability sources to a held build and a daemon flag that the test can flip. The
// sources capture this fixture, so no refresh thread may outlive it.
class ObservabilityServing : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_observability_for_tests();
    set_observability_sources({[this] { return held(); }, [this] { return daemon.load(); }});
  }
  void TearDown() override {
    // Must come first: a held build waits on its own condition variable and does not look at the
    // thread's stop event, so stopping the threads before the release would wait on a build that
    // cannot end.
    held.release();
    base::ThreadRegistry::instance().stop_all(10.0);
    // Done after the threads are stopped, because a running build still calls into the fixture
    // through the old sources.
    set_observability_sources({});
    reset_runtime_observability_for_tests();
  }
  HeldBuild held;
  std::atomic<bool> daemon{true};
};

TEST_F(ObservabilityServing, ColdCacheAnswersTheSkeletonAndStartsOneRefresh) {
  // The build is held, so this call can return only because it does not wait for it.
  const Json first = get_runtime_observability();
  EXPECT_EQ(first["warming"], true);
  EXPECT_EQ(first["stale"], true);
  EXPECT_EQ(first["warning"], "runtime observability cache warming");
  // In the skeleton these two sections are absent, while gateway is present as an empty object.
  EXPECT_FALSE(first.contains("runtimeGuard"));
  EXPECT_FALSE(first.contains("positionTier"));
  EXPECT_TRUE(first["gateway"].is_object() && first["gateway"].empty());
  // Asks again while the first refresh is still held; the call count of 1 further down shows that
  // no second build was started.
  const Json second = get_runtime_observability();
  EXPECT_EQ(second["warming"], true);
  held.release();
  auto t = base::ThreadRegistry::instance().find_alive(kRuntimeObservabilityRefreshThread);
  // The thread may already be gone by now, in which case there is nothing to wait for.
  if (t) t->wait_finished(10.0);
  EXPECT_EQ(held.calls.load(), 1);
  const ObservabilityCacheProbe p = _probe_runtime_observability_cache();
  EXPECT_TRUE(p.has_value);
  EXPECT_FALSE(p.refreshing);
  EXPECT_EQ(get_runtime_observability()["gateway"]["daemonRunning"], true);
}

TEST_F(ObservabilityServing, FreshPayloadGetsTheDaemonStateOfNowWithoutChangingTheCache) {
  // Stored as if built 3 s ago, with a daemon that was running; the source now says it is not.
  _store_runtime_observability_for_tests(held.payload, 3.0);
  daemon = false;
  const Json answer = get_runtime_observability();
  EXPECT_EQ(answer["gateway"]["daemonRunning"], false);
  EXPECT_FALSE(answer.contains("stale"));
  const ObservabilityCacheProbe p = _probe_runtime_observability_cache();
  // The live daemon state goes into the answer alone; the stored payload keeps what its build saw.
  EXPECT_EQ(p.value["gateway"]["daemonRunning"], true);
  // The answer is not stale, yet a refresh is running. In the patrol test, where the cached and
  // the live daemon state agree, fresh answers start none.
  EXPECT_TRUE(p.refreshing);
}

TEST_F(ObservabilityServing, OldPayloadIsAMarkedCopyAndSchedulesOneRefresh) {
  // An age of 9 s is past the 8 s for which the cache counts as fresh.
  _store_runtime_observability_for_tests(held.payload, 9.0);
  const Json answer = get_runtime_observability();
  EXPECT_EQ(answer["stale"], true);
  // A lower bound only, since time goes on between storing and asking.
  EXPECT_GE(answer["cacheAgeSec"].get<double>(), 9.0);
  EXPECT_FALSE(_probe_runtime_observability_cache().value.contains("stale"));
  EXPECT_TRUE(_probe_runtime_observability_cache().refreshing);
  // A second stale request while the build is held must join the running refresh, so the count
  // below stays at 1.
  get_runtime_observability();
  held.release();
  if (auto t = base::ThreadRegistry::instance().find_alive(kRuntimeObservabilityRefreshThread)) t->wait_finished(10.0);
  EXPECT_EQ(held.calls.load(), 1);
}

TEST_F(ObservabilityServing, StuckRefreshWhoseThreadLivesIsAdoptedNotDoubled) {
  // Stands in for a refresh that hangs: it has the refresh thread's name, but it just waits and
  // never builds.
  auto running = base::ThreadRegistry::instance().start(std::string(kRuntimeObservabilityRefreshThread),
                                                        [](base::StopEvent& stop) { stop.wait_for(30.0); });
  // Marks the refresh as begun 61 s ago, just over the 60 s after which it counts as stuck.
  _mark_runtime_observability_refresh_for_tests(61.0);
  const Json answer = get_runtime_observability();
  EXPECT_EQ(answer["warming"], true);
  const ObservabilityCacheProbe p = _probe_runtime_observability_cache();
  EXPECT_TRUE(p.refreshing);
  // Adopting the living thread restarts its age, so the next requests do not find it stuck again.
  // No build ran, as the call count of 0 confirms.
  EXPECT_LT(p.refresh_age_sec, 60.0);
  EXPECT_EQ(held.calls.load(), 0);
  // Ends the 30 s wait early, so that the teardown is not held up by it.
  running->stop_event().set();
}

TEST_F(ObservabilityServing, ForcedRequestBuildsInPlaceAndFailedBuildsNeverEnterTheCache) {
  // Released beforehand because a forced request builds on the calling thread and would otherwise
  // block the test itself.
  held.release();
  held.payload = Json{{"success", false}, {"error", "runtime import failed: x"}};
  const Json failed = get_runtime_observability(true);
  EXPECT_EQ(failed["warming"], true);  // falls back to the cache path
  EXPECT_FALSE(_probe_runtime_observability_cache().has_value);
  // The fallback may have left a background build that reads the payload, so the threads are
  // stopped before the payload is replaced.
  base::ThreadRegistry::instance().stop_all(10.0);
  held.payload = Json{{"success", true}, {"gateway", {{"daemonRunning", true}}}};
  EXPECT_EQ(get_runtime_observability(true)["success"], true);
  EXPECT_TRUE(_probe_runtime_observability_cache().has_value);
}

TEST(ObservabilityPatrol, RebuildsTheCacheEverySixToEightSecondsWithoutRequests) {
  testing::ClockGuard clock;
  reset_runtime_observability_for_tests();
  std::mutex mu;
  std::vector<double> builds;
  // Builds run on the refresh thread, hence the lock around the list. The times come from the test
  // clock, so the gaps checked below are those the loop's wait function advanced.
  set_observability_sources({[&] {
                               std::lock_guard lk(mu);
                               builds.push_back(base::monotonic());
                               // The build and the daemon source both say false, so the sampled
                               // requests find no difference between the cached and the live
                               // state.
                               return Json{{"success", true}, {"gateway", {{"daemonRunning", false}}}};
                             },
                             [] { return false; }});
  std::atomic<int> status_rounds{0};
  // The first hook counts the status rounds; the second asks for the refresh, as the loop does on
  // its own without any request.
  set_trading_safety_patrol_hooks({[&] { ++status_rounds; }, [] { _schedule_runtime_observability_refresh(); }});
  int rounds = 0;
  std::vector<Json> answers;  // what a request would get just before each round
  // The wait function drives the loop: it moves the clock instead of sleeping, and returning true
  // ends the loop. The seventh call returns true, which leaves six complete rounds.
  _trading_safety_patrol_loop(
      [&](double seconds) {
        // Waiting before the clock moves stamps the last build with the time of its own round.
        _wait_runtime_observability_refresh(10.0);  // the last round's build is done
        clock.clock().advance(seconds - 0.5);
        // Sampled half a second before the next round, when the cache is almost as old as it gets.
        // The first call is skipped because the cache is still empty and a request would start a
        // build itself.
        if (rounds > 0) answers.push_back(get_runtime_observability());
        clock.clock().advance(0.5);
        return ++rounds > 6;
      },
      kTradingSafetyPatrolIntervalSec);
  _wait_runtime_observability_refresh(10.0);
  // The hooks and sources capture locals of this test, so they are cleared once the last build has
  // ended.
  set_trading_safety_patrol_hooks({});
  set_observability_sources({});

  ASSERT_EQ(builds.size(), 6u) << "one build per round, none asked by a request";
  EXPECT_EQ(status_rounds.load(), 6);
  for (std::size_t i = 1; i < builds.size(); ++i) {
    EXPECT_GE(builds[i] - builds[i - 1], 6.0);
    EXPECT_LE(builds[i] - builds[i - 1], 8.0);
  }
  for (const Json& a : answers) {
    EXPECT_FALSE(a.contains("stale")) << "the cache never outlives its 8 s between rounds";
    EXPECT_FALSE(a.contains("warming"));
  }
  reset_runtime_observability_for_tests();
}

// ---- section builders ----

TEST(ObservabilitySections, ContractHealth) {
  struct Case {
    Json lineage;
    std::string health;
    bool legacy;
  };
  // Missing lineage outranks a legacy source in the health status, but the legacy flag is still
  // reported, as the first case shows. An interpreter of blanks counts as missing.
  const Case cases[] = {
      {{{"macro", "legacy_direction_registry"}, {"decision_policy", "p"}}, "MISSING_LINEAGE", true},
      {{{"macro", "legacy_direction_registry"}, {"interpreter", "i"}, {"decision_policy", "p"}}, "LEGACY_FALLBACK", true},
      {{{"macro", "registry"}, {"interpreter", "i"}, {"decision_policy", "p"}}, "READY", false},
      {{{"macro", "registry"}, {"interpreter", "  "}, {"decision_policy", "p"}}, "MISSING_LINEAGE", false},
  };
  for (const Case& c : cases) {
    const Json v = _decision_contract_view(Json{{"lineage", c.lineage}}, Json::object(), Json::object(), Json::object());
    EXPECT_EQ(v["healthStatus"], c.health) << c.lineage.dump();
    EXPECT_EQ(v["legacyFallback"], c.legacy) << c.lineage.dump();
  }
  // With an empty contract, the directions come from the second and fourth arguments, put into
  // upper case, and the other fields take their defaults.
  const Json v = _decision_contract_view(Json::object(), Json{{"effective_direction", "sell"}}, Json::object(),
                                         Json{{"agent_dir", "buy"}});
  EXPECT_EQ(v["missingLineage"], Json::array({"macro", "interpreter", "decision_policy"}));
  EXPECT_EQ(v["bindingDirection"], "BUY");
  EXPECT_EQ(v["effectiveDirection"], "SELL");
  EXPECT_EQ(v["allowedSide"], "BOTH");
  EXPECT_EQ(v["profile"], "unknown");
}

TEST(ObservabilitySections, InterpreterStatus) {
  const double now = 1'800'000'000.0;
  struct Case {
    Json interpreter;
    std::optional<double> file_ts;
    std::string status;
  };
  // A valid_until still ahead keeps a two-hour-old view active. Without it, 900 s is the last
  // active age and 901 s is stale. The file time stands in for a missing timestamp, but an empty
  // view is MISSING however new its file is.
  const Case cases[] = {
      {Json{{"timestamp", now - 7200}, {"valid_until", now + 60}}, std::nullopt, "ACTIVE"},
      {Json{{"timestamp", now - 901}}, std::nullopt, "STALE"},
      {Json{{"timestamp", now - 900}}, std::nullopt, "ACTIVE"},
      {Json{{"view", "x"}}, now - 30, "ACTIVE"},
      {Json{{"view", "x"}}, std::nullopt, "STALE"},
      {Json::object(), now, "MISSING"},
  };
  for (const Case& c : cases) EXPECT_EQ(_interpreter_view(c.interpreter, c.file_ts, now)["status"], c.status)
      << c.interpreter.dump();
  const Json empty = _interpreter_view(Json::object(), std::nullopt, now);
  EXPECT_EQ(empty["running"], false);
  EXPECT_TRUE(empty["ageSec"].is_null());
  EXPECT_EQ(empty["llmConfidence"], 0.55);
  // A multiplier of 0 is read as not set and becomes 1.0.
  EXPECT_EQ(_interpreter_view(Json{{"buy_multiplier", 0}}, std::nullopt, now)["buyMultiplier"], 1.0);
}

TEST(ObservabilitySections, DirectionQualityCountsTheLastFortyClosures) {
  Json closures = Json::array();
  // ten old losing counter rows, then forty aligned rows half of them winning
  for (int i = 0; i < 10; ++i) closures.push_back({{"agent_aligned", false}, {"pnl", -5.0}});
  for (int i = 0; i < 40; ++i) closures.push_back({{"agent_aligned", true}, {"pnl", i % 2 ? 2.0 : -1.0}});
  // This entry must be dropped before the last forty are taken; if it used up a place, the sample
  // would hold 39 rows.
  closures.push_back("not a row");
  const Json q = _build_direction_quality(Json{{"recent_closures", closures}, {"consecutive_losses", 3}});
  EXPECT_EQ(q["sampleCount"], 40);
  EXPECT_EQ(q["alignedCount"], 40);
  EXPECT_EQ(q["counterCount"], 0);
  EXPECT_EQ(q["alignedHitRatePct"], 50.0);
  EXPECT_EQ(q["counterHitRatePct"], 0.0);
  EXPECT_EQ(q["counterInRangePct"], 0.0);
  // The edge is the mean result of aligned rows less that of counter rows: twenty wins of 2.0 and
  // twenty losses of 1.0 give 20 / 40 = 0.5, and no counter rows give 0.
  EXPECT_EQ(q["directionEdgePnl"], 0.5);
  EXPECT_EQ(q["consecutiveLosses"], 3);

  // Rows without agent_aligned count as counter rows. One of the two wins and one is ranging, so
  // both rates are 50 %. Their mean is -0.5, and 3.0 - (-0.5) gives the edge of 3.5.
  const Json mixed = _build_direction_quality(Json{{"recent_closures",
                                                    {{{"agent_aligned", true}, {"pnl", 3.0}},
                                                     {{"pnl", 1.0}, {"session_mode", "ranging"}},
                                                     {{"pnl", -2.0}, {"session_mode", "TREND"}}}}});
  EXPECT_EQ(mixed["counterHitRatePct"], 50.0);
  EXPECT_EQ(mixed["counterInRangePct"], 50.0);
  EXPECT_EQ(mixed["directionEdgePnl"], 3.5);
}

TEST(ObservabilitySections, MacroPolling) {
  const double now = 1'800'000'000.0;
  // An age of -1 says that no poll is known, which 0 could not tell apart from a poll just now.
  const Json none = _build_macro_poll_status(Json::object(), now);
  EXPECT_EQ(none, (Json{{"holdStreak", 0},
                        {"holdDurationSec", 0},
                        {"lastMacroPollAgoSec", -1},
                        {"lastReason", ""},
                        {"lastRegime", "UNKNOWN"}}));
  const Json some = _build_macro_poll_status(
      Json{{"hold_stats", {{"streak", 4}, {"first_hold_ts", now - 90.7}, {"last_macro_poll_ts", now - 12}}}}, now);
  EXPECT_EQ(some["holdStreak"], 4);
  // The 90.7 s are cut to whole seconds, not rounded up to 91.
  EXPECT_EQ(some["holdDurationSec"], 90);
  EXPECT_EQ(some["lastMacroPollAgoSec"], 12);
}

TEST(ObservabilitySections, TrainingGateReadsTheNaturalRatioWhereverTheGateKeepsIt) {
  EXPECT_EQ(_training_gate_view(Json{{"natural_closed_ratio_pct", 72.5}})["naturalClosedRatioPct"], 72.5);
  // When both places hold a ratio, the one under recovery wins over the top-level one.
  EXPECT_EQ(_training_gate_view(Json{{"recovery", {{"natural_closed_ratio_pct", 40.0}}},
                                     {"natural_closed_ratio_pct", 72.5}})["naturalClosedRatioPct"],
            40.0);
  // The anomaly count arrives as text and must come out as the number 2.
  const Json gate = _training_gate_view(Json{{"ready_for_training", true}, {"critical_anomalies", "2"}});
  EXPECT_EQ(gate["status"], "READY");
  EXPECT_EQ(gate["criticalAnomalies"], 2);
  EXPECT_EQ(gate["pendingRepairCount"], 0);
  EXPECT_EQ(_training_gate_view(Json::object())["status"], "BLOCKED");
}

TEST(ObservabilitySections, BucketPreviewAndGoalAction) {
  // Sorted by trades, then by win rate: b leads with 9, and c comes before a because 60 beats 40
  // at 5 trades each. The text entry is skipped, and e falls outside the three rows kept.
  const Json group{{"a", {{"trades", 5}, {"win_rate_pct", 40.0}}},
                   {"b", {{"trades", 9}, {"win_rate_pct", 10.0}}},
                   {"c", {{"trades", 5}, {"win_rate_pct", 60.0}}},
                   {"d", "skip"},
                   {"e", {{"trades", 1}}}};
  const Json rows = _top_bucket_preview(group);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["name"], "b");
  EXPECT_EQ(rows[1]["name"], "c");
  EXPECT_EQ(rows[2]["name"], "a");
  EXPECT_EQ(rows[0]["liveMultiplier"], 1.0);
  EXPECT_TRUE(_top_bucket_preview(Json::array()).empty());

  const Json gov{{"recentActions",
                  {{{"action", "auto_freeze"}, {"details", {{"goal_gates", {{"g", 1}}}}}},
                   {{"action", "GOAL_GATE_BLOCK"}, {"n", 2}},
                   {{"action", "NOOP"}},
                   "junk"}}};
  // The second row is returned: the NOOP and the non-map entry after it are passed over, and so is
  // the earlier freeze, although its details hold goal gates.
  EXPECT_EQ(_latest_goal_action(gov)["n"], 2);
  const Json view = _auto_governance_view(gov, Json{{"gates", {{"from_targets", true}}}}, 0.0);
  // The action returned above carries no gates, and the snapshot shows those of the second
  // argument.
  EXPECT_EQ(view["goalGateSnapshot"], (Json{{"from_targets", true}}));
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["currentMode"], "shadow");
  EXPECT_EQ(view["decisionStatus"], "UNKNOWN");
  EXPECT_EQ(view["goalRecoveryHint"], kGoalRecoveryHint);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
