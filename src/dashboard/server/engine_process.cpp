/*
 * Tells a live engine from another process that has reused its pid by searching the command line
 * for markers, and falls back to a bare existence probe when the process list gives no answer.
 */
#include "dashboard/server/engine_process.hpp"

#include <cerrno>
#include <csignal>

#include "base/text.hpp"
#include "core/process_list.hpp"

namespace pelmora::dashboard {

namespace {

// Keep these in lower case: the text they are searched in is lower-cased first.
constexpr const char* kEngineMarkers[] = {"--daemon", "pelmoraengine", "caskelt"};

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool is_process_running(pid_t pid) {
  // To kill(), zero and negative ids mean process groups.
  if (pid <= 0) return false;
  auto list = core::read_process_list();
  if (!list) return process_exists(pid);
  for (const auto& p : *list) {
    if (p.pid != pid) continue;
    if (p.ended) return false;
    std::string text = p.executable.string();
    for (const auto& a : p.args) text += " " + a;
    text = base::to_lower(text);
    for (const char* marker : kEngineMarkers)
      if (text.find(marker) != std::string::npos) return true;
    return false;
  }
  return process_exists(pid);
}

}  // namespace pelmora::dashboard
