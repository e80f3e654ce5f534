#pragma once
// The installation's health report: one probe per area (compliance records,
// onboarding progress, backups, e-mail, the language-model key, the trading
// daemon, process topology, runtime configuration, host, optionally disk
// use), folded into one map with alerts and a summary.
//
// Report keys in order: ok, timestamp, uptime_seconds, subsystems, alerts,
// summary. A probe's status word (its `status`, upper-cased; UNKNOWN when
// absent) is classed ok, warning (with a WARNING alert) or error (with an
// ERROR alert); any other word counts as a warning without an alert. Nothing
// here changes state, and a failing probe never raises: it reports
// {status: ERROR, error} (the disk probe {error}).
//
// The backup and e-mail probes belong to the maintenance area, which lies
// above this one: it installs them through `set_maintenance_probes` at
// start-up. Until then each reports an ERROR saying it is not installed.

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

// The probes this area cannot build itself. Each returns its probe result
// and may throw (the report turns a throw into {status: ERROR, error}).
struct MaintenanceProbes {
  std::function<Json()> backup;  // {status OK|NO_BACKUPS, total_backups, latest, max_retention, backup_dir}
  std::function<Json()> email;   // {status CONFIGURED|NOT_CONFIGURED, smtp_host, from, recipients, queued_emails}
};
// Installs the probes process-wide; returns the previous ones.
MaintenanceProbes set_maintenance_probes(MaintenanceProbes probes);

// The key-management page reported by the key probe: PMR_DEEPSEEK_KEY_PAGE_URL,
// else DeepSeek's page.
std::string key_page_url();

// The operating system's platform description: "<system>-<release>-<machine>".
std::string platform_text();

// The runtime's version: "<VERSION of the code folder> (<compiler>)".
std::string runtime_version();

// The individual probes (each catches its own errors).
Json probe_compliance();
Json probe_onboarding();
Json probe_backup();
Json probe_email();
Json probe_api_key();
Json probe_trading();
Json probe_runtime_topology();
Json probe_runtime_config();
Json probe_system();
Json probe_disk();

// One alert level of a status word: "OK", "WARNING", "ERROR", or "" for a
// word outside the known sets (counted as a warning without an alert).
std::string status_class(const std::string& status_word);

// Folds named probe results (in order) into the report.
Json fold_health(const std::vector<std::pair<std::string, Json>>& probes);

Json get_full_health(bool include_disk = false);

}  // namespace pelmora::ops
