#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.hpp"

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
  if (g_sink) {
    g_sink(level, std::string(message));
    return;
  }
  if (level == LogLevel::debug && !std::getenv("PELMORA_DEBUG")) return;
  std::string line = "[" + fmt_local(now(), "%H:%M:%S") + "] " + level_name(level) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_warning_once(std::string_view message) {
  {
    std::lock_guard lk(g_once_mu);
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
