/*
 * Covers the instance cards, the template diff and the cached views behind the runtime and
 * strategy pages. Cards and diffs are built directly from Json, while the fixture tests work on
 * files in a temporary app folder. The view tests follow one cycle: a request answers from the
 * cache, marks the answer stale when its age or its inputs call for it, and a named background
 * thread stores a new one. They therefore wait for those threads to end before judging what is
 * cached. The live status sources are shared by the whole process, so tests that replace them
 * reset the status before and after.
 */
#include "dashboard/status/runtime_operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "core/effective_params.hpp"
#include "dashboard/status/execution_chain.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/strategies/template_diff.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// Passes an empty market template and an empty fifth argument, so a card built here depends on the
// row, the risk protocol, the arbitration and the requests alone.
Json card(const Json& row, const Json& risk_protocol = Json::object(), const Json& arbitration = Json::object(),
          const Json& requests = Json::array()) {
  return _build_instance_runtime_view(row, Json::object(), risk_protocol, arbitration, Json::object(), requests);
}

TEST(InstanceCard, SignalAllocationAndTimeline) {
  const Json row{{"instance_id", "i1"},
                 {"strategy_id", "ema_macd"},
                 {"allocation", 0.35},
                 {"deployed_at", "2026-12-01T00:00:00Z"},
                 {"updated_at", "2026-12-02T00:00:00Z"},
                 {"orders", Json::object()}};
  // The only contributor belongs to another instance, so this card must not take over its OPEN and
  // falls back to HOLD, NONE and zero scores.
  const Json c = card(row, Json::object(), Json{{"contributors", {{{"instanceId", "other"}, {"action", "OPEN"}}}}});
  EXPECT_EQ(c["signal"]["action"], "HOLD");
  EXPECT_EQ(c["signal"]["side"], "NONE");
  EXPECT_EQ(c["signal"]["confidence"], 0.0);
  EXPECT_EQ(c["signal"]["contributionScore"], 0.0);
  EXPECT_EQ(c["risk"]["blockedReason"], "");
  // The allocation is a fraction in the row and a percentage on the card: 0.35 becomes 35.0.
  EXPECT_EQ(c["allocationPct"], 35.0);
  EXPECT_EQ(c["strategyName"], "ema_macd");
  EXPECT_EQ(c["strategyVersion"], "legacy");
  EXPECT_EQ(c["active"], true);
  ASSERT_EQ(c["timeline"].size(), 2u);
  EXPECT_EQ(c["timeline"][0]["label"], "deployed");
  EXPECT_EQ(c["timeline"][1]["label"], "updated");
  // Without any health data the card says warn, not normal, and suggests an unchanged scale of
  // 1.0.
  EXPECT_EQ(c["health"]["status"], "warn");
  EXPECT_EQ(c["health"]["suggestedScale"], 1.0);
  EXPECT_EQ(c["agentProfile"]["macroRole"], "unknown");

  // A negative allocation is raised to 0 instead of being shown.
  EXPECT_EQ(card(Json{{"instance_id", "i2"}, {"allocation", -0.2}})["allocationPct"], 0.0);
}

