#include "ops/startup_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/advisor_presence.hpp"
#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "core/mt5_discovery.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace pelmora::ops {

namespace {

constexpr double kHeartbeatStaleSec = core::kAdvisorHeartbeatStaleSeconds;
constexpr double kExecReportStaleSec = 300.0;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool bridge_related(std::string_view check) {
  return starts_with(check, "bridge/") || starts_with(check, "mt5_bridge/");
}

// Seconds since the file was last modified, never below 0; absent when the
// file is missing.
std::optional<double> file_age(const fs::path& p) {
  auto age = base::file_age_seconds(p);
  if (age && *age < 0) return 0.0;
  return age;
}

// The advisor's heartbeat file in the terminal's common files folder; empty
// when there is none or the folder cannot be found.
fs::path heartbeat_file() {
  fs::path mt5;
  try {
    mt5 = core::get_mt5_dir();
  } catch (const std::exception& e) {
    // No terminal folder: the gate sees no bridge files.
    base::log_warning_once(std::string("[startup_gate] terminal folder unavailable: ") + e.what());
    return {};
  }
  if (mt5.empty()) return {};
  const fs::path bridge_dir = core::terminal_bridge_dir();
  for (const fs::path& file : {bridge_dir / "terminal_status.json", bridge_dir / "market_snapshot.json",
                               mt5 / "terminal_status.json", mt5 / "market_snapshot.json"}) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return {};
}

Json age_json(const std::optional<double>& age) { return age ? Json(*age) : Json(nullptr); }

bool has_map_entry(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (e.is_object()) return true;
  return false;
}

bool file_shows_open_position(const fs::path& p) {
  auto doc = base::read_json(p);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("position_open");
  if (it != doc->end() && it->is_boolean() && it->get<bool>()) return true;
  for (const char* key : {"positions_all", "positions"}) {
    auto f = doc->find(key);
    if (f != doc->end() && has_map_entry(*f)) return true;
  }
  return false;
}

Json check_app_dir_writable(const fs::path& app_dir) {
  Json rec = Json::object();
  rec["check"] = "app_dir/writable";
  std::error_code ec;
  fs::create_directories(app_dir, ec);
  fs::path probe = app_dir / (".pelmora_gate_probe." + std::to_string(::getpid()) + "." + base::random_hex(6));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    rec["status"] = "FAIL";
    rec["reason"] = "application folder not writable: " + app_dir.string() + " (" + std::strerror(errno) + ")";
    return rec;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  rec["status"] = "PASS";
  rec["detail"] = "application folder is writable: " + app_dir.string();
  return rec;
}

std::string derive_runtime_mode(bool fatal, bool bridge_failures, const Json& health) {
  if (fatal) return "BOOTSTRAP_REPAIR";
  if (bridge_failures) {
    bool manage = base::json_bool(health, "position_open") && base::json_bool(health, "management_signal_ok");
    return manage ? "MANAGE_ONLY" : "SAFE_OBSERVE";
  }
  return "FULL_TRADING";
}

Json collect_self_heal_actions(const Json& checks) {
  Json actions = Json::array();
  auto add = [&](const char* code) {
    for (const auto& a : actions)
      if (a == code) return;
    actions.push_back(code);
  };
  for (const auto& c : checks) {
    std::string id = base::json_str(c, "check");
    std::string status = base::json_str(c, "status");
    if (id == "mt5_bridge/ea_autodeploy") {
      const Json meta = c.contains("metadata") && c["metadata"].is_object() ? c["metadata"] : Json::object();
      auto created = meta.find("bridge_dirs_created");
      if (created != meta.end() && created->is_array() && !created->empty()) add("bridge_dirs_seeded");
      auto copied = meta.find("copied");
      if (status == "PASS" && copied != meta.end() && copied->is_array() && !copied->empty()) add("ea_sources_synced");
    }
    if (status == "FAIL" && starts_with(id, "bridge/")) add("bridge_layout_repair_needed");
  }
  return actions;
}

std::optional<fs::path> resolve_app_dir(const fs::path& given) {
  if (!given.empty()) return given;
  if (auto v = base::get_env_nonblank("CASKELT_APP_DIR")) return fs::path(*v);
  try {
    fs::path p = core::get_app_dir();
    if (!p.empty()) return p;
  } catch (const std::exception& e) {
    // The gate goes on without an application folder to look into.
    base::log_warning_once(std::string("[startup_gate] application folder unavailable: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

Json permissions_for_runtime_mode(std::string_view mode) {
  bool full = mode == "FULL_TRADING";
  bool manage = full || mode == "MANAGE_ONLY";
  Json p = Json::object();
  p["can_open_new_position"] = full;
  p["can_close_position"] = manage;
  p["can_modify_sl_tp"] = manage;
  p["can_sync_positions"] = manage;
  p["can_emit_alerts"] = true;
  return p;
}

Json collect_bridge_health(const fs::path& app_dir) {
  fs::path heartbeat = heartbeat_file();
  std::optional<double> heartbeat_age = heartbeat.empty() ? std::nullopt : file_age(heartbeat);
  fs::path report = app_dir / "data" / "inbox" / "execution_report.json";
  std::optional<double> report_age = file_age(report);
  bool heartbeat_ok = heartbeat_age && *heartbeat_age <= kHeartbeatStaleSec;
  bool report_ok = report_age && *report_age <= kExecReportStaleSec;
  bool position_open = file_shows_open_position(app_dir / "data" / "runtime_open_guard.json") ||
                       file_shows_open_position(app_dir / "data" / "position_lifecycle.json");
  Json h = Json::object();
  h["terminal_status_path"] = heartbeat.string();
  h["execution_report_path"] = report.string();
  h["heartbeat_ok"] = heartbeat_ok;
  h["heartbeat_age_sec"] = age_json(heartbeat_age);
  h["execution_report_ok"] = report_ok;
  h["execution_report_age_sec"] = age_json(report_age);
  h["position_open"] = position_open;
  h["management_signal_ok"] = heartbeat_ok || report_ok;
  h["full_trading_ready"] = heartbeat_ok || report_ok;
  return h;
}

Json summarize_checks(const Json& checks, const fs::path& app_dir) {
  int passed = 0, failed = 0, skipped = 0;
  bool fatal = false, bridge_failures = false;
  Json issues = Json::array();
  Json failures = Json::array();
  for (const auto& c : checks) {
    std::string status = base::json_str(c, "status");
    if (status == "PASS") ++passed;
    if (status == "SKIP") ++skipped;
    if (status != "FAIL") continue;
    ++failed;
    std::string id = base::json_str(c, "check");
    bool bridge = bridge_related(id);
    (bridge ? bridge_failures : fatal) = true;
    std::string reason = base::json_str(c, "reason");
    Json issue = Json::object();
    issue["check"] = id;
    issue["reason"] = reason;
    issue["bridge_related"] = bridge;
    issues.push_back(issue);
    failures.push_back(id + ": " + (reason.empty() ? "unknown" : reason));
  }
  Json health = collect_bridge_health(app_dir);
  std::string mode = derive_runtime_mode(fatal, bridge_failures, health);
  Json r = Json::object();
  r["ok"] = failed == 0;
  r["total_checks"] = checks.size();
  r["passed"] = passed;
  r["failed"] = failed;
  r["skipped"] = skipped;
  r["runtime_mode"] = mode;
  r["permissions"] = permissions_for_runtime_mode(mode);
  r["issues"] = issues;
  r["self_heal_actions"] = collect_self_heal_actions(checks);
  r["bridge_health"] = health;
  r["checks"] = checks;
  r["failures"] = failures;
  return r;
}

Json evaluate_runtime_startup_gate(const fs::path& project_root, const std::optional<fs::path>& app_dir,
                                   std::optional<long> current_pid) {
  (void)project_root;
  (void)current_pid;
  if (!app_dir || app_dir->empty()) {
    Json r = Json::object();
    r["ok"] = false;
    r["checks"] = Json::array();
    r["failures"] = Json::array({"APP_DIR not resolved"});
    return r;
  }
  Json checks = Json::array();
  checks.push_back(check_app_dir_writable(*app_dir));
  return summarize_checks(checks, *app_dir);
}

Json run_runtime_startup_gate(const fs::path& project_root, const fs::path& app_dir, std::optional<long> current_pid) {
  fs::path root = project_root.empty() ? core::code_root() : project_root;
  return evaluate_runtime_startup_gate(root, resolve_app_dir(app_dir), current_pid);
}

}  // namespace pelmora::ops
