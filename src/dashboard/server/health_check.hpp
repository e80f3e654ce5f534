#pragma once
// The dashboard's start-up health check: a table of named checks, run in
// order before the server starts, and its report.
//
// The report is "Health Check <local ISO time with microseconds>" followed by
// one line per issue ("[FAIL] <name>: <fix text>" for a check that answered
// false, "[ERR] <name>: <error>" for one that threw); with no issue it is the
// single line "Health Check <time>: ALL OK". It is written to
// `Pelmora/logs/health_check.log` of the per-user folder (beside
// `launcher.log`), replaced atomically on every start.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace pelmora::dashboard {

struct StartupCheck {
  std::string name;
  std::function<bool()> passes;
  std::string fix_guide;  // shown for a failed check
};

// The table the dashboard runs: the start-up check table of the health
// subsystem, in its order, with its names and fix texts.
std::vector<StartupCheck> default_startup_checks();

struct HealthReport {
  std::vector<std::string> issues;
  std::string text;  // the whole report, one line per issue
  bool ok() const { return issues.empty(); }
};

HealthReport run_health_check(const std::vector<StartupCheck>& checks, base::SysTime at);

// `<per-user folder>/logs/health_check.log`; creates its folder.
std::filesystem::path health_report_path();

}  // namespace pelmora::dashboard