TEST(InstanceCard, RiskBridgeAndContributor) {
  const Json protocol{{"risk_budget_usage", {{"global", {{"state", "blocked"}}}}},
                      {"instance_risk_state", {{"i1", "danger"}}},
                      {"instance_health_score", {{"i1", 72.456}}},
                      {"per_instance_health_details", {{"i1", {{"grade", "B"}, {"win_rate_score", 61.25}}}}}};
  Json requests = Json::array();
  // These rows carry no instance id, so they can reach the card through their strategy alone.
  for (int i = 0; i < 5; ++i) requests.push_back({{"strategyId", "ema_macd"}, {"n", i}});
  // Put in front, this row of another strategy and instance would be entry 0 if it were not
  // filtered out. The card keeps the first four of the remaining five, beginning with n = 0.
  requests.insert(requests.begin(), Json{{"strategyId", "x"}, {"instanceId", "y"}});
  const Json arbitration{
      {"contributors",
       {{{"instanceId", "i1"}, {"action", "OPEN"}, {"rawRejectReason", "spread"}, {"signedScore", 0.4}}}},
      {"summary", {{"selectedInstanceId", "i1"}}}};
  const Json c = card(Json{{"instance_id", "i1"}, {"strategy_id", "ema_macd"}}, protocol, arbitration, requests);
  EXPECT_EQ(c["risk"]["globalBlocked"], true);
  // The instance keeps its own state; the global block is reported beside it and does not replace
  // it.
  EXPECT_EQ(c["risk"]["status"], "danger");
  EXPECT_EQ(c["risk"]["blockedReason"], "spread");
  EXPECT_EQ(c["health"]["runtimeScore"], 72.46);
  EXPECT_EQ(c["health"]["grade"], "B");
  // Factor scores have one decimal, and an exact half goes to the even digit: 61.25 becomes 61.2,
  // not 61.3. The runtime score above keeps two decimals.
  EXPECT_EQ(c["health"]["factorScores"]["winRate"], 61.2);
  EXPECT_EQ(c["signal"]["action"], "OPEN");
  EXPECT_EQ(c["selected"], true);
  ASSERT_EQ(c["bridge"]["recentRequests"].size(), 4u);
  EXPECT_EQ(c["bridge"]["recentRequests"][0]["n"], 0);
  // The protocol has no entry for i9, yet the global block still shows on its card.
  EXPECT_EQ(card(Json{{"instance_id", "i9"}}, protocol)["risk"]["globalBlocked"], true);
}

