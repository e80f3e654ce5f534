#pragma once
// Keeping a MetaTrader 5 terminal under Wine (macOS) answering the
// advisor's requests from outside it:
//  - the reload loop restarts the terminal when the newest request of the
//    bridge's `to_ea` folder is not in the engine's bridge archive (at most
//    once a minute), and restarts a terminal that is not running;
//  - the wake tool posts keyboard events to the terminal process at a fixed
//    interval so its timer keeps firing.
// The operating system's side (the terminal's process id, kill and start,
// bringing it to the front, keyboard events) sits behind TerminalController;
// on this machine the system controller finds no terminal and has no event
// services. Waits go through the engine's clock.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pelmora::maintenance {

class TerminalController {
 public:
  virtual ~TerminalController() = default;
  // The keyboard-event services are there.
  virtual bool events_available() const = 0;
  // The terminal's process id, 0 when it is not running.
  virtual int terminal_pid() = 0;
  // Each answers the error text on failure.
  virtual std::optional<std::string> kill_terminal(int pid) = 0;
  virtual std::optional<std::string> start_terminal() = 0;
  virtual void bring_to_front() = 0;
  virtual void type_empty_keystroke() = 0;
  virtual void post_key(int pid, int keycode) = 0;
};

// The controller of this machine's operating system.
std::unique_ptr<TerminalController> make_system_terminal_controller();

class ReloadLoop {
 public:
  ReloadLoop(TerminalController& terminal, std::ostream& out) : terminal_(terminal), out_(out) {}
  void log(const std::string& msg);
  bool restart_terminal();
  // True when the newest request waits unhandled.
  bool scan_and_reload();
  // One cycle, its waits included.
  void cycle();

 private:
  TerminalController& terminal_;
  std::ostream& out_;
  int cycle_ = 0;
  std::optional<double> last_reload_;  // monotonic start of the reloading cycle
};

// Posts `times` presses of `keycode` to the terminal.
void send_arrow_keys(TerminalController& terminal, int pid, int keycode = 123, int times = 1);
// The wake tool over a controller; `stop` ends the keep-alive loop (asked
// after each wait).
int mt5_wake_main(const std::vector<std::string>& args, TerminalController& terminal, std::ostream& out,
                  const std::function<bool()>& stop);

int mt5_reload_loop_tool_main(const std::vector<std::string>& args);
int mt5_wake_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
