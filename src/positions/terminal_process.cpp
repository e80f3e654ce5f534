/*
 * Tells whether the MetaTrader 5 terminal is running and can stop and relaunch it. Listing,
 * killing and starting processes go through a replaceable set of functions, copied out under a
 * mutex so that none of them runs while it is held. A restart blocks its caller through fixed
 * waits and reports what the liveness check says at the end.
 */
#include "positions/terminal_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "bridge/data_hub.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/process_list.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

// A view of the one process list: pid and command line.
std::vector<ProcessEntry> proc_list_processes() {
  // An unreadable process list comes back empty, the same as no terminal found.
  std::vector<ProcessEntry> out;
  auto all = core::read_process_list();
  if (!all) return out;
  for (const auto& p : *all) out.push_back(ProcessEntry{p.pid, p.command_text()});
  return out;
}

// The pid test matters: kill() with 0 or a negative pid signals whole process groups. True means
// the signal was sent, not that the process has ended.
bool proc_kill_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

void proc_start_program(const std::vector<std::string>& args, const fs::path& cwd) {
  base::SpawnOptions opt;
  opt.cwd = cwd;
  opt.in = base::Stdio::null();
  opt.out = base::Stdio::null();
  opt.err = base::Stdio::null();
  opt.new_process_group = true;
  base::Child child = base::popen(args, std::move(opt));
  // The terminal outlives this call; a waiting thread reaps it when it ends.
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
}

TerminalProcessOps real_process_ops() {
  return TerminalProcessOps{proc_list_processes, proc_kill_process, proc_start_program};
}

std::mutex g_process_ops_mu;
TerminalProcessOps g_process_ops = real_process_ops();

}  // namespace

TerminalProcessOps terminal_process_ops() {
  std::lock_guard lk(g_process_ops_mu);
  return g_process_ops;
}

TerminalProcessOps set_terminal_process_ops(TerminalProcessOps ops) {
  // Empty members are filled with the real functions, so a caller may replace just one, and
  // passing an empty set restores them all.
  TerminalProcessOps real = real_process_ops();
  if (!ops.list_processes) ops.list_processes = real.list_processes;
  if (!ops.kill_process) ops.kill_process = real.kill_process;
  if (!ops.start_program) ops.start_program = real.start_program;
  std::lock_guard lk(g_process_ops_mu);
  TerminalProcessOps prev = std::move(g_process_ops);
  g_process_ops = std::move(ops);
  return prev;
}

bool is_terminal_process(std::string_view command_line) {
  const std::string low = base::to_lower(command_line);
  if (low.find("metatrader") != std::string::npos || low.find("metaquotes") != std::string::npos) return true;
  auto wine = low.find("wine64");
  // The search for "mt5" starts after the six letters of "wine64": "wine64 /opt/mt5/terminal.exe"
  // matches, "/opt/mt5/wine64 other.exe" does not.
  return wine != std::string::npos && low.find("mt5", wine + 6) != std::string::npos;
}

std::vector<ProcessEntry> find_terminal_processes() {
  TerminalProcessOps ops = terminal_process_ops();
  std::vector<ProcessEntry> out;
  // This process is left out, since its own command line could hold one of the matched words and
  // restart_mt5 would then signal itself.
  const pid_t self = ::getpid();
  for (auto& p : ops.list_processes())
    if (p.pid != self && is_terminal_process(p.command_line)) out.push_back(std::move(p));
  return out;
}

bool is_mt5_running() {
  try {
    // A plain false from the hub is the final answer; the process list is read only when the hub
    // throws.
    return bridge::hub().is_connected();
  } catch (...) {
    // The hub could not be asked: the process list answers.
    base::log_warning_once("[terminal_process] market-data hub unavailable; liveness read from the process list");
  }
  try {
    return !find_terminal_processes().empty();
  } catch (...) {
    // A process list that cannot be read shows no terminal.
    base::log_warning_once("[terminal_process] process list unreadable; the terminal counts as not running");
    return false;
  }
}

bool restart_mt5(bool force_kill) {
  try {
    TerminalProcessOps ops = terminal_process_ops();
    if (force_kill && is_mt5_running()) {
      for (const auto& p : find_terminal_processes()) ops.kill_process(p.pid);
      // Gives the signalled processes time to exit before the new start; whether they did is not
      // checked.
      base::sleep_for(2.0);
    }
    std::string command;
    Json cfg = core::load_app_config();
    if (cfg.is_object()) {
      auto it = cfg.find("mt5_launch_command");
      if (it != cfg.end() && it->is_string()) command = base::trim(it->get<std::string>());
    }
    std::vector<std::string> args;
    // The configured command wins; a missing or blank one falls back to the macOS launcher, and on
    // other platforms leaves nothing to start.
    if (!command.empty()) args = base::split_command_words(command);
    else if (core::current_platform() == core::Platform::MacOS) args = {"open", "-a", "MetaTrader 5"};
    if (args.empty()) return false;
    ops.start_program(args, core::frozen_path::app_root());
    // Time for the terminal to come up before the check, so false can also mean a start slower
    // than this.
    base::sleep_for(8.0);
    return is_mt5_running();
  } catch (const std::exception& e) {
    core::daemon_log(std::string("restart_mt5 failed: ") + e.what());
    return false;
  }
}

}  // namespace pelmora::positions
