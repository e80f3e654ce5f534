/*
 * Feeds made-up process lists and settings files to the runtime inspection and checks the status,
 * issues and message it returns. Command lines are first classified on their own; then whole lists
 * go in through the process reader that the fixture replaces, so no engine has to run. The
 * configuration part follows one parameter from its schema default to an override and then to the
 * baseline. The settings are cached, so a changed file needs a refresh before the next inspection
 * can see it.
 */
#include "ops/runtime_topology.hpp"

#include <gtest/gtest.h>

#include "core/data_layer.hpp"
#include "core/effective_params.hpp"
#include "ops/ops_fixture.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

using testing_world::GateTest;
using testing_world::process;

// Two things must hold together: the first part that is not blank names the engine executable, and
// the arguments ask for live work, either with --daemon-pipeline or with the pipeline tool and the
// live_trade intent. The same flag behind bash, or the same intent behind python3, gives no kind.
TEST(RuntimeProcessKinds, OnlyTheEngineExecutableWithALiveFlagIsAPipeline) {
  struct Case {
    std::vector<std::string> parts;
    std::optional<std::string> kind;
  } cases[] = {
      {{"/opt/PelmoraEngine", "--auto", "--daemon-pipeline"}, "pipeline_live_trade"},
      {{"C:/Pelmora/PelmoraEngine.exe", "--daemon-pipeline"}, "pipeline_live_trade"},
      {{"/opt/PelmoraEngine", "pipeline.tool", "--runtime-intent", "live_trade"}, "pipeline_live_trade"},
      {{"/opt/PelmoraEngine", "/x/src/pipeline.tool", "--runtime-intent", "live_trade"}, "pipeline_live_trade"},
      {{"/opt/PelmoraEngine", "pipeline.tool", "--runtime-intent", "paper_trade"}, std::nullopt},
      {{"/opt/PelmoraEngine"}, std::nullopt},  // the dashboard
      {{"/opt/PelmoraEngine", "smoke_check.tool"}, std::nullopt},
      {{"python3", "src/pipeline.py", "--runtime-intent", "live_trade"}, std::nullopt},
      {{"/usr/bin/bash", "--daemon-pipeline"}, std::nullopt},
      {{" ", "/opt/pelmora/engine", "--daemon-pipeline"}, "pipeline_live_trade"},  // blank parts dropped
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parts));
    EXPECT_EQ(classify_runtime_process(c.parts), c.kind);
  }
}

// Null, an empty string and an empty array are dropped from the extras, but 0 is a value and
// stays. Level, code and message are never dropped: the level is trimmed and put in capitals, with
// WARNING for an empty one, and an empty code becomes unknown.
TEST(RuntimeIssues, EmptyExtrasAreLeftOut) {
  Json i = build_issue(" error ", "", "  text  ", Json{{"a", nullptr}, {"b", ""}, {"c", Json::array()}, {"d", 0}});
  EXPECT_EQ(i, (Json{{"level", "ERROR"}, {"code", "unknown"}, {"message", "text"}, {"d", 0}}));
  EXPECT_EQ(build_issue("", "x", "m")["level"], "WARNING");
}

class RuntimeTopology : public GateTest {};

