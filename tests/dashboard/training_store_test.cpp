// The training status record, the data-set presets and model names, the
// P&L history, the quality snapshot's freshness and the live metrics.
#include "dashboard/status/training_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Checks how the training records are read, completed and condensed, by putting small JSON files
// into a temporary installation and comparing what the store's functions return or write back. The
// fixture gives each test its own folders and a cleared curve cache; service hooks are installed
// only by the quality snapshot test, and as they refer to its locals, TearDown replaces them. In
// these tests absent, empty or unreadable input leads to a default, a zero or an empty list, not
// to an error.
class TrainingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = test_status::fix_status_folders(tmp_ / "app", tmp_ / "repo");
    _reset_best_params_pnl_cache();
  }
  void TearDown() override {
    install_training_services(std::nullopt);
    test_status::release_status_folders();
  }
  testing::TempDir tmp_;
  RuntimeFolders folders_;
};

TEST_F(TrainingStore, DatasetsAndModelsNormalise) {
  const std::string def = "GC=F \u00b7 10d \u00b7 5m \u00b7 Yahoo Finance";
  EXPECT_EQ(_default_training_dataset_label(), def);
  for (const char* placeholder : {"", "  ", "loading", "-", "TRAINING_BLOCKED"}) {
    SCOPED_TRACE(placeholder);
    EXPECT_EQ(_resolve_training_dataset(placeholder)["id"], "gc_f_5m_10d");
  }
  EXPECT_EQ(_resolve_training_dataset("gc_f_15m_30d"), _resolve_training_dataset("GC=F · 30d · 15m · Yahoo Finance"));
  EXPECT_EQ(_resolve_training_dataset("gc_f_15m_30d")["interval"], "15m");
  // Text that matches no preset is trimmed and kept as the label. The other fields come from the
  // default set, so the symbol stays GC=F although the name says XAUUSD.
  EXPECT_EQ(_resolve_training_dataset(" XAUUSD_5m_GridSearch "),
            (Json{{"id", "custom"}, {"label", "XAUUSD_5m_GridSearch"}, {"symbol", "GC=F"}, {"lookbackDays", 10},
                  {"interval", "5m"}, {"source", "Yahoo Finance"}}));
  for (const char* placeholder : {"hybrid-ensemble", "   ", "loading", "-"}) {
    SCOPED_TRACE(placeholder);
    EXPECT_EQ(_normalize_analysis_model(placeholder), DEFAULT_ANALYSIS_MODEL);
  }
  EXPECT_EQ(_normalize_analysis_model("  openai/gpt-x "), "openai/gpt-x");
  const Json presets = _get_training_dataset_presets();
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0]["label"], def);
}

TEST_F(TrainingStore, DamagedFileIsMovedAsideAndTrainerRecordReadsWithDefaults) {
  const fs::path file = folders_.data_dir / "offline" / "training_status.json";
  // The text breaks off inside `true`, so it cannot be parsed. The read then returns the defaults,
  // writes them in place of the file and keeps the bad text under a new name.
  testing::write_file(file, "{\"isTraining\": tru");
  const Json damaged = _read_training_status_payload();
  EXPECT_EQ(damaged, _training_status_defaults());
  EXPECT_EQ(testing::read_json_file(file), _training_status_defaults());
  bool moved = false;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    moved = moved || e.path().filename().string().rfind("training_status.corrupt.", 0) == 0;
  }
  EXPECT_TRUE(moved);

  // The trainer's own smaller record replaces the whole file.
  testing::write_file(file, R"({"isTraining": true, "progress": 40.0, "currentEpoch": 33, "totalEpochs": 81,
                                "activeDataset": "loading"})");
  // The autopilot and model fields that this record lacks are filled in. `loading` counts as no
  // data set, so it gives way to the default label although the key is present.
  const Json r = _read_training_status_payload();
  EXPECT_EQ(r["isTraining"], true);
  EXPECT_EQ(r["currentEpoch"], 33);
  EXPECT_EQ(r["autoPilotEnabled"], false);
  EXPECT_EQ(r["autoPilotStage"], "idle");
  EXPECT_EQ(r["analysisModel"], DEFAULT_ANALYSIS_MODEL);
  EXPECT_EQ(r["activeModel"], DEFAULT_ANALYSIS_MODEL);
  EXPECT_EQ(r["activeDataset"], _default_training_dataset_label());
  EXPECT_EQ(r["trainingEngine"]["engine"], "Grid Search");
}

