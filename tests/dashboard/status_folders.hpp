#pragma once
// The dashboard's status readers over a test application folder: its
// folders fixed under it (created), and a process list without any running
// engine, so nothing outside the test's folders is a candidate. Undone by
// release_status_folders, which first waits for the background rebuilds the
// test's reads started: they read these folders, and a thread still running
// at process exit races the libraries' own clean-up.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/named_thread.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard::test_status {

inline RuntimeFolders fix_status_folders(const std::filesystem::path& app_dir,
                                         const std::filesystem::path& repo_root) {
  RuntimeFolders f{app_dir, app_dir / "logs", app_dir / "data", app_dir / "config", repo_root};
  for (const auto& dir : {f.logs_dir, f.data_dir, f.config_dir, f.repo_root}) std::filesystem::create_directories(dir);
  core::set_process_list_reader(
      [] { return std::optional<std::vector<core::ProcessInfo>>(std::vector<core::ProcessInfo>{}); });
  set_runtime_folders(f);
  return f;
}

inline void release_status_folders() {
  base::ThreadRegistry::instance().stop_all(30.0);
  core::set_process_list_reader(nullptr);
  set_runtime_folders(std::nullopt);
}

}  // namespace pelmora::dashboard::test_status
