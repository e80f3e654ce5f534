/*
 * Runs two console tools that keep a terminal application responsive, one by restarting it and one
 * by posting key events to it. The reload loop works in cycles: it starts a terminal that is not
 * running, else looks at the newest request file and restarts the terminal when the archive lacks
 * that name and the cooldown has passed. The wake tool checks its options, event support and
 * process id in that order, then sends key events until interrupted. Both use a TerminalController
 * by reference, so it must outlive the run.
 */
#include "maintenance/keepalive.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"

namespace pelmora::maintenance {

namespace {

// No MetaTrader 5 application runs on this system: the terminal is never
// found, and there is no desktop to start it or to post keys to.
class NoTerminalController : public TerminalController {
 public:
  long terminal_pid(double) override { return 0; }
  void kill_terminal(long) override { throw std::runtime_error("no terminal application on this system"); }
  void start_terminal() override { throw std::runtime_error("no terminal application on this system"); }
  void activate_terminal() override { throw std::runtime_error("no terminal application on this system"); }
  void type_empty_keystroke() override { throw std::runtime_error("no desktop event services on this system"); }
  bool key_events_available() override { return false; }
  void post_key(long, int, bool) override { throw std::runtime_error("no desktop event services on this system"); }
};

// The newest `*.request.json` of the folder by modification time.
std::optional<fs::directory_entry> newest_request(const fs::path& dir) {
  // Errors go into error codes, not exceptions: an absent or unreadable folder reads as having no
  // request, and a listing that breaks off keeps the best file found so far.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::optional<fs::directory_entry> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix has 13 characters, so the size test drops a file named just `.request.json`, with
    // nothing before it.
    if (!base::ends_with_ci(name, ".request.json") || name.size() <= 13) continue;
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    const auto t = it->last_write_time(tec);
    // A file whose time cannot be read, for instance because it was removed since the listing, is
    // passed over.
    if (tec) continue;
    // On equal times the file listed first stays, and the listing order is unspecified.
    if (!best || t > best_time) {
      best = *it;
      best_time = t;
    }
  }
  return best;
}

std::string keepalive_usage() { return "usage: mt5_wake [--interval SECONDS] [--once]\n"; }

}  // namespace

std::unique_ptr<TerminalController> make_platform_terminal_controller() {
  return std::make_unique<NoTerminalController>();
}

ReloadLoop::ReloadLoop(TerminalController& terminal, ReloadLoopOptions options, std::ostream& out)
    : terminal_(terminal), opt_(std::move(options)), out_(out) {
  // A folder that cannot be created is not reported here, and the loop still prints its lines to
  // the stream.
  if (!opt_.log_file.empty()) {
    std::error_code ec;
    fs::create_directories(opt_.log_file.parent_path(), ec);
  }
}

void ReloadLoop::log(const std::string& msg) {
  const std::string line = "[" + base::fmt_utc(base::now(), "%H:%M:%S") + "] " + msg;
  out_ << line << "\n" << std::flush;
  // The log file is a copy of what is printed; a full disk must not stop the loop.
  if (!opt_.log_file.empty()) base::append_text(opt_.log_file, line + "\n");
}

long ReloadLoop::get_mt5_pid() { return terminal_.terminal_pid(0); }

bool ReloadLoop::mt5_is_running() { return get_mt5_pid() > 0; }

// With no process found, the kill and its 3 s wait are skipped and the start comes at once. A
// failed kill returns before the start, so no start is attempted while the old process may still
// be running.
bool ReloadLoop::mt5_restart() {
  const long pid = get_mt5_pid();
  if (pid > 0) {
    try {
      terminal_.kill_terminal(pid);
    } catch (const std::exception& e) {
      log(std::string("kill failed: ") + e.what());
      return false;
    }
    log("MT5 killed (PID " + std::to_string(pid) + ")");
    // The result of the wait is ignored: an interrupt shortens it but the start still follows, so
    // a terminal just killed is not left down. The loop in main() notices the interrupt
    // afterwards.
    base::wait_unless_interrupted(3.0);
  }
  try {
    terminal_.start_terminal();
  } catch (const std::exception& e) {
    log(std::string("MT5 start failed: ") + e.what());
    return false;
  }
  log("MT5 started");
  base::wait_unless_interrupted(8.0);
  return true;
}

