#pragma once
// The dashboard's pages: the prebuilt front end (`gui_react/dist`), its
// language files and the operations console, served behind a design lock
// (marker texts the built files must carry), and the build information the
// pages compare to detect a stale or mixed release.
//
// Everything here is chosen once at assembly and never re-read; the files
// themselves are read on every request.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

struct FrontendSetup {
  fs::path resource_dir;     // where `ops/`, `gui_prototype/`, `locales/` lie
  fs::path dist;             // the front-end folder
  fs::path locales_dir;
  fs::path prototype_index;  // the operations console's page
  fs::path app_dir;
  fs::path release_root;
  bool installed = false;
  std::vector<std::string> lock_errors;  // design-lock verdict taken at assembly
  double started_epoch = 0.0;
};

// The resource folder of this run: the installation's, or `resources` of
// the source tree in a development run.
fs::path frontend_resource_dir();
// The front-end folder: installed, `gui_react/dist` of the resource folder;
// a development run, the first readable one under the release root, the
// application folder and the resource folder (the first of them when none).
fs::path resolve_frontend_dist(const FrontendSetup& setup);
// `dist.required_markers` of `ops/ui_design_lock.json`: non-blank texts; none
// for a missing, unreadable or misshapen file.
std::vector<std::string> load_design_lock_markers(const fs::path& resource_dir);
// The lock errors of a front-end folder (see the page text in frontend.cpp).
std::vector<std::string> validate_frontend_dist(const fs::path& dist, const std::vector<std::string>& markers);
// Fills the folders from this process's paths, chooses the front end and
// takes the design-lock verdict.
FrontendSetup assemble_frontend_setup();
// Same, from the given folders (tests).
FrontendSetup assemble_frontend_setup(FrontendSetup folders);

// The version text and the file it came from: the first non-blank VERSION
// of the application folder, the release root and the resource folder
// (one past its 4 KiB is passed over unread); else "1.0.0" and an empty
// path.
std::pair<std::string, std::string> resolve_app_version(const FrontendSetup& setup);

// The build-information payload ({ok, backend, frontend, runtime}); the
// port is GUI_PORT (absent: 18790), and a non-numeric one throws.
Json build_info_payload(const FrontendSetup& setup);

// `/api/runtime/build-info` always; the mounts, `/`, `/ops-console`, the
// decision hall `/dashboard/hall` (`hall.html`) and the
// catch-all only when the front-end folder exists.
void mount_frontend_routes(Router& router, std::shared_ptr<const FrontendSetup> setup);

}  // namespace pelmora::dashboard
