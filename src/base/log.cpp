/*
 * Sends each message to an installed sink or, without one, as a time-stamped line to standard
 * error, and turns foreign bytes into printable text. One mutex guards the sink and the output,
 * another the set of warnings already seen. log_warning_once releases the second before it calls
 * log, so the two are never held together.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "base/lenient_json.hpp"

namespace pelmora::base {

namespace {
std::mutex g_log_mu;
LogSink g_sink;
std::mutex g_once_mu;
std::set<std::string> g_once_seen;
constexpr std::size_t kOnceLimit = 4096;  // bounded: a flood of distinct messages starts over

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

void log(LogLevel level, std::string_view message) {
  std::lock_guard lk(g_log_mu);
  // The sink runs with g_log_mu held, so it must not call log or set_log_sink itself: the mutex is
  // not recursive.
  if (g_sink) {
    g_sink(level, std::string(message));
    return;
  }
  // Only the standard error path filters debug lines; a sink has already received them. Any value
  // of the variable, even an empty one, lets them through.
  if (level == LogLevel::debug && !std::getenv("PELMORA_DEBUG")) return;
  std::string line = "[" + fmt_local(now(), "%H:%M:%S") + "] " + level_name(level) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string printable_for_log(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes, BadUtf8::replace);
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up don't compare as negative and fall under the 0x20 test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080..U+009F, the C1 controls (CSI is U+009B).
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void log_warning_once(std::string_view message) {
  {
    std::lock_guard lk(g_once_mu);
    // After the set is emptied, a message logged before is logged once more.
    if (g_once_seen.size() >= kOnceLimit) g_once_seen.clear();
    if (!g_once_seen.emplace(message).second) return;
  }
  log(LogLevel::warning, message);
}

void forget_logged_warnings() {
  std::lock_guard lk(g_once_mu);
  g_once_seen.clear();
}

void set_log_sink(LogSink sink) {
  std::lock_guard lk(g_log_mu);
  g_sink = std::move(sink);
}

}  // namespace pelmora::base
