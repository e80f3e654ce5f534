#pragma once
// Whether the MetaTrader 5 terminal runs, and restarting it.
//
// Liveness is the data hub's connection test (the advisor's status file was
// refreshed in the last 120 s). Only when the hub cannot be asked, the
// process list decides: a process whose command line matches `metatrader`,
// `metaquotes` or `wine64.*mt5`, ignoring case.
//
// A restart ends, when forced and the terminal looks alive, only the
// processes that list found (never by a name pattern handed to a shell tool),
// then starts `mt5_launch_command` of app_config.json split into words and
// run without a shell in the application root, its output discarded. The
// process list, the kill and the start go through `TerminalProcessOps`, which
// tests replace.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::positions {

struct ProcessEntry {
  pid_t pid = 0;
  std::string command_line;  // arguments joined by blanks (the name when there are none)
};

struct TerminalProcessOps {
  // Every process of the system (this process included).
  std::function<std::vector<ProcessEntry>()> list_processes;
  // Ends one process; false when it could not be signalled.
  std::function<bool(pid_t)> kill_process;
  // Starts a program detached (arguments as given, no shell), output
  // discarded; throws when it cannot be started.
  std::function<void(const std::vector<std::string>& args, const std::filesystem::path& cwd)> start_program;
};

// The ops in use: /proc, SIGTERM and base::popen unless a test installed others.
TerminalProcessOps terminal_process_ops();
// Installs ops (any empty member keeps the real one); returns the previous ones.
TerminalProcessOps set_terminal_process_ops(TerminalProcessOps ops);

// True when a command line names a terminal process: it contains
// `metatrader` or `metaquotes`, or `wine64` followed later by `mt5`, in any
// letter case.
bool is_terminal_process(std::string_view command_line);
// The terminal processes of the list (this process left out).
std::vector<ProcessEntry> find_terminal_processes();

// The data hub's connection test; the process list when the hub cannot be asked.
bool is_mt5_running();

// Restarts the terminal (see above); waits 2 s after ending processes and 8 s
// after the start, on the process clock, and returns the liveness then.
// False when there is nothing to start; any failure logs
// "restart_mt5 failed: <error>" to the daemon log and gives false.
bool restart_mt5(bool force_kill = false);

}  // namespace pelmora::positions
