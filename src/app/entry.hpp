#pragma once
// The executable's entry: reads the command line and the environment and
// hands the process to its role, in this order (the first that applies):
//   child marker + "<name>.tool" a tool built into the executable; the rest
//                                of the line is the tool's alone (a mode's
//                                word there is an option the tool refuses)
//   --daemon-pipeline anywhere   the pipeline daemon, after the start-up gate
//                                unless PMR_RUNTIME_GATE_PASSED=1
//   any child flag               the dashboard's main, which reads the mode
//   otherwise                    a user's launch: single-instance check,
//                                banner, engine start (the dashboard)
// Outside the script host, `--help` or `-h` prints the modes and the tools
// (exit 0), `--version` the version (exit 0), and a command line whose
// arguments name no mode is refused with that list on standard error
// (exit 2): it never starts a server.
// Exit codes: 0 normal end, 1 pipeline crash or failed engine start, 2 the
// start-up gate blocked or failed (and an unknown tool or argument). A tool's
// command line its declaration does not accept is refused with one line
// (exit 2), even beside `--help` or `--version`; otherwise a tool asked for
// `--help` or `-h` prints its usage, asked for `--version` the same line as
// the engine, all before a folder is looked up (see tool_table.hpp). Without
// the child marker, a line naming a tool and asking for neither help nor the
// version is refused as an unknown argument; a tool whose application folder cannot be used is
// refused with one line (exit 1) unless it answers that itself (the start-up
// gate's JSON). Every start appends its start lines to `launcher.log` under
// ~/Pelmora/logs (creating those folders); `--help`, `-h`, `--version` and a
// refused command line, of the engine or of a tool, write nothing else.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/tool_table.hpp"
#include "base/json_fwd.hpp"

namespace pelmora::app {

namespace fs = std::filesystem;

// What the entry hands over to; tests replace them.
struct EntryDeps {
  std::function<void(const std::vector<std::string>& argv)> pipeline_main;
  std::function<void(const std::vector<std::string>& argv)> dashboard_main;
  std::function<Json(const fs::path& project_root, const fs::path& app_dir, long current_pid)>
      startup_gate;
  std::map<std::string, Tool> tools;
  std::function<bool()> acquire_early_singleton;
  std::ostream* out = nullptr;  // console (standard output when null)
  std::ostream* err = nullptr;  // error console (standard error when null)
};

// The real roles, tools and console.
EntryDeps default_entry_deps();

int run_entry(int argc, char** argv);
int run_entry(const std::vector<std::string>& argv, const EntryDeps& deps);

// `Pelmora/logs/launcher.log` under HOME (the user's home folder when HOME is
// unset), whatever the application folder; creates its folders.
fs::path startup_log_path();
// Appends "[<local %Y-%m-%dT%H:%M:%S>] <message>" to launcher.log; never fails.
void launcher_log(std::string_view message);

// True when an element of the command line is one of DAEMON_SUBPROCESS_FLAGS.
bool is_daemon_subprocess(const std::vector<std::string>& argv);

// Makes the folder absolute (links resolved), stores it in CASKELT_APP_DIR
// and returns it.
fs::path bind_runtime_app_dir(const fs::path& folder);

// The pipeline daemon's command line for an application folder, program
// name first.
std::vector<std::string> pipeline_argument_set(const fs::path& app_dir);

// The port the banner shows: the one the dashboard listens on (GUI_PORT,
// else 18790; see dashboard::gui_port_from_env, which throws for a GUI_PORT
// that is no port number).
int display_gui_port();

// The console banner: a blank line, the three-line box, a blank line.
std::string banner_text();

// A failure that stops the process: off Windows a blank line,
// "  [<title>] <message>" and a blank line on the console.
void show_error(std::ostream& out, std::string_view title, std::string_view message);

}  // namespace pelmora::app
