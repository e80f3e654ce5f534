// The strategy management routes through the dashboard's route table over a
// test application folder: body models refused before anything is written,
// the lifecycle of instances and versions, the risk panel's overrides and
// the training result, the decision policy, and what the pipeline reads
// back from the files the routes write.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "dashboard/server/router.hpp"
#include "dashboard/status/execution_chain.hpp"
#include "dashboard/strategies/decision_policy_routes.hpp"
#include "dashboard/strategies/lifecycle_routes.hpp"
#include "dashboard/strategies/market_policy.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "market/agent_decision_contract.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "strategy/unified_state.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::read_json_file;
using testing::write_file;

// The body is null when the response text does not parse as JSON; the status is kept either way.
struct Reply {
  int status = 0;
  Json body;
};

// Each test gets a fresh application folder and its own router. Requests go straight to the router
// without a socket, and results are checked both in the replies and in the files on disk.
class StrategyRoutesTest : public ::testing::Test {
 protected:
  // The time zone is fixed before anything else runs, and tzset() makes the C library take it up.
  // The folders are redirected before the strategy cache is dropped, so the next load reads this
  // test's files.
  void SetUp() override {
    env.set("TZ", "Asia/Shanghai");
    tzset();
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    strategy::invalidate_cache();
    mount_strategy_lifecycle_routes(router);
    mount_runtime_params_routes(router);
    mount_decision_policy_routes(router);
  }
  // Undoes SetUp's process-wide changes: cached state and redirected folders would otherwise leak
  // into the next test. The second tzset() is needed because unsetting TZ alone does not have to
  // change the zone already loaded.
  void TearDown() override {
    strategy::invalidate_cache();
    test_status::release_status_folders();
    env.unset("TZ");
    tzset();
  }

  // Builds the request by hand, so parse_target() must run on the raw target before the router can
  // dispatch it. A null body becomes empty text, which is how the test for a missing body is made.
  Reply call(const std::string& method, const std::string& path, const Json& body = Json()) {
    HttpRequest r;
    r.method = method;
    r.target = path;
    r.body = body.is_null() ? std::string() : body.dump();
    parse_target(r);
    HttpResponse resp = router.dispatch(r);
    return {resp.status, base::parse_json(resp.body).value_or(Json())};
  }
  // Expects 200 even for refusals by the strategy rules, because those come back as a normal reply
  // with success false and an error text. Tests that expect 422 or 500 use call() instead.
  Json post(const std::string& path, const Json& body = Json()) {
    Reply r = call("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body.dump();
    return r.body;
  }

  fs::path config(const std::string& name) const { return folders.config_dir / name; }
  fs::path logs(const std::string& name) const { return folders.logs_dir / name; }
  // Takes the state by value so the schema version can be added without touching the caller's. The
  // file is written behind the strategy code's back, so its cache is dropped to have the new
  // content read.
  void write_unified(Json state) const {
    state["schema_version"] = 1;
    write_file(config("unified_strategy_state.json"), state.dump(2));
    strategy::invalidate_cache();
  }
  // A deployable row for each id.
  void approve(const std::vector<std::string>& ids) const {
    // Replaces the whole file with an empty instance list, so calling it again in the middle of a
    // test also removes whatever was deployed before.
    Json rows = Json::object();
    for (const auto& id : ids) rows[id] = Json{{"lifecycle_stage", "paper"}, {"review_status", "approved"}};
    write_unified({{"strategies", rows}, {"instances", Json::object()}});
  }
  // These readers go to the file each time, so they show what a route really stored and not what
  // it holds in memory.
  Json unified() const { return read_json_file(config("unified_strategy_state.json")); }
  Json effective() const { return read_json_file(logs("effective_params.json")); }
  Json row(const std::string& id) const { return unified()["strategies"][id]; }

  // Every file under the application folder with its bytes.
  std::map<std::string, std::string> files() const {
    // Comparing two of these maps shows added, removed and changed files alike. A file that cannot
    // be read counts as empty text.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(app.app_dir()))
      if (e.is_regular_file()) out[e.path().string()] = base::read_text(e.path()).value_or("");
    return out;
  }

  // Members are destroyed in reverse order, so the application folder, declared first, outlives
  // the environment guard and the router.
  testing::AppDirFixture app;
  testing::EnvGuard env;
  RuntimeFolders folders;
  Router router;
};

// ---- bodies ----

TEST_F(StrategyRoutesTest, BodiesThatDoNotFitTheirModelAreRefusedAndWriteNothing) {
  // The strategy is deployable, so a refusal below can come from the body alone and not from the
  // state of the row.
  approve({"ema_macd"});
  const Json risk = {{"risk_level", "balanced"}, {"max_position_size", 0.1}, {"max_open_positions", 2},
                     {"sl_pips", 40},           {"tp_pips", 80},             {"human_in_the_loop", false},
                     {"min_confidence", 70}};  // account_total_loss_stop_pct missing
  // The field is the expected last part of the reported location. The cases cover missing fields
  // as well as values of the wrong kind, such as text for a number, text for a list and a list for
  // an object.
  struct Case {
    const char* path;
    Json body;
    const char* field;
  } cases[] = {
      {"/api/strategy/deploy", Json{{"allocation", 0.5}}, "strategy_id"},
      {"/api/strategy/deploy", Json{{"strategy_id", "ema_macd"}, {"allocation", "lots"}}, "allocation"},
      {"/api/strategy/switch", Json::object(), "strategy_type"},
      {"/api/strategy/instance/action", Json{{"instance_id", "x"}}, "action"},
      {"/api/strategy/template", Json{{"strategy_id", "ema_macd"}, {"template", "tp_rr=2"}}, "template"},
      {"/api/strategy/composite/create", Json{{"name", "Mix"}, {"components", "ema_macd"}}, "components"},
      {"/api/params", risk, "account_total_loss_stop_pct"},
      {"/api/strategy/decision_policy", Json{{"macro", Json::array()}}, "macro"},
  };
  // Taken after approve(), so the comparison at the end covers the refused requests and nothing of
  // the setup.
  const auto before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = call("POST", c.path, c.body);
    ASSERT_EQ(r.status, 422) << r.body.dump();
    EXPECT_EQ(r.body["detail"][0]["loc"], Json({"body", c.field}));
  }
  EXPECT_EQ(call("POST", "/api/strategy/deploy").status, 422);  // no body at all
  // Byte equality over the whole folder also catches a log line or a new file, not just a changed
  // strategy row.
  EXPECT_EQ(files(), before);
}

