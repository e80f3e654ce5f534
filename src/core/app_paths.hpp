#pragma once
// Where the engine keeps its writable state.
//
// Application folder: PELMORA_APP_DIR, else PELMORA_STORAGE_ROOT, else (the
// installed build) `PelmoraData` beside the executable, else (a development
// run) the code folder. The storage root equals it except for a managed-release
// install. Every state path of the engine derives from these functions.

#include <filesystem>

namespace pelmora::core {

namespace fs = std::filesystem;

// The application folder; computed once per process (see reset_app_dir_cache).
fs::path get_app_dir();
fs::path get_project_dir();
// The storage root, computed on every call.
fs::path get_storage_root();
// Folders of the storage root, created on every call.
fs::path get_logs_dir();
fs::path get_data_dir();
fs::path get_config_dir();
fs::path get_app_config_path();

// The code folder: where the program's shipped data lies (the installation's
// bundle folder, or the source tree in a development run).
fs::path code_root();

// Forgets the cached application folder (tests change the environment).
void reset_app_dir_cache();

}  // namespace pelmora::core
