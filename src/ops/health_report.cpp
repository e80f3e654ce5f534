/*
 * Gathers the state of the installation from separate probes and folds it into one JSON report.
 * get_full_health runs the probes one after another on the calling thread and hands the named
 * results to fold_health, which classes their status words, counts them and builds the alerts.
 * Most probes run inside guarded, so an exception becomes that area's result and the others still
 * appear. The backup and e-mail probes are process-wide state behind a mutex and have to be
 * installed before they give a real result.
 */
#include "ops/health_report.hpp"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "llm/llm_config.hpp"
#include "ops/compliance.hpp"
#include "ops/onboarding.hpp"
#include "ops/runtime_topology.hpp"

namespace pelmora::ops {

namespace {

// When this module was loaded: the report's uptime counts from here. The
// steady clock itself, not the engine's clock: this runs before main.
const std::chrono::steady_clock::time_point kHealthLoadedAt = std::chrono::steady_clock::now();

constexpr std::string_view kKeyPlaceholder = "YOUR_DEEPSEEK_API_KEY_HERE";
constexpr std::string_view kDefaultKeyPage = "https://platform.deepseek.com/api_keys";

// Created on first use, as is the probe set below, so that code running before main can already
// install probes.
std::mutex& probes_mutex() {
  static std::mutex m;
  return m;
}
MaintenanceProbes& installed_probes() {
  static MaintenanceProbes p;
  return p;
}

Json error_result(const std::string& what) { return Json{{"status", "ERROR"}, {"error", what}}; }

// Runs a probe, turning any failure into its error result.
Json guarded(const std::function<Json()>& probe) {
  try {
    return probe();
  } catch (const std::exception& e) {
    return error_result(e.what());
  }
}

// The member pointer selects which installed probe to run. It is copied under the lock and called
// after the lock is released, so a slow probe doesn't hold up others, and one that calls
// set_maintenance_probes doesn't deadlock.
Json installed_probe(std::function<Json()> MaintenanceProbes::*which, const char* name) {
  std::function<Json()> probe;
  {
    std::lock_guard lock(probes_mutex());
    probe = installed_probes().*which;
  }
  if (!probe) return error_result(std::string(name) + " probe not installed");
  return guarded(probe);
}

bool pid_alive(long long pid) {
  // Zero and negative numbers must not reach kill, where they address process groups and not one
  // process. The upper bound is checked while the value is still a long long, before the narrowing
  // cast.
  if (pid <= 0 || pid > 4'194'304) return false;
  // Signal 0 delivers nothing and only tests whether the process can be signalled. EPERM means
  // that it exists but belongs to another user, so it counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct LedgerCounts {
  long long lines = 0;
  long long recent_events = 0;
};

// One pass over the ledger: its line count, and how many of its last 20
// lines hold more than blanks. Absent when it cannot be read.
std::optional<LedgerCounts> count_ledger(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr int kTail = 20;
  // Ring of flags, one for each of the latest lines, so memory stays constant however long the
  // ledger is. Line number n, from zero, uses slot n % 20: with 25 lines, the last five have
  // overwritten slots 0 to 4.
  bool tail[kTail] = {};
  LedgerCounts out;
  bool line_open = false, line_has_text = false;
  auto close_line = [&] {
    tail[out.lines % kTail] = line_has_text;
    ++out.lines;
    line_open = line_has_text = false;
  };
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    // The final read usually comes up short and puts the stream in a failed state, but gcount
    // still tells how many bytes arrived. They are processed before the loop condition is tested
    // again.
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        close_line();
      } else {
        line_open = true;
        if (!is_blank_char(c)) line_has_text = true;
      }
    }
  }
  // Reaching the end of the file also sets failbit, so only badbit, a real read error, makes the
  // count absent.
  if (in.bad()) return std::nullopt;
  // Counts a last line without a newline, while a file that ends in one gains no extra line.
  // "a\n\nb" gives 3 lines, 2 of them recent events.
  if (line_open) close_line();
  const long long kept = std::min<long long>(out.lines, kTail);
  // Walks back from the newest line. With 3 lines only slots 2, 1 and 0 are read, so slots never
  // written are not consulted.
  for (long long i = 0; i < kept; ++i) out.recent_events += tail[(out.lines - 1 - i) % kTail] ? 1 : 0;
  return out;
}

