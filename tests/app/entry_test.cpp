/*
 * Checks how a command line becomes one launch of the engine: the start-up log, the tool and child
 * lines, the gate before the daemon pipeline, the single-launch check, the banner and the exit
 * code. The fixture gives `run_entry` recorders in place of the real mains, gate and singleton, so
 * a test sets the environment and the hooks, calls `run`, then reads the counters, the two streams
 * and launcher.log. Runs within one test share that state, so a case resets what it asserts on.
 * The `EntryExecutable` tests instead start the built program as a process of its own and judge it
 * by exit codes, output and files.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>
#include <sstream>

#include "core/app_paths.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/process_exit.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

using testing::AppDirFixture;

// The entry with every handed-over main replaced by a recorder.
class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    // These three variables steer the launch, so values inherited from the shell that runs the
    // tests would change the path taken. Each test starts without them and sets the ones it needs.
    fx_.env().unset("PMR_SUBPROCESS").unset("PMR_RUNTIME_GATE_PASSED").unset("CASKELT_APP_DIR");
    deps_.out = &out_;
    deps_.err = &err_;
    deps_.pipeline_main = [this](const std::vector<std::string>& argv) {
      pipeline_argv_ = argv;
      // Read at the moment of the call: it proves that the variable was already set when the
      // pipeline took over, which a look after the run could not.
      caskelt_seen_by_pipeline_ = base::get_env("CASKELT_APP_DIR").value_or("");
      // The hook runs last in each recorder, so the arguments and counts are kept even when the
      // hook throws to play a failing main.
      if (pipeline_behaviour_) pipeline_behaviour_();
    };
    deps_.dashboard_main = [this](const std::vector<std::string>& argv) {
      dashboard_argv_ = argv;
      ++dashboard_calls_;
      marker_seen_by_dashboard_ = base::get_env("PMR_SUBPROCESS").has_value();
      if (dashboard_behaviour_) dashboard_behaviour_();
    };
    deps_.startup_gate = [this](const fs::path& root, const fs::path& app, long pid) {
      ++gate_calls_;
      // Recorded before the hook runs, because a gate hook may compare `gate_app_` with the
      // environment while the gate is still executing.
      gate_root_ = root;
      gate_app_ = app;
      gate_pid_ = pid;
      if (gate_behaviour_) gate_behaviour_();
      return gate_result_;
    };
    deps_.acquire_early_singleton = [this] {
      ++singleton_calls_;
      return singleton_free_;
    };
  }

  int run(std::vector<std::string> args) {
    // Tests pass only the user's arguments; the program path goes in front as the first element.
    // It is fixed text rather than a real file, so the argv line in the log can be compared
    // literally.
    args.insert(args.begin(), "/opt/pelmora/PelmoraEngine");
    return run_entry(args, deps_);
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    // The log is read from the fixture's home, not from its application folder. Nothing in the
    // fixture clears it between runs, so a test with several launches has to expect the lines of
    // all of them.
    std::istringstream in(testing::read_file(fx_.home() / "Pelmora/logs/launcher.log"));
    std::string line;
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] )");
    while (std::getline(in, line)) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      // The stamp is 22 characters long: two brackets, 19 for a date and time such as
      // 2025-01-06T10:20:30, and one space. What follows is the message. A line with nothing after
      // the stamp is returned whole, so it still shows up in a comparison.
      out.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return out;
  }

  bool logged(const std::string& message) const {
    auto lines = log_messages();
    // Compares whole messages, so a test must give the full text; a part of a line does not match.
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // Declared first and therefore destroyed last: the folders and environment of the fixture
  // outlive the recorders, the streams and the stored hooks.
  AppDirFixture fx_;
  EntryDeps deps_;
  std::ostringstream out_, err_;
  // By default the gate lets the daemon through, so a test that is not about the gate need not set
  // a result.
  Json gate_result_ = Json{{"ok", true}, {"runtime_mode", "FULL_TRADING"}, {"failures", Json::array()}};
  std::function<void()> gate_behaviour_, pipeline_behaviour_, dashboard_behaviour_;
  bool singleton_free_ = true;
  int gate_calls_ = 0, dashboard_calls_ = 0, singleton_calls_ = 0;
  fs::path gate_root_, gate_app_;
  long gate_pid_ = 0;
  std::vector<std::string> pipeline_argv_, dashboard_argv_;
  std::string caskelt_seen_by_pipeline_;
  bool marker_seen_by_dashboard_ = false;
};

// Compared byte for byte at the start of standard output, so a change to the launcher's banner,
// spaces included, has to be made here too.
const std::string kBanner =
    "\n"
    "  ╔══════════════════════════════════════════╗\n"
    "  ║        Pelmora                           ║\n"
    "  ╚══════════════════════════════════════════╝\n"
    "\n";

TEST_F(EntryTest, EveryStartLogsTheFirstFourArgumentsUnderHome) {
  run({"--auto", "--train", "--epochs", "3", "--extra"});
  auto lines = log_messages();
  ASSERT_GE(lines.size(), 1u);
  // The limit of four counts the program path: of the six elements passed, the path and three
  // options are logged, while `3` and `--extra` are left out.
  EXPECT_EQ(lines[0], "Launcher started, frozen=False, argv=['/opt/pelmora/PelmoraEngine', '--auto', '--train', '--epochs']");
  // Not in the application folder, whatever PELMORA_APP_DIR says.
  EXPECT_FALSE(fs::exists(fx_.app_dir() / "Pelmora"));
  EXPECT_EQ(startup_log_path(), fx_.home() / "Pelmora/logs/launcher.log");
}

TEST_F(EntryTest, DaemonPipelineWithGatePassedSkipsTheGateAndPreparesTheFolder) {
  // The spaces around the 1 are deliberate: the mark has to count as set even with blanks around
  // it.
  fx_.env().set("PMR_RUNTIME_GATE_PASSED", " 1 ");
  EXPECT_EQ(run({"--auto", "--daemon-pipeline"}), 0);
  EXPECT_EQ(gate_calls_, 0);
  // The launcher hands on the resolved path, so the expected one is resolved too; a temporary
  // folder reached through a symbolic link would otherwise differ as text.
  fs::path app = fs::canonical(fx_.app_dir());
  EXPECT_EQ(caskelt_seen_by_pipeline_, app.string());
  EXPECT_TRUE(fs::is_directory(app / "data/inbox"));
  EXPECT_TRUE(fs::is_directory(app / "data/outbox"));
  // The complete command line, in order. An option that is added, dropped or given another default
  // in the launcher fails here, and the paths have to be absolute ones under the bound folder.
  EXPECT_EQ(pipeline_argv_,
            (std::vector<std::string>{"pipeline", "--source", "ea_feed", "--runtime-intent", "live_trade",
                                      "--tenant-id", "default", "--execution-mode", "ea_bridge", "--symbol", "XAUUSD",
                                      "--timeframe", "M5", "--input-path", (app / "data/inbox/request.json").string(),
                                      "--output-path", (app / "data/outbox/signal.json").string(),
                                      "--execution-report-path",
                                      (app / "data/inbox/execution_report.json").string(), "--poll-seconds", "2",
                                      "--enable-incident-autofix", "true"}));
  EXPECT_TRUE(logged("--daemon-pipeline detected, running pipeline.main() directly"));
  // The daemon path prints nothing of its own, neither banner nor port line, on standard output.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(EntryTest, DaemonPipelineRunsTheGateOnTheBoundFolderFirst) {
  fs::path link = fx_.home() / "app-link";
  fs::create_directory_symlink(fx_.app_dir(), link);
  fx_.env().set("PELMORA_APP_DIR", link.string());
  // The folder may already have been looked up and kept; dropping that answer makes the launch
  // read the changed PELMORA_APP_DIR.
  core::reset_app_dir_cache();
  // Runs inside the gate recorder, after it stored `gate_app_`. It therefore checks the order: the
  // folder is bound into the environment before the gate is asked, not merely before the pipeline
  // starts.
  gate_behaviour_ = [this] { EXPECT_EQ(base::get_env("CASKELT_APP_DIR").value_or(""), gate_app_.string()); };
  EXPECT_EQ(run({"--daemon-pipeline"}), 0);
  EXPECT_EQ(gate_calls_, 1);
  // The variable names the link, yet the gate must receive the real folder behind it, so that two
  // names of one folder do not look like two.
  EXPECT_EQ(gate_app_, fs::canonical(fx_.app_dir()));
  EXPECT_EQ(gate_root_, gate_app_);
  EXPECT_EQ(gate_pid_, static_cast<long>(::getpid()));
  EXPECT_FALSE(pipeline_argv_.empty());
}

TEST_F(EntryTest, BlockedGateShowsModeAndFirstThreeReasonsAndExitsTwo) {
  struct Case {
    const char* name;
    Json result;
    std::string mode;
    std::string reasons;
  };
  // Each row is a gate answer with the mode and reasons the user must see. A missing or empty mode
  // becomes BOOTSTRAP_REPAIR, missing or empty failures become the general sentence, and of five
  // failures only the first three are joined. Only a true boolean opens the gate: the text "yes"
  // blocks, and so does an answer that is not a map.
  const std::vector<Case> cases = {
      {"no mode, no failures", Json{{"ok", false}, {"failures", Json::array()}}, "BOOTSTRAP_REPAIR",
       "runtime startup gate blocked daemon launch"},
      {"five failures", Json{{"ok", false}, {"runtime_mode", "SAFE_OBSERVE"}, {"failures", {"a: 1", "b: 2", "c: 3", "d: 4", "e: 5"}}},
       "SAFE_OBSERVE", "a: 1; b: 2; c: 3"},
      {"empty mode", Json{{"ok", false}, {"runtime_mode", ""}, {"failures", {"x: y"}}}, "BOOTSTRAP_REPAIR", "x: y"},
      {"ok that is not true", Json{{"ok", "yes"}, {"runtime_mode", "FULL_TRADING"}}, "FULL_TRADING",
       "runtime startup gate blocked daemon launch"},
      {"no map at all", Json::array(), "BOOTSTRAP_REPAIR", "runtime startup gate blocked daemon launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    err_.str("");
    // Emptied for each case, so that the check below speaks of this launch and not of an earlier
    // one.
    pipeline_argv_.clear();
    gate_result_ = c.result;
    EXPECT_EQ(run({"--auto", "--daemon-pipeline"}), 2);
    EXPECT_TRUE(pipeline_argv_.empty());
    EXPECT_TRUE(logged("--daemon-pipeline blocked by runtime gate mode=" + c.mode + ": " + c.reasons));
    // Standard error carries the message box's text; standard output stays clean.
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "\n  [Trading Runtime Blocked] 交易运行时未通过启动保护。\n\n当前状态: " + c.mode +
                              "\n原因: " + c.reasons + "\n\n请先从主界面完成修复后再启动交易运行。\n\n");
  }
}

TEST_F(EntryTest, GateThatFailsItselfExitsTwo) {
  // A gate that throws is treated like one that refuses: exit code 2 and no pipeline. It has its
  // own log line and box, so that a broken check can be told from a blocked start.
  gate_behaviour_ = [] { throw std::runtime_error("topology scan failed"); };
  EXPECT_EQ(run({"--daemon-pipeline"}), 2);
  EXPECT_TRUE(pipeline_argv_.empty());
  EXPECT_TRUE(logged("--daemon-pipeline gate failed before launch: topology scan failed"));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "\n  [Trading Runtime Guard Failed] 交易运行时启动保护检查失败。\n\n错误: topology scan failed\n\n请从主界面重新启动。\n\n");
}

TEST_F(EntryTest, PipelineCrashExitsOneAndItsOwnExitPassesThrough) {
  fx_.env().set("PMR_RUNTIME_GATE_PASSED", "1");
  pipeline_behaviour_ = [] { throw std::runtime_error("decision cycle not available in this build"); };
  // An ordinary exception from the pipeline is logged as a crash and ends with 1. An `ExitRequest`
  // is the pipeline's own decision: its code, here 2, is passed on and its message goes to
  // standard error.
  EXPECT_EQ(run({"--daemon-pipeline"}), 1);
  EXPECT_TRUE(logged("pipeline.main() crashed: decision cycle not available in this build"));

  pipeline_behaviour_ = [] { throw base::ExitRequest(2, "usage: pipeline ..."); };
  EXPECT_EQ(run({"--daemon-pipeline"}), 2);
  EXPECT_NE(err_.str().find("usage: pipeline ..."), std::string::npos);
}

// A line that names a tool is the tool's: an engine mode's word on it is an
// option the tool does not know, refused (exit 2) beside `--help` and
// `--version` too, and nothing starts; without the child marker the line is
// refused as the engine's unknown argument.
TEST_F(EntryTest, AModeOnAToolsLineIsRefusedAndStartsNothing) {
  // With the gate marked as passed, nothing else would stand between a misread line and the
  // pipeline, so the empty `pipeline_argv_` at the end really shows that the word was not taken as
  // a mode.
  fx_.env().set("PMR_RUNTIME_GATE_PASSED", "1");
  bool tool_ran = false;
  deps_.tools["report"] = Tool(
      [&](const std::vector<std::string>&) {
        tool_ran = true;
        return 0;
      },
      "usage: report.tool [--status]\n", ToolLine{{flag("--status")}});
  struct Case {
    bool marker;
    std::vector<std::string> args;
    std::string err;
  };
  // A refusal is one line: the tool's name, the first word it does not know, and its usage.
  const std::string refusal = "report.tool: unknown option '--daemon-pipeline'; usage: report.tool [--status]\n";
  // Options are judged from left to right, so with both `--watchdog` and `--daemon-pipeline` on
  // the line the first is named, while the declared `--status` before it passes. The last case has
  // no child marker and an empty text, because only the start of its message is checked.
  const Case cases[] = {
      {true, {"report.tool", "--daemon-pipeline"}, refusal},
      {true, {"report.tool", "--status", "--watchdog", "--daemon-pipeline"},
       "report.tool: unknown option '--watchdog'; usage: report.tool [--status]\n"},
      {true, {"report.tool", "--help", "--daemon-pipeline"}, refusal},
      {true, {"report.tool", "--daemon-pipeline", "--version"}, refusal},
      {false, {"report.tool", "--status", "--daemon-pipeline"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    if (c.marker) {
      fx_.env().set("PMR_SUBPROCESS", "1");
    } else {
      fx_.env().unset("PMR_SUBPROCESS");
    }
    out_.str("");
    err_.str("");
    EXPECT_EQ(run(c.args), 2);
    EXPECT_EQ(out_.str(), "");
    if (c.marker) {
      EXPECT_EQ(err_.str(), c.err);
    } else {
      EXPECT_TRUE(err_.str().starts_with("PelmoraEngine: unknown argument 'report.tool'")) << err_.str();
    }
  }
  // Checked once after the loop: none of these is reset between cases, so a single start in any
  // case would show.
  EXPECT_FALSE(tool_ran);
  EXPECT_EQ(dashboard_calls_, 0);
  EXPECT_EQ(gate_calls_, 0);
  EXPECT_TRUE(pipeline_argv_.empty()) << "the daemon never starts";
  EXPECT_FALSE(logged("--daemon-pipeline detected, running pipeline.main() directly"));
}

TEST_F(EntryTest, ScriptHostRunsOnlyBuiltInToolsWithTheirPathFirst) {
  fx_.env().set("PMR_SUBPROCESS", "1");
  std::vector<std::string> seen;
  // The table key is the file stem. The tool declares one flag and allows one plain word, which is
  // why the line with `x` is accepted.
  deps_.tools["skill_trading_memory"] = Tool(
      [&](const std::vector<std::string>& args) {
        seen = args;
        return 3;
      },
      "usage: skill_trading_memory.tool [--summary] [WORD]\n", ToolLine{{flag("--summary")}, 1});
  // Only the stem is case-sensitive; the next call shows that the ending may be written `.TOOL`. A
  // stem that differs in case names no tool and gives 2.
  EXPECT_EQ(run({"tools/Skill_Trading_Memory.TOOL", "--summary"}), 2) << "the stem is matched exactly";
  EXPECT_EQ(run({"tools/skill_trading_memory.TOOL", "--summary", "x"}), 3);
  // The tool's first argument is its path made absolute against the current folder, though no such
  // file needs to exist. Its return value, 3, becomes the exit code of the launch.
  EXPECT_EQ(seen, (std::vector<std::string>{(fs::current_path() / "tools/skill_trading_memory.TOOL").string(),
                                            "--summary", "x"}));
  EXPECT_TRUE(logged("Subprocess script detected, running skill_trading_memory.TOOL directly"));
  EXPECT_EQ(dashboard_calls_, 0);
  EXPECT_EQ(singleton_calls_, 0);
}

TEST_F(EntryTest, UnknownOrFailingToolsAreErrorsNeverFiles) {
  fx_.env().set("PMR_SUBPROCESS", "1");
  // A file of that name on disk changes nothing.
  testing::write_file(fx_.app_dir() / "evil.tool", "#!/bin/sh\ntouch " + (fx_.app_dir() / "ran").string() + "\n");
  // The file is made executable, so that it would leave `ran` behind if the launcher ever executed
  // what the path points to. The name is looked up in the built-in table alone.
  fs::permissions(fx_.app_dir() / "evil.tool", fs::perms::owner_all);
  EXPECT_EQ(run({(fx_.app_dir() / "evil.tool").string()}), 2);
  EXPECT_FALSE(fs::exists(fx_.app_dir() / "ran"));
  EXPECT_NE(err_.str().find("Unknown tool 'evil'"), std::string::npos);

  // Stored as a bare function, without usage or declared options. Its exception becomes exit code
  // 1 and a log line, which keeps a failing tool apart from an unknown one with 2.
  deps_.tools["broken"] = [](const std::vector<std::string>&) -> int { throw std::runtime_error("bad input"); };
  EXPECT_EQ(run({"broken.tool"}), 1);
  EXPECT_TRUE(logged("Subprocess script broken.tool failed: bad input"));
}

// `--help` or `-h` anywhere among a tool's arguments: the table's usage (a
// tool without one is named alone); the folder is not looked up (no "Pelmora
// folder" line) and the tool never runs, even one that has a parser of its
// own.
TEST_F(EntryTest, AToolAskedForHelpAnswersItsUsageAndDoesNothing) {
  fx_.env().set("PMR_SUBPROCESS", "1");
  int ran = 0;
  std::vector<std::string> own_args;
  // The comma expression counts the call and returns 5, a code that help never gives, so the last
  // check can tell a real run from an answered help flag.
  deps_.tools["report"] = Tool([&](const std::vector<std::string>&) { return ++ran, 5; },
                               "usage: report.tool --daily D\n", ToolLine{{valued("--daily")}});
  // This one has no usage in the table, so the launcher can answer only with its name. It would
  // record its arguments if it were asked, and the list must stay empty.
  deps_.tools["parsed"] = [&](const std::vector<std::string>& args) {
    own_args = args;
    return 0;
  };
  for (const std::vector<std::string>& args : {std::vector<std::string>{"report.tool", "--help"},
                                               {"report.tool", "--daily", "2025-01-06", "-h"}}) {
    SCOPED_TRACE(args.back());
    out_.str("");
    err_.str("");
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(out_.str(), "usage: report.tool --daily D\n");
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(ran, 0);
  out_.str("");
  EXPECT_EQ(run({"parsed.tool", "-h"}), 0);
  EXPECT_EQ(out_.str(), "usage: parsed.tool\n");
  EXPECT_EQ(own_args, std::vector<std::string>{}) << "its own parser is not asked";
  EXPECT_EQ(err_.str(), "") << "no folder line";
  EXPECT_EQ(run({"report.tool", "--daily", "2025-01-06"}), 5) << "without a help flag the tool runs";
}

// A tool the table gains runs only on a command line it declares: on
// `--version` it prints the engine's version line, and an option it does not
// know, a missing value, a value for a flag or a word too many is refused with
// one line naming it and the usage (exit 2). Nothing of the tool runs: the
// planted one would write into the application folder whatever it was given.
TEST_F(EntryTest, AToolRunsOnlyOnACommandLineItUnderstands) {
  fx_.env().set("PMR_SUBPROCESS", "1");
  std::vector<std::string> seen;
  int ran = 0;
  // The tool leaves a trace in three ways: a counter, its arguments and a file. The refused lines
  // and the version lines must leave none of them.
  deps_.tools["export"] = Tool(
      [&](const std::vector<std::string>& args) {
        ++ran;
        seen = args;
        testing::write_file(fx_.app_dir() / "exported.json", "{}");
        return 0;
      },
      "usage: export.tool [--days N] [--dry-run]\n\nExports the history.\n",
      ToolLine{{numeric("--days"), flag("--dry-run")}});
  // The table's usage text has a description after its first line; a refusal quotes only that
  // first line, so it stays on one line itself.
  const std::string usage = "; usage: export.tool [--days N] [--dry-run]";
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: `--version`
  };
  // The whole line is checked before anything is answered. In `--days 3 60` the 3 is the option's
  // value and 60 is a word too many, since the tool allows no plain words. In `--version --days
  // 3d` the bad number wins although the version was asked for first.
  const Case cases[] = {
      {{"export.tool", "--version"}, ""},
      {{"export.tool", "--days", "3", "--version"}, ""},
      {{"export.tool", "--bogus"}, "export.tool: unknown option '--bogus'" + usage},
      {{"export.tool", "--dry-run", "--days"}, "export.tool: option '--days' needs a value" + usage},
      {{"export.tool", "--dry-run=no"}, "export.tool: option '--dry-run' takes no value" + usage},
      {{"export.tool", "--version=1"}, "export.tool: option '--version' takes no value" + usage},
      {{"export.tool", "--days", "3", "60"}, "export.tool: unexpected argument '60'" + usage},
      // A mistyped number and an unknown option are refused before help or
      // the version is answered.
      {{"export.tool", "--days=abc"}, "export.tool: option '--days' needs a number, got 'abc'" + usage},
      {{"export.tool", "--version", "--days", "3d"}, "export.tool: option '--days' needs a number, got '3d'" + usage},
      {{"export.tool", "--bogus", "--help"}, "export.tool: unknown option '--bogus'" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    out_.str("");
    err_.str("");
    if (c.refusal.empty()) {
      EXPECT_EQ(run(c.args), 0);
      const std::string out = out_.str();
      EXPECT_TRUE(out.starts_with("PelmoraEngine ")) << out;
      // Exactly one line break: the version answer is a single line, without usage or banner.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_EQ(err_.str(), "");
    } else {
      EXPECT_EQ(run(c.args), 2);
      EXPECT_EQ(out_.str(), "");
      EXPECT_EQ(err_.str(), c.refusal + "\n");
      EXPECT_TRUE(logged(c.refusal));
    }
  }
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(fs::exists(fx_.app_dir() / "exported.json"));

  // What it understands reaches it, a value after "=" as its own word.
  EXPECT_EQ(run({"export.tool", "--days=3", "--dry-run"}), 0);
  // `--days=3` arrives as two words, so a tool has to handle just one spelling of an option with a
  // value.
  EXPECT_EQ(seen, (std::vector<std::string>{(fs::current_path() / "export.tool").string(), "--days", "3", "--dry-run"}));
}

TEST_F(EntryTest, HelpPrintsTheModesAndToolsAndStartsNothing) {
  deps_.tools["report"] = [](const std::vector<std::string>&) { return 0; };
  // The flag beside each line says whether the child marker is set: help is answered with it,
  // without it, and also after a mode's own option.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{"--help"}, false}, {{"-h"}, false}, {{"--help"}, true}, {{"--engine-instance", "-h"}, false}};
  for (const auto& [args, marker] : cases) {
    SCOPED_TRACE(args.back() + (marker ? " with the child marker" : ""));
    if (marker) fx_.env().set("PMR_SUBPROCESS", "1");
    else fx_.env().unset("PMR_SUBPROCESS");
    out_.str("");
    err_.str("");
    EXPECT_EQ(run(args), 0);
    EXPECT_NE(out_.str().find("Usage: PelmoraEngine [mode]"), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("--daemon-pipeline"), std::string::npos);
    // The spaces and the line break tie the match to an entry of the tool list rather than to the
    // word somewhere in the text.
    EXPECT_NE(out_.str().find("  report\n"), std::string::npos) << "the tools are listed";
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(dashboard_calls_, 0);
  EXPECT_EQ(singleton_calls_, 0);
  EXPECT_TRUE(pipeline_argv_.empty());
}

TEST_F(EntryTest, AnArgumentNoModeKnowsIsRefusedAndStartsNothing) {
  bool tool_ran = false;
  deps_.tools["report"] = [&](const std::vector<std::string>&) {
    tool_ran = true;
    return 0;
  };
  // The first argument is the one named in the refusal. `--auto-ish` only begins like a mode and
  // does not count as one, and `start` is refused even though the child marker is set.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{"--bogus"}, false}, {{"--bogus"}, true}, {{"-x", "--auto-ish"}, false},
      {{"report.tool"}, false},  // a tool needs the child marker
      {{"start"}, true}};
  for (const auto& [args, marker] : cases) {
    SCOPED_TRACE(args.front() + (marker ? " with the child marker" : ""));
    if (marker) fx_.env().set("PMR_SUBPROCESS", "1");
    else fx_.env().unset("PMR_SUBPROCESS");
    out_.str("");
    err_.str("");
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(err_.str().rfind("PelmoraEngine: unknown argument '" + args.front() + "'", 0), 0u) << err_.str();
    EXPECT_NE(err_.str().find("Usage: PelmoraEngine [mode]"), std::string::npos);
    EXPECT_EQ(out_.str(), "") << "no banner";
  }
  EXPECT_FALSE(tool_ran);
  EXPECT_EQ(dashboard_calls_, 0);
  EXPECT_EQ(singleton_calls_, 0);
  // A mode reads its own options: they are not refused here.
  fx_.env().unset("PMR_SUBPROCESS");
  // `--epochs` and `3` pass because a known mode stands on the line; the dashboard is then called
  // with them once, as the first launch of this test to reach it.
  EXPECT_EQ(run({"--auto", "--train", "--epochs", "3"}), 0);
  EXPECT_EQ(dashboard_calls_, 1);
}

TEST_F(EntryTest, EveryChildFlagGoesStraightToTheDashboard) {
  // Walks the shared list, so a flag added there is covered here without a change.
  // `--daemon-pipeline` is left out because it leads to the pipeline instead of the dashboard.
  for (std::string_view flag : base::DAEMON_SUBPROCESS_FLAGS) {
    if (flag == "--daemon-pipeline") continue;
    SCOPED_TRACE(std::string(flag));
    dashboard_calls_ = 0;
    out_.str("");
    // The plain word in front shows that the flag is found at any position, and that such a word
    // is not refused once a child flag is present.
    std::vector<std::string> args{"x", std::string(flag)};
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(dashboard_calls_, 1);
    EXPECT_EQ(dashboard_argv_.back(), std::string(flag));
    EXPECT_EQ(out_.str(), "") << "no banner for a child";
  }
  EXPECT_EQ(singleton_calls_, 0);
  EXPECT_TRUE(logged("Daemon subprocess detected, skipping early singleton and launcher UI"));
  // Only whole elements count.
  EXPECT_FALSE(is_daemon_subprocess({"prog", "--automatic", "--model=x", "auto"}));
}

TEST_F(EntryTest, StaleMarkerIsClearedAndTheLaunchGoesOn) {
  // The marker without a tool or a child flag is a leftover from some parent. It has to be gone
  // before the dashboard runs, so the recorder looks at it during the call; the launch then goes
  // on as a user's, with singleton check and banner.
  fx_.env().set("PMR_SUBPROCESS", " 1 ");
  EXPECT_EQ(run({}), 0);
  EXPECT_FALSE(base::get_env("PMR_SUBPROCESS").has_value());
  EXPECT_FALSE(marker_seen_by_dashboard_);
  EXPECT_EQ(singleton_calls_, 1);
  EXPECT_EQ(out_.str().rfind(kBanner, 0), 0u);
  EXPECT_TRUE(logged("Subprocess marker detected without script/daemon flags — clearing stale marker and continuing"));
}

TEST_F(EntryTest, SecondLaunchWhileTheMutexIsHeldEndsQuietly) {
  singleton_free_ = false;
  // Losing the race is no error: exit code 0, no banner and no dashboard, with one log line after
  // the start line as the only trace.
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(dashboard_calls_, 0);
  EXPECT_EQ(out_.str(), "");
  auto lines = log_messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Early singleton check failed — another GUI instance is already launching");
}

// The banner shows the port the dashboard listens on (GUI_PORT), whatever
// `gui_port` of app_config.json says; a GUI_PORT that is no port fails the
// start with its reason.
TEST_F(EntryTest, UserLaunchPrintsBannerAndTheListeningPort) {
  struct Case {
    const char* gui_port;
    const char* config;
    int port;
  };
  // A port of 0 marks a row whose start must fail: `dashboard` is no number, and 70000 is above
  // 65535, the highest port. Blanks around 8081 are accepted, and the 8082 in the configuration
  // never wins, whether GUI_PORT is set or not.
  const std::vector<Case> cases = {
      {nullptr, nullptr, 18790},
      {"8080", nullptr, 8080},
      {" 8081 ", nullptr, 8081},
      {nullptr, R"({"gui_port": 8082})", 18790},
      {"8083", R"({"gui_port": 8082})", 8083},
      {"dashboard", nullptr, 0},
      {"70000", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gui_port ? c.gui_port : "unset") + " / " + (c.config ? c.config : "absent"));
    // Removed for every row, so that a configuration written by an earlier row cannot reach the
    // next one.
    fs::remove(fx_.app_dir() / "app_config.json");
    if (c.config) testing::write_file(fx_.app_dir() / "app_config.json", c.config);
    if (c.gui_port) fx_.env().set("GUI_PORT", c.gui_port);
    else fx_.env().unset("GUI_PORT");
    out_.str("");
    dashboard_calls_ = 0;
    if (c.port == 0) {
      EXPECT_EQ(run({}), 1);
      EXPECT_NE(out_.str().find("[Engine Start Failed] The trading engine could not start.\n\nError: GUI_PORT is not "
                                "a port number: '" + std::string(c.gui_port) + "'"),
                std::string::npos)
          << out_.str();
      EXPECT_EQ(dashboard_calls_, 0);
      continue;
    }
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(out_.str(), kBanner + "  Starting engine... Dashboard: http://127.0.0.1:" + std::to_string(c.port) + "\n\n");
    EXPECT_TRUE(logged("Starting gui_backend.main() on port " + std::to_string(c.port)));
  }
}

TEST_F(EntryTest, EngineStartFailureShowsTheBoxAndExitsOne) {
  dashboard_behaviour_ = [] { throw std::runtime_error("cannot listen on 0.0.0.0:18790"); };
  EXPECT_EQ(run({}), 1);
  EXPECT_TRUE(logged("Engine start failed: cannot listen on 0.0.0.0:18790"));
  std::string box = "\n  [Engine Start Failed] The trading engine could not start.\n\nError: cannot listen on 0.0.0.0:18790"
                    "\n\nStartup log: " + startup_log_path().string() +
                    "\n\nPlease try reinstalling or contact support.\n\n";
  // The box is searched for, not compared as the whole output, since the banner and port line come
  // before it. On a user's launch it goes to standard output, while the daemon's gate boxes go to
  // standard error.
  EXPECT_NE(out_.str().find(box), std::string::npos) << out_.str();
}

TEST_F(EntryTest, InterruptAndOwnExitOfTheDashboard) {
  // An interrupt is the user ending the program: exit code 0 and a farewell, not a failed start.
  // The second half shows the same for an `ExitRequest` with code 0, whose message reaches
  // standard error without the failure line in the log.
  dashboard_behaviour_ = [] { throw base::Interrupted(); };
  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(logged("KeyboardInterrupt — shutting down"));
  EXPECT_NE(out_.str().find("\n  Shutting down...\n"), std::string::npos);

  dashboard_behaviour_ = [] { throw base::ExitRequest(0, "Another Pelmora dashboard is already running"); };
  EXPECT_EQ(run({}), 0);
  EXPECT_NE(err_.str().find("already running"), std::string::npos);
  EXPECT_FALSE(logged("Engine start failed: Another Pelmora dashboard is already running"));
}

// The built executable, once, end to end.
// The environment the built executable runs with here: a private home and
// the start-up gate already passed.
base::EnvMap engine_env(const fs::path& home) {
  // The child marker is not in this map; the tests rely on the starter to add it. A private HOME
  // puts launcher.log where the test can read it.
  return {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
          {"HOME", home.string()},
          {"PMR_RUNTIME_GATE_PASSED", "1"}};
}

// Waits (real time: the daemon is another process) until the file exists.
bool wait_for_file(const fs::path& path, double seconds = 30.0) {
  // Measured on the steady clock, so a change of the system time cannot shorten or stretch the
  // wait. The file is looked for every 50 ms, and false means the time ran out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

base::SpawnOptions engine_spawn_options(base::EnvMap& env) {
  base::SpawnOptions o;
  // The options keep a pointer to the caller's map, so the map has to live until the last process
  // is started with them. The non-const reference also prevents passing a temporary.
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  // A limit for runs that are expected to end by themselves, so that a hanging engine fails the
  // test instead of blocking it.
  o.timeout = 60;
  return o;
}

TEST(EntryExecutable, DaemonPipelinePreparesTheFolderAndEndsWithoutABridge) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "home");
  // A folder already in use (the engine set up its `config`) gets only the
  // settings files it lacks: no bridge folders appear.
  testing::write_file(tmp / "app/app_config.json", "{}");
  // An existing `config` folder is what makes the application folder count as already set up.
  // Without it the launch would seed a fresh one, bridge folders included, and the feed would have
  // something to poll.
  fs::create_directories(tmp / "app/config");
  fs::copy_file(core::code_root() / "resources" / "config" / "risk_governor_rules.json",
                tmp / "app/config/risk_governor_rules.json");
  base::EnvMap env = engine_env(tmp / "home");
  env["PELMORA_APP_DIR"] = (tmp / "app").string();
  base::SpawnOptions o = engine_spawn_options(env);
  auto r = base::run({PELMORA_ENGINE_PATH, "--auto", "--daemon-pipeline"}, o);
  // No advisor files anywhere: the advisor feed cannot connect.
  EXPECT_EQ(r.returncode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("EA feed connect failed: source=ea_feed requires bridge market_snapshot.json"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_directory(tmp / "app/data/inbox"));
  EXPECT_TRUE(fs::is_directory(tmp / "app/data/outbox"));
  std::string log = testing::read_file(tmp / "home/Pelmora/logs/launcher.log");
  EXPECT_NE(log.find("--daemon-pipeline detected, running pipeline.main() directly"), std::string::npos);
  EXPECT_NE(log.find("Launcher started"), std::string::npos);
  // Exit code 1 is also what a crash gives; the missing word in the log shows that the failed
  // connection was reported as an orderly end.
  EXPECT_EQ(log.find("crashed"), std::string::npos);

  // Help and a refused argument end at once under the child marker (set by
  // the starter), and never serve.
  auto help = base::run({PELMORA_ENGINE_PATH, "--help"}, o);
  EXPECT_EQ(help.returncode, 0) << help.err;
  EXPECT_NE(help.out.find("--daemon-pipeline"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(" html_report"), std::string::npos) << help.out;
  auto bogus = base::run({PELMORA_ENGINE_PATH, "--bogus"}, o);
  EXPECT_EQ(bogus.returncode, 2) << bogus.out;
  EXPECT_NE(bogus.err.find("unknown argument '--bogus'"), std::string::npos) << bogus.err;
  EXPECT_NE(bogus.err.find("--engine-instance"), std::string::npos) << bogus.err;
  // The port line appears on a user's launch only, so its absence shows that the refused argument
  // did not fall through to the dashboard.
  EXPECT_EQ(bogus.out.find("Dashboard:"), std::string::npos) << bogus.out;

  auto unknown = base::run({PELMORA_ENGINE_PATH, "no_such_tool.tool"}, o);
  EXPECT_EQ(unknown.returncode, 2);
  EXPECT_NE(unknown.err.find("Unknown tool 'no_such_tool'"), std::string::npos);

  // The child marker (set by the starter) lets a built-in tool run.
  auto memory = base::run({PELMORA_ENGINE_PATH, "skill_trading_memory.tool", "--summary"}, o);
  EXPECT_EQ(memory.returncode, 0) << memory.err;
  EXPECT_TRUE(base::parse_json(memory.out).has_value()) << memory.out;
}

// The built executable with the resource folder the build lays out beside
// it, copied into a fresh folder: it runs as the installed build and keeps
// its state in `PelmoraData` beside itself.
TEST(EntryExecutable, InstalledBuildSeedsItsFolderThenUpgradesIt) {
  testing::TempDir tmp;
  const fs::path built(PELMORA_ENGINE_PATH);
  const fs::path inst = tmp / "inst";
  fs::create_directories(inst);
  fs::copy_file(built, inst / "PelmoraEngine");
  // The resources have to lie beside the copied program: that layout makes it act as an installed
  // build, and the test can later edit this copy without touching the build's own files.
  fs::copy(built.parent_path() / "resources", inst / "resources", fs::copy_options::recursive);
  fs::create_directories(tmp / "home");
  base::EnvMap env = engine_env(tmp / "home");
  base::SpawnOptions o = engine_spawn_options(env);
  const std::vector<std::string> argv{(inst / "PelmoraEngine").string(), "--daemon-pipeline"};
  const fs::path app = inst / "PelmoraData";

  // The seeded folder holds the advisor feed's folder, so the daemon polls
  // until the kill switch stops it.
  o.timeout.reset();
  base::Child daemon = base::popen(argv, o);
  // The owner file of the pipeline's lock shows that the daemon is past seeding and running.
  // Writing the kill switch earlier would put a file into the folder whose first seeding is being
  // tested.
  ASSERT_TRUE(wait_for_file(app / "logs/pipeline.live_trade.ea_feed.ea_bridge.lock.owner"));
  testing::write_file(app / "data/kill_switch", "");
  auto first = daemon.communicate(30.0);
  ASSERT_EQ(first.returncode, 1) << first.out << first.err;
  // No advisor has ever run: nobody can say the terminal is flat, so the
  // switch stays engaged and says why.
  EXPECT_NE(first.err.find("Kill-switch: 0 close request(s) written, but the terminal's position list cannot be "
                           "read (the advisor does not answer (no market_snapshot.json in "),
            std::string::npos)
      << first.err;
  // The switch stays for the second launch below, which therefore stops by itself and can use the
  // plain run with its time limit restored.
  EXPECT_TRUE(fs::exists(app / "data/kill_switch"));
  o.timeout = 60;
  EXPECT_EQ(testing::read_file(app / "VERSION"), testing::read_file(inst / "resources/VERSION"));
  EXPECT_EQ(testing::read_json_file(app / "app_config.json")["gui_port"], 18790);
  EXPECT_EQ(testing::read_json_file(app / "config/risk_governor_rules.json")["max_positions_per_strategy"], 1);
  // The rule engine's files come with the installation.
  EXPECT_EQ(testing::read_json_file(app / "config/risk_governor_rules.json")["global_limits"]["max_risk_per_trade_pct"], 0.8);
  EXPECT_EQ(testing::read_json_file(app / "config/data_quality_rules.json")["pre_trade_checks"][0]["id"], "freshness_check");
  EXPECT_TRUE(testing::read_json_file(app / "config/agent_orchestration_rules.json")["fallback_rules"].is_array());
  // A strategy state with one running instance, for a paper run out of the box.
  const Json strategies = testing::read_json_file(app / "config/unified_strategy_state.json");
  ASSERT_EQ(strategies["instances"].size(), 1u);
  EXPECT_EQ(strategies["instances"]["ema_macd_main"]["strategy_id"], "ema_macd");
  EXPECT_EQ(strategies["instances"]["ema_macd_main"]["status"], "running");
  EXPECT_TRUE(fs::is_directory(app / "data/bridge/archive"));
  EXPECT_TRUE(fs::is_directory(app / "memory/agents"));
  EXPECT_TRUE(fs::is_directory(app / "tenants"));
  // The key store is the owner's alone from the first copy on.
  EXPECT_EQ(fs::status(app / "config/llm_providers.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The user's own limits and keys; a newer installation tightens the limit.
  testing::write_file(app / "config/risk_governor_rules.json",
                      R"({"max_positions_per_strategy": 5, "max_same_side_per_strategy": 0, "mine": true})");
  Json installed = testing::read_json_file(inst / "resources/config/risk_governor_rules.json");
  installed["max_positions_per_strategy"] = 2;
  installed["new_rule"] = 7;
  testing::write_file(inst / "resources/config/risk_governor_rules.json", installed.dump());
  // More leftovers than one start clears: 250 are planted and 50 must remain, so exactly 200 go
  // during the second launch.
  for (int i = 0; i < 250; ++i) testing::write_file(app / "data" / ("s" + std::to_string(i) + ".tmp"), "");

  auto second = base::run(argv, o);
  ASSERT_EQ(second.returncode, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("Kill-switch: 0 close request(s) written"), std::string::npos) << second.err;
  Json merged = testing::read_json_file(app / "config/risk_governor_rules.json");
  EXPECT_EQ(merged["max_positions_per_strategy"], 2);
  EXPECT_EQ(merged["max_same_side_per_strategy"], 1);
  EXPECT_EQ(merged["mine"], true);
  EXPECT_EQ(merged["new_rule"], 7);
  // A user's file from before the decision rules gets them on the upgrade.
  EXPECT_EQ(merged["decision_rules"], installed["decision_rules"]);
  EXPECT_EQ(merged["global_limits"], installed["global_limits"]);
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(app / "data"))
    if (e.path().extension() == ".tmp") ++left;
  EXPECT_EQ(left, 50u);
  // Writing a file anew could give it the default permissions, so the check made after seeding is
  // repeated here.
  EXPECT_EQ(fs::status(app / "config/llm_providers.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);  // rewritten by the upgrade merge
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
