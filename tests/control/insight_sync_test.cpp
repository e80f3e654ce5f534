// The insight sync against the fake data server: parameters checked against
// the schema and laid over the effective parameters without losing the
// file's other keys, and risk alerts turned into the emergency file.
#include "control/insight_sync.hpp"

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "control/fake_data_server.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Two parameters of the tunable schema (whole numbers from 15 to 60).
constexpr const char* kA = "trend_mode.long.min_adx";
constexpr const char* kB = "trend_mode.short.min_adx";

// Each test gets its own app directory and its own server, so no queued answer, journal line or
// written parameter carries over to the next test.
class InsightSync : public ::testing::Test {
 protected:
  // Writes the starting file the tests compare against: kA at 20, kB at 30, plus keys the sync
  // doesn't own, which must survive a write.
  void SetUp() override {
    dirs.env().set("DATA_SERVER_URL", server.base_url()).unset("DATA_API_KEY");
    testing::write_file(core::effective_config_path(), Json{{"params", {{kA, 20}, {kB, 30}}},
                                                            {"runtime_scheduler", {{"mode", "single_best"}}},
                                                            {"strategy_type", "key_level"},
                                                            {"offline_params", {{"x", 1}}},
                                                            {"history", {Json{{"v", 1}}}}}
                                                           .dump(2));
  }
  // The answer serves one request only. A further pull without another call here gets the server's
  // standing `{"params": {}}`, so queue one answer before each sync.
  void answer_params(const Json& body) { server.queue("/api/data/insights/params", {200, body.dump()}); }
  Json file() const { return testing::read_json_file(core::effective_config_path()); }
  // Returns the journal lines of one level in file order, read from disk on each call.
  std::vector<Json> journal(const std::string& level) const {
    std::vector<Json> out;
    for (const auto& l : base::read_ndjson(core::get_logs_dir() / "strategy_sync.ndjson"))
      if (l["level"] == level) out.push_back(l);
    return out;
  }
  // Declared before the server, so the directory and environment fixture is destroyed after it.
  testing::AppDirFixture dirs;
  testing::FakeDataServer server;
};

TEST_F(InsightSync, EmptyParamsWriteNothing) {
  const std::string before = testing::read_file(core::effective_config_path());
  // An empty object and a null both count as a good answer without data, not as an error.
  for (const Json& params : {Json::object(), Json(nullptr)}) {
    answer_params(Json{{"params", params}, {"source", "agg"}});
    const Json r = sync_params();
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["note"], "no_data");
    EXPECT_EQ(r["applied"], false);
  }
  // An array is the wrong shape for `params`, so this pull reports an error where the empty object
  // did not.
  answer_params(Json{{"params", Json::array({1, 2})}});
  EXPECT_EQ(sync_params()["status"], "error");
  // Compares the whole text, so even a rewrite with equal values but other formatting would fail.
  EXPECT_EQ(testing::read_file(core::effective_config_path()), before);
}

TEST_F(InsightSync, ServerValuesAreLaidOverTheFileKeepingItsOtherKeys) {
  answer_params(Json{
      {"params", {{kA, 22}}}, {"baseline", {{kA, 20}}}, {"event_count", 40}, {"source", "agg"}, {"win_rate", 0.55}});
  const Json r = sync_params();
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["applied"], true);
  // `from` is 20, the value in both the file and the baseline, `to` is the server's 22, and the
  // delta is 22 - 20 = 2.
  EXPECT_EQ(r["changes"], Json({{kA, {{"from", 20}, {"to", 22}, {"delta", 2}}}}));
  const Json f = file();
  // The server sent only kA, so kB keeps its 30: the values are merged into `params` rather than
  // replacing it.
  EXPECT_EQ(f["params"], Json({{kA, 22}, {kB, 30}}));
  EXPECT_EQ(f["suggestions"].size(), 2u);
  EXPECT_EQ(f["suggestions"][0]["id"], "SERVER_INSIGHT");
  EXPECT_EQ(f["current"]["event_count"], 40);
  EXPECT_EQ(f["source"], "server_insights");
  EXPECT_EQ(f["history"], Json::array({Json{{"v", 1}}}));
  EXPECT_EQ(f["runtime_scheduler"], Json({{"mode", "single_best"}}));
  EXPECT_EQ(f["strategy_type"], "key_level");
  EXPECT_EQ(f["offline_params"], Json({{"x", 1}}));
  EXPECT_EQ(core::get_effective_param(kA), 22);
  EXPECT_TRUE(fs::exists(core::get_logs_dir() / ".strategy_sync_last.json"));

  // The same 22 again, now equal to the baseline and to the file, leaves nothing to apply.
  answer_params(Json{{"params", {{kA, 22}}}, {"baseline", {{kA, 22}}}});
  EXPECT_EQ(sync_params()["applied"], false);
}

TEST_F(InsightSync, AParameterTheSchemaRefusesIsDroppedAndJournalled) {
  // 99 lies above the schema's maximum of 60 and the second name isn't in the schema, while 31 is
  // within range; one refused value must not block the valid one.
  answer_params(Json{{"params", {{kA, 99}, {"no_such.parameter", 1}, {kB, 31}}}, {"baseline", {{kB, 30}}}});
  const Json r = sync_params();
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["params"], Json({{kB, 31}}));
  EXPECT_TRUE(r["dropped"].contains(kA));
  EXPECT_EQ(r["dropped"]["no_such.parameter"], "unknown_parameter");
  // The refused 99 leaves kA at its earlier 20 instead of being clamped or removed.
  EXPECT_EQ(file()["params"], Json({{kA, 20}, {kB, 31}}));
  // A set, so neither the order of the warnings nor a repeated one matters.
  std::set<std::string> journalled;
  for (const auto& l : journal("WARN"))
    if (l.contains("param")) journalled.insert(l["param"].get<std::string>());
  EXPECT_EQ(journalled, (std::set<std::string>{kA, "no_such.parameter"}));
}

// FATAL comes first, ERROR second and INFO last. INFO triggers no action, so the file must hold
// the one for ERROR, although FATAL came before it.
TEST_F(InsightSync, AlertsLeaveTheLastTriggeringActionAndAFailedPullGivesNone) {
  server.queue(
      "/api/data/risk_alerts",
      {200, Json{{"alerts",
                  {Json{{"level", "FATAL"}, {"msg", "drawdown"}}, Json{{"level", "ERROR"}}, Json{{"level", "INFO"}}}}}
                .dump()});
  const Json cycle = run_sync_cycle();
  EXPECT_EQ(cycle["alerts_count"], 3);
  const Json emergency = testing::read_json_file(core::get_logs_dir() / "risk_emergency.json");
  EXPECT_EQ(emergency["action"], "REDUCE_POSITION");
  EXPECT_EQ(emergency["max_lots_multiplier"], 0.5);
  EXPECT_EQ(emergency["triggered_by"], "server_risk_alert");

  // Clears what the first cycle journalled, so the level check below sees only lines from the
  // failed pull.
  fs::remove(core::get_logs_dir() / "strategy_sync.ndjson");
  server.queue("/api/data/risk_alerts", {503, "{}"});
  EXPECT_TRUE(check_risk_alerts().empty());
  for (const auto& l : base::read_ndjson(core::get_logs_dir() / "strategy_sync.ndjson")) EXPECT_EQ(l["level"], "DEBUG");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
