// The strategy runtime status: the record synthesised from the fresh
// scheduler snapshot and the market state, its selection summary, and its
// merge over the runtime's own record.
#include "dashboard/status/strategy_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Each test writes a scheduler snapshot, and sometimes a runtime record, into a temporary app
// folder, then calls the synthesis, the summary or the merge and checks the JSON that comes back.
// The market state comes from a replaceable reader that hands out the fixture's own document, so a
// test can change the market between two calls. The summary functions take their input as
// arguments and touch neither file nor reader.
class StrategyStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir());
    // The lambda holds the fixture and reads the member at call time, so a later assignment to it
    // shows in the next synthesis.
    set_strategy_market_state_reader([this] { return market; });
  }
  void TearDown() override {
    // The reader outlives the test otherwise, and would keep pointing at a destroyed fixture.
    set_strategy_market_state_reader({});
    test_status::release_status_folders();
  }
  // Stamps the document with a time the given number of seconds back, replacing any stamp it had,
  // and overwrites the previous snapshot. Age 0 counts as fresh; the last test uses 600 as stale.
  void snapshot(Json doc, double age = 0.0) {
    doc["generated_at"] = base::now_epoch() - age;
    write_file(folders.logs_dir / "runtime_scheduler_snapshot.json", doc.dump());
  }

  testing::AppDirFixture app;
  RuntimeFolders folders;
  Json market = Json{{"runtime_instances", Json::array()}, {"catalog", {{"ema_macd", "EMA"}, {"breakout", "B"}}}};
};

TEST_F(StrategyStatusTest, TheSynthesisFillsItsIdsFromTheRouteTheOwnerAndTheMarketState) {
  // The padded id must come back trimmed, as "a". No owner is named, so the active ids can only
  // come from the route.
  snapshot({{"route", {{"compatible_strategy_ids", {" a "}}, {"candidate_strategy_ids", {"b", "c"}}}}});
  Json s = _synthesize_runtime_strategy_status_payload();
  EXPECT_EQ(s["active"]["strategy_ids"], Json::array({"a"})) << "active from the compatible ids";
  EXPECT_EQ(s["selection_diagnostics"]["candidate_strategy_ids"], Json::array({"b", "c"}));
  // The catalog's keys in the order they were written, not sorted.
  EXPECT_EQ(s["registered"], Json::array({"ema_macd", "breakout"}));
  // Neither the snapshot nor the market state names a revision, so this is the fallback.
  EXPECT_EQ(s["active"]["config_revision"], "manual");
  EXPECT_EQ(s["manifests"], Json::array());

  // No route this time: the owner alone has to fill the selected ids, the one-element lists, the
  // loaded list and the health entry.
  snapshot({{"entry_owner_strategy_id", "ema_macd"}, {"entry_owner_instance_id", "i-9"}});
  s = _synthesize_runtime_strategy_status_payload();
  EXPECT_EQ(s["active"]["selected_strategy_id"], "ema_macd");
  EXPECT_EQ(s["active"]["selected_instance_id"], "i-9");
  EXPECT_EQ(s["active"]["strategy_ids"], Json::array({"ema_macd"}));
  EXPECT_EQ(s["active"]["instance_ids"], Json::array({"i-9"}));
  EXPECT_EQ(s["loaded"], Json::array({"ema_macd"}));
  EXPECT_EQ(s["health"]["ema_macd"]["healthy"], true);

  // Only r1 and r2 may pass: the status is compared without regard to case and an empty one counts
  // as running. r3 is paused, and r4 runs a strategy that is not active.
  market["runtime_instances"] = Json::array({
      {{"instance_id", "r1"}, {"strategy_id", "ema_macd"}, {"status", "RUNNING"}},
      {{"instance_id", "r2"}, {"strategy_id", "ema_macd"}, {"status", ""}},
      {{"instance_id", "r3"}, {"strategy_id", "ema_macd"}, {"status", "paused"}},
      {{"instance_id", "r4"}, {"strategy_id", "other"}, {"status", "running"}},
  });
  snapshot({{"active_strategy_ids", {"ema_macd"}}});
  s = _synthesize_runtime_strategy_status_payload();
  EXPECT_EQ(s["active"]["instance_ids"], Json::array({"r1", "r2"}));
}

