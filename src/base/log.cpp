#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/clock.hpp"

namespace pelmora::base {

namespace {
std::mutex g_log_mu;
LogSink g_sink;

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
  if (g_sink) {
    g_sink(level, std::string(message));
    return;
  }
  if (level == LogLevel::debug && !std::getenv("PELMORA_DEBUG")) return;
  std::string line = "[" + fmt_local(now(), "%H:%M:%S") + "] " + level_name(level) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_log_sink(LogSink sink) {
  std::lock_guard lk(g_log_mu);
  g_sink = std::move(sink);
}

}  // namespace pelmora::base
