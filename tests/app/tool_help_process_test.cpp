// The engine and every tool of the executable's own table answer `--version`,
// `-h` and `--help` and refuse an option they do not know, touching nothing;
// a tool refuses the engine's daemon mode on its line like any unknown
// option, alone or beside `--help`, and starts nothing.
// Each run has an empty folder of its own holding HOME, the application
// folder and the terminal's files folder: it ends at once with its exit code
// and its exact output, the only file that appears is the start-up log
// `~/Pelmora/logs/launcher.log` with the run's start lines, and no process
// is left behind. A tool whose application folder cannot be used is refused
// with one line, except the start-up gate, which answers with its three keys.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/tool_table.hpp"

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The tool names `PelmoraEngine --help` lists after its "Tools:" line.
std::vector<std::string> listed_tools(const std::string& help) {
  std::vector<std::string> names;
  const auto from = help.find("\nTools:");
  if (from == std::string::npos) return names;
  std::istringstream lines(help.substr(help.find('\n', from + 1) + 1));
  std::string word;
  while (lines >> word) names.push_back(word);
  return names;
}

// Processes whose environment or command line holds one of `marks` (a
// tool's children inherit its environment; one started with an environment
// of its own still names the run's folders), or whose working folder lies
// in one of `folders`.
std::vector<int> processes_marked(const std::vector<std::string>& marks, const std::vector<fs::path>& folders) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string text = base::read_text(entry.path() / "environ").value_or("") + '\0' +
                             base::read_text(entry.path() / "cmdline").value_or("");
    std::error_code link_ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_ec).string();
    const bool marked = std::any_of(marks.begin(), marks.end(),
                                    [&](const std::string& m) { return text.find(m) != std::string::npos; });
    const bool inside = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) {
      return !link_ec && (cwd == f.string() || cwd.starts_with(f.string() + "/"));
    });
    if (marked || inside) found.push_back(std::stoi(pid));
  }
  return found;
}

std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

class ToolHelp : public ::testing::Test {
 protected:
  base::EnvMap env(const fs::path& app) const {
    return {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
            {"HOME", (tmp / "home").string()},
            {"PELMORA_APP_DIR", app.string()},
            {"PMR_SUBPROCESS", "1"}};
  }

  base::CompletedProcess engine(const std::vector<std::string>& args, base::EnvMap e, const fs::path& cwd,
                                double timeout_s = 60.0) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &e;
    o.cwd = cwd;
    o.in = base::Stdio::null();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.new_session = true;
    o.timeout = timeout_s;
    return base::run(argv, o);
  }

  testing::TempDir tmp;
};

// The messages of launcher.log without their time stamps.
std::vector<std::string> start_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(log));
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 22 ? line.substr(22) : line);
  return out;
}

// One run: its command line, its own folder (HOME, the application folder
// and the terminal's files folder inside), the mark its environment carries,
// and what it must answer: the exit code, standard output and standard error
// exactly, and the start-up log's messages after the launcher's first.
struct ToolRun {
  std::string name;
  std::vector<std::string> args;
  fs::path folder;
  std::string marker;
  int code = 0;
  std::string out, err;
  std::vector<std::string> logged;
};

