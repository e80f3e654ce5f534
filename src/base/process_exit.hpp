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

}  // namespace pelmora::base
