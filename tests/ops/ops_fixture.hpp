#pragma once
// The start-up gate's world for one test: PELMORA_APP_DIR, CASKELT_APP_DIR,
// HOME and APPDATA in the test's folder, USERPROFILE unset, the code folder
// `<test folder>/code`, and the process
// list narrowed to what the test puts there (empty by default), so the
// daemons other tests start never count.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "core/app_paths.hpp"
#include "core/process_list.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops::testing_world {

namespace fs = std::filesystem;

class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    fx.env().set("CASKELT_APP_DIR", app().string()).set("APPDATA", roaming().string()).unset("USERPROFILE");
    fx.env().unset("PMR_COMMERCIAL_MODE").unset("EA_BRIDGE_FILES_DIR");
    // The code folder, where the advisor sources lie, is the test's own.
    core::RunEnvironment env = core::detect_run_environment();
    env.kind = core::RunKind::development;
    env.source_dir = code();
    core::set_run_environment(env);
    previous = core::set_process_list_reader([this] { return processes(); });
  }
  ~GateTest() override {
    core::set_process_list_reader(previous);
    core::set_run_environment(std::nullopt);
  }

  fs::path app() const { return fx.app_dir(); }
  fs::path root() const { return fx.app_dir().parent_path(); }
  fs::path roaming() const { return root() / "roaming"; }
  // The terminal files folder the engine finds by default: beside the application folder.
  fs::path common_files() const { return root() / "bridge" / "Files"; }
  fs::path code() const { return root() / "code"; }

  void ship_sources(bool both = true) {
    testing::write_file(code() / "bridge/PelmoraBridgeEA.mq5", "// bridge advisor v1\n");
    if (both) testing::write_file(code() / "bridge/PositionReporterEA.mq5", "// reporter v1\n");
  }

  // Only this test's processes: a fixed list, or the system's narrowed by a filter.
  std::function<std::optional<std::vector<core::ProcessInfo>>()> processes = [] {
    return std::optional<std::vector<core::ProcessInfo>>(std::vector<core::ProcessInfo>{});
  };
  void only_system_processes(std::function<bool(const core::ProcessInfo&)> keep) {
    processes = [keep] {
      auto all = core::read_system_process_list();
      if (!all) return all;
      std::vector<core::ProcessInfo> out;
      for (auto& p : *all)
        if (keep(p)) out.push_back(std::move(p));
      return std::optional<std::vector<core::ProcessInfo>>(std::move(out));
    };
  }

  testing::AppDirFixture fx;
  core::ProcessListReader previous;
};

inline core::ProcessInfo process(pid_t pid, pid_t ppid, std::vector<std::string> args, fs::path cwd = {}) {
  core::ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = args.empty() ? "" : fs::path(args[0]).filename().string();
  p.args = std::move(args);
  p.cwd = std::move(cwd);
  return p;
}

}  // namespace pelmora::ops::testing_world