TEST(TemplateDiff, CountsOverridesChangesAndDrift) {
  const Json market{{"fast", 12}, {"slow", 26}, {"signal", 9}};
  struct Case {
    const char* name;
    Json row;
    // Three separate counts: keys the instance overrides, keys whose effective value differs from
    // the market template, and keys whose snapshot differs from it. Restoring a drifted signal
    // from 7 to 9 thus gives 1, 0 and 1.
    long long overrides, changed, drift;
    // Keys expected in the entries. A key is listed as soon as one of the three counts covers it,
    // even if its effective value equals the template.
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"snapshot equals the template, no overrides", Json{{"template_snapshot", market}}, 0, 0, 0, {}},
      {"no snapshot: the market values stand", Json::object(), 0, 0, 0, {}},
      {"an override equal to the market value", Json{{"param_overrides", {{"fast", 12.0}}}}, 1, 0, 0, {"fast"}},
      {"an override that changes a value", Json{{"param_overrides", {{"slow", 30}}}}, 1, 1, 0, {"slow"}},
      {"a drifted snapshot", Json{{"template_snapshot", {{"signal", 7}}}}, 0, 1, 1, {"signal"}},
      {"an override restoring a drifted key",
       Json{{"template_snapshot", {{"signal", 7}}}, {"param_overrides", {{"signal", 9}}}},
       1,
       0,
       1,
       {"signal"}},
      {"a key only the instance knows; a blank key is dropped",
       Json{{"param_overrides", {{"atr", 1.5}, {" ", 1}}}},
       1,
       1,
       0,
       {"atr"}},
      {"inputs that are not maps", Json{{"template_snapshot", "x"}, {"param_overrides", 3}}, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const Json d = _build_template_diff(market, c.row);
    EXPECT_EQ(d["summary"]["overrideCount"], c.overrides) << c.name;
    EXPECT_EQ(d["summary"]["changedKeys"], c.changed) << c.name;
    EXPECT_EQ(d["summary"]["snapshotDriftCount"], c.drift) << c.name;
    // Dirty means that there are entries, not that a value changed: overriding fast with 12.0
    // against 12 changes nothing and is still dirty.
    EXPECT_EQ(d["summary"]["isDirty"], !c.keys.empty()) << c.name;
    std::vector<std::string> keys;
    for (const Json& e : d["entries"]) keys.push_back(e["key"].get<std::string>());
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  const Json d =
      _build_template_diff(market, Json{{"template_snapshot", {{"signal", 7}}}, {"param_overrides", {{"slow", 30}}}});
  // Entry 0 is signal, entry 1 is slow.
  const Json& slow = d["entries"][1];
  EXPECT_EQ(slow["marketDefault"], 26);
  // The snapshot has no slow, so the market value of 26 stands in for it.
  EXPECT_EQ(slow["instanceSnapshot"], 26);
  EXPECT_EQ(slow["effectiveValue"], 30);
  EXPECT_EQ(slow["overrideValue"], 30);
  EXPECT_EQ(slow["changedFromSnapshot"], true);
  // A key without an override reports null here, so it cannot be taken for one overridden with a
  // real value.
  EXPECT_EQ(d["entries"][0]["overrideValue"], nullptr);
  // Signal has drifted from the market's 9, but its effective 7 is exactly what the snapshot
  // holds.
  EXPECT_EQ(d["entries"][0]["changedFromSnapshot"], false);
  // The snapshot is returned as the row gave it, without the market values filled in.
  EXPECT_EQ(d["templateSnapshot"], Json({{"signal", 7}}));
  // Null for both inputs is treated like empty maps.
  EXPECT_EQ(_build_template_diff(nullptr, nullptr)["marketDefault"], Json::object());

  // The card carries the diff of its row against its strategy's template.
  const Json c = _build_instance_runtime_view(Json{{"instance_id", "i1"}, {"param_overrides", {{"slow", 30}}}}, market,
                                              Json::object(), Json::object(), Json::object(), Json::array());
  EXPECT_EQ(c["templateDiff"]["summary"]["changedKeys"], 1);
}

// Gives each test its own app folder and points the status folders at it, so that the views and
// time stamps come from files the test controls.
class RuntimeOperationsFiles : public ::testing::Test {
 protected:
  void SetUp() override { folders = test_status::fix_status_folders(app.app_dir(), app.app_dir()); }
  void TearDown() override { test_status::release_status_folders(); }
  // Writes a file and sets its change time to the given epoch second. The file clock may count
  // from another starting point than the system clock, so the time is set as an offset from now:
  // 60 s ago becomes the file clock's now minus 60 s.
  void touch(const std::filesystem::path& p, double epoch) {
    testing::write_file(p, "{}");
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() +
                                            std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                                                std::chrono::duration<double>(epoch - base::now_epoch())));
  }
  testing::AppDirFixture app;
  RuntimeFolders folders;
};

TEST_F(RuntimeOperationsFiles, OrchestrationUpdatedAtIsTheLaterChange) {
  // Whole seconds, so that a time read back from a file and one formatted here give the same text.
  const double now = std::floor(base::now_epoch());
  const Json hour_ago{{"updated_at", _utc_iso_from_ts(now - 3600)}};
  EXPECT_EQ(_orchestration_updated_at(hour_ago), _utc_iso_from_ts(now - 3600)) << "no runtime status file";
  EXPECT_EQ(_orchestration_updated_at(Json::object()), "") << "nothing known";

  touch(folders.logs_dir / "strategy_runtime_status.json", now - 60);
  EXPECT_EQ(_orchestration_updated_at(hour_ago), _utc_iso_from_ts(now - 60));
  // The later time wins whichever side it comes from: here the payload's 5 s ago beats the file's
  // 60 s ago.
  EXPECT_EQ(_orchestration_updated_at(Json{{"updated_at", _utc_iso_from_ts(now - 5)}}), _utc_iso_from_ts(now - 5));

  // Without a readable `updated_at` the market state file's own time counts.
  touch(folders.config_dir / "strategy_market_state.json", now - 10);
  // The text "soon" is no time, so the state file's 10 s ago counts and also beats the status
  // file's 60 s ago.
  EXPECT_EQ(_orchestration_updated_at(Json{{"updated_at", "soon"}}), _utc_iso_from_ts(now - 10));
}

