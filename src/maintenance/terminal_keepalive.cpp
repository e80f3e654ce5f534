/*
 * Keeps a MetaTrader 5 terminal responsive from outside, either by restarting it or by sending it
 * keyboard events. The reload loop repeats one cycle: ask for the process id, look for an
 * unhandled request, restart if needed, then wait. The wake command checks its options, the event
 * services and the process id in that order before it sends anything. Both reach the terminal only
 * through a TerminalController, so the decisions here hold no operating-system calls of their own.
 * The tool entry points build the system controller and hold an InterruptGuard, whose request flag
 * ends their loops.
 */
#include "maintenance/terminal_keepalive.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>

#include "base/clock.hpp"
#include "base/interrupt.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"

namespace pelmora::maintenance {

namespace {

namespace fs = std::filesystem;

// The log texts "sleeping 30s" and "Timer: 30s" spell this value out by hand, so a change here has
// to be made there too.
constexpr double kTimerS = 30.0;
// Measured between the starts of reloading cycles, not from the end of a restart.
constexpr double kReloadCooldownS = 60.0;
constexpr double kAfterReloadS = 5.0;
constexpr double kAfterDeadRestartS = 10.0;
constexpr int kRightArrow = 124;

// The macOS side through its commands; on a machine without them every
// question answers "not running" and every action fails with its error.
class SystemTerminalController : public TerminalController {
 public:
  bool events_available() const override { return false; }  // no Quartz event services here
  int terminal_pid() override {
    try {
      const auto r =
          run({"osascript", "-e", "tell application \"System Events\" to unix id of process \"MetaTrader 5\""},
              std::nullopt);
      if (r.returncode != 0) return 0;
      // The output ends in a newline, hence the trim. Text that is no number, a value below 1 or
      // one too large for an int all read as 0, "not running".
      const auto pid = base::integer_from_text(base::trim(r.out));
      return pid && *pid > 0 && *pid < (1LL << 31) ? static_cast<int>(*pid) : 0;
    } catch (const std::exception&) {
      return 0;  // a failed question means "not running"
    }
  }
  std::optional<std::string> kill_terminal(int pid) override {
    try {
      // A plain kill only sends the termination signal. Success therefore means the signal was
      // delivered, not that the process is gone, which is why restart_terminal waits before
      // starting anew.
      const auto r = run({"kill", std::to_string(pid)}, 5.0);
      if (r.returncode != 0) return "kill exited with " + std::to_string(r.returncode);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  std::optional<std::string> start_terminal() override {
    try {
      const auto r = run({"open", "-a", "MetaTrader 5"}, std::nullopt);
      if (r.returncode != 0) return "open exited with " + std::to_string(r.returncode);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  void bring_to_front() override {
    try {
      run({"osascript", "-e", "tell application \"MetaTrader 5\" to activate"}, 5.0);
    } catch (const std::exception&) {
      // Failures to bring the terminal forward are ignored by design.
    }
  }
  void type_empty_keystroke() override {
    // Unlike bring_to_front this lets exceptions out; the loop of mt5_wake_main catches and prints
    // them. A non-zero exit status goes unnoticed.
    run({"osascript", "-e", "tell application \"System Events\" to keystroke \"\""}, 3.0);
  }
  void post_key(int, int) override {}  // without the event services nothing is posted

 private:
  // Only standard output is captured, because terminal_pid parses it. A command that runs but
  // fails shows in `returncode`, which callers must check separately from exceptions.
  static base::CompletedProcess run(const std::vector<std::string>& argv, std::optional<double> timeout) {
    base::SpawnOptions o;
    o.in = base::Stdio::null();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::null();
    o.timeout = timeout;
    return base::run(argv, o);
  }
};

fs::path request_dir() { return core::terminal_bridge_dir() / "to_ea"; }

}  // namespace

std::unique_ptr<TerminalController> make_system_terminal_controller() {
  return std::make_unique<SystemTerminalController>();
}

void ReloadLoop::log(const std::string& msg) {
  const std::string line = "[" + base::fmt_utc(base::now(), "%H:%M:%S") + "] " + msg;
  out_ << line << std::endl;
  // The file is opened for each line, so the log moves to a new name when the UTC day changes. If
  // it can't be opened, the line still reaches `out_`.
  const fs::path file = core::frozen_path::logs_dir() / ("reload_loop." + base::utc_day(base::now()) + ".log");
  std::ofstream(file, std::ios::app) << line << "\n";
}

// Stops a running terminal first and starts it only if the kill was accepted. When the start fails
// after a kill, the terminal stays down and the next cycle finds no process id and tries again.
bool ReloadLoop::restart_terminal() {
  if (const int pid = terminal_.terminal_pid(); pid > 0) {
    if (auto error = terminal_.kill_terminal(pid)) {
      log("kill failed: " + *error);
      return false;
    }
    log("MT5 killed (PID " + std::to_string(pid) + ")");
    // Gives the old process time to exit before `open` is called, since `open -a` brings forward
    // an application that is still running instead of launching another.
    base::wait_unless_interrupted(3.0);
  }
  if (auto error = terminal_.start_terminal()) {
    log("MT5 start failed: " + *error);
    return false;
  }
  log("MT5 started");
  base::wait_unless_interrupted(8.0);
  return true;
}

// Only looks and logs; the restart is left to cycle(). A request counts as handled once a file of
// the same name is in the bridge archive. Only the newest one is compared, so an older unarchived
// request behind an archived newer one gives false.
bool ReloadLoop::scan_and_reload() {
  std::error_code ec;
  std::optional<std::pair<fs::file_time_type, fs::path>> newest;
  // With `ec` a folder that can't be opened yields an empty range, which ends as "no request".
  for (const auto& e : fs::directory_iterator(request_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".request.json")) continue;
    const auto t = fs::last_write_time(e.path(), ec);
    // A file that vanished between listing and this query is skipped.
    if (ec) continue;
    if (!newest || t > newest->first) newest = std::make_pair(t, e.path());
  }
  if (!newest) return false;
  if (fs::exists(core::bridge_archive_dir() / newest->second.filename(), ec)) return false;
  const double age = std::chrono::duration<double>(fs::file_time_type::clock::now() - newest->first).count();
  log("Found request: " + newest->second.filename().string() + " (age=" + base::format_fixed(age, 0) + "s)");
  return true;
}

void ReloadLoop::cycle() {
  ++cycle_;
  const double started = base::monotonic();
  // A missing terminal is restarted without regard to the cooldown, and `last_reload_` stays as it
  // was. The result is ignored because a failed start is simply retried in the next cycle.
  if (terminal_.terminal_pid() == 0) {
    log("[WARN]️  MT5 not running, attempting restart...");
    restart_terminal();
    base::wait_unless_interrupted(kAfterDeadRestartS);
    return;
  }
  const std::string n = std::to_string(cycle_);
  if (scan_and_reload()) {
    // Without an earlier reload this gives 61, just over the limit, so the first pending request
    // is acted on at once. Later, a reload at 100 and a cycle at 145 give 45, and the log reports
    // 15s of cooldown left.
    const double since = last_reload_ ? started - *last_reload_ : kReloadCooldownS + 1.0;
    if (since > kReloadCooldownS) {
      log("Cycle " + n + ": request pending → reloading MT5");
      log("[FAST] Triggering MT5 restart to process requests...");
      log(restart_terminal() ? "[OK] MT5 restarted, EA OnInit will process requests" : "[FAIL] MT5 restart failed");
      // Set after a failed restart as well, so failures are also held to the cooldown. The
      // uninterrupted waits of a reloading cycle add up to 3 + 8 + 5 + 30 = 46 s, so the next
      // cycle usually still falls inside the 60.
      last_reload_ = started;
      base::wait_unless_interrupted(kAfterReloadS);
    } else {
      log("Cycle " + n + ": request pending but cooldown " +
          std::to_string(static_cast<int>(kReloadCooldownS - since)) + "s, skipping");
    }
  } else {
    log("Cycle " + n + ": no pending requests, sleeping 30s");
  }
  base::wait_unless_interrupted(kTimerS);
}

void send_arrow_keys(TerminalController& terminal, int pid, int keycode, int times) {
  if (!terminal.events_available()) return;
  for (int i = 0; i < times; ++i) terminal.post_key(pid, keycode);
}

int mt5_wake_main(const std::vector<std::string>& argv, TerminalController& terminal, std::ostream& out,
                  const std::function<bool()>& stop) {
  double interval = 5.0;
  bool once = false;
  // Starts at 1 because the first element is the tool's path. An `--interval` without a value
  // falls through to the usage text. Bad options return 2, an unusable terminal 1.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--once") {
      once = true;
    } else if (argv[i] == "--interval" && i + 1 < argv.size()) {
      const auto v = base::finite_number_from_text(argv[++i]);
      if (!v || *v <= 0 || *v > 86400) {
        out << "mt5_wake: --interval needs a number of seconds\n";
        return 2;
      }
      interval = *v;
    } else {
      out << "usage: mt5_wake [--interval SECONDS] [--once]  (MT5 Wake - Keep OnTimer alive in Wine)\n";
      return 2;
    }
  }
  if (!terminal.events_available()) {
    out << "[FAIL] Quartz not available. Install the Quartz event services binding (pyobjc-framework-Quartz) on "
           "the Mac that runs the terminal.\n";
    return 1;
  }
  const int pid = terminal.terminal_pid();
  if (pid == 0) {
    out << "[FAIL] MT5 not running. Start MT5 first.\n";
    return 1;
  }
  out << "[OK] MT5 found (PID " << pid << ")\n";
  // A single run posts two presses and neither activates the terminal nor types the empty
  // keystroke.
  if (once) {
    send_arrow_keys(terminal, pid, kRightArrow, 2);
    out << "[OK] Wake signal sent\n";
    return 0;
  }
  out << "Starting MT5 Wake daemon (Ctrl+C to stop)...\n";
  const fs::path files = core::get_mt5_dir();
  out << "[MT5Wake] Activating MT5 (PID " << pid << ") every " << base::shortest_repr(interval) << "s\n"
      << "[MT5Wake] MT5 Files: " << files.string() << "\n"
      << "[MT5Wake] Watch for: " << (files / "mt5_cmd.json").string() << "\n";
  terminal.bring_to_front();
  base::wait_unless_interrupted(1.0);
  for (long long count = 1;; ++count) {
    // An exception costs only the rest of this round: if the keystroke throws, no arrow key is
    // posted, the error is printed and the loop goes on after the usual wait.
    try {
      terminal.type_empty_keystroke();
      send_arrow_keys(terminal, pid, kRightArrow, 1);
      // With the default interval of 5 s this reports about every 50 s.
      if (count % 10 == 0) {
        out << "[MT5Wake] Heartbeat #" << count << " at " << base::fmt_local(base::now(), "%H:%M:%S") << "\n";
      }
    } catch (const std::exception& e) {
      out << "[MT5Wake] Error: " << e.what() << "\n";
    }
    out << std::flush;
    base::wait_unless_interrupted(interval);
    if (stop()) break;
  }
  out << "\n[MT5Wake] Stopped.\n";
  return 0;
}

int mt5_reload_loop_tool_main(const std::vector<std::string>&) {
  auto terminal = make_system_terminal_controller();
  ReloadLoop loop(*terminal, std::cout);
  loop.log("=== MT5 Reload Loop started ===");
  loop.log("Timer: 30s | Scan: " + core::get_mt5_dir().string());
  loop.log("PID watcher: every cycle");
  // The flag is read only between cycles, so a cycle under way runs to its end before the closing
  // log line.
  base::InterruptGuard guard;
  while (!base::InterruptGuard::requested()) loop.cycle();
  loop.log("=== MT5 Reload Loop stopped ===");
  return 0;
}

int mt5_wake_tool_main(const std::vector<std::string>& args) {
  auto terminal = make_system_terminal_controller();
  base::InterruptGuard guard;
  return mt5_wake_main(args, *terminal, std::cout, [] { return base::InterruptGuard::requested(); });
}

}  // namespace pelmora::maintenance
