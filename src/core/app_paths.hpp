#pragma once
// Where the engine keeps its writable state.
//
// Two run kinds exist. The installed build recognises itself by a folder
// `resources/` beside the executable (the template folders `config`, `data`,
// `ops`, `tenants`, the file `VERSION` and a default `app_config.json`); its
// code root is that resource folder. Any other start is a development run
// whose code folder is the source tree.
//
// Application folder (`get_app_dir`): PELMORA_APP_DIR, else
// PELMORA_STORAGE_ROOT (trimmed, blank counts as unset, `~` expanded, made
// absolute and created); else, installed on Windows, `%APPDATA%/Pelmora`;
// installed elsewhere, `PelmoraData` beside the executable; a development run,
// the code folder. The installed build seeds its application folder from the
// resource folder on the first start and brings it up to date on every later
// start (see app_seed.hpp). An installed build gives an override folder
// whatever it lacks of the installation at every start (seed_missing): a new
// folder is filled, one in use keeps every file it holds.
//
// Storage root (`get_storage_root`): the environment override; else, when the
// code folder lies below `<P>/managed_app/releases/`, the folder P; else the
// application folder. It is worked out (and created) once, and again when
// either override or the code root changes.
//
// The run kind, the platform rules, the executable folder, the resource folder
// and the source folder all come from one `RunEnvironment`, detected once per
// process. Tests replace it (`set_run_environment`) so the installed-build and
// Windows/macOS rules can be exercised on this machine.

#include <filesystem>
#include <optional>

namespace pelmora::core {

namespace fs = std::filesystem;

enum class RunKind { development, installed };
enum class Platform { Linux, Windows, MacOS };

struct RunEnvironment {
  RunKind kind = RunKind::development;
  Platform platform = Platform::Linux;
  fs::path executable_dir;  // folder of the running executable
  fs::path resource_dir;    // installed build: `<executable_dir>/resources`
  fs::path source_dir;      // development run: the code folder
};

// The process's run environment (detected on first use unless a test set one).
const RunEnvironment& run_environment();
// What the process would detect on its own.
RunEnvironment detect_run_environment();
// Test seam: replaces the run environment (absent restores detection) and
// forgets the cached application folder and the frozen folders.
void set_run_environment(std::optional<RunEnvironment> env);

bool is_installed_build();
Platform current_platform();
fs::path executable_dir();
// The running executable's file; empty when it cannot be read.
fs::path executable_path();
// The installed build's resource folder (empty in a development run).
fs::path resource_dir();

// The application folder; computed once per process (see reset_app_dir_cache).
// Folder-creation failures raise std::filesystem::filesystem_error.
fs::path get_app_dir();
// Where the application folder is, as `get_app_dir` names it, without
// creating, seeding or remembering anything: for a look at the folder
// before the process sets itself up.
fs::path app_dir_location();
fs::path get_project_dir();
// The storage root, computed on every call.
fs::path get_storage_root();
// Folders of the storage root, created on every call (within one file look
// scope, a decision cycle, at the first call only: see base/file_memo.hpp).
fs::path get_logs_dir();
fs::path get_data_dir();
fs::path get_config_dir();
fs::path get_app_config_path();

// The per-user folder of an installed build on Windows: `Pelmora` under
// APPDATA, under the home folder when APPDATA is unset (never the working
// folder). Every module that needs that folder takes it from here.
fs::path windows_user_root();

// The code folder: where the program's shipped data lies (the installation's
// resource folder, or the source tree in a development run).
fs::path code_root();

// The folder P when `code` lies anywhere below `<P>/managed_app/releases/`
// (the nearest such P); absent otherwise.
std::optional<fs::path> managed_release_root(const fs::path& code);

// Forgets the cached application folder (tests change the environment).
void reset_app_dir_cache();

// The folders many modules and the tools take their files from: the
// storage root (`get_storage_root`), so that every tool and module of an
// installation reads and writes the folder its daemon uses, and the
// environment overrides move them together. The three subfolders are created
// when looked up.
namespace frozen_path {
fs::path app_root();    // APP_ROOT
fs::path logs_dir();    // LOGS_DIR (and LOG_DIR, the same folder)
fs::path log_dir();     // LOG_DIR
fs::path data_dir();    // DATA_DIR
fs::path config_dir();  // CONFIG_DIR
}  // namespace frozen_path

}  // namespace pelmora::core
