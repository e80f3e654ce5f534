#pragma once
// Keep-alive tools for a MetaTrader 5 terminal that runs under Wine on macOS
// as a background application, where the advisor's timer does not fire
// reliably and requests may wait unanswered:
//  - the reload loop (tool `mt5_reload_loop`) watches the bridge's request
//    folder and restarts the terminal when the newest request has not been
//    handled, so the advisor handles it when it starts; it also restarts a
//    terminal that is not running;
//  - the wake tool (tool `mt5_wake`) keeps the terminal's message loop busy by
//    posting keyboard events to its process at a fixed interval.
//
// Everything they ask of the desktop goes through TerminalController. The
// controller of this platform (make_platform_terminal_controller) finds no
// terminal and offers no keyboard events: the wake tool then ends with exit
// code 1 before posting anything, and the reload loop logs failed restarts.
// Tests pass a scripted controller and a manual clock.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// The desktop's view of the terminal application ("MetaTrader 5").
class TerminalController {
 public:
  virtual ~TerminalController() = default;
  // The terminal's process id; 0 when it is not running or the question
  // failed. `limit_s` bounds the question (0: no limit).
  virtual long terminal_pid(double limit_s) = 0;
  // Ends the process; throws std::runtime_error with the reason.
  virtual void kill_terminal(long pid) = 0;
  // Starts the terminal application; throws std::runtime_error.
  virtual void start_terminal() = 0;
  // Brings the terminal to the front; throws std::runtime_error.
  virtual void activate_terminal() = 0;
  // Makes the desktop type an empty keystroke; throws std::runtime_error.
  virtual void type_empty_keystroke() = 0;
  // Whether keyboard events can be posted to a process at all.
  virtual bool key_events_available() = 0;
  // Posts one key-down or key-up event for `keycode` to process `pid`;
  // throws std::runtime_error.
  virtual void post_key(long pid, int keycode, bool key_down) = 0;
};

// This system's controller: no terminal application, no keyboard events.
std::unique_ptr<TerminalController> make_platform_terminal_controller();

inline constexpr int kLeftArrowKey = 123;
inline constexpr int kRightArrowKey = 124;

inline constexpr double kReloadTimerS = 30.0;
inline constexpr double kReloadCooldownS = 60.0;
inline constexpr double kAfterReloadWaitS = 5.0;
inline constexpr double kAfterDeadRestartWaitS = 10.0;

struct ReloadLoopOptions {
  fs::path files_dir;    // the terminal files folder (shown in the log)
  fs::path request_dir;  // <files>/pelmora/bridge/to_ea
  fs::path archive_dir;  // handled requests stand here under their file name
  fs::path log_file;     // reload_loop.<YYYYMMDD>.log; empty: print only
  long max_cycles = 0;   // 0: until interrupted
};

// One reload loop; every line is printed to `out` behind the UTC time in
// brackets and appended to the log file.
class ReloadLoop {
 public:
  ReloadLoop(TerminalController& terminal, ReloadLoopOptions options, std::ostream& out);

  void log(const std::string& msg);
  long get_mt5_pid();
  bool mt5_is_running();
  // Kills a running terminal (3 s wait) and starts it (8 s wait); false with
  // the reason logged when either step failed.
  bool mt5_restart();
  // True when the newest request of the request folder is not in the archive.
  bool scan_and_reload();
  void process_via_mt5_restart();
  // Runs cycles until interrupted (or max_cycles); returns 0.
  int main();

 private:
  TerminalController& terminal_;
  ReloadLoopOptions opt_;
  std::ostream& out_;
};

// The wake tool's keyboard events: without event services nothing; else
// `times` presses (key-down, 0.05 s, key-up, 0.1 s) of `keycode` to `pid`.
// Errors print "CGEvent error: <error>".
void send_arrow_keys(TerminalController& terminal, std::ostream& out, long pid, int keycode = kLeftArrowKey,
                     int times = 1);

// Tool `mt5_reload_loop` (no options): runs until interrupted.
int mt5_reload_loop_tool_main(const std::vector<std::string>& args);
int mt5_reload_loop_run(TerminalController& terminal, const ReloadLoopOptions& options, std::ostream& out);

// Tool `mt5_wake`: `--interval <seconds>` (default 5) and `--once`. Exit code
// 1 without keyboard events or without a running terminal, 2 for a bad
// option, else 0. `max_beats` (tests) ends the keep-alive loop after that
// many wake signals (0: until interrupted).
int mt5_wake_tool_main(const std::vector<std::string>& args);
int mt5_wake_run(const std::vector<std::string>& args, TerminalController& terminal, std::ostream& out,
                 long max_beats = 0);

}  // namespace pelmora::maintenance
