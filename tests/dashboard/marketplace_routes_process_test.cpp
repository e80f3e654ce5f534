// The built executable's dashboard over loopback: the marketplace list, the
// review decisions on the market rows and the review board, the promotion
// to paper and what deploy then still refuses; the parameter routes with
// their paper-mode gate and runtime safety lock (an open position in the
// runtime open guard, a stand-in daemon named by the pid file), versions,
// clones, comparison and presets; deletes; and a parameter apply racing a
// decision-policy save.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

struct Answer {
  int status = 0;
  Json body;
};

Answer send(const EngineProcess& e, const std::string& method, const std::string& path, const Json& body = Json()) {
  const std::string text = body.is_null() ? std::string() : body.dump();
  const auto reply = http_call(e.port(), method, path, "Content-Type: application/json\r\n", text);
  return {reply.status, base::parse_json(reply.body).value_or(Json())};
}

Json row(const Json& strategies, const std::string& id) {
  for (const Json& r : strategies)
    if (r["id"] == id) return r;
  return Json();
}

void write_state(const EngineProcess& e, const Json& strategies, const Json& instances = Json::object()) {
  testing::write_file(e.app() / "config" / "unified_strategy_state.json",
                      Json{{"schema_version", 1}, {"strategies", strategies}, {"instances", instances}}.dump());
}

Json stored_row(const EngineProcess& e, const std::string& id) {
  return testing::read_json_file(e.app() / "config" / "unified_strategy_state.json")["strategies"][id];
}

Json apply(const EngineProcess& e, const std::string& sid, const Json& params) {
  Json list = Json::array();
  for (auto it = params.begin(); it != params.end(); ++it)
    list.push_back(Json{{"key", it.key()}, {"value", it.value()}});
  const Answer a = send(e, "POST", "/api/strategy/params/apply", Json{{"strategy_id", sid}, {"params", list}});
  EXPECT_EQ(a.status, 200) << a.body.dump();
  return a.body;
}

// A process that lives for a minute (or until SIGTERM); `daemon` gives it
// the daemon role's command-line element. One shell, started by one exec:
// once its command line shows the script, it is the one the engine reads
// for good. (A `python3` found on PATH may be a version manager's shim that
// execs several times, and between two execs the engine reads another
// program's command line, or none.)
base::Child stand_in(bool daemon) {
  const std::string script = "trap 'kill $!; exit 0' TERM; sleep 60 & wait";
  std::vector<std::string> args{"/bin/sh", "-c", script, "stand-in"};
  if (daemon) args.push_back("--daemon-pipeline");
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  base::Child child = base::popen(args, quiet);
  // The engine reads the stand-in's command line: wait until it is its own.
  EXPECT_TRUE(testing::wait_for_command_line(child.pid(), script));
  return child;
}

