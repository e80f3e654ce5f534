// Every tool the built executable lists answers `--help` and `-h` with its
// usage and touches nothing: run in an empty folder (the application folder
// and the terminal's files folder would both lie inside it), each ends with 0
// well within two seconds, prints its usage on standard output, writes no
// file there and leaves no process behind. `--version` prints the version;
// a tool whose application folder cannot be used is refused with one line,
// except the start-up gate, which answers with its three keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// Processes whose environment carries `marker` (a tool's children inherit it).
std::vector<int> processes_marked(const std::string& marker) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto environ = base::read_text(entry.path() / "environ");
    if (environ && environ->find(marker) != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
}

std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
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

TEST_F(ToolHelp, EveryListedToolAnswersHelpAndTouchesNothing) {
  fs::create_directories(tmp / "home");
  base::EnvMap plain = env(tmp / "unused");
  plain.erase("PMR_SUBPROCESS");
  const auto help = engine({"--help"}, plain, tmp.path());
  ASSERT_EQ(help.returncode, 0) << help.err;
  const std::vector<std::string> tools = listed_tools(help.out);
  ASSERT_GE(tools.size(), 60u) << help.out;

  for (const std::string& tool : tools) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(tool + ".tool " + flag);
      const fs::path empty = tmp / ("run-" + tool + flag);
      fs::create_directories(empty);
      base::EnvMap e = env(empty / "app");
      const std::string marker = "PELMORA_HELP_RUN=" + tool + flag;
      e["PELMORA_HELP_RUN"] = tool + flag;
      const auto started = std::chrono::steady_clock::now();
      std::optional<base::CompletedProcess> r;
      try {
        r = engine({tool + ".tool", flag}, e, empty, 2.0);
      } catch (const base::SubprocessTimeout& t) {
        ADD_FAILURE() << "still running after 2 s: " << t.out() << t.err();
      }
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (r) {
        EXPECT_EQ(r->returncode, 0) << r->out << r->err;
        EXPECT_NE(base::to_lower(r->out).find("usage"), std::string::npos) << "the usage on standard output: " << r->out;
        EXPECT_LT(took, 2.0);
      }
      EXPECT_EQ(entries_below(empty), std::vector<std::string>{}) << "nothing written in the folder";
      EXPECT_EQ(processes_marked(marker), std::vector<int>{}) << "no process left";
      fs::remove_all(empty);
    }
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
