// The briefing tool of the built executable: `dozuza_bridge.tool trade`,
// `governance <kind> <file>`, `weekly_review`, `goal_reports` and
// `autonomy_cycle`, with a model on 127.0.0.1 and without one; and a brief
// scheduled from this process, refreshed by a real child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/briefing/briefing_files.hpp"
#include "evolution/runtime_rules_derivation.hpp"
#include "support/build_paths.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution::briefing {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs the built executable as a real process against a temporary app and home directory, so each
// test judges a command by its exit status, its error output and the files it leaves. A test that
// does not call bind_model runs the tool with no model configured.
class BriefingTool : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path app = tmp / "app";
  fs::path home = tmp / "home";
  // The initialiser reads app and home, and members are initialised in declaration order, so env
  // has to stay below both. HOME and PELMORA_APP_DIR lead the child to the temporary directories;
  // PATH falls back to a fixed value when this process has none.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", home.string()},
                   {"PELMORA_APP_DIR", app.string()}};
  testing::FakeHttpServer fake;

  void SetUp() override {
    fs::create_directories(home);
    testing::write_file(app / "logs" / "performance_factors.json",
                        Json{{"quality", {{"ready", true}, {"usable_trade_count", 12}}},
                             {"session", {{"LONDON", {{"trades", 12}, {"win_rate_pct", 58.3}, {"avg_pnl", 4.0}}}}}}
                            .dump());
  }
  // Two files work together: the first defines provider "fakeai" with model "m1", the second ties
  // a role to it as "fakeai/m1". The port of the fake server is known only at run time, so the
  // provider file is written from base_url().
  void bind_model() {
    testing::write_file(app / "config" / "llm_providers.json",
                        Json{{"providers",
                              {{"fakeai",
                                {{"baseUrl", fake.base_url() + "/v1"},
                                 {"api", "openai-completions"},
                                 {"apiKey", "sk-fake-0123456789"},
                                 {"models", Json::array({Json{{"id", "m1"}}})}}}}}}
                            .dump(2));
    testing::write_file(app / "config" / "agent_models.json",
                        Json::array({Json{{"role", "风险管理员"}, {"model", "fakeai/m1"}}}).dump(2));
  }
  // The content is dumped to text first and then placed in the envelope, which is dumped again,
  // because a chat completion carries its answer as a string. The fallback stays in force for
  // later requests until it is replaced.
  void reply(const Json& content) {
    fake.set_fallback(
        {200,
         Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content.dump()}}}}})}}
             .dump()});
  }
  // Puts the tool's name before the given arguments and waits for the process to end. Both streams
  // are piped so that a test can search them or print them on failure.
  base::CompletedProcess tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "dozuza_bridge.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    // Only a pointer is stored here; env belongs to the fixture and so outlives the run.
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run(argv, o);
  }
};

// One canned reply serves both commands: the trade brief is checked for best_session_regime and
// the governance brief for historical_hints.
TEST_F(BriefingTool, TradeAndGovernanceBriefsWithTheModel) {
  bind_model();
  reply(Json{{"best_session_regime", {"LONDON"}},
             {"failure_patterns", Json::array()},
             {"what_to_avoid", Json::array()},
             {"historical_hints", {"seen before"}},
             {"risks", Json::array()}});
  auto r = tool({"trade"});
  ASSERT_EQ(r.returncode, 0) << r.err;
  const Json trade = testing::read_json_file(app / "logs" / "dozuza_trade_brief.json");
  EXPECT_EQ(trade["source"], "local+dozuza");
  EXPECT_EQ(trade["dozuza"]["best_session_regime"], Json({"LONDON"}));
  // The same trade command also writes the factor snapshot, with the model's part merged in as for
  // the brief.
  EXPECT_EQ(testing::read_json_file(app / "logs" / "dozuza_factor_snapshot.json")["source"], "local+dozuza");

  const fs::path payload = tmp / "payload.json";
  testing::write_file(payload,
                      Json{{"trainingLifecycle", {{"readyForTraining", false}, {"blockedReasons", {"few"}}}}}.dump());
  r = tool({"governance", "governance_lifecycle", payload.string()});
  ASSERT_EQ(r.returncode, 0) << r.err;
  const Json brief = testing::read_json_file(app / "logs" / "dozuza_governance_brief.json");
  // BLOCKED is derived from readyForTraining being false in the payload; the model's reply has no
  // say in it.
  EXPECT_EQ(brief["training_status"], "BLOCKED");
  EXPECT_EQ(brief["blocked_reasons"], Json({"few"}));
  EXPECT_EQ(brief["dozuza"]["historical_hints"], Json({"seen before"}));
  // One request for each of the two commands. A higher count would mean that a command asks the
  // model again for its second file.
  EXPECT_EQ(fake.count("/v1/chat/completions"), 2u);
  // The key from the provider file must not reach the error output. At this point r holds the
  // governance run.
  EXPECT_EQ(r.err.find("sk-fake"), std::string::npos);
}

