/*
 * Runs the dashboard's start-up steps inside the test process, together with the file, message and
 * process helpers around them. The tests of the sequence itself fill StartupHooks with stubs, or
 * leave it empty, and read the effects back from captured flags, the router and the logs under the
 * fixture's application folder. The advisor tests do the same through the message journal, where a
 * missing row is as much a result as a written one. The thread registry and the process list
 * reader are shared by the whole process, so a test that fills one of them puts it back before its
 * own locals go.
 */
#include "dashboard/server/dashboard_app.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_time.hpp"
#include "base/ndjson.hpp"
#include "core/process_list.hpp"
#include "dashboard/server/dashboard_files.hpp"
#include "dashboard/server/engine_process.hpp"
#include "dashboard/status/system_messages.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::AppDirFixture;

TEST(Startup, BackgroundAutopilotStartsBothHooksOnlyWhenEnabled) {
  AppDirFixture fx;
  struct Case {
    std::optional<std::string> value;
    bool starts;
  };
  // Unset, empty, "0" and "false" leave both hooks alone. " Yes " passes with its padding and
  // mixed case, so the value is trimmed and case-folded before it is compared.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"false", false},
                        {" Yes ", true},       {"ON", true}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value)
      fx.env().set("GUI_BACKGROUND_AUTOPILOT", *c.value);
    else
      fx.env().unset("GUI_BACKGROUND_AUTOPILOT");
    bool autopilot = false;
    base::StopEvent watchdog_ran;
    StartupHooks hooks;
    hooks.kick_training_autopilot = [&] { autopilot = true; };
    hooks.macro_watchdog = [&](base::StopEvent&) { watchdog_ran.set(); };
    Router router;
    run_startup_sequence(router, hooks, background_autopilot_enabled());
    EXPECT_EQ(autopilot, c.starts);
    // The watchdog hook runs on its own thread, so a start is waited for, up to 5 s. That nothing
    // starts can only be seen by waiting a little, and 0.05 s keeps the four negative cases quick.
    EXPECT_EQ(watchdog_ran.wait_for(c.starts ? 5.0 : 0.05), c.starts);
    // The hook holds a reference to this iteration's watchdog_ran, so its thread must end before
    // the event is destroyed. Clearing the slot then lets the next case begin without the old
    // thread.
    if (auto t = base::ThreadRegistry::instance().slot(kMacroWatchdogSlot)) t->wait_finished(5.0);
    base::ThreadRegistry::instance().clear_slot(kMacroWatchdogSlot);
  }
}

TEST(Startup, MissingHooksAreSkippedAndTracedAndProviderRoutesMountBeforeTheCatchAll) {
  AppDirFixture fx;
  testing::LogCapture log;
  Router router;
  Route catch_all;
  catch_all.method = "GET";
  catch_all.pattern = "/{catchall:path}";
  catch_all.catch_all = true;
  catch_all.handler = [](const HttpRequest&) { return HttpResponse::json(Json{{"page", true}}); };
  // The catch-all goes in before the sequence runs. Were the provider route simply appended behind
  // it, the dispatch at the end would answer {"page":true} instead of {"v2":true}.
  router.add(std::move(catch_all));
  StartupHooks none;
  run_startup_sequence(router, none, false);
  EXPECT_TRUE(log.contains("[lifespan] Provider routes NOT mounted"));
  std::vector<std::string> skipped;
  for (const auto& l : base::read_ndjson(fx.app_dir() / "logs/startup_trace.log"))
    if (l["stage"] == "startup_step_skipped") skipped.push_back(l["meta"]["step"]);
  // Every hook is empty, so the trace also shows the order of the steps: the first and last
  // skipped names pin its two ends.
  EXPECT_EQ(skipped.front(), "mt5_bridge_autodeploy");
  EXPECT_EQ(skipped.back(), "unified_state");

  StartupHooks with_v2;
  with_v2.mount_provider_routes = [](Router& r) {
    r.mount({"GET", "/api/v2/providers", [](const HttpRequest&) { return HttpResponse::json(Json{{"v2", true}}); }});
    return true;
  };
  run_startup_sequence(router, with_v2, false);
  HttpRequest req;
  req.method = "GET";
  req.target = "/api/v2/providers";
  // This request is built by hand from a bare target, so it has to be parsed before the router can
  // match it.
  parse_target(req);
  EXPECT_EQ(router.dispatch(req).body, R"({"v2":true})");
}