// ---- list, status, deploy ----

TEST_F(StrategyRoutesTest, ListsTheBuiltInsInCatalogueOrderAndReadsTheConfiguredStrategy) {
  const Json list = call("GET", "/api/strategy/list").body["strategies"];
  std::vector<std::string> ids;
  // Collected in reply order, because the comparison is about the sequence as well as the members.
  for (const Json& s : list) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"ema_macd", "wyckoff", "composite", "rsi_extreme", "boll_band",
                                            "adx_breakout", "pullback_fade", "grid_osc", "key_level"}));
  EXPECT_EQ(list[0]["name"], "EMA+MACD+RSI+BB 综合趋势策略");

  EXPECT_EQ(call("GET", "/api/strategy/status").body["configured_strategy"], "ema_macd");  // no file
  // An empty strategy_type is not treated like a missing file: the file-less case above answers
  // ema_macd, while here the empty text is passed on and gets the placeholder name.
  write_file(logs("effective_params.json"), Json{{"strategy_type", ""}}.dump());
  const Json status = call("GET", "/api/strategy/status").body;
  EXPECT_EQ(status["success"], true);
  EXPECT_EQ(status["configured_strategy"], "");
  EXPECT_EQ(status["configured_strategy_name"], "未知");
  EXPECT_EQ(status["valid_strategies"].size(), 9u);
}

TEST_F(StrategyRoutesTest, DeployStoresAClampedInstanceAndActivatesIt) {
  approve({"ema_macd", "wyckoff"});
  // The id is posted with blanks around it and the allocation above the range. The message below
  // shows the id trimmed, and the stored row shows 2.5 brought down to 1.0.
  const Json r = post("/api/strategy/deploy", {{"strategy_id", " wyckoff "}, {"allocation", 2.5}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["message"], "策略 wyckoff 已部署并进入运行实例");
  EXPECT_EQ(r["instance_count"], 1);
  EXPECT_EQ(r["runtime_status"]["status"], "retired");

  const Json instances = unified()["instances"];
  ASSERT_EQ(instances.size(), 1u);
  // The size check above makes begin() valid and this the one deployed instance, whose generated
  // id cannot be known in advance.
  const Json inst = instances.begin().value();
  EXPECT_EQ(inst["allocation"], 1.0);
  EXPECT_EQ(inst["status"], "running");
  EXPECT_EQ(inst["role"], "live_support");
  EXPECT_TRUE(inst["instance_id"].get<std::string>().starts_with("inst_wyckoff_"));
  // approve() writes no promotion time, so a non-empty value was filled in afterwards.
  EXPECT_FALSE(row("wyckoff")["promoted_to_paper_at"].get<std::string>().empty());

  const Json eff = effective();
  EXPECT_EQ(eff["runtime_scheduler"]["mode"], "single_active");
  EXPECT_EQ(eff["strategy_type"], "wyckoff");
  // The reply must carry the same scheduler block as the file, so that a caller does not see a
  // plan the pipeline will not read.
  EXPECT_EQ(r["scheduler"], eff["runtime_scheduler"]);

  const auto messages = base::read_ndjson(logs("system_messages.ndjson"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["source"], "strategy_marketplace");
  // The newest message comes last in the log, and its count of 1 agrees with the single stored
  // instance.
  EXPECT_EQ(messages.back()["desc"], "`wyckoff` 已进入运行实例，当前实例数 1");

  // What the pipeline reads on its next cycle.
  const Json snapshot = routing::_load_scheduler_snapshot(app.app_dir(), Json::object());
  EXPECT_EQ(snapshot["active_instance_ids"], Json({inst["instance_id"]})) << snapshot.dump();
}

TEST_F(StrategyRoutesTest, DeployWithoutActivationPausesAndTwoDeploysSplitByAllocation) {
  approve({"ema_macd", "wyckoff"});
  // Starts from a known configured strategy. A paused deploy of wyckoff must not put wyckoff in
  // its place.
  write_file(logs("effective_params.json"), Json{{"strategy_type", "ema_macd"}}.dump());
  ASSERT_EQ(post("/api/strategy/deploy", {{"strategy_id", "wyckoff"}, {"activate", false}})["success"], true);
  // Copied into a value within the same statement, because unified() returns a temporary that is
  // gone afterwards.
  Json inst = unified()["instances"].begin().value();
  EXPECT_EQ(inst["status"], "paused");
  EXPECT_NE(effective()["strategy_type"], "wyckoff");

  // Also clears the paused wyckoff instance, which is why exactly two instances are expected after
  // the next two deploys.
  approve({"ema_macd"});
  post("/api/strategy/deploy", {{"strategy_id", "ema_macd"}, {"allocation", 0.75}});
  post("/api/strategy/deploy", {{"strategy_id", "ema_macd"}, {"allocation", 0.25}});
  const Json instances = unified()["instances"];
  // Deploying one strategy twice gives two instances with ids of their own; the second does not
  // replace the first.
  ASSERT_EQ(instances.size(), 2u);
  // The allocations add up to 1 (0.75 + 0.25), so each instance's weight equals its allocation and
  // can be compared directly.
  const Json weights = effective()["runtime_scheduler"]["instance_weights"];
  for (const auto& [iid, i] : instances.items()) {
    EXPECT_TRUE(iid.starts_with("inst_ema_macd_"));
    EXPECT_EQ(weights[iid], i["allocation"]) << weights.dump();
  }
}

TEST_F(StrategyRoutesTest, DeployRefusesRowsThatAreNotReadyAndChangesNothing) {
  // Each row fails one condition: wyckoff has no review status, boll_band is approved but still in
  // the marketplace stage, and key_level meets both but is disabled. The fourth case names a
  // strategy that does not exist.
  write_unified({{"strategies",
                  {{"wyckoff", {{"lifecycle_stage", "paper"}}},
                   {"boll_band", {{"lifecycle_stage", "marketplace"}, {"review_status", "approved"}}},
                   {"key_level", {{"lifecycle_stage", "paper"}, {"review_status", "approved"}, {"enabled", false}}}}},
                 {"instances", Json::object()}});
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"wyckoff", "该策略尚未通过审核，不能直接部署"},
      {"boll_band", "该策略尚未晋级到 paper，不能直接部署"},
      {"key_level", "策略已停用，无法部署"},
      {"nope", "未知策略: nope"},
  };
  const Json before = unified();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json r = post("/api/strategy/deploy", {{"strategy_id", c.id}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], c.error);
  }
  // Compared once after all the cases, so a change made by any of them would show here.
  EXPECT_EQ(unified(), before);
}