TEST_F(RuntimeOperationsFiles, TheCardShowsThePipelinesHealthRecord) {
  // The pipeline's record on the blackboard reaches the card through the
  // status's compact block and the marketplace's risk protocol.
  const Json record{{"grade", "C"},           {"win_rate_score", 42.25}, {"suggested_action", "reduce"},
                    {"suggested_scale", 0.5}, {"loss_streak", 3},        {"best_regime", "trend"}};
  const Json status{{"blackboard",
                     {{"Risk_Protocol",
                       {{"per_instance_health_details", {{"i1", record}}}, {"instance_health_score", {{"i1", 55}}}}}}}};
  const Json marketplace = _marketplace_payload_for(status);
  const Json& protocol = marketplace["riskProtocol"];
  EXPECT_EQ(protocol["per_instance_health_details"]["i1"], record);
  // The status has no risk states, and the protocol then holds an empty map instead of lacking the
  // key.
  EXPECT_EQ(protocol["instance_risk_state"], Json::object());
  const Json c = card(Json{{"instance_id", "i1"}}, protocol);
  EXPECT_EQ(c["health"]["grade"], "C");
  EXPECT_EQ(c["health"]["factorScores"]["winRate"], 42.2);
  EXPECT_EQ(c["health"]["suggestedAction"], "reduce");
  EXPECT_EQ(c["health"]["suggestedScale"], 0.5);
  EXPECT_EQ(c["health"]["lossStreak"], 3);
  EXPECT_EQ(c["health"]["bestRegime"], "trend");
  EXPECT_EQ(c["health"]["runtimeScore"], 55.0);
}

TEST_F(RuntimeOperationsFiles, ThePrewarmFillsTheThreeCachesWithoutARequest) {
  // Each call starts its own named thread and returns before the cache is filled, which is why the
  // loop below waits for the three threads to end.
  EXPECT_TRUE(prewarm_strategy_marketplace());
  EXPECT_TRUE(prewarm_runtime_instances());
  EXPECT_TRUE(prewarm_strategy_workbench());
  for (const char* name : {kMarketplacePrewarmThread, kRuntimeInstancesPrewarmThread, kWorkbenchPrewarmThread})
    ASSERT_TRUE(testing::wait_until([&] { return !base::ThreadRegistry::instance().find_alive(name); })) << name;
  // The first real request must find a finished view: neither the warming placeholder nor a stale
  // copy.
  const Json instances = list_runtime_instances();
  EXPECT_FALSE(instances.contains("warming")) << instances.dump().substr(0, 300);
  EXPECT_FALSE(instances.contains("stale"));
  EXPECT_TRUE(instances.contains("healthCenter"));
  // Built before any status build: from a status of its own, not the
  // status's warming fallback (which assumes a running daemon).
  EXPECT_EQ(instances["runtimeStatus"]["gateway"]["daemonRunning"], false);
  EXPECT_EQ(instances["healthCenter"]["overallStatus"], "danger");
  EXPECT_EQ(instances["snapshot_id"].is_string(), true);
  for (const Json& answer : {get_strategy_workbench(), get_strategy_workbench_marketplace()}) {
    EXPECT_FALSE(answer.contains("warming")) << answer.dump().substr(0, 300);
    EXPECT_FALSE(answer.contains("stale"));
  }
}