TEST(MarketplaceRoutesProcess, ListReviewPromoteAndExplain) {
  EngineProcess e;
  write_state(e,
              {{"rsi_extreme", {{"lifecycle_stage", "marketplace"}, {"review_status", "pending"}}},
               {"fresh_c",
                {{"is_custom", true},
                 {"lifecycle_stage", "marketplace"},
                 {"review_status", "pending"},
                 {"display_name", "Fresh"},
                 {"evaluation", {{"score", 7}}}}},
               {"row_only", {{"is_custom", true}, {"lifecycle_stage", "marketplace"}, {"review_status", "approved"}}},
               {"held", {{"is_custom", true}, {"lifecycle_stage", "marketplace"}, {"review_status", "approved"}}}},
              {{"held_1", {{"instance_id", "held_1"}, {"strategy_id", "held"}, {"status", "paused"}}}});
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");

  const Answer list = send(e, "GET", "/api/strategy/marketplace");
  ASSERT_EQ(list.body["ok"], true) << list.body.dump();
  EXPECT_EQ(list.body["by_stage"], list.body["byStage"]);
  EXPECT_EQ(row(list.body["strategies"], "rsi_extreme")["isDeployed"], false);
  EXPECT_EQ(row(list.body["strategies"], "rsi_extreme")["survival_state"]["status"], "not_in_paper");
  EXPECT_EQ(row(list.body["strategies"], "held")["isDeployed"], true);
  const Json budget = send(e, "GET", "/api/strategy/risk-budget").body;
  EXPECT_EQ(budget["success"], true) << budget.dump();
  EXPECT_EQ(budget["health_scores"]["held_1"]["instance_id"], "held_1");
  EXPECT_EQ(budget["voting_weights"]["held_1"], 1.0);
  const Answer workbench = send(e, "GET", "/api/workbench/strategy/marketplace?force_refresh=true");
  EXPECT_EQ(workbench.body["marketplace"]["runtimeScheduler"]["mode"], "multi_active") << workbench.body.dump();
  EXPECT_EQ(workbench.body["marketplace"]["runtimeInstances"][0]["instance_id"], "held_1");

  // Approving a strategy the board never saw registers it, then approves it.
  const Answer approved = send(e, "POST", "/api/strategy/review", Json{{"strategy_id", " fresh_c "}, {"notes", "ok"}});
  EXPECT_EQ(approved.body["review"]["status"], "approved") << approved.body.dump();
  EXPECT_EQ(approved.body["reason"], "reviewed by admin | ok");
  EXPECT_EQ(approved.body["from"], "marketplace");
  EXPECT_EQ(stored_row(e, "fresh_c")["review_status"], "approved");
  const Json board = testing::read_json_file(e.app() / "logs" / "strategy_review_board.json");
  EXPECT_EQ(board["queue"]["fresh_c"]["status"], "approved") << board.dump();
  EXPECT_EQ(board["queue"]["fresh_c"]["sandbox_result"], (Json{{"score", 7}}));
  EXPECT_EQ(send(e, "POST", "/api/strategy/promote-to-paper", Json{{"strategy_id", "fresh_c"}}).body["to"], "paper");

  // A built-in needs no approval to reach paper; deploying it still does.
  const Answer promoted = send(e, "POST", "/api/strategy/promote-to-paper", Json{{"strategy_id", "rsi_extreme"}});
  EXPECT_EQ(
      promoted.body,
      (Json{{"ok", true}, {"success", true}, {"from", "marketplace"}, {"to", "paper"}, {"reason", "manual_deploy"}}));
  EXPECT_EQ(send(e, "POST", "/api/strategy/deploy", Json{{"strategy_id", "rsi_extreme"}}).body["error"],
            "该策略尚未通过审核，不能直接部署");

  struct Refusal {
    const char* method;
    std::string path;
    Json body;
    Json answer;
  };
  const std::vector<Refusal> refusals = {
      {"POST", "/api/strategy/promote-to-paper", Json{{"strategy_id", "row_only"}},
       Json{{"ok", false}, {"success", false}, {"error", "该策略尚未通过审核，不能晋级到 paper"}}},
      {"POST", "/api/strategy/review/withdraw", Json{{"strategy_id", "held"}},
       Json{{"ok", false}, {"success", false}, {"error", "已有运行实例的策略不能撤回审核"}}},
      {"POST", "/api/strategy/review", Json{{"strategy_id", "  "}},
       Json{{"ok", false}, {"error", "strategy_id 不能为空"}}},
      {"POST", "/api/strategy/review", Json{{"strategy_id", "nope"}},
       Json{{"ok", false}, {"error", "未找到策略: nope"}}},
      {"POST", "/api/strategy/review/reject", Json{{"strategy_id", "fresh_c"}},
       Json{{"ok", false}, {"success", false}, {"error", "请填写驳回原因"}}},
      {"POST", "/api/strategy/review/request-revision", Json{{"strategy_id", "fresh_c"}, {"notes", " "}},
       Json{{"ok", false}, {"success", false}, {"error", "请填写修改意见"}}},
      {"GET", "/api/strategy/review/explain?strategy_id=nope", Json(),
       Json{{"ok", false}, {"success", false}, {"error", "未找到策略: nope"}}},
      {"GET", "/api/strategy/paper/feedback?strategy_id=nope", Json(),
       Json{{"ok", false}, {"success", false}, {"error", "未找到策略: nope"}}},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(send(e, r.method, r.path, r.body).body, r.answer) << r.path;

  // Rejecting with notes alone: the notes are the reason; the row returns to
  // the marketplace and the board follows.
  const Answer rejected =
      send(e, "POST", "/api/strategy/review/reject", Json{{"strategy_id", "fresh_c"}, {"notes", "too risky"}});
  EXPECT_EQ(rejected.body["reason"], "too risky");
  EXPECT_EQ(rejected.body["from"], "paper");
  EXPECT_EQ(rejected.body["review"]["status"], "rejected");
  const Json fresh = stored_row(e, "fresh_c");
  EXPECT_EQ(fresh["lifecycle_stage"], "marketplace");
  EXPECT_EQ(fresh["review_notes"], "too risky");
  const Answer explained = send(e, "GET", "/api/strategy/review/explain?strategy_id=fresh_c");
  EXPECT_EQ(explained.body["explanation"]["next_action"], "修正策略并重新提交");
  const Answer feedback = send(e, "GET", "/api/strategy/paper/feedback?strategy_id=rsi_extreme");
  EXPECT_EQ(feedback.body["feedback"]["survival"]["status"], "warmup");
  EXPECT_EQ(feedback.body["feedback"]["survival"]["score"], 42.0);
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(MarketplaceRoutesProcess, ParameterGatesVersionsClonesPresetsAndDeletes) {
  EngineProcess e;
  write_state(e, {{"wyckoff",
                   {{"lifecycle_stage", "paper"},
                    {"review_status", "approved"},
                    {"current_version", "1.2.9"},
                    {"template", {{"timeframe", "M5"}}}}},
                  {"v25",
                   {{"lifecycle_stage", "marketplace"},
                    {"current_version", "2.5"},
                    {"is_custom", true},
                    {"review_status", "approved"}}}});
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const fs::path guard = e.app() / "data" / "runtime_open_guard.json";
  const fs::path pid_file = e.app() / "logs" / "gold_trader.pid";
  const Json cold{{"trend_mode.long.min_adx", 30}};
  const Json warm{{"trend_mode.long.confidence_boost", 0.1}};

  // A batch whose params are not a list of {key, value} is refused before anything runs.
  const Answer misfit =
      send(e, "POST", "/api/strategy/params/apply", Json{{"strategy_id", "wyckoff"}, {"params", {{"key", "x"}}}});
  EXPECT_EQ(misfit.status, 422);
  EXPECT_EQ(misfit.body["detail"][0]["loc"], Json::array({"body", "params"}));
  // Paper mode, then the runtime safety lock with an open position.
  const Json paper = apply(e, "wyckoff", {{"trend_mode.long.conditions", Json::array({"ema9 > ema21"})}});
  EXPECT_EQ(paper["error"], "修改包含关键风控参数，必须先进入 Paper Mode 运行 3 天验证");
  EXPECT_EQ(paper["paper_mode_required_for"], Json::array({"trend_mode.long.conditions"}));
  EXPECT_EQ(apply(e, "wyckoff", {{"trend_mode.long.min_adx", 5}})["error"], "参数校验未通过");
  testing::write_file(guard, Json{{"position_open", true}}.dump());
  const Json locked = apply(e, "wyckoff", cold);
  EXPECT_EQ(locked["error"], "参数运行时安全锁已激活");
  EXPECT_EQ(locked["runtime_safety"]["has_positions"], true);
  EXPECT_EQ(locked["runtime_safety"]["engine_busy"], false);
  // A preset holding the same key is held by the same lock.
  ASSERT_EQ(send(e, "POST", "/api/strategy/presets/save",
                 Json{{"name", "Cold One"}, {"strategy_id", "wyckoff"}, {"params_snapshot", cold}})
                .body["preset_id"],
            "cold_one");
  EXPECT_EQ(send(e, "POST", "/api/strategy/presets/apply?preset_id=cold_one&target_strategy_id=wyckoff").body["error"],
            "参数运行时安全锁已激活");
  fs::remove(guard);

  {
    // A stand-in daemon named by the pid file: busy, so cold keys wait and
    // warm ones pass.
    base::Child daemon = stand_in(true);
    testing::write_file(pid_file, std::to_string(daemon.pid()));
    EXPECT_EQ(apply(e, "wyckoff", cold)["runtime_safety"]["engine_busy"], true);
    EXPECT_EQ(apply(e, "wyckoff", warm)["success"], true);
    daemon.terminate();
    daemon.wait();
    // A pid file naming some other process: idle.
    base::Child other = stand_in(false);
    testing::write_file(pid_file, std::to_string(other.pid()));
    EXPECT_EQ(apply(e, "wyckoff", cold)["success"], true);
    other.terminate();
    other.wait();
  }

  // Versions: one patch step per apply (two applies so far passed).
  EXPECT_EQ(stored_row(e, "wyckoff")["current_version"], "1.2.11");
  EXPECT_EQ(apply(e, "wyckoff", {{"strategy.timeframe", "M15"}})["new_version"], "1.2.12");
  EXPECT_EQ(apply(e, "v25", {{"strategy.timeframe", "H1"}})["new_version"], "1.0.1");
  const Json ghost = apply(e, "ghost", {{"strategy.execution_baseline.timeframe", "M5"}});
  EXPECT_EQ(ghost["new_version"], "1.0.1");
  EXPECT_EQ(stored_row(e, "ghost")["template"], (Json{{"execution_baseline.timeframe", "M5"}}));
  const Json history = send(e, "GET", "/api/strategy/history/wyckoff").body;
  EXPECT_EQ(history["versions"].back()["params_changed"], Json::array({"strategy.timeframe"}));
  EXPECT_EQ(send(e, "GET", "/api/strategy/history/none_such").body["error"], "未知策略: none_such");

  const Json compared = send(e, "GET", "/api/strategy/compare?strategy_id_a=wyckoff&strategy_id_b=v25").body;
  ASSERT_GT(compared["diff_count"].get<int>(), 0);
  for (const auto& [key, value] : compared["diff"].items()) EXPECT_EQ(key.rfind("strategy.", 0), 0u) << key;
  EXPECT_EQ(compared["diff"]["strategy.timeframe"], (Json{{"a", "M15"}, {"b", "H1"}}));

  // A clone of an approved paper strategy starts unreviewed in the marketplace.
  const Json clone =
      send(e, "POST", "/api/strategy/clone", Json{{"strategy_id_from", "wyckoff"}, {"new_name", "!!"}}).body;
  const std::string clone_id = clone["strategy_id"].get<std::string>();
  const std::string suffix = clone_id.substr(std::min<std::size_t>(clone_id.size(), 7));
  EXPECT_EQ(clone_id.rfind("clone__", 0), 0u) << clone_id;
  EXPECT_TRUE(!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos) << clone_id;
  const Json cloned = stored_row(e, clone_id);
  EXPECT_EQ(cloned["lifecycle_stage"], "marketplace");
  EXPECT_EQ(cloned["review_status"], "pending");
  EXPECT_EQ(cloned["template"]["strategy_id"], clone_id);
  EXPECT_EQ(send(e, "POST", "/api/strategy/deploy", Json{{"strategy_id", clone_id}}).body["error"],
            "该策略尚未通过审核，不能直接部署");

  // Presets: ids that are not plain names are missing; an empty snapshot
  // stores the flat view.
  testing::write_file(e.app() / "rules.json", Json{{"params", {{"x", 1}}}}.dump());
  for (const std::string id : {"../rules", "sub/x", ".."})
    EXPECT_EQ(send(e, "POST", "/api/strategy/presets/apply?preset_id=" + id + "&target_strategy_id=wyckoff").body,
              (Json{{"success", false}, {"error", "预设不存在: " + id}}));
  EXPECT_EQ(send(e, "POST", "/api/strategy/presets/save",
                 Json{{"name", "Flat"}, {"strategy_id", "wyckoff"}, {"params_snapshot", Json::object()}})
                .body["preset_id"],
            "flat");
  const Json flat_preset = testing::read_json_file(e.app() / "presets" / "flat.json");
  EXPECT_EQ(flat_preset["params"], send(e, "GET", "/api/strategy/params/wyckoff").body["params"]);
  EXPECT_EQ(send(e, "GET", "/api/strategy/presets").body["presets"][1]["id"], "flat");

  struct Delete {
    const char* path;
    const char* id;
    Json error;
  };
  const std::vector<Delete> deletes = {
      {"/api/strategy/delete", "wyckoff", "已进入运行链路的策略不可直接删除，请先撤出部署或回退"},
      {"/api/strategy/delete", clone_id.c_str(), "待审核策略请使用待审核删除入口，避免绕过审核治理规则"},
      {"/api/strategy/delete-pending-review", "v25", "审核已通过的策略不可删除"},
      {"/api/strategy/delete", "v25", nullptr},
      {"/api/strategy/delete-pending-review", clone_id.c_str(), nullptr},
  };
  for (const Delete& d : deletes) {
    const Json answer = send(e, "POST", d.path, Json{{"strategy_id", d.id}}).body;
    if (d.error.is_null()) {
      EXPECT_EQ(answer["success"], true) << d.path << " " << answer.dump();
      EXPECT_TRUE(stored_row(e, d.id).is_null()) << d.id;
    } else {
      EXPECT_EQ(answer["error"], d.error) << d.path << " " << d.id;
    }
  }
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(MarketplaceRoutesProcess, AParameterApplyAndAPolicySaveKeepEachOthersKeys) {
  EngineProcess e;
  write_state(e, {{"wyckoff", {{"lifecycle_stage", "paper"}, {"review_status", "approved"}}}});
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  constexpr int kRounds = 6;
  std::thread policy([&] {
    for (int i = 0; i < kRounds; ++i)
      send(e, "POST", "/api/strategy/decision_policy", Json{{"execution", {{"min_confidence", 70 + i}}}});
  });
  for (int i = 0; i < kRounds; ++i) apply(e, "wyckoff", {{"exit_strategy.race_marker_" + std::to_string(i), i}});
  policy.join();
  const Json rules = testing::read_json_file(e.app() / "config" / "strategy_rules_v3.json");
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(rules["exit_strategy"]["race_marker_" + std::to_string(i)], i);
  EXPECT_EQ(rules["risk_governor"]["min_confidence"], 0.75);
  EXPECT_EQ(e.stop(30.0), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
