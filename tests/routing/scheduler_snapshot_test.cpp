/*
 * Exercises the scheduler snapshot loader through its two sources: a unified state served by a
 * stubbed reader, and the legacy JSON files under a temporary root when that reader throws. Each
 * loader test installs a stub, writes the files it needs, calls `_load_scheduler_snapshot` and
 * checks the reason, mode, weights and lead of the result. The reader is shared by the whole
 * process, so the stub must be alive during the load and clears the reader when it goes. The share
 * arithmetic behind the weights is also tested directly, without the loader.
 */
#include "routing/scheduler_snapshot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Serves a fixed unified state to the loader for one test.
class UnifiedStateStub {
 public:
  // The state is captured by value, so the reader stays valid after the argument is gone. Both
  // reader parameters are ignored: whatever path the loader asks for, it gets the same state.
  explicit UnifiedStateStub(Json state) {
    set_unified_state_reader([state](const std::optional<fs::path>&, bool) { return state; });
  }
  // A reader that throws, rather than one that returns an empty state, is what sends the loader
  // down its legacy path. An empty state is still an answer and stays on the unified path.
  UnifiedStateStub() {
    set_unified_state_reader(
        [](const std::optional<fs::path>&, bool) -> Json { throw std::runtime_error("unified state unavailable"); });
  }
  // Clears the process-wide reader instead of restoring an earlier one, so two stubs must not
  // overlap: the first to be destroyed would also remove the other's reader.
  ~UnifiedStateStub() { set_unified_state_reader(nullptr); }
};

// A null allocation leaves the key out altogether, which lets a test tell a missing allocation
// from a stored 0.
Json row(const std::string& id, const std::string& sid, const Json& allocation, const std::string& status = "running") {
  Json r = {{"instance_id", id}, {"strategy_id", sid}, {"status", status}};
  if (!allocation.is_null()) r["allocation"] = allocation;
  return r;
}

// Instances are keyed by their id, so a repeated id keeps only the last row, and each row must
// carry a string `instance_id` or the conversion throws.
Json state_of(const Json& scheduler, const std::vector<Json>& rows) {
  Json instances = Json::object();
  for (const auto& r : rows) instances[r["instance_id"].get<std::string>()] = r;
  return Json{{"scheduler", scheduler}, {"instances", instances}};
}

// Two separate directories: `root_` is the root handed to the loader and holds its config files,
// while `app_` is where the daemon log is looked for.
class SchedulerSnapshotTest : public ::testing::Test {
 protected:
  testing::AppDirFixture app_;
  testing::TempDir root_;
};

// A share is the raw value over the sum, 0.3 / 0.4 = 0.75. A zero sum splits equally and is
// rounded to four places, so three shares add up to 0.9999. Ties lead with the greatest id
// wherever it stands in the input: last in the zero case, first in the z/b case.
TEST(AllocationShares, WeightsAndLead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> raw;
    std::vector<double> weights;
    const char* lead;
  } cases[] = {
      {"proportional", {{"a", 0.3}, {"b", 0.1}}, {0.75, 0.25}, "a"},
      {"all zero", {{"a", 0}, {"b", 0}, {"c", 0}}, {0.3333, 0.3333, 0.3333}, "c"},
      {"tie to greatest id", {{"z", 1}, {"b", 1}}, {0.5, 0.5}, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationShares s = allocation_shares(c.raw);
    // Stops here on a size mismatch, because the loop below indexes both vectors by the expected
    // length.
    ASSERT_EQ(s.weights.size(), c.weights.size());
    for (std::size_t i = 0; i < c.weights.size(); ++i) EXPECT_DOUBLE_EQ(s.weights[i].second, c.weights[i]);
    EXPECT_EQ(s.lead, c.lead);
  }
}