TEST_F(RuntimeOperationsFiles, InstancesCacheAgesFortyFiveSecondsAndAForcedBuildResetsIt) {
  testing::ClockGuard clock;
  const Json built = list_runtime_instances(true);
  EXPECT_FALSE(built.contains("stale"));
  // Just inside the 45 s; the further 6 s below bring the age to 50 s, which is past it.
  clock.clock().advance(44.0);
  EXPECT_FALSE(list_runtime_instances().contains("stale")) << "fresh for 45 s";
  clock.clock().advance(6.0);
  const Json stale = list_runtime_instances();
  EXPECT_EQ(stale["stale"], true);
  // The views' background threads may step the test clock by their short
  // waits meanwhile: the age is the 50 s advanced, give or take those.
  EXPECT_GE(stale["cacheAgeSec"].get<double>(), 50.0);
  EXPECT_LT(stale["cacheAgeSec"].get<double>(), 51.0);
  EXPECT_EQ(stale["snapshot_id"], built["snapshot_id"]) << "the stored payload, marked";
  // The stale request above started the refresh; once its thread has gone, the new payload is in
  // place.
  ASSERT_TRUE(
      testing::wait_until([] { return !base::ThreadRegistry::instance().find_alive(kRuntimeInstancesRefreshThread); }));
  EXPECT_FALSE(list_runtime_instances().contains("stale")) << "the background refresh stored a new payload";
  // Ages the view past its limit again, so that the forced build is what makes the next answers
  // fresh.
  clock.clock().advance(50.0);
  EXPECT_FALSE(list_runtime_instances(true).contains("stale"));
  EXPECT_FALSE(list_runtime_instances().contains("stale")) << "a forced build resets the age";
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// The runtime page's view rests on the live status: when the daemon starts
// (or the terminal goes away) the stored view is stale at once, however
// young, and the rebuild answers with the new state.
TEST_F(RuntimeOperationsFiles, InstancesGoStaleWhenTheStatusTheyRestOnChanges) {
  // Atomic because the builds read it from background threads while the test changes it.
  std::atomic<bool> running{false};
  // Drops the status that earlier tests left, so the sources set below supply the first one.
  reset_live_status_for_tests();
  StatusSources src;
  src.daemon_running = [&] { return running.load(); };
  src.build = [&] {
    return Json{{"isRunning", running.load()}, {"mt5Online", false}, {"bridgeOk", false}, {"light", "RED"}};
  };
  set_status_sources(src);
  // Waits until neither the status nor the view is being rebuilt, because a view built during a
  // status refresh may still rest on the old status.
  const auto builds_done = [] {
    return testing::wait_until([] {
      auto& threads = base::ThreadRegistry::instance();
      return !threads.find_alive(kStatusRefreshThread) && !threads.find_alive(kRuntimeInstancesRefreshThread);
    });
  };
  // Builds the status first, so that the view made next rests on a settled one and does not go
  // stale by itself.
  get_status();
  ASSERT_TRUE(builds_done());
  EXPECT_FALSE(list_runtime_instances(true).contains("stale"));
  EXPECT_FALSE(list_runtime_instances().contains("stale"));
  const auto text = list_runtime_instances_text();
  // Compares the pointers, so it holds only if the very same text object is returned and not an
  // equal copy.
  EXPECT_EQ(list_runtime_instances_text(), text) << "the stored view's text is written once";
  EXPECT_EQ(*text, base::dump_pretty(list_runtime_instances(), -1)) << "the same bytes as the view";

  // Neither the clock nor a file is touched, so the change of state alone must make the view
  // stale.
  running = true;  // the daemon started; the page's status poll sees it
  EXPECT_EQ((*get_status())["isRunning"], true);
  EXPECT_EQ(list_runtime_instances()["stale"], true);
  // The status's rebuild and the view's may land in either order on a busy
  // machine (a view built on the old status is stale again and rebuilt): wait
  // for the view the new state gives.
  EXPECT_TRUE(testing::wait_until([] { return !list_runtime_instances().contains("stale"); }));
  ASSERT_TRUE(builds_done());
  const Json rebuilt = list_runtime_instances();
  EXPECT_FALSE(rebuilt.contains("stale")) << rebuilt.dump().substr(0, 300);
  EXPECT_NE(list_runtime_instances_text(), text);
  // The sources refer to locals of this test, so they must be gone before it returns.
  reset_live_status_for_tests();
}

// A limit changed by the chat, the risk panel or a hand edit of the risk
// rules makes the stored views stale at once (not after their 45 or 60 s),
// so the page's next poll asks for the rebuild and the one after shows the
// new limit.
TEST_F(RuntimeOperationsFiles, InstancesAndWorkbenchGoStaleWhenALimitChanges) {
  // The sources below report one constant state, so in this test just the changed limit can make
  // the views stale before their time.
  reset_live_status_for_tests();
  StatusSources src;
  src.daemon_running = [] { return false; };
  src.build = [] { return Json{{"isRunning", false}, {"mt5Online", false}, {"bridgeOk", false}, {"light", "RED"}}; };
  set_status_sources(src);
  const auto builds_done = [] {
    return testing::wait_until([] {
      auto& threads = base::ThreadRegistry::instance();
      return !threads.find_alive(kStatusRefreshThread) && !threads.find_alive(kRuntimeInstancesRefreshThread) &&
             !threads.find_alive(kWorkbenchRefreshThread);
    });
  };
  const auto per_trade = [](const Json& view) {
    return view["runtimeStatus"]["riskGovernor"]["governor"]["maxRiskPerTradePct"];
  };
  get_status();
  ASSERT_TRUE(builds_done());
  const Json before = list_runtime_instances(true);
  EXPECT_FALSE(list_runtime_instances().contains("stale"));
  EXPECT_FALSE(get_strategy_workbench(true).contains("stale"));
  EXPECT_FALSE(get_strategy_workbench().contains("stale"));
  // Makes sure the limit is not 0.02 from the start; otherwise the check after the edit would
  // prove nothing.
  ASSERT_NE(per_trade(before), 0.02) << before.dump().substr(0, 300);

  // A plain file write with no call to tell the views; they have to notice the change at the next
  // request.
  testing::write_file(core::override_config_path(), R"({"global_limits": {"max_risk_per_trade_pct": 0.02}})");
  EXPECT_EQ(list_runtime_instances()["stale"], true);
  EXPECT_EQ(get_strategy_workbench()["stale"], true);
  EXPECT_TRUE(testing::wait_until([] { return !list_runtime_instances().contains("stale"); }));
  ASSERT_TRUE(builds_done());
  EXPECT_EQ(per_trade(list_runtime_instances()), 0.02);
  // The workbench has its own cache and refresh thread, so it is waited for separately.
  EXPECT_TRUE(testing::wait_until([] { return !get_strategy_workbench().contains("stale"); }));
  ASSERT_TRUE(builds_done());
  reset_live_status_for_tests();
}

// Polled every 15 s, the view never answers older than 45 s: a rebuild
// starts once the view is 30 s old (45 s less the poll and the last build),
// and until then the stored text answers.
TEST_F(RuntimeOperationsFiles, InstancesRebuildAheadOfTheirFortyFiveSeconds) {
  testing::ClockGuard clock;
  const auto rebuild_done = [] {
    return testing::wait_until(
        [] { return !base::ThreadRegistry::instance().find_alive(kRuntimeInstancesRefreshThread); });
  };
  list_runtime_instances(true);
  ASSERT_TRUE(rebuild_done());
  const auto text = list_runtime_instances_text();
  clock.clock().advance(29.0);
  EXPECT_EQ(list_runtime_instances_text(), text);
  // If the request at 29 s had started a rebuild, it would have ended by now and the next
  // comparison would see a different text object.
  ASSERT_TRUE(rebuild_done());
  EXPECT_EQ(list_runtime_instances_text(), text) << "no rebuild before 30 s";
  // Brings the age to 29 + 2 = 31 s, just past the point where the rebuild starts and well within
  // the 45 s.
  clock.clock().advance(2.0);
  // This request starts the rebuild but still gets the stored text, which must not carry the stale
  // mark.
  const auto at31 = list_runtime_instances_text();
  EXPECT_EQ(base::parse_json(*at31)->contains("stale"), false) << "answered fresh while the rebuild runs";
  ASSERT_TRUE(rebuild_done());
  // A new pointer shows that the rebuild replaced the stored text, even if its content should be
  // equal.
  EXPECT_NE(list_runtime_instances_text(), text) << "the rebuild landed";
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
