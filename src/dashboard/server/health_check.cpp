/*
 * Copies the health subsystem's check table into this module's records, runs them into a text
 * report and names its log file; writing the report is left to the caller.
 */
#include "dashboard/server/health_check.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "ops/startup_checks.hpp"

namespace pelmora::dashboard {

namespace {

// Local wall time in ISO 8601 with microseconds: 2026-12-14T15:51:31.123456.
std::string local_iso_micros(base::SysTime at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count() % 1000000;
  // Exactly the point, six digits and the terminator.
  char frac[8];
  // The remainder is negative for a time before the epoch: -250000 becomes 750000.
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
  return base::fmt_local_iso(at) + frac;
}

}  // namespace

std::vector<StartupCheck> default_startup_checks() {
  std::vector<StartupCheck> checks;
  for (const auto& entry : ops::startup_check_table()) checks.push_back({entry.name, entry.check, entry.fix});
  return checks;
}

HealthReport run_health_check(const std::vector<StartupCheck>& checks, base::SysTime at) {
  HealthReport r;
  for (const auto& c : checks) {
    // One try per check, so a throwing check becomes an issue and the rest still run; an empty
    // function counts too, through std::bad_function_call.
    try {
      if (!c.passes()) r.issues.push_back("[FAIL] " + c.name + ": " + c.fix_guide);
    } catch (const std::exception& e) {
      r.issues.push_back("[ERR] " + c.name + ": " + e.what());
    }
  }
  const std::string head = "Health Check " + local_iso_micros(at);
  if (r.issues.empty()) {
    r.text = head + ": ALL OK\n";
  } else {
    r.text = head + "\n";
    for (const auto& line : r.issues) r.text += line + "\n";
  }
  return r;
}

std::filesystem::path health_report_path() {
  const auto dir = core::windows_user_root() / "logs";
  // An existing folder is no error; failing to create it throws.
  std::filesystem::create_directories(dir);
  return dir / "health_check.log";
}

}  // namespace pelmora::dashboard