// ---- instances, undeploy, disable ----

TEST_F(StrategyRoutesTest, UndeployWithoutInstancesChangesNothingAndActionsReweight) {
  approve({"ema_macd", "wyckoff"});
  const Json before = unified();
  const Json none = post("/api/strategy/undeploy", {{"strategy_id", "wyckoff"}});
  // With nothing to remove, undeploy reports an error and leaves the row's stage alone, as the
  // next comparison shows.
  EXPECT_EQ(none["error"], "策略 `wyckoff` 当前没有已部署实例");
  EXPECT_EQ(unified(), before);

  post("/api/strategy/deploy", {{"strategy_id", "ema_macd"}, {"allocation", 0.8}});
  post("/api/strategy/deploy", {{"strategy_id", "wyckoff"}, {"allocation", 0.2}});
  std::vector<std::string> ids;
  // items() refers to the object it walks, so the instances are held in a named value that lives
  // through the loop.
  const Json deployed = unified()["instances"];
  for (const auto& [iid, i] : deployed.items()) ids.push_back(iid);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& iid : ids) {
    // The action is posted with blanks and a capital letter and is matched as allocation. No
    // allocation value is sent, and each instance ends up with 0.0.
    const Json r = post("/api/strategy/instance/action", {{"instance_id", iid}, {"action", " Allocation "}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["message"], "实例操作已执行: allocation");
  }
  for (const auto& iid : ids) EXPECT_EQ(unified()["instances"][iid]["allocation"], 0.0);
  // With both allocations at 0 there is nothing to divide in proportion, so the two running
  // instances share equally: 0.5 each.
  const Json weights = effective()["runtime_scheduler"]["instance_weights"];
  EXPECT_EQ(weights[ids[0]], 0.5);
  EXPECT_EQ(weights[ids[1]], 0.5);

  // Three refusals: an unknown action on a real instance, a blank id that counts as missing, and
  // an id that matches no instance.
  EXPECT_EQ(post("/api/strategy/instance/action", {{"instance_id", ids[0]}, {"action", "explode"}})["error"],
            "不支持的动作: explode");
  EXPECT_EQ(post("/api/strategy/instance/action", {{"instance_id", " "}, {"action", "pause"}})["error"], "缺少实例 ID");
  EXPECT_EQ(post("/api/strategy/instance/action", {{"instance_id", "inst_x"}, {"action", "pause"}})["error"],
            "未找到实例: inst_x");
  // The overrides are set before the pause so that the check below also proves that pausing keeps
  // them.
  post("/api/strategy/instance/action",
       {{"instance_id", ids[0]}, {"action", "overrides"}, {"param_overrides", {{"sl_atr", 1.5}}}});
  post("/api/strategy/instance/action", {{"instance_id", ids[0]}, {"action", "pause"}});
  const Json paused = unified()["instances"][ids[0]];
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["param_overrides"], Json({{"sl_atr", 1.5}}));
  // The paused instance drops out of the active list, leaving the other one alone.
  EXPECT_EQ(effective()["runtime_scheduler"]["active_instance_ids"], Json({ids[1]}));

  const Json gone = post("/api/strategy/undeploy", {{"strategy_id", "wyckoff"}});
  EXPECT_EQ(gone["removed_instance_count"], 1);
  // Undeploying moves the row back to the marketplace stage but keeps its approval, so the review
  // result is not lost with the instances.
  EXPECT_EQ(row("wyckoff")["lifecycle_stage"], "marketplace");
  EXPECT_EQ(row("wyckoff")["promotion_state"]["review_status"], "approved");
  const Json disabled = post("/api/strategy/disable", {{"strategy_id", "ema_macd"}});
  EXPECT_EQ(disabled["message"], "策略已停用");
  // The wyckoff instance went with the undeploy, and disabling ema_macd removes its paused one, so
  // none are left.
  EXPECT_TRUE(unified()["instances"].empty());
  EXPECT_EQ(row("ema_macd")["enabled"], false);
}

