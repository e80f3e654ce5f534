#pragma once
// How a role's main ends the process with its own code without calling
// exit() from deep inside: it throws ExitRequest, and the entry point turns it
// into the process's exit code (printing the message, if any, on standard
// error). Interrupted stands for a console interrupt that reached a main.
//
// Neither derives from std::exception, so the handlers that turn ordinary
// failures into messages and exit codes let them pass.

#include <string>

namespace pelmora::base {

class ExitRequest {
 public:
  explicit ExitRequest(int code, std::string message = {}) : code_(code), message_(std::move(message)) {}
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  int code_;
  std::string message_;
};

class Interrupted {};

// Ends the process at once with `code`, for a process whose background
// threads may still be running (a macro refresh waiting for its model, a
// quote fetch): the C streams are flushed (the C++ standard streams write
// through them), then the process leaves without running its exit handlers
// or any destructor, so no thread meets an object the exit destroyed. The
// caller ends its stores first; whatever a thread still had under way is
// cut where it stands, as a kill would cut it (every file is replaced whole,
// every database change is a transaction).
[[noreturn]] void leave_process(int code);

}  // namespace pelmora::base
