#pragma once
// Operational log lines of the engine (standard error), with a bracketed
// local time. Tests may capture them.

#include <functional>
#include <string>
#include <string_view>

namespace pelmora::base {

enum class LogLevel { debug, info, warning, error };

void log(LogLevel level, std::string_view message);
inline void log_info(std::string_view m) { log(LogLevel::info, m); }
inline void log_warning(std::string_view m) { log(LogLevel::warning, m); }
inline void log_error(std::string_view m) { log(LogLevel::error, m); }

// Bytes from outside (a child's error stream, a peer's text) as one safe
// log line: invalid UTF-8 becomes U+FFFD, control characters (C0, DEL and
// C1, which terminals take as escape sequences) and backslashes become
// visible escapes ("\x1b", "\n", "\u009b", "\\").
std::string printable_for_log(std::string_view bytes);

// A fallback taken on every poll should leave one line, not one per poll:
// logs `message` at warning level the first time this process sees it and
// drops it afterwards.
void log_warning_once(std::string_view message);
// Forgets the messages seen by log_warning_once (tests).
void forget_logged_warnings();

// Test seam: every line also goes to this sink (nullptr removes it).
using LogSink = std::function<void(LogLevel, const std::string&)>;
void set_log_sink(LogSink sink);

}  // namespace pelmora::base