TEST_F(StrategyStatusTest, TheSummaryCountsBlockersAndNamesTheOutcome) {
  // session_match blocks both x and y and so counts 2; the confidence reason counts 1 and keeps
  // its figure in the text. z is eligible and adds no blocker.
  const Json fits = {
      {"x", {{"eligible", false}, {"reasons", {"session_match", "confidence_low:0.31"}}}},
      {"y", {{"eligible", false}, {"reasons", {"session_match"}}}},
      {"z", {{"eligible", true}}},
  };
  const Json failed = {{"passed", false}, {"reason", "LOW_MARGIN"}};
  Json sum = _summarize_selection_diagnostics(
      {{"candidate_fit_map", fits}, {"selection", failed}, {"selected_strategy_id", "x"}});
  EXPECT_EQ(sum["top_blockers"], (Json::array({{{"reason", "session_match"}, {"count", 2}},
                                               {{"reason", "confidence_low:0.31"}, {"count", 1}}})));
  // The selection failed and the selected x is blocked, yet z is still eligible; with no eligible
  // candidate the same failure reads no_eligible_candidate, as in the table below.
  EXPECT_EQ(sum["status"], "owner_only");
  EXPECT_EQ(sum["eligible_candidate_ids"], Json::array({"z"}));
  EXPECT_EQ(sum["headline"], "LOW_MARGIN | session_match");

  // Reasons that are not a list must be tolerated, a risk code outranks a passed selection, and
  // empty input gives pending rather than an error.
  struct Case {
    const char* name;
    Json diagnostics, scheduler;
    const char* status;
  } cases[] = {
      {"all blocked", {{"candidate_fit_map", {{"x", {{"eligible", false}, {"reasons", "not a list"}}}}},
                       {"selection", failed}, {"selected_strategy_id", "x"}}, Json::object(), "no_eligible_candidate"},
      {"a risk code over a passed selection", {{"selection", {{"passed", true}}}, {"selected_strategy_id", "x"}},
       {{"execution_decision", {{"riskCode", "R7"}}}}, "risk_blocked"},
      {"passed", {{"selection", {{"passed", true}}}, {"selected_strategy_id", "x"}}, Json::object(), "selected"},
      {"nothing", Json::object(), Json::object(), "pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(_summarize_selection_diagnostics(c.diagnostics, c.scheduler)["status"], c.status) << c.name;
  // The code arrives here as risk_code under risk_decision; the table above has it as riskCode
  // under execution_decision. Both places must be read.
  const Json risk = _summarize_selection_diagnostics(
      {{"selection", {{"passed", true}, {"reason", "OK"}}}}, {{"risk_decision", {{"risk_code", "R7"}}}});
  EXPECT_EQ(risk["headline"], "OK | R7") << "the risk code ends the headline";

  // Both reasons count 1, so the order falls back to the alphabet, although zeta is listed first.
  const Json ties = _summarize_selection_diagnostics(
      {{"candidate_fit_map", {{"x", {{"reasons", {"zeta", "alpha"}}}}}}});
  EXPECT_EQ(ties["top_blockers"][0]["reason"], "alpha");
  EXPECT_EQ(ties["top_blockers"][1]["reason"], "zeta");
}

TEST_F(StrategyStatusTest, TheRuntimesRecordKeepsItsManifestsAndStandsAloneWhenTheSnapshotIsStale) {
  // The loaded list and the time differ from what a synthesis would give, and extra is a key it
  // does not produce, so the merge shows which side each value came from.
  const Json file = {{"ts_ms", 1000},
                     {"manifests", {{{"id", "ema_macd"}}}},
                     {"registered", {"ema_macd"}},
                     {"loaded", {"old"}},
                     {"extra", 1}};
  write_file(folders.logs_dir / "strategy_runtime_status.json", file.dump());
  snapshot({{"active_strategy_ids", {"breakout"}}}, 600.0);
  // Equality with the whole file proves that nothing of the stale snapshot leaks in, not even a
  // new time.
  EXPECT_EQ(_runtime_strategy_status_payload(), file) << "a stale snapshot";

  snapshot({{"active_strategy_ids", {"breakout"}}});
  const Json merged = _runtime_strategy_status_payload();
  EXPECT_EQ(merged["manifests"], file["manifests"]);
  // The catalog would give two ids; the single one shows that the runtime's own list wins.
  EXPECT_EQ(merged["registered"], file["registered"]);
  EXPECT_EQ(merged["loaded"], Json::array({"breakout"}));
  EXPECT_EQ(merged["active"]["strategy_ids"], Json::array({"breakout"}));
  EXPECT_EQ(merged["extra"], 1);
  // The merged record carries a newer time than the file's 1000.
  EXPECT_GT(merged["ts_ms"].get<long long>(), 1000);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