TEST_F(TrainingStore, WriterCompletesTheRecordAndCopiesTheGateCounts) {
  // The gate's counts win over those at the top level: the 5 passed below gives way to the gate's
  // empty text, which reads as 0. A count the gate lacks is 0 too.
  const Json gate{{"usable_trade_count", 12}, {"excluded_incomplete_count", ""}, {"snapshot_id", "s1"},
                  {"generated_at", "2026-01-01T00:00:00Z"}, {"sample_policy", {{"mode", "strict"}}}};
  const fs::path written = _write_training_status_payload(
      Json{{"qualityGate", gate}, {"excludedIncompleteCount", 5}, {"trainingEngine", {{"datasetId", "x"}}}, {"extra", 1}});
  const Json r = testing::read_json_file(written);
  EXPECT_EQ(r["usableTradeCount"], 12);
  EXPECT_EQ(r["excludedIncompleteCount"], 0);
  EXPECT_EQ(r["excludedRecoveredCount"], 0);
  EXPECT_EQ(r["qualitySnapshotId"], "s1");
  EXPECT_EQ(r["samplePolicy"]["mode"], "strict");
  EXPECT_EQ(r["trainingEngine"]["datasetId"], "x");
  // The nested map is completed key by key: `datasetId` keeps the caller's value while the missing
  // `interval` comes from the defaults.
  EXPECT_EQ(r["trainingEngine"]["interval"], "5m");
  EXPECT_EQ(r["extra"], 1);
  EXPECT_EQ(r["autoPilotMessage"], kAutopilotIdleMessage);
}

TEST_F(TrainingStore, HistoryCompactsToTheLimitKeepingBothEnds) {
  Json rows = Json::array();
  for (int i = 1; i <= 1000; ++i) rows.push_back(Json{{"epoch", i}, {"loss", i * 0.5}});
  const Json many = _compact_training_pnl_history(rows);
  ASSERT_EQ(many.size(), 360u);
  EXPECT_EQ(many.front(), (Json{{"epoch", 1}, {"loss", 0.5}}));
  EXPECT_EQ(many.back(), (Json{{"epoch", 1000}, {"loss", 500.0}}));
  // Indexes round to the nearest, ties to the even one: 1 × 999 / 359 = 2.78 → 3.
  EXPECT_EQ(many[1]["epoch"], 4);

  // The limit is inclusive and 360 is the default, so exactly 360 rows are not thinned.
  Json exact = Json(std::vector<Json>(rows.begin(), rows.begin() + 360));
  EXPECT_EQ(_compact_training_pnl_history(exact).size(), 360u);
  EXPECT_EQ(_compact_training_pnl_history(exact), _compact_training_pnl_history(exact, 360));
  // A limit of 2 gives the last two rows, not the first and the last.
  EXPECT_EQ(_compact_training_pnl_history(rows, 2),
            (Json::array({Json{{"epoch", 999}, {"loss", 499.5}}, Json{{"epoch", 1000}, {"loss", 500.0}}})));

  // A row whose epoch is not a number and an entry that is not a map are dropped, while null or
  // empty values read as 0. Epoch 3.9 is cut to 3. The loss 2.675 rounds to 2.67 because the
  // nearest double lies just below 2.675.
  const Json odd = Json::array({Json{{"epoch", "three"}, {"loss", 1}}, Json{{"epoch", 3.9}, {"loss", "2.675"}}, 7,
                                Json{{"epoch", nullptr}, {"loss", ""}}});
  EXPECT_EQ(_compact_training_pnl_history(odd),
            (Json::array({Json{{"epoch", 3}, {"loss", 2.67}}, Json{{"epoch", 0}, {"loss", 0.0}}})));
  EXPECT_EQ(_compact_training_pnl_history(Json{{"epoch", 1}}), Json::array());
}

TEST_F(TrainingStore, BestParamsCurveFollowsTheFileTime) {
  const fs::path best = folders_.data_dir / "offline" / "best_params.json";
  EXPECT_EQ(_load_best_params_pnl_history(best), Json::array());
  testing::write_file(best, R"({"stats": {"total_trades": 3}})");
  EXPECT_EQ(_load_best_params_pnl_history(best), Json::array());
  // The curve is a running sum: 1.5, then 1.5 - 0.25 = 1.25, and a null P&L adds nothing. The
  // entry `x` gives no point but still uses up its position, so the epochs run 1, 3, 4.
  testing::write_file(best, R"({"stats": {"trades_list": [{"pnl": 1.5}, "x", {"pnl": -0.25}, {"pnl": null}]}})");
  // A new modification time forces the recomputation.
  fs::last_write_time(best, fs::last_write_time(best) + std::chrono::seconds(5));
  EXPECT_EQ(_load_best_params_pnl_history(best),
            (Json::array({Json{{"epoch", 1}, {"loss", 1.5}}, Json{{"epoch", 3}, {"loss", 1.25}},
                          Json{{"epoch", 4}, {"loss", 1.25}}})));
}