TEST_F(ToolHelp, EveryToolAnswersHelpAndVersionAndRefusesWhatItDoesNotKnow) {
  fs::create_directories(tmp / "home");
  base::EnvMap plain = env(tmp / "unused");
  plain.erase("PMR_SUBPROCESS");
  const auto help = engine({"--help"}, plain, tmp.path());
  ASSERT_EQ(help.returncode, 0) << help.err;
  // The executable's own table, as its help lists it: the same table this
  // test links, so a tool cannot be added without being run here.
  const std::vector<std::string> tools = listed_tools(help.out);
  std::vector<std::string> table;
  for (const auto& [name, tool] : tool_table()) table.push_back(name);
  ASSERT_EQ(tools, table) << help.out;

  const fs::path shipped = fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources" / "VERSION";
  const std::string version = "PelmoraEngine " + base::trim(testing::read_file(shipped)) + "\n";
  const std::string unknown = "--no-such-option";
  const std::string daemon = "--daemon-pipeline";
  const std::vector<std::vector<std::string>> lines{{"--version"}, {"-h"},     {"--help"},
                                                    {unknown},     {daemon}, {"--help", daemon}};

  // The engine itself ("" below), then every tool; the runs of one row at
  // the same time, each in its own folder (the engine's own daemon mode is
  // not one of its runs).
  std::vector<std::string> rows{""};
  rows.insert(rows.end(), tools.begin(), tools.end());
  for (const std::string& tool : rows) {
    std::vector<ToolRun> runs;
    for (const std::vector<std::string>& words : lines) {
      const std::string& flag = words.back();
      if (tool.empty() && flag == daemon) continue;
      ToolRun r;
      r.name = (tool.empty() ? std::string("PelmoraEngine") : tool + ".tool") + " " + base::join(words, " ");
      if (!tool.empty()) r.args.push_back(tool + ".tool");
      r.args.insert(r.args.end(), words.begin(), words.end());
      r.folder = tmp / ("run" + std::to_string(runs.size()));
      if (tool.empty()) {
        r.code = flag == unknown ? 2 : 0;
        r.out = flag == "--version" ? version : flag == unknown ? "" : help.out;
        if (flag == unknown) {
          r.err = "PelmoraEngine: unknown argument '" + unknown + "'\n\n" + help.out;
          r.logged = {"Unknown argument refused: " + unknown};
        }
      } else {
        const std::string usage(tool_table().at(tool).usage);
        const bool refused = flag == unknown || flag == daemon;
        const std::string refusal =
            tool + ".tool: unknown option '" + flag + "'; " + usage.substr(0, usage.find('\n'));
        r.code = refused ? 2 : 0;
        r.out = flag == "--version" ? version : refused ? "" : usage;
        r.err = refused ? refusal + "\n" : "";
        r.logged = {"Subprocess script detected, running " + tool + ".tool directly"};
        if (refused) r.logged.push_back(refusal);
      }
      runs.push_back(std::move(r));
    }

    std::vector<std::optional<base::Child>> children;
    for (ToolRun& r : runs) {
      fs::remove_all(r.folder);
      for (const char* folder : {"home", "app", "terminal"}) fs::create_directories(r.folder / folder);
      base::EnvMap e = env(r.folder / "app");
      e["HOME"] = (r.folder / "home").string();
      e["EA_BRIDGE_FILES_DIR"] = (r.folder / "terminal").string();
      if (tool.empty()) e.erase("PMR_SUBPROCESS");
      // The start-up check counted as passed: a daemon started by mistake
      // would run, not stop at the check.
      e["PMR_RUNTIME_GATE_PASSED"] = "1";
      const std::string mark = std::to_string(::getpid()) + ":" + r.name;
      e["PELMORA_HELP_RUN"] = mark;
      r.marker = "PELMORA_HELP_RUN=" + mark + std::string(1, '\0');
      std::vector<std::string> argv{PELMORA_ENGINE_PATH};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      base::SpawnOptions o;
      o.env = &e;
      o.cwd = r.folder;
      o.in = base::Stdio::null();
      o.out = base::Stdio::pipe();
      o.err = base::Stdio::pipe();
      o.new_session = true;
      children.emplace_back(base::popen(argv, o));
    }

    for (std::size_t i = 0; i < runs.size(); ++i) {
      const ToolRun& r = runs[i];
      SCOPED_TRACE(r.name);
      try {
        // A bound only a hang reaches: each answers at once.
        const base::CompletedProcess done = children[i]->communicate(10.0);
        EXPECT_EQ(done.returncode, r.code) << done.out << done.err;
        EXPECT_EQ(done.out, r.out);
        EXPECT_EQ(done.err, r.err);
      } catch (const base::SubprocessTimeout& t) {
        ADD_FAILURE() << "still running after 10 s: " << t.out() << t.err();
        children[i]->kill();
        children[i]->wait();
      }
      EXPECT_EQ(entries_below(r.folder),
                (std::vector<std::string>{"app", "home", "home/Pelmora", "home/Pelmora/logs",
                                          "home/Pelmora/logs/launcher.log", "terminal"}))
          << "nothing but the start-up log appears";
      const std::vector<std::string> logged = start_lines(r.folder / "home/Pelmora/logs/launcher.log");
      EXPECT_TRUE(!logged.empty() && logged[0].starts_with("Launcher started, frozen="))
          << ::testing::PrintToString(logged);
      if (!logged.empty()) EXPECT_EQ(std::vector<std::string>(logged.begin() + 1, logged.end()), r.logged);
    }
    // What the row's runs started and left is ended here, and counts as a fault.
    std::vector<std::string> marks;
    std::vector<fs::path> folders;
    for (const ToolRun& r : runs) {
      marks.push_back(r.marker);
      marks.push_back(r.folder.string() + "/");
      folders.push_back(r.folder);
    }
    const std::vector<int> left = processes_marked(marks, folders);
    EXPECT_EQ(left, std::vector<int>{}) << "no process left by " << (tool.empty() ? "PelmoraEngine" : tool);
    for (int pid : left) ::kill(pid, SIGKILL);
  }
}

TEST_F(ToolHelp, VersionPrintsTheShippedVersion) {
  const auto r = engine({"--version"}, env(tmp / "app"), tmp.path());
  ASSERT_EQ(r.returncode, 0) << r.err;
  const fs::path shipped = fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources" / "VERSION";
  EXPECT_EQ(r.out, "PelmoraEngine " + base::trim(testing::read_file(shipped)) + "\n");
  EXPECT_FALSE(fs::exists(tmp / "app")) << "nothing set up";
}

// An application folder that cannot be created (a file stands in its way):
// the gate still answers its three keys, any other tool one clear line.
TEST_F(ToolHelp, AnUnusableFolderIsAnsweredNotThrown) {
  testing::write_file(tmp / "file", "");
  const fs::path app = tmp / "file" / "app";
  const auto gate = engine({"startup_gate.tool"}, env(app), tmp.path());
  EXPECT_EQ(gate.returncode, 1);
  EXPECT_EQ(Json::parse(gate.out),
            (Json{{"ok", false}, {"checks", Json::array()}, {"failures", Json::array({"APP_DIR not resolved"})}}))
      << gate.out;

  const auto report = engine({"html_report.tool", "--daily", "2025-01-06"}, env(app), tmp.path());
  EXPECT_EQ(report.returncode, 1);
  EXPECT_EQ(report.out, "");
  EXPECT_EQ(report.err.rfind("html_report.tool: the Pelmora folder " + app.string() + " cannot be used: ", 0), 0u)
      << report.err;
  EXPECT_EQ(std::count(report.err.begin(), report.err.end(), '\n'), 1) << report.err;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