TEST_F(StrategyRoutesTest, DisablingAStrategyStillListedAsActiveSaysTheNextLoadUndoesIt) {
  approve({"wyckoff", "ema_macd"});
  post("/api/strategy/deploy", {{"strategy_id", "ema_macd"}});
  // This list lies outside the unified state and names wyckoff as active. Disabling changes the
  // strategy's row, but the next load takes the instance from the list again.
  write_file(config("active_instances.json"),
             Json{{"instances", {{{"id", "wyckoff_listed"}, {"strategy_id", "wyckoff"}, {"allocation", 1.0}}}}}.dump());
  // The longer message names the file that will bring the strategy back. boll_band at the end is
  // not listed there and gets the plain one.
  const Json r = post("/api/strategy/disable", {{"strategy_id", "wyckoff"}});
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("策略已停用（config/active_instances.json")) << r.dump();
  bool back = false;
  // Loads the state as a later request would, which is when the listed instance returns among the
  // runtime instances.
  const Json loaded = _load_strategy_market_state();
  for (const Json& inst : loaded["runtime_instances"]) back = back || inst["instance_id"] == "wyckoff_listed";
  EXPECT_TRUE(back) << loaded["runtime_instances"].dump();
  EXPECT_EQ(post("/api/strategy/disable", {{"strategy_id", "boll_band"}})["message"], "策略已停用");
}

// ---- versions, templates, composites ----