// Takes the first non-empty value from the environment, then the provider settings, then the app
// config. A source that throws is logged and passed over, and an empty result means that no key
// was found.
std::string key_from_sources() {
  if (auto env = base::get_env("DEEPSEEK_API_KEY"); env && !env->empty()) return *env;
  try {
    const Json providers = llm::load_llm_providers();
    if (providers.is_object() && providers.contains("deepseek")) {
      const std::string key = base::json_text_or(providers["deepseek"], "apiKey");
      if (!key.empty()) return key;
    }
  } catch (const std::exception& e) {
    // A provider file that cannot be read moves on to the next source.
    base::log_warning_once(std::string("[health] provider settings unreadable: ") + e.what());
  }
  try {
    const Json cfg = core::load_app_config();
    return base::json_text_or(cfg, "DEEPSEEK_API_KEY");
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[health] app_config.json unreadable: ") + e.what());
  }
  return {};
}

}  // namespace

MaintenanceProbes set_maintenance_probes(MaintenanceProbes probes) {
  std::lock_guard lock(probes_mutex());
  // After the swap the parameter holds the former set, which is returned so that a caller can put
  // it back later.
  std::swap(installed_probes(), probes);
  return probes;
}

std::string key_page_url() {
  return base::get_env_nonblank("PMR_DEEPSEEK_KEY_PAGE_URL").value_or(std::string(kDefaultKeyPage));
}

std::string platform_text() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

// A VERSION file that is missing or blank gives "unknown". Clang is tested before GCC because
// Clang defines __GNUC__ as well.
std::string runtime_version() {
  std::string version = "unknown";
  if (auto text = base::read_text_capped(core::code_root() / "VERSION", 4096)) {
    const std::string t = base::trim(*text);
    if (!t.empty()) version = t;
  }
#if defined(__clang__)
  const std::string compiler = std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  const std::string compiler = std::string("GCC ") + __VERSION__;
#else
  const std::string compiler = "C++";
#endif
  return version + " (" + compiler + ")";
}

Json probe_compliance() { return guarded([] { return get_compliance_status(); }); }

Json probe_onboarding() { return guarded([] { return get_onboarding_progress(); }); }

Json probe_backup() { return installed_probe(&MaintenanceProbes::backup, "backup"); }

Json probe_email() { return installed_probe(&MaintenanceProbes::email, "email"); }

Json probe_api_key() {
  return guarded([] {
    const std::string key = key_from_sources();
    // The template text counts as no key. The result carries only whether a key is configured,
    // never the key itself.
    const bool configured = !key.empty() && key != kKeyPlaceholder;
    return Json{{"status", configured ? "CONFIGURED" : "NOT_CONFIGURED"},
                {"provider", "deepseek"},
                {"get_key_url", key_page_url()}};
  });
}

// Combines three independent sources: the runtime state for the mode, the pid file for the daemon
// and the ledger for activity. The status follows the daemon alone, ACTIVE when it runs and IDLE
// otherwise, and IDLE raises a warning alert in the report.
Json probe_trading() {
  return guarded([] {
    Json r{{"status", "UNKNOWN"}, {"mode", "unknown"}};
    // Has its own try, so a bad runtime state costs only the mode; the outer guard would replace
    // the whole result with an error.
    try {
      const auto state = base::read_bounded_json(core::runtime_state_path("default"));
      if (state.value && state.value->is_object()) {
        r["mode"] = base::json_text_or(*state.value, "promotion_mode", "unknown");
        r["runtime_mode"] = base::json_text_or(*state.value, "runtime_mode", "unknown");
      }
    } catch (const std::exception& e) {
      // A runtime state that cannot be read leaves the mode unknown.
      base::log_warning_once(std::string("[health] runtime state unreadable: ") + e.what());
    }
    std::string daemon = "STOPPED";
    Json daemon_pid = nullptr;
    if (auto text = base::read_text_capped(core::gold_trader_pid_path(), 64)) {
      // The file's text alone is not enough: a pid left behind by a process that has ended gives
      // STOPPED and a null daemon_pid.
      if (auto pid = base::integer_from_text(base::trim(*text)); pid && pid_alive(*pid)) {
        daemon = "RUNNING";
        daemon_pid = *pid;
      }
    }
    r["daemon"] = daemon;
    r["daemon_pid"] = daemon_pid;
    std::error_code ec;
    const fs::path ledger = core::decision_ledger_path();
    // Without a readable ledger both keys are left out, which keeps that case apart from an empty
    // ledger with zero counts.
    if (fs::exists(ledger, ec)) {
      if (auto counts = count_ledger(ledger)) {
        r["recent_events"] = counts->recent_events;
        r["ledger_size_lines"] = counts->lines;
      }
    }
    r["status"] = daemon == "RUNNING" ? "ACTIVE" : "IDLE";
    return r;
  });
}

