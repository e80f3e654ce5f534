// The training quality gate over record files, its cache and snapshot, the
// blocked status, the candidate value and the review state.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "evolution/training_fixture.hpp"
#include "evolution/training_gate.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

// Checks the path from trade records to a training decision: record files are scanned into a
// quality verdict, the verdict is cached and saved as a snapshot, and later steps turn it into a
// blocked status, a candidate score and a review state. The fixture supplies a temporary
// installation, a controlled clock and a writer for record files. The verdict cache outlives a
// single test, so it is reset before and after each one. The candidate and review tests need no
// files and pass their maps in directly.
class TrainingGateTest : public ::testing::Test {
 public:
  void SetUp() override { reset_training_quality_cache(); }
  void TearDown() override { reset_training_quality_cache(); }
  fs::path data() const { return app.app_dir() / "data"; }
  // `closed` closed records (`recovered` of them recovered) and `open`
  // records without `closed`, as one list file.
  void records(const std::string& name, int closed, int recovered, int open, const char* folder = "archive") {
    // The first `recovered` of the closed records are marked, so 10 closed with 6 recovered gives
    // indices 0 to 5 marked and 6 to 9 natural. Keep `recovered` at or below `closed`; a larger
    // number has no further effect.
    Json list = Json::array();
    for (int i = 0; i < closed; ++i) list.push_back(Json{{"closed", true}, {"recovered", i < recovered}});
    for (int i = 0; i < open; ++i) list.push_back(Json{{"ticket", i}});
    testing::write_file(data() / "bridge" / folder / name, list.dump());
  }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

TEST_F(TrainingGateTest, VerdictsOfTheRecordFiles) {
  // Coverage is closed records over items: 3 of 12 is 25 % and passes the 20 % minimum, 2 of 16 is
  // 12.5 % and blocks. One critical anomaly is tolerated, so 6 recovered of 10 is still ready,
  // while two block. When several reasons apply, coverage is listed before the trade count.
  struct Case {
    const char* name;
    // The setup takes the fixture by its base type, which is why the fixture's members are public:
    // a test class derived from it could not reach protected members through such a reference.
    std::function<void(TrainingGateTest&)> setup;
    bool ready;
    // A braced string builds a list of one element. The empty list must be written Json::array(),
    // because empty braces would give null.
    Json reasons;
    int critical;
    double coverage;
  } cases[] = {
      {"no record files", [](TrainingGateTest&) {}, false, Json{"No completed trades found in ledger"}, 0, 0.0},
      {"12 items, 3 closed",
       [](TrainingGateTest& t) { t.records("a.json", 3, 0, 9); },
       false, Json{"Too few closed trades (3 < 10)"}, 1, 25.0},
      {"10 closed, 6 recovered",
       [](TrainingGateTest& t) { t.records("a.json", 10, 6, 0); },
       true, Json::array(), 1, 100.0},
      {"coverage 12.5 among 16 items",
       [](TrainingGateTest& t) { t.records("a.json", 2, 0, 14); },
       false, Json{"Closure coverage too low (12.5%)", "Too few closed trades (2 < 10)"}, 1, 12.5},
      {"two critical anomalies",
       [](TrainingGateTest& t) {
         // Both folders are counted together: 10 closed among 40 items is 25 %, and 8 recovered of
         // 10 is over the 50 % limit.
         t.records("a.json", 10, 8, 0);
         t.records("b.json", 0, 0, 30, "state");
       },
       false, Json{"Too many critical anomalies (2)"}, 2, 25.0},
      {"maps give trades, else entries; damaged files are passed over",
       [](TrainingGateTest& t) {
         // The number and the string in the list count as items but not as closed trades. With the
         // entry of the next file that makes 2 closed of 4 items, hence 50 %. A `closed` of 1
         // counts like true.
         testing::write_file(t.data() / "bridge/state/m.json",
                             Json{{"trades", Json::array({Json{{"closed", 1}}, 5, "x"})}}.dump());
         testing::write_file(t.data() / "bridge/state/n.json", Json{{"entries", Json::array({Json{{"closed", true}}})}}.dump());
         testing::write_file(t.data() / "bridge/state/o.json", "{\"trades\": [");
       },
       false, Json{"Too few closed trades (2 < 10)"}, 0, 50.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share file names and folders, so records left by an earlier case would change the
    // counts of the next one.
    fs::remove_all(data() / "bridge");
    c.setup(*this);
    // The leading true forces a new evaluation. The clock does not advance between cases, so
    // without it the cached verdict of the first case would come back.
    const Json v = ensure_training_quality_snapshot({true, Json(), "gui_backend"});
    EXPECT_EQ(v["ready_for_training"], c.ready) << v.dump();
    EXPECT_EQ(v["blocked_reasons"], c.reasons);
    EXPECT_EQ(v["critical_anomalies"], c.critical);
    EXPECT_EQ(v["closure_coverage_pct"], c.coverage);
    EXPECT_EQ(v["source"], "gui_backend");
    EXPECT_EQ(v["generated_at"], base::fmt_utc_z(base::now()));
  }
  // The recovered-ratio anomaly, in the documents' words.
  fs::remove_all(data() / "bridge");
  // Six of ten is 60 %, over the limit of 50, and the other four make the natural ratio of 40 %.
  // The anomaly is reported although this verdict does not block training.
  records("a.json", 10, 6, 0);
  const Json v = ensure_training_quality_snapshot({true});
  EXPECT_EQ(v["anomalies"], Json{"Recovered-closed ratio 60.0% > 50% — ledger may be unreliable"});
  EXPECT_EQ(v["natural_closed_ratio_pct"], 40.0);
  EXPECT_EQ(v["excluded_recovered_count"], 6);
  EXPECT_EQ(v["sample_policy"], Json::parse(R"({"min_trades": 10, "min_closure_pct": 20.0, "max_recovered_pct": 50.0})"));
}

// The training page and the ledger give one count of completed trades:
// without bridge records the gate counts the ledger's closes (its opens are
// no completed trade), and says "no completed trades" only when it has none.
TEST_F(TrainingGateTest, WithoutRecordsTheLedgersClosesCount) {
  const fs::path ledger = app.app_dir() / "logs" / "trading_ledger.ndjson";
  const Json open{{"ticket", 1}, {"side", "BUY"}, {"action", "OPEN"}, {"status", "FILLED"}};
  const Json close{{"ticket", 1}, {"side", "BUY"}, {"exit", 2363.25}, {"pnl", -40.2}, {"action", "CLOSE"},
                   {"status", "FILLED"}};
  // Two opens and two closes for the same ticket: the closes are counted line by line, giving 2
  // rather than 1 or 4.
  testing::write_file(ledger, open.dump() + "\n" + close.dump() + "\n" + open.dump() + "\n" + close.dump() + "\n");
  Json v = ensure_training_quality_snapshot({true});
  EXPECT_EQ(v["blocked_reasons"], Json{"Too few closed trades (2 < 10)"}) << v.dump();
  EXPECT_EQ(v["usable_trade_count"], 2);
  EXPECT_EQ(v["ledger_fallback"], true);
  // Records of the bridge, when there are any, are what the gate reads.
  records("a.json", 3, 0, 0);
  // The result is 3 and not 5, so bridge records replace the ledger count instead of adding to it.
  v = ensure_training_quality_snapshot({true});
  EXPECT_EQ(v["usable_trade_count"], 3);
  EXPECT_EQ(v["ledger_fallback"], false);
  // A ledger of opens only holds no completed trade.
  fs::remove_all(data() / "bridge");
  // The bridge folder has to be gone first, or the gate would not turn to the ledger at all.
  testing::write_file(ledger, open.dump() + "\n");
  v = ensure_training_quality_snapshot({true});
  EXPECT_EQ(v["blocked_reasons"], Json{"No completed trades found in ledger"});
}

TEST_F(TrainingGateTest, OnlyTheTenNewestFilesOfAFolderCount) {
  // The two earliest files hold five records each and the other ten hold one. Counting all twelve
  // would give 20, and counting the ten oldest would give 18, so a total of 10 singles out the
  // newest ten.
  for (int i = 0; i < 12; ++i) records("r" + std::to_string(10 + i) + ".json", i < 2 ? 5 : 1, 0, 0);
  const Json v = ensure_training_quality_snapshot({true});
  EXPECT_EQ(v["total_trades_scanned"], 10);  // r12 .. r21, one record each
}

TEST_F(TrainingGateTest, StaleBestParamsAndTheRepairDiscount) {
  // Same records as the case with two critical anomalies above, so training starts out blocked.
  records("a.json", 10, 8, 0);
  records("b.json", 0, 0, 30, "state");
  testing::write_file(data() / "offline/best_params.json",
                      Json{{"last_updated", base::fmt_local_iso_micros(base::now() - std::chrono::hours(24 * 45))}}.dump());
  // The stale-parameters finding is added at the end of the list but is not critical: the count
  // stays at 2.
  Json v = ensure_training_quality_snapshot({true});
  EXPECT_EQ(v["anomalies"].back(), "Best params are 45 days old — may be stale");
  EXPECT_EQ(v["critical_anomalies"], 2);
  // One fixed anomaly is taken off the critical count, 2 - 1 = 1, which is within the tolerated
  // number.
  v = evaluate_training_readiness(true, Json{{"fixed_anomalies", 1}});
  EXPECT_EQ(v["ready_for_training"], true);
  EXPECT_EQ(v["critical_anomalies"], 1);
  EXPECT_EQ(v["source"], "offline_train");
  // The audit's own result carries no fixed count: no discount.
  v = evaluate_training_readiness(true, Json{{"auto_recovered", 2}});
  EXPECT_EQ(v["ready_for_training"], false);
}

TEST_F(TrainingGateTest, CacheAndSnapshotFile) {
  const fs::path snap = data() / "offline/training_quality_snapshot.json";
  EXPECT_EQ(read_training_quality_snapshot(), Json::object());
  // Empty options do not force an evaluation, so this call fills the cache and writes the file,
  // and later calls may be answered from the cache.
  const Json first = ensure_training_quality_snapshot({});
  EXPECT_EQ(*base::read_json(snap), first);
  records("a.json", 12, 0, 0);
  // At 899 seconds the old verdict is returned although twelve closed records have appeared since;
  // at 901 it is computed anew and sees them.
  clock.clock().advance(899);
  EXPECT_EQ(ensure_training_quality_snapshot({}), first);  // fresh: from the cache
  clock.clock().advance(2);
  const Json second = ensure_training_quality_snapshot({});
  EXPECT_EQ(second["ready_for_training"], true);
  // Another process's snapshot is read once the cache is cold, and is fresh from then.
  reset_training_quality_cache();
  // The file says 3 while the record files hold 12 closed trades, so getting 3 back proves that
  // nothing was recomputed.
  testing::write_file(snap, R"({"ready_for_training": false, "usable_trade_count": 3})");
  EXPECT_EQ(read_training_quality_snapshot()["usable_trade_count"], 3);
  EXPECT_EQ(ensure_training_quality_snapshot({})["usable_trade_count"], 3);
  // The cache is reset after this write; otherwise the values read before would hide the damaged
  // file. A damaged snapshot reads as an empty map, like a missing one.
  testing::write_file(snap, "{damaged");
  reset_training_quality_cache();
  EXPECT_EQ(read_training_quality_snapshot(), Json::object());
}

TEST_F(TrainingGateTest, SnapshotIsReplacedWholeOrNotAtAll) {
  const fs::path snap = data() / "offline/training_quality_snapshot.json";
  testing::write_file(snap, R"({"ready_for_training": true, "source": "earlier"})");
  {
    // Every replacement fails (a full disk): the earlier snapshot stays whole.
    fixture::RenameHookGuard failing([](const fs::path&, const fs::path&) { return ENOSPC; });
    // The caller still gets the new verdict, which is false because there are no records, even
    // though it could not be saved.
    EXPECT_EQ(ensure_training_quality_snapshot({true})["ready_for_training"], false);
  }
  // Comparing raw text rather than parsed values also catches a rewrite with the same content but
  // other formatting.
  EXPECT_EQ(*base::read_text(snap), R"({"ready_for_training": true, "source": "earlier"})");
  // Any entry with another name would be a temporary file left over from the failed replacement.
  for (const auto& e : fs::directory_iterator(snap.parent_path())) EXPECT_EQ(e.path().filename(), snap.filename());
  // With the hook gone the same call succeeds, so a failed write does not prevent later ones.
  ensure_training_quality_snapshot({true});
  EXPECT_EQ(base::read_json(snap)->at("ready_for_training"), false);
}

TEST_F(TrainingGateTest, BlockedStatusMergesAndKeepsProgress) {
  const fs::path dir = app.app_dir() / "data/offline";
  const Json gate{{"ready_for_training", false}, {"blocked_reasons", {"Too few closed trades (3 < 10)"}}};
  // Neither key comes from the gate, so finding both afterwards shows that the status is merged
  // into the earlier file rather than written afresh.
  testing::write_file(dir / "training_status.json", R"({"progress": 42.5, "activeModel": "m"})");
  EXPECT_EQ(write_training_blocked_status(dir, gate), dir / "training_status.json");
  Json s = *base::read_json(dir / "training_status.json");
  EXPECT_EQ(s["progress"], 42.5);
  EXPECT_EQ(s["activeModel"], "m");
  EXPECT_EQ(s["blocked"], true);
  EXPECT_EQ(s["isTraining"], false);
  EXPECT_EQ(s["blockedReasons"], gate["blocked_reasons"]);
  EXPECT_EQ(s["qualityGate"], gate);
  // A cut-off status file cannot be merged: progress starts again at 0.0 and no error is raised. A
  // gate that is no map gives an empty reason list.
  testing::write_file(dir / "training_status.json", "{\"progress\": 4");
  write_training_blocked_status(dir, Json("not a map"));
  s = *base::read_json(dir / "training_status.json");
  EXPECT_EQ(s["progress"], 0.0);
  EXPECT_EQ(s["blockedReasons"], Json::array());
}

TEST(TrainingCandidate, PointsPriorityAndReasons) {
  // An empty snapshot scores 0.15, since a missing anomaly count is taken as zero. A passed gate
  // with 20 trades scores 0.63, and adding 40 % coverage and a 40 % natural ratio brings 0.82.
  // Review opens at 0.3 inclusive: 0.3 is accepted, 0.26 is not. Priority is separate from this,
  // so 0.35 is low yet open to review. Bootstrap lifts the empty snapshot to 0.82.
  struct Case {
    const char* name;
    Json snapshot;
    bool bootstrap;
    double score;
    const char* priority;
    bool review;
  } cases[] = {
      {"empty", Json::object(), false, 0.15, "low", false},
      {"empty in bootstrap", Json::object(), true, 0.82, "high", true},
      {"not a map", Json("x"), false, 0.15, "low", false},
      {"ready, 20 trades, 40 %, none, 40 %",
       {{"ready_for_training", true}, {"usable_trade_count", 20}, {"closure_coverage_pct", 40.0},
        {"critical_anomalies", 0}, {"natural_closed_ratio_pct", 40.0}},
       false, 0.82, "high", true},
      {"not ready, 10 trades, 20 %, one anomaly, 70 %",
       {{"usable_trade_count", 10}, {"closure_coverage_pct", 20.0}, {"critical_anomalies", 1},
        {"natural_closed_ratio_pct", 70.0}},
       false, 0.35, "low", true},
      {"50 trades, 60 %, three anomalies",
       {{"ready_for_training", true}, {"usable_trade_count", 50}, {"closure_coverage_pct", 60.0},
        {"critical_anomalies", 3}, {"natural_closed_ratio_pct", 39.9}},
       false, 0.75, "high", true},
      {"medium", {{"ready_for_training", true}, {"usable_trade_count", 20}}, false, 0.63, "medium", true},
      {"exactly 0.3", {{"ready_for_training", true}, {"usable_trade_count", 5}, {"critical_anomalies", 2}}, false, 0.3, "low", true},
      {"below 0.3", {{"usable_trade_count", 20}, {"closure_coverage_pct", 20.0}, {"critical_anomalies", 2}}, false, 0.26, "low", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json v = evaluate_training_candidate_value(c.snapshot, c.bootstrap);
    EXPECT_DOUBLE_EQ(v["candidate_score"].get<double>(), c.score);
    EXPECT_EQ(v["review_priority"], c.priority);
    EXPECT_EQ(v["ready_for_manual_review"], c.review);
  }
  // The second argument is left out, and the reasons below show that this means no bootstrap.
  const Json v = evaluate_training_candidate_value(
      {{"ready_for_training", true}, {"usable_trade_count", 20}, {"closure_coverage_pct", 40.0},
       {"critical_anomalies", 1}, {"natural_closed_ratio_pct", 40.0}});
  EXPECT_EQ(v["reasons"], (Json{"Training quality gate passed", "Adequate trade sample (20 closed trades)",
                                "Moderate closure coverage (40.0%)", "1 critical anomaly — review advised",
                                "Adequate natural-closed ratio (40.0%)"}));
  // The breakdown counts in points and in proportion: 40 of 60 % coverage gives about 13.3 of 20
  // points, and 40 of 70 % natural ratio gives about 5.7 of 10. These fractions have no exact
  // binary form, hence the tolerance.
  const Json& b = v["score_breakdown"];
  EXPECT_EQ(b["readiness"], 30);
  EXPECT_NEAR(b["trade_count"].get<double>(), 10.0, 1e-12);
  EXPECT_NEAR(b["closure_coverage"].get<double>(), 40.0 / 60 * 20, 1e-12);
  EXPECT_NEAR(b["data_quality"].get<double>(), 8.0, 1e-12);
  EXPECT_NEAR(b["natural_ratio"].get<double>(), 40.0 / 70 * 10, 1e-12);
  EXPECT_EQ(evaluate_training_candidate_value(Json::object(), true)["reasons"][0],
            "Bootstrap mode: trade-history requirements waived");
}

TEST(TrainingReview, StateJoinsParametersAndCandidate) {
  // Suggestions override the plain parameters: sl_atr goes from 1.5 to the applied 2.0. For tp_atr
  // the applied value is null, so the suggested 1.8 replaces 3.0. Offline parameters are joined
  // in, but review_pending is a flag and must not appear as a parameter.
  const Json payload = Json::parse(R"({"params": {"sl_atr": 1.5, "tp_atr": 3.0},
    "suggestions": [{"param": "sl_atr", "applied_value": 2.0}, {"param": "tp_atr", "applied_value": null, "suggested_value": 1.8}],
    "offline_params": {"ema_short": 9, "review_pending": true}})");
  EXPECT_EQ(extract_param_map(payload), Json::parse(R"({"sl_atr": 2.0, "tp_atr": 1.8, "ema_short": 9})"));
  // Ready needs both a payload with content and a candidate that does not refuse; a null candidate
  // does not refuse. Pending does not depend on the candidate, so it stays true when the candidate
  // is not ready.
  struct Case {
    const char* name;
    Json payload, candidate;
    bool ready, pending;
  } cases[] = {
      {"candidate ready", payload, {{"ready_for_manual_review", true}}, true, true},
      {"candidate not ready", payload, {{"ready_for_manual_review", false}}, false, true},
      {"no candidate counts as ready", payload, Json(), true, true},
      {"empty payload is never ready", Json::object(), {{"ready_for_manual_review", true}}, false, false},
      {"payload not a map", Json::array(), Json(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json state = build_training_review_state(c.payload, c.candidate);
    EXPECT_EQ(state["review_ready"], c.ready);
    EXPECT_EQ(state["trainingReviewPendingRaw"], c.pending);
    const Json pub = public_training_review_state(state);
    EXPECT_EQ(pub["reviewReady"], c.ready);
    EXPECT_EQ(pub["reviewPending"], c.pending);
    EXPECT_EQ(pub["effectiveParamMap"], state["effectiveParamMap"]);
  }
  // A null state still gives the complete set of public keys, so readers need not test for missing
  // ones.
  EXPECT_EQ(public_training_review_state(Json()), Json::parse(R"({"reviewReady": false, "effectiveParams": {},
                                                                    "effectiveParamMap": {}, "reviewPending": false})"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
