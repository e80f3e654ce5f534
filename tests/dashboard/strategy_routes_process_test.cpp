// The built executable's dashboard over loopback runs a strategy: the list,
// a deploy and a refused body, the risk panel and the decision policy; then
// one pipeline cycle against the advisor stand-in picks the deployed
// instance and the saved minimum confidence up from the files the routes
// wrote.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "support/build_paths.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

// Holds one reply. The body stays null when the text is not JSON, while the status is still kept,
// so a test can tell a failed call from an odd body.
struct Answer {
  int status = 0;
  Json body;
};

// A null body goes out as empty text, not as the word null, which lets one helper serve both GET
// and POST. The port comes from the running engine, so calls belong after start() and
// wait_ready().
Answer send(const EngineProcess& e, const std::string& method, const std::string& path, const Json& body = Json()) {
  const std::string text = body.is_null() ? std::string() : body.dump();
  const auto reply = http_call(e.port(), method, path, "Content-Type: application/json\r\n", text);
  return {reply.status, base::parse_json(reply.body).value_or(Json())};
}

TEST(StrategyRoutesProcess, DeployAndPolicyReachTheNextPipelineCycle) {
  EngineProcess e;
  const fs::path files = e.root() / "files";
  fs::create_directories(files);
  // The same folder is later given to the advisor as --files, so the engine's configuration and
  // the feed meet in one place.
  testing::write_file(e.app() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  // wyckoff gets a row that is both in the paper stage and approved, which deploy demands.
  // boll_band gets no row, so the deploy attempt below is refused for lack of review.
  testing::write_file(e.app() / "config" / "unified_strategy_state.json",
                      Json{{"schema_version", 1},
                           {"strategies", {{"wyckoff", {{"lifecycle_stage", "paper"}, {"review_status", "approved"}}}}},
                           // The shipped instance, paused by the user.
                           {"instances",
                            {{"ema_macd_main",
                              {{"instance_id", "ema_macd_main"}, {"strategy_id", "ema_macd"}, {"status", "paused"},
                               {"allocation", 1.0}}}}}}
                          .dump());
  e.start();
  // The start-up log is printed on failure because the reason a child process did not come up is
  // found there, not in this process.
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");

  const Answer list = send(e, "GET", "/api/strategy/list");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["strategies"].size(), 9u);
  EXPECT_EQ(list.body["strategies"][1]["id"], "wyckoff");

  // A body without its required field: 422 and nothing deployed.
  const Answer refused = send(e, "POST", "/api/strategy/deploy", Json{{"allocation", 0.5}});
  EXPECT_EQ(refused.status, 422);
  // The refusal names where the fault lies as a path: the body first, then the missing field.
  EXPECT_EQ(refused.body["detail"][0]["loc"], Json({"body", "strategy_id"}));
  const Answer unreviewed = send(e, "POST", "/api/strategy/deploy", Json{{"strategy_id", "boll_band"}});
  EXPECT_EQ(unreviewed.body["error"], "该策略尚未通过审核，不能直接部署");

  const Answer deployed = send(e, "POST", "/api/strategy/deploy", Json{{"strategy_id", "wyckoff"}, {"allocation", 2.5}});
  ASSERT_EQ(deployed.body["success"], true) << deployed.body.dump();
  const Json unified = testing::read_json_file(e.app() / "config" / "unified_strategy_state.json");
  // Two rows are the paused instance seeded above plus the new one, which also shows that the two
  // refused deploys added nothing.
  ASSERT_EQ(unified["instances"].size(), 2u) << unified["instances"].dump();
  std::string iid;
  // The instance id is made during the deploy, so it is looked up by strategy. The checks on the
  // pipeline cycle need it again.
  for (const auto& [id, inst] : unified["instances"].items())
    if (inst["strategy_id"] == "wyckoff") iid = id;
  ASSERT_FALSE(iid.empty()) << unified["instances"].dump();
  // The posted 2.5 is above the range and is stored as 1.0.
  EXPECT_EQ(unified["instances"][iid]["allocation"], 1.0);
  const Json effective = testing::read_json_file(e.app() / "logs" / "effective_params.json");
  EXPECT_EQ(effective["runtime_scheduler"]["mode"], "single_active");
  EXPECT_EQ(effective["strategy_type"], "wyckoff");
  EXPECT_EQ(send(e, "GET", "/api/strategy/status").body["configured_strategy"], "wyckoff");

  // The policy route accepts a percentage and keeps a fraction: 72 becomes 0.72. The parameter
  // route shows the same limit as 72.0.
  const Answer policy =
      send(e, "POST", "/api/strategy/decision_policy", Json{{"execution", {{"min_confidence", 72}}}});
  ASSERT_EQ(policy.body["success"], true) << policy.body.dump();
  EXPECT_EQ(policy.body["decision_policy"]["execution"]["min_confidence"], 0.72);
  const Answer params = send(e, "GET", "/api/params");
  EXPECT_EQ(params.body["params"]["min_confidence"], 72.0);

  // One pipeline cycle on the advisor's feed (its quote held at the bar's
  // close, the market the scheduler's choice was written for), on the same
  // folders.
  base::SpawnOptions quiet;
  // Nobody reads the advisor's output here, so it is dropped; an unread pipe could fill up and
  // stall the child.
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  base::Child advisor =
      base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--interval", "0.2", "--held-quote"}, quiet);
  const fs::path bridge = files / "pelmora" / "bridge";
  // The cycle runs with --once and gets no second try, so it must not start before the feed has
  // written its first snapshot.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(bridge / "market_snapshot.json"); }));
  // PELMORA_APP_DIR names the engine's own folder, which is how a separate process comes to read
  // the files the routes wrote. The map is passed by address and must live until run() returns.
  base::EnvMap env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                      {"HOME", e.home().string()},
                      {"PELMORA_APP_DIR", e.app().string()},
                      {"PMR_RUNTIME_GATE_PASSED", "1"}};
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 120;
  o.cwd = e.root();
  const auto cycle = base::run({PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "unused.json", "--output-path",
                                "data/outbox/signal.json", "--source", "ea_feed", "--runtime-intent", "paper_trade",
                                "--execution-mode", "mock", "--symbol", "XAUUSD", "--once"},
                               o);
  // The advisor is stopped before the return code is asserted, since a failed ASSERT leaves the
  // test at once and would skip this.
  advisor.terminate();
  advisor.wait();
  ASSERT_EQ(cycle.returncode, 0) << cycle.err;
  const Json snapshot = testing::read_json_file(e.app() / "logs" / "runtime_scheduler_snapshot.json");
  // The cycle ran the deployed instance alone (the shipped one is paused).
  EXPECT_EQ(snapshot["mode"], "single_active");
  // The reason carries the id found after the deploy, tying the scheduler's choice to that
  // instance and not just to its strategy.
  EXPECT_EQ(snapshot["reason"], "single_running_instance:" + iid);
  EXPECT_EQ(snapshot["selected_instance_id"], iid);

  // The last check reads the threshold inside the test process. The folder is cached, so the cache
  // is reset after setting the variable, and again after unsetting it so that later tests do not
  // inherit this folder.
  testing::EnvGuard here;
  here.set("PELMORA_APP_DIR", e.app().string());
  core::reset_app_dir_cache();
  EXPECT_EQ(core::get_effective_min_confidence_threshold(), 0.72);
  here.unset("PELMORA_APP_DIR");
  core::reset_app_dir_cache();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