Json probe_runtime_topology() {
  return guarded([] { return inspect_runtime_processes(core::frozen_path::app_root()); });
}

Json probe_runtime_config() {
  return guarded([] { return inspect_runtime_config(core::frozen_path::app_root()); });
}

Json probe_system() {
  return guarded([] {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string if a
    // long name is cut without a terminator.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Has no status key, so fold_health counts even a successful result as a warning, without an
    // alert.
    return Json{{"hostname", std::string(host)},
                {"platform", platform_text()},
                {"runtime_version", runtime_version()},
                {"pid", static_cast<long long>(::getpid())},
                {"cwd", cwd.string()}};
  });
}

// Adds up file sizes by visiting the whole tree under the app root, so its run time grows with the
// number of entries. It has its own catch because its failure result carries no status.
Json probe_disk() {
  try {
    std::uintmax_t total = 0;
    const fs::path root = core::frozen_path::app_root();
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      std::error_code ec;
      if (it->is_regular_file(ec)) {
        const auto size = it->file_size(ec);
        // A file that vanishes or can't be examined during the walk is left out of the total and
        // does not end it.
        if (!ec) total += size;
      }
    }
    return Json{{"project_size_bytes", static_cast<long long>(total)},
                {"project_size_mb", base::round_half_even(static_cast<double>(total) / (1024.0 * 1024.0), 1)}};
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

// Matching is case-sensitive and expects upper case; fold_health converts the word before it asks.
std::string status_class(const std::string& word) {
  static const std::set<std::string, std::less<>> ok{"ACTIVE", "OK", "CONFIGURED", "LIVE", "MOCK", "RUNNING", "PASS"};
  static const std::set<std::string, std::less<>> warning{"WARNING", "NOT_CONFIGURED", "NO_BACKUPS", "IDLE",
                                                          "STOPPED"};
  static const std::set<std::string, std::less<>> error{"ERROR", "FAIL", "BLOCKED"};
  if (ok.count(word)) return "OK";
  if (warning.count(word)) return "WARNING";
  if (error.count(word)) return "ERROR";
  return "";
}

// Results of OK, IDLE and one without a status give ok 1, warning 2, error 0 and a single alert,
// for IDLE. The report's ok flag is still true, since only errors clear it.
Json fold_health(const std::vector<std::pair<std::string, Json>>& probes) {
  Json subsystems = Json::object();
  Json alerts = Json::array();
  long long ok = 0, warning = 0, error = 0;
  for (const auto& [name, result] : probes) {
    subsystems[name] = result;
    std::string word = "UNKNOWN";
    if (result.is_object() && result.contains("status") && result["status"].is_string())
      word = base::to_upper(result["status"].get<std::string>());
    const std::string cls = status_class(word);
    if (cls == "OK") {
      ++ok;
      continue;
    }
    // Has to come before the alert is built: an unknown word adds to the warning count and nothing
    // else.
    if (cls.empty()) {
      ++warning;
      continue;
    }
    (cls == "ERROR" ? error : warning) += 1;
    Json alert{{"subsystem", name}, {"level", cls}, {"status", word}};
    // Only message is copied into the alert. The error text of a failed probe stays in its entry
    // under subsystems.
    const std::string message = result.is_object() ? base::json_text_or(result, "message") : "";
    if (!base::trim(message).empty()) alert["message"] = message;
    alerts.push_back(std::move(alert));
  }
  Json report;
  report["ok"] = error == 0;
  report["timestamp"] = base::fmt_iso_utc(base::now());
  report["uptime_seconds"] = base::round_half_even(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kHealthLoadedAt).count(), 1);
  report["subsystems"] = std::move(subsystems);
  report["alerts"] = std::move(alerts);
  report["summary"] = Json{{"total", static_cast<long long>(probes.size())}, {"ok", ok}, {"warning", warning},
                           {"error", error}};
  return report;
}

// The order of these calls is also the order of the alerts. The disk probe runs only on request.
Json get_full_health(bool include_disk) {
  std::vector<std::pair<std::string, Json>> probes;
  probes.emplace_back("compliance", probe_compliance());
  probes.emplace_back("onboarding", probe_onboarding());
  probes.emplace_back("backup", probe_backup());
  probes.emplace_back("email", probe_email());
  probes.emplace_back("api_key", probe_api_key());
  probes.emplace_back("trading", probe_trading());
  probes.emplace_back("runtime_topology", probe_runtime_topology());
  probes.emplace_back("runtime_config", probe_runtime_config());
  probes.emplace_back("system", probe_system());
  if (include_disk) probes.emplace_back("disk", probe_disk());
  return fold_health(probes);
}

}  // namespace pelmora::ops