TEST_F(RuntimeTopology, IssuesOfInjectedProcessLists) {
  const std::string daemon = "/opt/PelmoraEngine";
  const fs::path a = root() / "a", b = root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // The fixture sets this variable, and a pipeline without a working folder falls back on it for
  // its code root. With it unset, roots can come only from the folders given in the lists.
  fx.env().unset("CASKELT_APP_DIR");
  // `current` is the caller's pid, which is left out of the inspection: the one daemon with pid 10
  // then gives the same empty message as a machine where nothing runs. Otherwise the message is
  // that of the first issue, or the healthy text when a pipeline was found without issues.
  struct Case {
    const char* name;
    std::vector<core::ProcessInfo> list;
    std::optional<pid_t> current;
    std::string status;
    std::vector<std::string> codes;
    std::string message;
  } cases[] = {
      {"nothing runs", {process(5, 1, {"/usr/sbin/cron"})}, std::nullopt, "OK", {}, ""},
      {"one daemon", {process(10, 9, {daemon, "--daemon-pipeline"}, a)}, std::nullopt, "OK", {},
       "Runtime process topology looks healthy"},
      {"the caller itself", {process(10, 9, {daemon, "--daemon-pipeline"}, a)}, 10, "OK", {}, ""},
      {"two daemons, one folder",
       {process(10, 9, {daemon, "--daemon-pipeline"}, a), process(11, 9, {daemon, "--daemon-pipeline"}, a)},
       std::nullopt, "ERROR", {"duplicate_pipeline_live_trade"}, "Detected 2 concurrent pipeline_live_trade processes"},
      {"orphaned daemon", {process(10, 1, {daemon, "--daemon-pipeline"}, a)}, std::nullopt, "WARNING",
       {"orphan_pipeline_live_trade"}, "pipeline_live_trade PID 10 is orphaned (ppid=1)"},
      {"orphaned dashboard", {process(10, 1, {daemon}, a)}, std::nullopt, "OK", {}, ""},
      {"two code roots",
       {process(10, 9, {daemon, "--daemon-pipeline"}, b),
        process(11, 9, {daemon, "pipeline.tool", "--runtime-intent", "live_trade"}, a)},
       std::nullopt, "ERROR", {"duplicate_pipeline_live_trade", "mixed_code_roots"},
       "Detected 2 concurrent pipeline_live_trade processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader installed by the fixture calls this member on every read, so assigning it is
    // enough. It refers to `c`, which is fine because the inspection happens within the same turn
    // of the loop.
    processes = [&] { return std::optional<std::vector<core::ProcessInfo>>(c.list); };
    Json r = inspect_runtime_processes(app(), c.current);
    EXPECT_EQ(r["status"], c.status);
    std::vector<std::string> codes;
    for (const auto& i : r["issues"]) codes.push_back(i["code"]);
    // The order counts too: with two roots the duplicate comes before the mixed roots, and that
    // decides which message is shown.
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(r["message"], c.message);
    // The counts keep their three entries even when nothing was found.
    EXPECT_EQ(r["process_counts"].size(), 3u);
  }
  // The mixed roots, sorted; the orphan's record.
  processes = [&] {
    // The process from folder b is listed first on purpose: the roots must come out sorted as a,
    // b, while the process records keep the order of the list.
    return std::optional<std::vector<core::ProcessInfo>>(
        {process(10, 1, {daemon, "--daemon-pipeline"}, b), process(11, 9, {daemon, "--daemon-pipeline"}, a)});
  };
  Json r = inspect_runtime_processes(app());
  EXPECT_EQ(r["code_roots"], Json::array({a.string(), b.string()}));
  // The mixed roots are reported last, after the duplicate and the orphan that this list also
  // contains.
  EXPECT_EQ(r["issues"].back()["code_roots"], r["code_roots"]);
  EXPECT_EQ(r["processes"][0], (Json{{"pid", 10}, {"ppid", 1}, {"kind", "pipeline_live_trade"}, {"cwd", b.string()},
                                     {"code_root", b.string()}, {"command", daemon + " --daemon-pipeline"},
                                     {"orphan", true}}));
  // A pipeline without a working folder takes CASKELT_APP_DIR; an orphan
  // without any root has no code_root in its issue.
  processes = [&] { return std::optional<std::vector<core::ProcessInfo>>({process(12, 1, {daemon, "--daemon-pipeline"})}); };
  // With a parent pid of 1 and only one process, the orphan issue is the only one to expect, so
  // index 0 is that issue.
  r = inspect_runtime_processes(app());
  EXPECT_FALSE(r["issues"][0].contains("code_root"));
  fx.env().set("CASKELT_APP_DIR", a.string());
  EXPECT_EQ(inspect_runtime_processes(app())["processes"][0]["code_root"], a.string());
}

TEST_F(RuntimeTopology, UnreadableProcessListIsAnError) {
  // An absent list is not an empty one: an empty list means that nothing runs and is OK, while
  // this one means that nobody could look.
  processes = [] { return std::optional<std::vector<core::ProcessInfo>>(); };
  Json r = inspect_runtime_processes(app());
  EXPECT_EQ(r["status"], "ERROR");
  ASSERT_EQ(r["issues"].size(), 1u);
  EXPECT_EQ(r["issues"][0]["code"], "process_list_unavailable");
  EXPECT_EQ(r["issues"][0]["level"], "ERROR");
  EXPECT_EQ(r["message"], r["issues"][0]["message"]);
  EXPECT_EQ(r["processes"], Json::array());
}

TEST_F(RuntimeTopology, RequiredParameterFromTheSchemaDefaultWarnsAndFromTheBaselineIsHealthy) {
  // No settings file gives the parameter yet, so its value comes from the schema default. That is
  // a warning, not an error.
  Json r = inspect_runtime_config(app());
  EXPECT_EQ(r["status"], "WARNING");
  ASSERT_EQ(r["issues"].size(), 1u);
  EXPECT_EQ(r["issues"][0]["code"], "missing_explicit_post_close_cooldown_sec");
  // The warning names the file and the line to add, with the value in force.
  const Json in_force = r["required_params"][0]["value"];
  ASSERT_TRUE(in_force.is_number()) << r.dump();
  // The same text is expected in the message and then written to the override file, so the advice
  // is tested exactly as a user would follow it.
  const std::string line = "\"post_close_cooldown_sec\": " + base::dump_line(in_force);
  // It never passes the base for the cooldown in force.
  EXPECT_EQ(r["issues"][0]["message"], "post_close_cooldown_sec is still using schema_default (" +
                                           base::dump_line(in_force) +
                                           "), the base of the post-close cooldown: the cooldown in force after a "
                                           "close is scaled from it by the regime, the close and the losses, and an "
                                           "order it refuses names it with the time left; set it explicitly: add " +
                                           line + " to " + core::override_config_path().string());
  EXPECT_EQ(r["required_params"][0]["explicit"], false);
  EXPECT_EQ(r["running_from_project_root"], true);

  // Doing what it says ends it, with the same value in force.
  testing::write_file(core::override_config_path(), "{" + line + "}");
  // Without the refresh the cached settings would still answer and the warning would seem to
  // remain.
  core::refresh_config_cache();
  const Json followed = inspect_runtime_config(app());
  EXPECT_EQ(followed["status"], "OK") << followed.dump();
  EXPECT_EQ(followed["required_params"][0]["value"], in_force);
  // The override has to go before the baseline is tried, or the parameter would stay explicit
  // through it and the baseline would prove nothing.
  std::filesystem::remove(core::override_config_path());
  core::refresh_config_cache();

  testing::write_file(app() / "config/strategy_rules_v3.json",
                      R"({"risk_governor": {"post_close_cooldown_sec": 240}})");
  core::refresh_config_cache();
  // Passing the parent of the application folder as project root turns running_from_project_root
  // false, which does not affect the status.
  r = inspect_runtime_config(root());
  EXPECT_EQ(r["status"], "OK");
  EXPECT_EQ(r["message"], "Runtime config looks healthy");
  EXPECT_EQ(r["required_params"][0], (Json{{"name", "post_close_cooldown_sec"}, {"value", 240},
                                           {"source", "baseline_config"}, {"explicit", true}}));
  EXPECT_EQ(r["running_from_project_root"], false);
  // Fixes the full set of keys and their order, so adding, renaming or moving a field has to be
  // matched here.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "project_root", "app_dir", "config_dir", "data_dir", "logs_dir",
                                            "running_from_project_root", "required_params", "issues", "message"}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