// The stored ids are old and i1, but the running ones are i1 and i2, so the block no longer
// matches and is rebuilt. The paused row is dropped before weighing: 0.3 / (0.3 + 0.1) = 0.75, and
// its allocation of 1.0 doesn't count.
TEST_F(SchedulerSnapshotTest, StaleBlockIsRebuiltFromRunningInstances) {
  UnifiedStateStub stub(state_of(Json{{"active_instance_ids", Json::array({"old", "i1"})}, {"session_scheduler", 1}},
                                 {row("i1", "ema_macd", 0.3), row("i2", "boll_band", 0.1),
                                  row("old", "wyckoff", 1.0, "paused")}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["reason"], "reconciled_from_running_instances");
  EXPECT_EQ(snap["mode"], "multi_active");
  EXPECT_EQ(snap["arbiter"], "allocation-weighted");
  EXPECT_EQ(snap["active_instance_ids"], Json::array({"i1", "i2"}));
  EXPECT_EQ(snap["active_instances"], snap["active_instance_ids"]);
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["i1"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["i2"].get<double>(), 0.25);
  EXPECT_EQ(snap["selected_instance_id"], "i1");
  EXPECT_EQ(snap["selected_strategy_id"], "ema_macd");
  EXPECT_EQ(snap["session_scheduler"], 1);  // other stored keys ride along
  EXPECT_EQ(snap["instances"].size(), 2u);
}

// A zero, a missing and a non-numeric allocation all count as zero, so each instance gets 0.3333.
// Strategy weights add up the rounded shares, hence 0.6666 and not 0.6667 for the two ema_macd
// rows. An empty strategy id is booked under "unknown".
TEST_F(SchedulerSnapshotTest, ZeroAllocationsShareEquallyAndUnknownStrategy) {
  UnifiedStateStub stub(state_of(Json::object(), {row("a", "ema_macd", 0), row("b", "ema_macd", nullptr),
                                                  row("c", "", Json("x"))}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  for (const char* id : {"a", "b", "c"}) EXPECT_DOUBLE_EQ(snap["instance_weights"][id].get<double>(), 0.3333);
  EXPECT_DOUBLE_EQ(snap["strategy_weights"]["ema_macd"].get<double>(), 0.6666);
  EXPECT_DOUBLE_EQ(snap["strategy_weights"]["unknown"].get<double>(), 0.3333);
  EXPECT_EQ(snap["selected_instance_id"], "c");  // tie: the greatest id
}

// One instance takes the full weight whatever its allocation: 0.2 / 0.2 = 1.0.
TEST_F(SchedulerSnapshotTest, SingleRunningInstanceWithEmptyBlock) {
  UnifiedStateStub stub(state_of(Json::object(), {row("solo", "ema_macd", 0.2)}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["mode"], "single_active");
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["solo"].get<double>(), 1.0);
  EXPECT_EQ(snap["selected_instance_id"], "solo");
}

// The stored ids match the running set, so the block is kept and only its all-zero weights are
// recomputed from the allocations, 3 / 4 and 1 / 4. The stored lead i2 survives although i1 now
// weighs more.
TEST_F(SchedulerSnapshotTest, CurrentBlockRecoversZeroWeightsAndKeepsLead) {
  Json block = {{"active_instance_ids", Json::array({"i1", "i2"})},
                {"active_strategy_ids", Json::array({"ema_macd", "boll_band"})},
                {"instance_weights", {{"i1", 0}, {"i2", 0}}},
                {"reason", "stored"},
                {"selected_instance_id", "i2"},
                {"selected_strategy_id", "boll_band"}};
  UnifiedStateStub stub(state_of(block, {row("i1", "ema_macd", 3), row("i2", "boll_band", 1)}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["reason"], "recovered_missing_instance_weights");
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["i1"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(snap["strategy_weights"]["boll_band"].get<double>(), 0.25);
  EXPECT_EQ(snap["selected_instance_id"], "i2");
  EXPECT_EQ(snap["instances"].size(), 2u);
}

// The stored weights are usable, so the reason stays as it was and the allocations of 3 and 1 are
// not consulted. They would have pointed to i1; the stored 0.6 for boll_band makes i2 the lead.
TEST_F(SchedulerSnapshotTest, CurrentBlockWithoutLeadTakesTopStrategy) {
  Json block = {{"active_instance_ids", Json::array({"i1", "i2"})},
                {"active_strategy_ids", Json::array({"ema_macd", "boll_band"})},
                {"instance_weights", {{"i1", 0.4}, {"i2", 0.6}}},
                {"strategy_weights", {{"ema_macd", 0.4}, {"boll_band", 0.6}}},
                {"strategy_instance_map", {{"ema_macd", {"i1"}}, {"boll_band", {"i2"}}}},
                {"reason", "stored"}};
  UnifiedStateStub stub(state_of(block, {row("i1", "ema_macd", 3), row("i2", "boll_band", 1)}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["reason"], "stored");
  EXPECT_EQ(snap["selected_instance_id"], "i2");
  EXPECT_EQ(snap["selected_strategy_id"], "boll_band");
}

// A paused row doesn't count as running. The instance list is then an empty array, not null, so
// readers can iterate over it.
TEST_F(SchedulerSnapshotTest, NothingRunningIsIdle) {
  UnifiedStateStub stub(state_of(Json::object(), {row("p", "ema_macd", 1, "paused")}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["mode"], "idle");
  EXPECT_EQ(snap["reason"], "no_running_instances");
  EXPECT_EQ(snap["health_alerts"], Json::array({"NO_RUNNING_INSTANCES"}));
  EXPECT_EQ(snap["instances"], Json::array());
}

// The disabled f2 is left out. The negative allocation of f3 counts as zero but keeps the instance
// active, so the shares are 2 / 2 = 1.0 and 0 / 2 = 0.0. The file gives no status; the loader
// fills in "running".
TEST_F(SchedulerSnapshotTest, ActiveInstancesFileRecoversAnEmptyScheduler) {
  testing::write_file(root_ / "config/active_instances.json",
                      R"({"arbiter":"file-arb","instances":[{"id":"f1","strategy_id":"ema_macd","allocation":2},
                          {"id":"f2","strategy_id":"boll_band","allocation":2,"enabled":false},
                          {"id":"f3","strategy_id":"wyckoff","allocation":-1}]})");
  // Neither a scheduler block nor any instance row: only then does this test expect the file to
  // supply the instances.
  UnifiedStateStub stub(state_of(Json::object(), {}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["reason"], "recovered_from_active_instances");
  EXPECT_EQ(snap["arbiter"], "file-arb");
  EXPECT_EQ(snap["active_instance_ids"], Json::array({"f1", "f3"}));
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["f1"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["f3"].get<double>(), 0.0);
  EXPECT_EQ(snap["instances"][0]["status"], "running");
}

// An id that would climb out of a directory is refused and logged, and the other row still loads.
// The refusal does not fail the whole snapshot.
TEST_F(SchedulerSnapshotTest, UnsafeInstanceIdIsLeftOut) {
  UnifiedStateStub stub(state_of(Json::object(), {row("../evil", "ema_macd", 1), row("ok", "ema_macd", 1)}));
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["active_instance_ids"], Json::array({"ok"}));
  EXPECT_EQ(snap["instances"].size(), 1u);
  EXPECT_NE(testing::read_file(app_.app_dir() / "logs/gold_trader.daemon.log").find("instance id refused"),
            std::string::npos);
}

// With no allocations in the file, each entry weighs 1.0 and nothing is normalised, so the shared
// strategy adds up to 2.0. The mode is "single_active" in spite of two active ids, and no lead is
// selected.
TEST_F(SchedulerSnapshotTest, LegacyPathWithTwoFileEntries) {
  UnifiedStateStub unavailable;
  testing::write_file(root_ / "config/active_instances.json",
                      R"({"instances":[{"id":"l1","strategy_id":"ema_macd"},{"id":"l2","strategy_id":"ema_macd"}]})");
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["reason"], "local_active_instances");
  EXPECT_EQ(snap["mode"], "single_active");
  EXPECT_EQ(snap["active_instance_ids"], Json::array({"l1", "l2"}));
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["l1"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(snap["strategy_weights"]["ema_macd"].get<double>(), 2.0);
  EXPECT_EQ(snap["instances"].size(), 2u);
  EXPECT_EQ(snap["instances"][0]["role"], "live_primary");
  EXPECT_EQ(snap["config_revision"], "manual");
  EXPECT_FALSE(snap.contains("selected_instance_id"));
  // The legacy path leaves the lock file of the market state behind, even though no market state
  // file was written.
  EXPECT_TRUE(fs::exists(root_ / "config/strategy_market_state.lock"));
  const std::string log = testing::read_file(app_.app_dir() / "logs/gold_trader.daemon.log");
  EXPECT_NE(log.find("[LEGACY_FALLBACK] _load_scheduler_snapshot: unified state unavailable, using legacy path"),
            std::string::npos);
}

// The parameters file exists but names no active ids, so the result is idle. Its revision is still
// carried over, where the test above, without that file, gets "manual".
TEST_F(SchedulerSnapshotTest, LegacyPathWithNothingIsTheEmptyScheduler) {
  UnifiedStateStub unavailable;
  testing::write_file(root_ / "logs/effective_params.json",
                      R"({"runtime_scheduler":{"active_instance_ids":[]},"revision":"r7"})");
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["mode"], "idle");
  EXPECT_EQ(snap["arbiter"], "legacy-empty-scheduler");
  EXPECT_EQ(snap["reason"], "legacy_empty_scheduler");
  EXPECT_EQ(snap["config_revision"], "r7");
  EXPECT_EQ(snap["health_alerts"], Json::array({"ACTIVE_INSTANCE_IDS_EMPTY", "ACTIVE_INSTANCE_IDS_FALLBACK_TO_LEGACY",
                                                "LEGACY_EMPTY_SCHEDULER"}));
}

// The runtime instances of the market state replace the active id "x" from the parameters file,
// and the entry 7 is skipped because it is no object. The empty weight map is refilled from the
// allocations: 3 / (1 + 3) = 0.75 for r2, also written into its instance row.
TEST_F(SchedulerSnapshotTest, LegacyRuntimeInstancesAndRecoveredWeights) {
  UnifiedStateStub unavailable;
  testing::write_file(root_ / "logs/effective_params.json",
                      R"({"runtime_scheduler":{"active_instance_ids":["x"],"instance_weights":{}}})");
  testing::write_file(root_ / "config/strategy_market_state.json",
                      R"({"runtime_instances":[{"instance_id":"r1","strategy_id":"ema_macd","allocation":1},
                          {"instance_id":"r2","strategy_id":"wyckoff","allocation":3}, 7]})");
  Json snap = _load_scheduler_snapshot(root_.path(), Json::object());
  EXPECT_EQ(snap["reason"], "legacy_recovered_missing_instance_weights");
  EXPECT_EQ(snap["active_instance_ids"], Json::array({"r1", "r2"}));
  EXPECT_DOUBLE_EQ(snap["instance_weights"]["r2"].get<double>(), 0.75);
  EXPECT_EQ(snap["instances"].size(), 2u);
  EXPECT_DOUBLE_EQ(snap["instances"][1]["weight"].get<double>(), 0.75);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