// Judges by the newest file alone: if a newer request is archived, an older one that is not still
// gives false. It changes nothing itself; main() decides on the restart.
bool ReloadLoop::scan_and_reload() {
  const auto newest = newest_request(opt_.request_dir);
  if (!newest) return false;
  std::error_code ec;
  // A failed lookup counts as not archived, so the request is reported as pending.
  if (fs::exists(opt_.archive_dir / newest->path().filename(), ec)) return false;
  // The age is for the log line alone. A modification time in the future or an unreadable one
  // shows as 0.
  const double age = std::max(0.0, base::file_age_seconds(newest->path()).value_or(0.0));
  log("Found request: " + newest->path().filename().string() + " (age=" + base::format_fixed(age, 0) + "s)");
  return true;
}

void ReloadLoop::process_via_mt5_restart() {
  log("[FAST] Triggering MT5 restart to process requests...");
  if (mt5_restart())
    log("[OK] MT5 restarted, EA OnInit will process requests");
  else
    log("[FAIL] MT5 restart failed");
}

// Interrupts are noticed at the top of a cycle and after the waits made here; a restart already
// under way runs to its end first.
int ReloadLoop::main() {
  log("=== MT5 Reload Loop started ===");
  // The 30s here and in the line about no pending requests is plain text, so a change of
  // kReloadTimerS has to be repeated in both.
  log("Timer: 30s | Scan: " + opt_.files_dir.string());
  log("PID watcher: every cycle");
  std::optional<double> last_reload;  // monotonic start of the cycle that reloaded
  for (long cycle = 1; opt_.max_cycles <= 0 || cycle <= opt_.max_cycles; ++cycle) {
    if (base::InterruptGuard::requested()) break;
    const double cycle_start = base::monotonic();
    if (!mt5_is_running()) {
      log("[WARN]\xEF\xB8\x8F  MT5 not running, attempting restart...");
      mt5_restart();
      // This path leaves last_reload alone, so the cooldown does not hold back starting a dead
      // terminal. It also skips the 30 s timer: after a failed start the next attempt comes about
      // 10 s later.
      if (base::wait_unless_interrupted(kAfterDeadRestartWaitS)) break;
      continue;
    }
    if (scan_and_reload()) {
      // Before the first reload the value is 60 + 1 = 61, which passes the test below, so a
      // request already waiting at startup is handled at once.
      const double since = last_reload ? cycle_start - *last_reload : kReloadCooldownS + 1.0;
      if (since > kReloadCooldownS) {
        log("Cycle " + std::to_string(cycle) + ": request pending \xE2\x86\x92 reloading MT5");
        process_via_mt5_restart();
        // Set even when the restart failed, so failures are held to the cooldown too. It counts
        // from the cycle's start: after waits of 3, 8, 5 and 30 s the next cycle sees about 46 s
        // and skips with 14 s left, and the one after sees about 76 s and may reload.
        last_reload = cycle_start;
        if (base::wait_unless_interrupted(kAfterReloadWaitS)) break;
      } else {
        const auto remaining = static_cast<long long>(kReloadCooldownS - since);
        log("Cycle " + std::to_string(cycle) + ": request pending but cooldown " + std::to_string(remaining) +
            "s, skipping");
      }
    } else {
      log("Cycle " + std::to_string(cycle) + ": no pending requests, sleeping 30s");
    }
    if (base::wait_unless_interrupted(kReloadTimerS)) break;
  }
  if (base::InterruptGuard::requested()) log("=== MT5 Reload Loop stopped ===");
  return 0;
}

// An exception from post_key ends the remaining presses and is printed, not passed on, so the wake
// loop's own handler does not see it.
void send_arrow_keys(TerminalController& terminal, std::ostream& out, long pid, int keycode, int times) {
  if (!terminal.key_events_available()) return;
  try {
    for (int i = 0; i < times; ++i) {
      terminal.post_key(pid, keycode, true);
      base::sleep_for(0.05);
      terminal.post_key(pid, keycode, false);
      base::sleep_for(0.1);
    }
  } catch (const std::exception& e) {
    out << "CGEvent error: " << e.what() << "\n";
  }
}

// The guard is made before the loop and lives until main() returns, covering the whole run. The
// options are copied into the loop; the terminal and the stream are not.
int mt5_reload_loop_run(TerminalController& terminal, const ReloadLoopOptions& options, std::ostream& out) {
  base::InterruptGuard guard;
  ReloadLoop loop(terminal, options, out);
  return loop.main();
}