TEST_F(TrainingStore, QualitySnapshotIsReusedWithin900Seconds) {
  testing::ClockGuard clock;
  const double now = base::now_epoch();
  int recomputed = 0;
  Json current;
  Json fresh;
  evolution::TrainingServices s;
  // Both answers are captured by reference, so each case below changes what the installed service
  // returns without installing it again.
  s.read_quality_snapshot = [&] { return current; };
  s.evaluate_readiness = [&](bool force, const Json&, const std::string& source) {
    EXPECT_TRUE(force);
    EXPECT_EQ(source, "gui_backend");
    ++recomputed;
    return fresh;
  };
  install_training_services(s);
  auto at = [&](double age) { return base::fmt_utc_z(base::from_epoch(now - age)); };
  // The age limit is inclusive: 900 seconds is reused, 901 is recomputed. An unreadable time
  // counts as too old. If the recomputation yields an empty map, the old snapshot is still
  // returned, though the service was asked once.
  struct Case {
    Json current;
    Json fresh;
    std::string want_id;
    int recomputations;
  } cases[] = {
      {Json{{"snapshot_id", "cur"}, {"generated_at", at(900)}}, Json{{"snapshot_id", "new"}}, "cur", 0},
      {Json{{"snapshot_id", "cur"}, {"generated_at", at(901)}}, Json{{"snapshot_id", "new"}}, "new", 1},
      {Json{{"snapshot_id", "cur"}, {"generated_at", "not a time"}}, Json{{"snapshot_id", "new"}}, "new", 1},
      {Json{{"snapshot_id", "cur"}, {"generated_at", at(901)}}, Json::object(), "cur", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_id + " " + c.current.dump());
    current = c.current;
    fresh = c.fresh;
    recomputed = 0;
    EXPECT_EQ(_read_training_quality_snapshot()["snapshot_id"], c.want_id);
    EXPECT_EQ(recomputed, c.recomputations);
  }
  // Nothing from the service: the file copy.
  current = Json::object();
  fresh = Json::object();
  testing::write_file(folders_.data_dir / "offline" / "training_quality_snapshot.json", R"({"snapshot_id": "file"})");
  EXPECT_EQ(_read_training_quality_snapshot()["snapshot_id"], "file");
}

TEST_F(TrainingStore, LiveMetricsFromTheSummariesPresent) {
  const Json none = _read_live_training_metrics();
  EXPECT_EQ(none["source"], "training_status");
  EXPECT_EQ(none["updatedTs"], 0.0);

  const fs::path live = folders_.logs_dir / "live_learner_summary_latest.json";
  testing::write_file(live, R"({"learnerLiveSelections": 4, "baselineSelections": 2, "lastReason": "ok"})");
  // The learner summary adds its own counters and an update time, but the source stays
  // `training_status` because it brings no trade figures.
  const Json only_live = _read_live_training_metrics();
  EXPECT_EQ(only_live["source"], "training_status");
  EXPECT_EQ(only_live["learnerLiveSelections"], 4);
  EXPECT_EQ(only_live["lastReason"], "ok");
  EXPECT_GT(only_live["updatedTs"].get<double>(), 0.0);
  EXPECT_NE(only_live["updatedAt"], "");

  // `evidence` is there but holds no aggregate metrics, so the figures come from the monthly
  // window of the goal targets. That window has no drawdown, which therefore reads as 0.0.
  testing::write_file(folders_.logs_dir / "auto_governance_status_latest.json",
                      R"({"evidence": {}, "goal_targets": {"window_month": {"closed_trades": 9, "win_rate_pct": 55.5}}})");
  const Json gov = _read_live_training_metrics();
  EXPECT_EQ(gov["source"], "auto_governance");
  EXPECT_EQ(gov["totalTrades"], 9);
  EXPECT_EQ(gov["winRate"], 55.5);
  EXPECT_EQ(gov["drawdown"], 0.0);
}

// The same three counters may sit inside `recovery` or directly in the snapshot. With neither
// present the result still has all three keys, set to zero, so a reader need not check for them.
TEST_F(TrainingStore, RecoveryCountersFromTheMapElseTheFlatKeys) {
  EXPECT_EQ(quality_recovery_counters(Json{{"recovery", {{"natural_closed_ratio_pct", 80.0},
                                                         {"natural_closed_transitions", 8},
                                                         {"recovered_closed_transitions", 2}}}}),
            (Json{{"naturalClosedRatioPct", 80.0}, {"naturalClosedTransitions", 8}, {"recoveredClosedTransitions", 2}}));
  EXPECT_EQ(quality_recovery_counters(Json{{"natural_closed_ratio_pct", 75.0}, {"natural_closed_transitions", 3},
                                           {"recovered_closed_transitions", 1}}),
            (Json{{"naturalClosedRatioPct", 75.0}, {"naturalClosedTransitions", 3}, {"recoveredClosedTransitions", 1}}));
  EXPECT_EQ(quality_recovery_counters(Json::object()),
            (Json{{"naturalClosedRatioPct", 0.0}, {"naturalClosedTransitions", 0}, {"recoveredClosedTransitions", 0}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
