/*
 * Judges whether the advisor is running by the age of the youngest of four files in its bridge
 * folder. The judgement itself keeps no state; the yes-or-no functions add the logging on top,
 * with one remembered cause and time, under a mutex, shared by all folders.
 */
#include "core/advisor_presence.hpp"

#include <cmath>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "core/mt5_discovery.hpp"

namespace pelmora::core {

namespace {

constexpr double kWaitingLogEverySeconds = 60.0;

std::mutex g_log_mu;
std::string g_last_cause;
std::optional<double> g_last_logged;  // monotonic seconds

}  // namespace

AdvisorPresence advisor_presence(const fs::path& bridge_dir) {
  std::optional<double> newest_age;
  for (const char* rel : {"terminal_status.json", "from_ea/terminal_status.json", "market_snapshot.json",
                          "from_ea/market_snapshot.json"}) {
    const auto age = base::file_age_seconds(bridge_dir / rel);
    if (!age) continue;
    // A file stamped ahead of this machine's clock was written just now.
    const double a = std::max(0.0, *age);
    // The youngest file decides: ages of 300 s and 45 s give 45, which counts as live.
    if (!newest_age || a < *newest_age) newest_age = a;
  }
  AdvisorPresence out;
  if (!newest_age) {
    out.cause = "no market_snapshot.json in " + bridge_dir.string();
    out.cause_key = out.cause;
    return out;
  }
  // An age of exactly 120 s still counts as live.
  if (*newest_age > kAdvisorHeartbeatStaleSeconds) {
    out.cause_key = "the advisor's files in " + bridge_dir.string();
    out.cause = out.cause_key + " are " + std::to_string(static_cast<long long>(std::floor(*newest_age))) + " s old";
    return out;
  }
  out.live = true;
  return out;
}

AdvisorPresence advisor_presence() { return advisor_presence(terminal_bridge_dir()); }

bool advisor_answers(const fs::path& bridge_dir) {
  const AdvisorPresence p = advisor_presence(bridge_dir);
  std::lock_guard lk(g_log_mu);
  if (p.live) {
    // A remembered cause means a wait was logged, so the return is reported once and a first live
    // look stays silent.
    if (!g_last_cause.empty()) base::log_info("the advisor answers again in " + bridge_dir.string());
    g_last_cause.clear();
    g_last_logged.reset();
    return true;
  }
  const std::string& key = p.cause_key;
  const double now = base::monotonic();
  // A new cause is logged at once, a lasting one by the clock: logged at 100 s, it is quiet at 130
  // s and logged again at 160 s.
  if (key != g_last_cause || !g_last_logged || now - *g_last_logged >= kWaitingLogEverySeconds) {
    base::log_warning("waiting for the advisor: " + p.cause);
    g_last_cause = key;
    g_last_logged = now;
  }
  return false;
}

bool advisor_answers() { return advisor_answers(terminal_bridge_dir()); }

void reset_advisor_presence_log() {
  std::lock_guard lk(g_log_mu);
  g_last_cause.clear();
  g_last_logged.reset();
}

}  // namespace pelmora::core