int mt5_reload_loop_tool_main(const std::vector<std::string>& args) {
  // The first element is the program name, so a size above 1 means an option was given.
  if (args.size() > 1) {
    std::cerr << "usage: mt5_reload_loop\n";
    return 2;
  }
  ReloadLoopOptions o;
  o.files_dir = core::mt5_dir();
  o.request_dir = core::bridge_to_ea_dir();
  o.archive_dir = core::bridge_archive_dir();
  // The day is taken once at the start: a run that passes midnight UTC goes on writing to the file
  // of its first day.
  o.log_file = core::frozen_path::logs_dir() / ("reload_loop." + base::utc_day(base::now()) + ".log");
  auto terminal = make_platform_terminal_controller();
  return mt5_reload_loop_run(*terminal, o, std::cout);
}

int mt5_wake_run(const std::vector<std::string>& argv, TerminalController& terminal, std::ostream& out,
                 long max_beats) {
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  double interval = 5.0;
  bool once = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--once") {
      once = true;
    } else if (args[i] == "--interval" && i + 1 < args.size()) {
      // The value is consumed together with its option, so the message below shows the value. An
      // `--interval` at the end of the line has none and falls through to the usage text with code
      // 2. Zero is accepted.
      const auto v = base::finite_number_from_text(args[++i]);
      if (!v || *v < 0) {
        out << "mt5_wake: --interval needs a number of seconds, got " << args[i] << "\n" << keepalive_usage();
        return 2;
      }
      interval = *v;
    } else if (args[i] == "-h" || args[i] == "--help") {
      out << keepalive_usage() << "\nMT5 Wake - Keep OnTimer alive in Wine\n\n"
          << "  --interval SECONDS  Seconds between wake signals (default 5s, use 1-10)\n"
          << "  --once              Send one wake signal and exit\n";
      return 0;
    } else {
      out << keepalive_usage();
      return 2;
    }
  }
  if (!terminal.key_events_available()) {
    out << "[FAIL] Quartz not available.\n"
        << "  The wake signals are keyboard events of macOS's Quartz event services; run mt5_wake on the Mac "
           "that runs MetaTrader 5 under Wine.\n";
    return 1;
  }
  // The id is read once, with a limit of 5 s, and used for the key events until the tool ends.
  const long pid = terminal.terminal_pid(5.0);
  if (pid <= 0) {
    out << "[FAIL] MT5 not running. Start MT5 first.\n";
    return 1;
  }
  out << "[OK] MT5 found (PID " << pid << ")\n";
  if (once) {
    send_arrow_keys(terminal, out, pid, kRightArrowKey, 2);
    out << "[OK] Wake signal sent\n";
    return 0;
  }
  out << "Starting MT5 Wake daemon (Ctrl+C to stop)...\n" << std::flush;
  base::InterruptGuard guard;
  const fs::path files = core::mt5_dir();
  out << "[MT5Wake] Activating MT5 (PID " << pid << ") every " << base::shortest_repr(interval) << "s\n"
      << "[MT5Wake] MT5 Files: " << files.string() << "\n"
      << "[MT5Wake] Watch for: " << (files / "mt5_cmd.json").string() << "\n"
      << std::flush;
  try {
    terminal.activate_terminal();
  } catch (const std::exception&) {
    // Bringing the terminal to the front only helps; the key events follow either way.
  }
  base::sleep_for(1.0);
  long count = 0;
  while (!base::InterruptGuard::requested() && (max_beats <= 0 || count < max_beats)) {
    // Counted before the attempt, so a beat that fails still uses up one of max_beats. A failed
    // keystroke also skips that beat's arrow key, and the loop goes on.
    ++count;
    try {
      terminal.type_empty_keystroke();
      send_arrow_keys(terminal, out, pid, kRightArrowKey, 1);
      if (count % 10 == 0)
        out << "[MT5Wake] Heartbeat #" << count << " at " << base::fmt_local(base::now(), "%H:%M:%S") << "\n"
            << std::flush;
    } catch (const std::exception& e) {
      out << "[MT5Wake] Error: " << e.what() << "\n" << std::flush;
    }
    // Leaves before the pause, so no interval is waited out after the last beat.
    if (max_beats > 0 && count >= max_beats) break;
    if (base::wait_unless_interrupted(interval)) break;
  }
  if (base::InterruptGuard::requested()) out << "\n[MT5Wake] Stopped.\n";
  return 0;
}

int mt5_wake_tool_main(const std::vector<std::string>& args) {
  auto terminal = make_platform_terminal_controller();
  return mt5_wake_run(args, *terminal, std::cout);
}

}  // namespace pelmora::maintenance