// A failing model is no failure of the command: the exit status stays 0, the local part is
// written, and the error is kept in the brief under dozuza_error.
TEST_F(BriefingTool, ModelDownStillWritesTheBriefsWithTheError) {
  bind_model();
  fake.set_fallback({503, R"({"error": "down"})"});
  ASSERT_EQ(tool({"trade"}).returncode, 0);
  EXPECT_TRUE(testing::read_json_file(app / "logs" / "dozuza_trade_brief.json").contains("dozuza_error"));
  const fs::path payload = tmp / "payload.json";
  testing::write_file(payload, Json{{"decision", {{"status", "BLOCKED"}}}}.dump());
  // The kind selects the output file: approval_chain writes the training brief, while
  // governance_lifecycle in the test above writes the governance brief.
  ASSERT_EQ(tool({"governance", "approval_chain", payload.string()}).returncode, 0);
  const Json brief = testing::read_json_file(app / "logs" / "dozuza_training_brief.json");
  EXPECT_EQ(brief["status"], "BLOCKED");
  EXPECT_EQ(brief["source"], "local");
  EXPECT_TRUE(brief.contains("dozuza_error"));
}

// No model is bound here, so the review and the goal reports have to come from local data alone.
TEST_F(BriefingTool, ReviewGoalReportsAndActionsWithoutEffect) {
  auto r = tool({"weekly_review"});
  ASSERT_EQ(r.returncode, 0) << r.err;
  const fs::path skill = home / ".openclaw" / "dozuza" / "skills" / "gold-weekend-review" / "SKILL.md";
  EXPECT_TRUE(fs::exists(skill));
  for (const char* f : {"dozuza_weekly_review.json", "dozuza_weekly_review.md"})
    EXPECT_TRUE(fs::exists(app / "reports" / f)) << f;
  // Replaces the whole generated text, so a second review that wrote the skill file again would be
  // noticed. The review must instead report the file as "existing".
  testing::write_file(skill, "edited by hand\n");
  ASSERT_EQ(tool({"weekly_review"}).returncode, 0);
  EXPECT_EQ(testing::read_file(skill), "edited by hand\n");
  EXPECT_EQ(testing::read_json_file(app / "reports" / "dozuza_weekly_review.json")["skill"]["status"], "existing");

  // The reports are removed first so that finding them afterwards proves that goal_reports wrote
  // them. A missing file does no harm, since fs::remove then just returns false.
  for (const char* f : {"goal_progress_weekly.json", "goal_progress_monthly.json", "goal_progress_weekly.md",
                        "goal_progress_monthly.md"})
    fs::remove(app / "reports" / f);
  ASSERT_EQ(tool({"goal_reports"}).returncode, 0);
  EXPECT_EQ(testing::read_json_file(app / "reports" / "goal_progress_weekly.json")["period"], "weekly");
  EXPECT_TRUE(testing::read_file(app / "reports" / "goal_progress_monthly.md").starts_with("# Goal Progress Monthly"));

  // No cycle is installed in this build: a clear failure.
  r = tool({"autonomy_cycle"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_NE(r.err.find("the autonomy cycle is not available"), std::string::npos) << r.err;
  // A governance action without its arguments, an unknown action or none do nothing.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"governance", "x"}, {"nothing"}, {}}) {
    // The last case is an empty list, which runs the tool with its name and no action at all.
    EXPECT_EQ(tool(args).returncode, 0);
  }
}

TEST(BriefingChild, AScheduledBriefIsWrittenByTheChild) {
  testing::AppDirFixture app;
  // Only argv[0] is replaced, so the engine executable receives exactly the arguments the
  // scheduler built. The vector is taken by value because it is changed here.
  const ChildStarter previous = set_child_starter([](std::vector<std::string> argv) {
    argv[0] = PELMORA_ENGINE_PATH;
    start_detached_child(argv);
  });
  ASSERT_TRUE(schedule_governance_brief_refresh("approval_chain", Json{{"decision", {{"status", "PENDING"}}}}));
  const fs::path brief = core::get_logs_dir() / "dozuza_training_brief.json";
  // The child is detached and cannot be waited for, so the brief is polled for up to 60 seconds.
  // The default of value() covers polls made while no status is there yet.
  EXPECT_TRUE(testing::wait_until([&] { return read_brief_json(brief).value("status", "") == "PENDING"; }, 60));
  // The starter is shared by the whole process, so the former one is put back for the tests that
  // follow.
  set_child_starter(previous);
}

// A session rule of the derived file is applied by the risk manager's
// self-test: its third sample signal (confidence 0.5, in the session
// "UNKNOWN") falls short of the target confidence unless the injected rule
// lowers the target by 0.04.
TEST(BriefingRuntimeRules, TheRiskManagerAppliesADerivedSessionRule) {
  testing::AppDirFixture app;
  // The session name has to be the one the self-test's signal carries. Its figures are strong (80%
  // wins over 70 samples, no loss streak), which is what lets the derivation produce a rule for
  // it.
  testing::write_file(core::get_logs_dir() / "performance_factors.json", Json{{"session",
                                                                               {{"UNKNOWN",
                                                                                 {{"win_rate_pct", 80.0},
                                                                                  {"profit_factor", 1.8},
                                                                                  {"sample_size", 70},
                                                                                  {"recent_loss_streak", 0},
                                                                                  {"confidence_bias", 0.06},
                                                                                  {"live_multiplier", 1.0}}}}}}
                                                                             .dump());
  // An empty directory stands as the terminal's data directory, so the self-test finds no files
  // there.
  const fs::path files = app.app_dir() / "NoAdvisor";
  fs::create_directories(files);
  testing::write_file(app.app_dir() / "app_config.json",
                      Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", "http://127.0.0.1:9"}}.dump());
  // Both passes use the same factors and differ only in the switch. Running true first also shows
  // that the second refresh drops the rule which the first one derived.
  for (const bool inject : {true, false}) {
    SCOPED_TRACE(inject);
    // The switch acts on the refresh in this process. It is not in the map handed to the child
    // below, which sees its effect through the derived rules.
    app.env().set("DOZUZA_AUTO_INJECT", inject ? "1" : "0");
    const Json rules = refresh_runtime_rules(true);
    EXPECT_EQ(rules["session_rules"].contains("UNKNOWN"), inject);
    // The trade snapshot was brought up to date first.
    EXPECT_TRUE(fs::exists(core::get_logs_dir() / "dozuza_factor_snapshot.json"));

    base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                     {"HOME", app.home().string()},
                     {"PELMORA_APP_DIR", app.app_dir().string()}};
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    const auto run = base::run({PELMORA_ENGINE_PATH, "risk_manager.tool", "--test"}, o);
    ASSERT_EQ(run.returncode, 0) << run.err;
    // The left side is true when no low-confidence drop was printed, which must be so exactly when
    // the rule was injected. The searched text leaves the value's closing quote out, so a reason
    // with a suffix also matches.
    EXPECT_EQ(run.out.find("\"drop_reason\": \"LOW_CONFIDENCE") == std::string::npos, inject) << run.out;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution::briefing