TEST_F(StrategyRoutesTest, PublishAndRollBackVersions) {
  // Version 1.0.1 has two template entries, with tp_rr 2.1 and then 2.2, so the test can tell
  // which one a rollback picks. 1.0.2 is current and has 3.0.
  Json rows = {{"wyckoff",
                {{"lifecycle_stage", "paper"},
                 {"review_status", "approved"},
                 {"current_version", "1.0.2"},
                 {"versions", Json::array({{{"version", "1.0.0"}}, {{"version", "1.0.1"}}, {{"version", "1.0.2"}}})},
                 {"template_versions",
                  Json::array({{{"version", "1.0.1"}, {"note", "template_hot_update"}, {"template", {{"tp_rr", 2.1}}}},
                               {{"version", "1.0.1"}, {"note", "template_hot_update"}, {"template", {{"tp_rr", 2.2}}}},
                               {{"version", "1.0.2"}, {"note", "release"}, {"template", {{"tp_rr", 3.0}}}}})}}}};
  write_unified({{"strategies", rows}, {"instances", Json::object()}});
  // No target is given. The first pass goes from 1.0.2 to 1.0.1; the second starts at 1.0.1 and
  // stays there instead of sliding on to 1.0.0, so a repeated request does no further harm.
  for (int i = 0; i < 2; ++i) {
    const Json r = post("/api/strategy/rollback", {{"strategy_id", "wyckoff"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["version"], "1.0.1");
    EXPECT_EQ(row("wyckoff")["current_version"], "1.0.1");
    EXPECT_EQ(row("wyckoff")["template"]["tp_rr"], 2.2);  // the newest hot update of 1.0.1
  }
  // Rolling back moves the current version without adding to or cutting the list of three.
  EXPECT_EQ(row("wyckoff")["versions"].size(), 3u);
  EXPECT_EQ(post("/api/strategy/rollback", {{"strategy_id", "wyckoff"}, {"target_version", "9.9.9"}})["error"],
            "未找到目标版本: 9.9.9");

  // The new number counts up from the current version, not from the highest in the list: after the
  // rollback to 1.0.1 the next is 1.0.2.
  const Json published = post("/api/strategy/publish", {{"strategy_id", "wyckoff"}, {"note", "tighter stops"}});
  EXPECT_EQ(published["version"], "1.0.2");
  EXPECT_EQ(published["message"], "策略已发布新版本 1.0.2");
  // The note must reach the end of both histories, the one of templates and the one of versions.
  const Json history = row("wyckoff")["template_versions"];
  EXPECT_EQ(history.back()["version"], "1.0.2");
  EXPECT_EQ(history.back()["note"], "tighter stops");
  EXPECT_EQ(row("wyckoff")["versions"].back()["note"], "tighter stops");
}

TEST_F(StrategyRoutesTest, TemplatesAreValidatedAndCompositesGetUniqueIds) {
  approve({"ema_macd"});
  const Json before = unified();
  // 6 lies above the upper bound of 5.0. The value is refused, not clamped as an allocation would
  // be, and the stored state stays as it was.
  const Json refused = post("/api/strategy/template", {{"strategy_id", "ema_macd"}, {"template", {{"tp_rr", 6}}}});
  EXPECT_EQ(refused["error"], "tp_rr 超出允许范围 [0.5, 5.0]");
  EXPECT_EQ(unified(), before);
  // 2.5 is within the range, so it is stored and a history entry is added under the note that
  // rollback looks for.
  const Json saved = post("/api/strategy/template", {{"strategy_id", "ema_macd"}, {"template", {{"tp_rr", 2.5}}}});
  ASSERT_EQ(saved["success"], true) << saved.dump();
  EXPECT_EQ(row("ema_macd")["template"]["tp_rr"], 2.5);
  EXPECT_EQ(row("ema_macd")["template_versions"].back()["note"], "template_hot_update");

  // The blank component is dropped and the second ema_macd, once trimmed, is a duplicate. Two
  // components remain, so each weighs 1/2 = 0.5.
  const Json first = post("/api/strategy/composite/create",
                          {{"name", "Trend Mix A"}, {"components", {"ema_macd", " ema_macd", "wyckoff", ""}}});
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["strategy_id"], "combo_trend_mix_a");
  const Json combo = row("combo_trend_mix_a");
  EXPECT_EQ(combo["components"], Json({"ema_macd", "wyckoff"}));
  EXPECT_EQ(combo["template"]["weights"], Json({{"ema_macd", 0.5}, {"wyckoff", 0.5}}));
  // The name differs from the first by a hyphen, so it is accepted, but it gives the same id. A
  // suffix keeps the two rows apart.
  const Json second = post("/api/strategy/composite/create", {{"name", "Trend-Mix A"}, {"components", {"ema_macd", "wyckoff"}}});
  EXPECT_TRUE(second["strategy_id"].get<std::string>().starts_with("combo_trend_mix_a_")) << second.dump();
  // Letters of any script are kept, lower-cased; symbols are not letters.
  const Json other_script =
      post("/api/strategy/composite/create", {{"name", "Ärger Дуэт 均线😀"}, {"components", {"ema_macd", "wyckoff"}}});
  EXPECT_EQ(other_script["strategy_id"], "combo_ärger_дуэт_均线") << other_script.dump();

  // Solo passes two components, but they are the same one, so it counts as one. The name trend mix
  // a differs from the stored one in case alone and is taken as used. The last case shows that the
  // error lists all unknown components, not just the first.
  struct Case {
    Json body;
    const char* error;
  } refusals[] = {
      {{{"name", "x"}, {"components", {"ema_macd", "wyckoff"}}}, "组合名称至少 2 个字符"},
      {{{"name", "Solo"}, {"components", {"ema_macd", "ema_macd"}}}, "请至少选择 2 个策略组件"},
      {{{"name", "trend mix a"}, {"components", {"ema_macd", "wyckoff"}}}, "组合名称已存在，请使用唯一名称"},
      {{{"name", "Odd"}, {"components", {"ema_macd", "ghost", "phantom"}}}, "存在未知组件: ghost, phantom"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(post("/api/strategy/composite/create", c.body)["error"], c.error);
  }
  // The blank becomes an underscore, while the closing mark is dropped without leaving one at the
  // end.
  EXPECT_EQ(composite_strategy_slug("黄金 趋势!"), "combo_黄金_趋势");
}

// ---- risk overrides and the training result ----

// A limit the stored overrides do not set shows the limit in force (what the
// daemon's next order is held to), never a risk profile's default.
TEST_F(StrategyRoutesTest, OverrideViewReadsStoredKeys) {
  // The figures are chosen to be recognisable in the view: size 0.1, four positions and confidence
  // 0.68, which the view shows as 68.0.
  const risk::RiskLimitsInForce in_force{0.8, 0.1, 4, 0.68};
  // A stored size of 0.05 alone makes the level read conservative and the stop 20 pips, yet the
  // position limit still comes from the limits in force. A stored 0 for sl_pips is kept as a set
  // value and not mistaken for a missing one.
  struct Case {
    Json stored;
    const char* key;
    Json want;
  } cases[] = {
      {Json::object(), "risk_level", "balanced"},
      {Json::object(), "max_position_size", 0.1},
      {Json::object(), "max_open_positions", 4},
      {Json::object(), "min_confidence", 68.0},
      {Json::object(), "account_total_loss_stop_pct", 30.0},
      {{{"max_position_size", 0.05}}, "risk_level", "conservative"},
      {{{"max_position_size", 0.05}}, "sl_pips", 20},
      {{{"max_position_size", 0.05}}, "max_open_positions", 4},
      {{{"max_open_positions", 2}}, "max_open_positions", 2},
      {{{"min_confidence_threshold", 0.65}}, "min_confidence", 65.0},
      {{{"sl_pips", 0}}, "sl_pips", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump() + " " + c.key);
    EXPECT_EQ(_override_params_view(c.stored, in_force)[c.key], c.want);
  }
}

// One set of limits: what the settings view, the effective-parameter view
// and the runtime view show is what the daemon's next order is held to, as
// a limit changes (the shipped rules, then the user's overrides and the
// chat's per-trade risk).
TEST_F(StrategyRoutesTest, EveryRouteShowsTheLimitsTheNextOrderIsHeldTo) {
  // The shipped rules give the starting figures for every step: 0.05 lots, confidence 0.68 and
  // four positions.
  write_file(config("strategy_rules_v3.json"),
             Json{{"risk_governor", {{"min_confidence", 0.68}, {"max_positions", 4}}},
                  {"position_sizing", {{"base_lots", 0.05}, {"max_lots", 0.05}}}}
                 .dump());
  // Each step replaces the whole override file, so a limit that it does not name falls back to the
  // shipped rules. That is why the third step is at 0.68 and four positions again. In the last
  // step 0.8 and 0.3 both apply to the risk per trade, and the lower one holds.
  struct Step {
    const char* name;
    Json overrides;
    double lots, confidence, risk_pct;
    long long positions;
  } steps[] = {
      {"the shipped rules", Json::object(), 0.05, 0.68, 0.8, 4},
      {"the user's limits",
       Json{{"max_position_size", 0.03}, {"max_open_positions", 2}, {"min_confidence_threshold", 0.75}}, 0.03, 0.75,
       0.8, 2},
      {"the chat's per-trade risk",
       Json{{"max_position_size", 0.03}, {"global_limits", {{"max_risk_per_trade_pct", 0.02}}}}, 0.03, 0.68, 0.02, 4},
      {"a file whose clamp rule holds a lower figure than its global limit",
       Json{{"global_limits", {{"max_risk_per_trade_pct", 0.8}}},
            {"decision_rules",
             {{{"when", {{"action", "OPEN"}, {"risk_per_trade_pct_gt", 0.3}}},
               {"result", "CLAMPED"},
               {"clamp", {{"volume_lots", "scale_to_risk_limit"}}}}}}},
       0.05, 0.68, 0.3, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    write_file(config("risk_governor_rules.json"), step.overrides.dump());
    // The file was written directly and not through a route, so the parameter code is told that
    // its files changed before the limits are read.
    core::note_param_files_changed();
    // What the daemon holds the next order to.
    const risk::RiskLimitsInForce in_force = risk::risk_limits_in_force();
    EXPECT_DOUBLE_EQ(in_force.max_position_size, step.lots);
    EXPECT_EQ(in_force.max_open_positions, step.positions);
    EXPECT_DOUBLE_EQ(in_force.min_confidence, step.confidence);
    EXPECT_DOUBLE_EQ(in_force.max_risk_per_trade_pct, step.risk_pct);
    // The settings view.
    const Json params = call("GET", "/api/params").body["params"];
    EXPECT_EQ(params["max_position_size"], step.lots);
    EXPECT_EQ(params["max_open_positions"], step.positions);
    // This view uses percentages, so the fraction is multiplied by 100. The comparison allows for
    // rounding, as 0.68 has no exact binary form.
    EXPECT_DOUBLE_EQ(params["min_confidence"].get<double>(), step.confidence * 100.0);
    // The effective-parameter view and the runtime view's governor.
    const Json effective = call("GET", "/api/runtime/effective-params").body["governor"];
    const Json runtime = _build_risk_governor_snapshot(Json{{"isRunning", false}})["governor"];
    // Both views must agree with the limits in force under the same keys, so one set of checks
    // runs over the two.
    for (const Json* governor : {&effective, &runtime}) {
      EXPECT_EQ((*governor)["maxPositionSize"], step.lots) << governor->dump();
      EXPECT_EQ((*governor)["maxOpenPositions"], step.positions) << governor->dump();
      EXPECT_DOUBLE_EQ((*governor)["minConfidenceThreshold"].get<double>(), step.confidence) << governor->dump();
      EXPECT_DOUBLE_EQ((*governor)["maxRiskPerTradePct"].get<double>(), step.risk_pct) << governor->dump();
    }
  }
}

TEST_F(StrategyRoutesTest, SavingAndResettingOverrides) {
  // Taken before anything is saved, so that the reset at the end can be compared with the
  // untouched state.
  const Json first = call("GET", "/api/params").body["params"];
  // Most figures are out of range on purpose. The size 0.004 is raised to 0.01, zero positions to
  // 1, a confidence of 0 is stored as 70, and a total loss stop of 150 is cut to 100.
  const Json body = {{"risk_level", " Aggressive "}, {"max_position_size", 0.004}, {"max_open_positions", 0},
                     {"sl_pips", 30},   {"tp_pips", 60},  {"human_in_the_loop", true},
                     {"min_confidence", 0}, {"account_total_loss_stop_pct", 150}};
  const Json saved = post("/api/params", body);
  ASSERT_EQ(saved["success"], true) << saved.dump();
  const Json stored = read_json_file(config("risk_governor_rules.json"));
  EXPECT_EQ(stored["risk_level"], "aggressive");
  EXPECT_EQ(stored["max_position_size"], 0.01);
  EXPECT_EQ(stored["max_open_positions"], 1);
  EXPECT_EQ(stored["min_confidence"], 70.0);
  // The confidence is stored twice, as the percentage 70.0 and as the fraction 0.7. The check
  // through core below shows that the effective threshold follows.
  EXPECT_EQ(stored["min_confidence_threshold"], 0.7);
  EXPECT_EQ(stored["account_total_loss_stop_pct"], 100.0);
  EXPECT_EQ(saved["params"]["min_confidence"], 70.0);
  EXPECT_EQ(core::get_effective_min_confidence_threshold(), 0.7);
  EXPECT_TRUE(base::read_text(config("risk_governor_rules.json"))->ends_with("}\n"));

  EXPECT_EQ(post("/api/params/reset")["success"], true);
  // The whole view must be as it was at the start, so a field left over from the save would show.
  EXPECT_EQ(call("GET", "/api/params").body["params"], first);
}

TEST_F(StrategyRoutesTest, ApplyBestInstallsTheTrainingResultKeepingTheScheduler) {
  // There is no training result yet, so the route answers with an error instead of installing an
  // empty set.
  EXPECT_EQ(post("/api/params/apply_best")["error"], "离线训练结果不存在,请先运行训练");
  // The existing file mixes what must survive, the scheduler and the strategy type, with a history
  // entry that the new parameters replace.
  write_file(logs("effective_params.json"),
             Json{{"history", {{{"x", 1}}}}, {"runtime_scheduler", {{"mode", "single_active"}}},
                  {"strategy_type", "wyckoff"}}
                 .dump());
  write_file(app.app_dir() / "data" / "offline" / "best_params.json",
             Json{{"best_params", {{"sl_atr", 1.8}, {"tp_rr", 2.4}}},
                  {"stats", {{"total_trades", 42}, {"win_rate", 55.25}, {"total_pnl", 120.5}}}}
                 .dump());
  const Json r = post("/api/params/apply_best");
  EXPECT_EQ(r["message"], "已应用训练最优参数(2项)");
  EXPECT_EQ(r["stats"]["total_trades"], 42);
  const Json eff = effective();
  EXPECT_EQ(eff["approved_count"], 2);
  // One suggestion is made for each trained parameter, so two parameters give an approved count of
  // 2.
  ASSERT_EQ(eff["suggestions"].size(), 2u);
  EXPECT_EQ(eff["suggestions"][1]["id"], "TRAINING_BEST");
  // 55.25 is exact in binary and lies halfway between two printed values; the tie goes to the even
  // digit, giving 55.2 and not 55.3.
  EXPECT_EQ(eff["suggestions"][1]["note"], "来源:离线训练(42笔,胜率55.2%)");
  EXPECT_EQ(eff["history"], Json::array());
  EXPECT_EQ(eff["runtime_scheduler"]["mode"], "single_active");
  EXPECT_EQ(eff["strategy_type"], "wyckoff");
  // Read back through the parameter code, which shows that the installed value takes effect and is
  // not merely stored.
  EXPECT_EQ(core::get_effective_param("tp_rr"), 2.4);
  EXPECT_EQ(_extract_param_map(eff), Json({{"sl_atr", 1.8}, {"tp_rr", 2.4}}));
}

// sl_atr is in both places and the applied 2.0 wins over 1.5. be_trigger has a null applied value,
// so the suggested 1.8 is used. tp_rr has no suggestion and keeps 2.0.
TEST(ExtractParamMap, SuggestionsLayOverParams) {
  const Json payload = {{"params", {{"sl_atr", 1.5}, {"tp_rr", 2.0}}},
                        {"suggestions",
                         {{{"param", "sl_atr"}, {"applied_value", 2.0}},
                          {{"param", "be_trigger"}, {"applied_value", nullptr}, {"suggested_value", 1.8}}}}};
  const Json map = core::extract_param_map(payload);
  EXPECT_EQ(map["sl_atr"], 2.0);
  EXPECT_EQ(map["be_trigger"], 1.8);
  EXPECT_EQ(map["tp_rr"], 2.0);
  // Input that is not an object gives an empty map, so callers can look up keys without checking
  // the kind first.
  EXPECT_EQ(core::extract_param_map(Json::array()), Json::object());
}

TEST_F(StrategyRoutesTest, EffectiveViewNamesEachSource) {
  // The two keys disagree on purpose, so the result shows which was read. 80 is taken as a
  // percentage and becomes the fraction 0.8; had the other key been used, the view would show 75.
  write_file(config("risk_governor_rules.json"), Json{{"min_confidence", 0.75}, {"min_confidence_threshold", 80}}.dump());
  const Json view = call("GET", "/api/runtime/effective-params").body;
  // The threshold the risk manager reads (min_confidence_threshold before
  // min_confidence), shown once, as a fraction and as a percentage.
  EXPECT_EQ(view["governor"]["minConfidencePct"], 80.0);
  EXPECT_EQ(view["governor"]["minConfidenceThreshold"], 0.8);
  EXPECT_EQ(view["fieldSources"]["minConfidencePct"]["source"], "override_config");
  EXPECT_EQ(view["fieldSources"]["minConfidencePct"]["sourcePath"], core::override_config_path().string());
  // The override file says nothing about the stop, so the view must not credit that file, and the
  // path is left empty.
  EXPECT_NE(view["fieldSources"]["slPips"]["source"], "override_config");
  EXPECT_EQ(view["fieldSources"]["slPips"]["sourcePath"], "");
  EXPECT_EQ(view["sourceFiles"]["schemaDefaultsFile"], "");
  EXPECT_TRUE(view["runtimeIdentity"]["installedRuntime"].is_boolean());
  EXPECT_EQ(view["status"]["ready"], true);
  EXPECT_TRUE(view.contains("snapshot_id"));
}

// ---- decision policy ----

TEST_F(StrategyRoutesTest, DecisionPolicyMergesSectionsAndReachesTheRuleFilesAndContract) {
  // Starts from the policy the route itself returns, so the first post sends a complete macro
  // section with just the guard altered.
  Json policy = call("GET", "/api/strategy/decision_policy").body["decision_policy"];
  policy["macro"]["direction_loss_guard"]["enabled"] = true;
  policy["macro"]["direction_loss_guard"]["lookback"] = 12;
  post("/api/strategy/decision_policy", {{"macro", policy["macro"]}});
  // Read back after the first post, as the baseline for the sections that the second post does not
  // mention.
  const Json stored_macro = call("GET", "/api/strategy/decision_policy").body["decision_policy"]["macro"];

  // Posts the guard with one key and leaves out the rest of macro. Sections not named keep their
  // stored values, but the named one is filled from the defaults, so the lookback of 12 saved
  // above does not carry over into it.
  const Json r = post("/api/strategy/decision_policy",
                      {{"macro", {{"direction_loss_guard", {{"enabled", false}}}}}, {"execution", {{"min_confidence", 72}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["message"], "多 agent 与多策略协同配置已更新");
  const Json macro = r["decision_policy"]["macro"];
  const Json defaults = _default_decision_policy()["macro"]["direction_loss_guard"];
  for (const auto& [k, v] : defaults.items())
    if (k != "enabled") EXPECT_EQ(macro["direction_loss_guard"][k], v) << k;
  EXPECT_EQ(macro["direction_loss_guard"]["enabled"], false);
  for (const auto& [k, v] : stored_macro.items())
    if (k != "direction_loss_guard") EXPECT_EQ(macro[k], v) << k;

  // One posted 72 has to reach several readers: the override file holds it as 72.0 and as 0.72,
  // the shipped-rule file as 0.72, and the effective threshold follows.
  EXPECT_EQ(r["decision_policy"]["execution"]["min_confidence"], 0.72);
  const Json overrides = read_json_file(config("risk_governor_rules.json"));
  EXPECT_EQ(overrides["min_confidence"], 72.0);
  EXPECT_EQ(overrides["min_confidence_threshold"], 0.72);
  EXPECT_EQ(read_json_file(_strategy_rules_file())["risk_governor"]["min_confidence"], 0.72);
  EXPECT_EQ(core::get_effective_min_confidence_threshold(), 0.72);
  // The agents read their own contract file, so the policy must be written there too and not just
  // into the rule files.
  const Json contract = read_json_file(market::agent_decision_contract_path());
  EXPECT_EQ(contract["decision_policy"]["macro"]["direction_loss_guard"]["enabled"], false) << contract.dump();

  // Out-of-range values are clamped, not refused: 0.3 is raised to the floor of 0.5, and 99, read
  // as a percentage, is 0.99 and is cut to 0.95.
  struct Case {
    Json posted;
    double stored;
  } clamps[] = {{0.3, 0.5}, {99, 0.95}};
  for (const auto& c : clamps) {
    SCOPED_TRACE(c.posted.dump());
    post("/api/strategy/decision_policy", {{"execution", {{"min_confidence", c.posted}}}});
    EXPECT_EQ(read_json_file(config("risk_governor_rules.json"))["min_confidence_threshold"], c.stored);
  }
  // A text where a number is needed ends in 500, and the file comparison shows that this happens
  // before anything is saved.
  const auto before = files();
  EXPECT_EQ(call("POST", "/api/strategy/decision_policy", {{"execution", {{"min_confidence", "high"}}}}).status, 500);
  EXPECT_EQ(files(), before);
}

TEST_F(StrategyRoutesTest, TheShippedRulesCopySeedsTheStorageCopyAndStaysUntouched) {
  const fs::path code = app.app_dir().parent_path() / "code";
  const std::string shipped_text = Json{{"risk_governor", {{"max_daily_loss", 3}}}, {"position_sizing", {{"base", 1}}}}.dump();
  write_file(code / "config" / "strategy_rules_v3.json", shipped_text);
  // Takes the detected environment and changes just the kind and the source folder, which is what
  // makes the rules lookup find the shipped copy.
  core::RunEnvironment run = core::detect_run_environment();
  run.kind = core::RunKind::development;
  run.source_dir = code;
  core::set_run_environment(run);
  // Nothing has been saved yet, so the lookup falls back to the shipped file. The save below
  // creates the copy in the configuration folder.
  EXPECT_EQ(_strategy_rules_file(), code / "config" / "strategy_rules_v3.json");
  post("/api/strategy/decision_policy", {{"execution", {{"min_confidence", 0.8}}}});
  // The run environment is shared by the whole process, so it is put back before the checks.
  core::set_run_environment(std::nullopt);
  EXPECT_EQ(testing::read_file(code / "config" / "strategy_rules_v3.json"), shipped_text);
  const Json stored = read_json_file(config("strategy_rules_v3.json"));
  // The new key is added beside the shipped max_daily_loss, and position_sizing is carried over
  // whole: the copy starts from the shipped content and not from an empty file.
  EXPECT_EQ(stored["risk_governor"], Json({{"max_daily_loss", 3}, {"min_confidence", 0.8}}));
  EXPECT_EQ(stored["position_sizing"], Json({{"base", 1}}));
}

// ---- rule files under concurrent use ----

TEST_F(StrategyRoutesTest, RuleFileSavesNeitherTearNorLoseEachOther) {
  const fs::path path = config("risk_governor_rules.json");
  // A valid empty object is in place before the reader starts, so a missing file cannot be counted
  // as a torn one.
  write_file(path, "{}\n");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Reads without any lock while the writers save. A missing, unparsable or non-object text is
  // counted, and the count is checked later on the main thread.
  std::thread reader([&] {
    while (!done) {
      const auto text = base::read_text(path);
      if (!text || !base::parse_json(*text) || !base::parse_json(*text)->is_object()) ++torn;
    }
  });
  // Each save adds a key of its own, a0 to a24 and b0 to b24. If one writer saved over a state it
  // had read before the other's save, a key would be lost.
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < 25; ++i)
      update_rule_file(path, [&](Json& m) { m[prefix + std::to_string(i)] = i; });
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  // Set after both writers have been joined, so the reader can run alongside all the saves. It is
  // then joined before the count is read.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Two writers with 25 keys each make 50; fewer would mean that an update was lost.
  EXPECT_EQ(read_json_file(path).size(), 50u);
}

TEST_F(StrategyRoutesTest, ADamagedOverrideFileIsKeptBesideTheSavedOne) {
  // The text breaks off inside a string, like a file whose write was cut short, so it cannot be
  // parsed or merged.
  write_file(config("risk_governor_rules.json"), "{\"risk_level\": \"agg");
  const Json body = {{"risk_level", "balanced"}, {"max_position_size", 0.1}, {"max_open_positions", 2},
                     {"sl_pips", 40},           {"tp_pips", 80},             {"human_in_the_loop", false},
                     {"min_confidence", 70},    {"account_total_loss_stop_pct", 30}};
  ASSERT_EQ(post("/api/params", body)["success"], true);
  // The saved file holds a complete set again. It has more keys than the eight posted, as the
  // confidence is also stored as a fraction.
  EXPECT_EQ(read_json_file(config("risk_governor_rules.json")).size(), 10u);
  bool kept = false;
  // The kept copy has a changing part in the middle of its name, so the folder is searched by
  // beginning and ending. Its bytes must equal the damaged text, so that nothing the user had is
  // lost.
  for (const auto& e : fs::directory_iterator(folders.config_dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("risk_governor_rules.corrupt.") && name.ends_with(".json")) {
      kept = true;
      EXPECT_EQ(base::read_text(e.path()), "{\"risk_level\": \"agg");
    }
  }
  EXPECT_TRUE(kept);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