TEST(Startup, AdvisorDeploymentRecordsCopiesAndFailuresOnly) {
  AppDirFixture fx;
  struct Case {
    Json records;
    const char* title;  // nullptr: nothing recorded
    const char* color;
  };
  auto rec = [](const char* status, Json copied, const char* detail = "") {
    return Json::array({Json{{"check", "mt5_bridge/ea_autodeploy"},
                             {"status", status},
                             {"detail", detail},
                             {"metadata", Json{{"copied", copied}}}}});
  };
  // A message needs either files that were really copied or a failure. Lower-case "pass" counts
  // like "PASS"; an empty list, or a "copied" value that is no list, records nothing even when the
  // status is a pass and a detail is given.
  const Case cases[] = {
      {rec("pass", Json::array({"/x/Experts/PelmoraBridgeEA.mq5"})), "MT5桥接EA已自动同步", "success"},
      {rec("PASS", Json::array(), "already synchronized"), nullptr, nullptr},
      {rec("PASS", "not a list"), nullptr, nullptr},
      {rec("FAIL", Json::array(), ""), "MT5桥接EA自动同步失败", "danger"},
      {rec("SKIP", Json::array()), nullptr, nullptr},
  };
  const fs::path journal = fx.app_dir() / "logs/system_messages.ndjson";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records.dump());
    // Each case must see only its own rows. Removing a journal that does not exist is no error,
    // which covers the first case and those after a case that recorded nothing.
    fs::remove(journal);
    run_mt5_bridge_autodeploy([&](bool deep) {
      EXPECT_FALSE(deep);
      return c.records;
    });
    auto lines = base::read_ndjson(journal);
    if (!c.title) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["title"], c.title);
    EXPECT_EQ(lines[0]["color"], c.color);
    EXPECT_EQ(lines[0]["kind"], "mt5_bridge");
    EXPECT_EQ(lines[0]["source"], "mt5_bridge_autodeploy");
    EXPECT_EQ(lines[0]["metadata"]["check"], c.records[0]);
  }
  fs::remove(journal);
  // An exception from the check does not leave the function: its text becomes the description,
  // under a title different from that of a reported failure, and the metadata is an empty object
  // because there is no record to attach.
  run_mt5_bridge_autodeploy([](bool) -> Json { throw std::runtime_error("share offline"); });
  auto lines = base::read_ndjson(journal);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["title"], "MT5桥接EA自动同步异常");
  EXPECT_EQ(lines[0]["desc"], "share offline");
  EXPECT_EQ(lines[0]["metadata"], Json::object());
}

TEST(Startup, RealDeploymentTakesAFreshAdvisorAsDeployed) {
  // The executable ships no advisor source: a fresh heartbeat passes the
  // check without copying anything, so nothing is recorded.
  AppDirFixture fx;
  StartupHooks hooks = default_startup_hooks();
  Json result = hooks.ensure_ea_ready(false);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["check"], "mt5_bridge/ea_autodeploy");
}

TEST(DashboardFiles, AtomicWriteSweepsOnlyStaleTemporaryFiles) {
  AppDirFixture fx;
  const fs::path target = fx.app_dir() / "data/state.json";
  fs::create_directories(target.parent_path());
  struct Case {
    const char* name;
    double age_s;
    bool stays;
  };
  // A leftover goes only if it carries the target's name, with or without the leading dot, ends in
  // .tmp and is old enough. The ages 119 and 121 bracket the limit; the 500 s rows show that age
  // alone is not enough for another target's file or another suffix.
  const Case cases[] = {
      {".state.json.123.tmp", 121, false}, {".state.json.456.tmp", 119, true},
      {"state.json.ab12.99.1.tmp", 121, false}, {"other.json.1.tmp", 500, true},
      {".state.json.789.bak", 500, true},
  };
  for (const auto& c : cases) {
    testing::write_file(target.parent_path() / c.name, "partial");
    // Ages count back from now, so the write has to follow closely: two seconds later the 119 s
    // file would be as old as the ones that are swept.
    base::set_file_mtime(target.parent_path() / c.name, base::now() - std::chrono::seconds(static_cast<int>(c.age_s)));
  }
  EXPECT_EQ(write_json_atomic(target, Json{{"ok", true}}), target);
  EXPECT_EQ(testing::read_json_file(target), Json({{"ok", true}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(target.parent_path() / c.name), c.stays);
  }
}

TEST(SystemMessages, EmptyFieldsTakeTheirDefaults) {
  SystemMessage m;
  // These two are emptied by hand and the metadata gets the wrong JSON type, while kind and title
  // stay as constructed. All of them must come out as defaults.
  m.color.clear();
  m.source.clear();
  m.metadata = Json::array();
  Json r = system_message_record(m);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order, so this also fixes the order in which the record is
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "kind", "title", "desc", "color", "source", "metadata"}));
  EXPECT_EQ(r["kind"], "system");
  EXPECT_EQ(r["title"], "系统消息");
  EXPECT_EQ(r["color"], "primary");
  EXPECT_EQ(r["source"], "system");
  EXPECT_EQ(r["metadata"], Json::object());
}

TEST(EngineProcess, EngineMarkersInTheProcessList) {
  // A child that has ended and been reaped is gone from the system.
  pid_t ended = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the output buffers
  // it inherited from the test process.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  EXPECT_FALSE(is_process_running(ended));

  struct Case {
    core::ProcessInfo info;
    bool running;
  };
  auto proc = [](pid_t pid, std::string exe, std::vector<std::string> args, bool zombie = false) {
    core::ProcessInfo p;
    p.pid = pid;
    p.executable = exe;
    p.args = std::move(args);
    p.ended = zombie;
    return p;
  };
  // The test's own pid is certain to be alive, so the outcome of each case rests on the faked list
  // entry alone. The last row has a matching executable but is marked as ended, and that mark
  // wins.
  const pid_t me = ::getpid();
  const Case cases[] = {
      {proc(me, "/opt/pelmora/PelmoraEngine", {"/opt/pelmora/PelmoraEngine"}), true},
      {proc(me, "/usr/bin/engine", {"engine", "--auto", "--daemon-pipeline"}), true},
      {proc(me, "/usr/bin/python3", {"python3", "/srv/Caskelt/app.py"}), true},
      {proc(me, "/usr/bin/vim", {"vim", "notes.txt"}), false},
      {proc(me, "/opt/pelmora/PelmoraEngine", {"PelmoraEngine"}, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.command_text());
    core::ProcessInfo info = c.info;
    auto prev = core::set_process_list_reader([info] { return std::vector<core::ProcessInfo>{info}; });
    // A failed EXPECT carries on to the line that restores the reader; an ASSERT would return with
    // the fake list still installed.
    EXPECT_EQ(is_process_running(me), c.running);
    core::set_process_list_reader(prev);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
