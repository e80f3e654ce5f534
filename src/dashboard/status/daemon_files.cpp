#include "dashboard/status/daemon_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

// The pid file and the counter are a few bytes; anything larger is not ours.
constexpr std::uintmax_t kSmallFileBytes = 4096;
constexpr const char* kLiveTradeLockOwner = "pipeline.live_trade.ea_feed.ea_bridge.lock.owner";

fs::path logs_dir() { return runtime_folders().logs_dir; }

bool has_part(const std::vector<std::string>& parts, std::string_view word) {
  for (const auto& p : parts)
    if (p == word) return true;
  return false;
}

// `--flag value` as two neighbouring parts.
bool has_option(const std::vector<std::string>& parts, std::string_view flag, std::string_view value) {
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == flag && parts[i + 1] == value) return true;
  return false;
}

bool names_pipeline_tool(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (base::to_lower(fs::path(p).filename().string()) == "pipeline.tool") return true;
  return false;
}

std::optional<long long> whole_number(std::string_view text) {
  auto n = base::number_from_text(base::trim(std::string(text)));
  if (!n || *n != static_cast<double>(static_cast<long long>(*n))) return std::nullopt;
  return static_cast<long long>(*n);
}

std::optional<pid_t> positive_pid(std::optional<long long> n) {
  if (!n || *n <= 0 || *n > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(*n);
}

// A live process, other than this one, running the daemon's command line.
bool runs_the_daemon(const core::ProcessInfo& p) {
  return p.pid != ::getpid() && !p.ended && is_daemon_command_line(p.args);
}

// The pid named by this folder's live-trade lock owner record ("pid=<n> ...").
std::optional<pid_t> live_trade_lock_owner() {
  auto text = base::read_text_capped(runtime_folders().app_dir / "logs" / kLiveTradeLockOwner, kSmallFileBytes);
  if (!text) return std::nullopt;
  for (const auto& word : base::split(base::trim(*text), ' '))
    if (base::starts_with_ci(word, "pid=")) return positive_pid(whole_number(word.substr(4)));
  return std::nullopt;
}

void write_or_raise(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (!base::atomic_write_text(path, text)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

fs::path _daemon_pid_file() { return logs_dir() / "gold_trader.pid"; }
fs::path _manual_stop_marker_file() { return logs_dir() / ".daemon_manual_stop.json"; }
fs::path _engine_lifecycle_file() { return logs_dir() / "engine_lifecycle.ndjson"; }
fs::path _daemon_spawn_count_file() { return logs_dir() / "daemon_spawn_count.txt"; }
fs::path _spawn_trace_file() { return logs_dir() / "spawn_trace.log"; }
fs::path _pipeline_stdout_file() { return logs_dir() / "pipeline_stdout.log"; }
fs::path _pipeline_stderr_file() { return logs_dir() / "pipeline_stderr.log"; }

PidFileRead _read_daemon_pid_file() {
  PidFileRead r;
  std::error_code ec;
  if (!fs::exists(_daemon_pid_file(), ec)) return r;
  r.present = true;
  if (auto text = base::read_text_capped(_daemon_pid_file(), kSmallFileBytes)) r.pid = positive_pid(whole_number(*text));
  return r;
}

bool _write_daemon_pid_file(pid_t pid) {
  try {
    write_or_raise(_daemon_pid_file(), std::to_string(pid));
    return true;
  } catch (const std::exception&) {
    // Silent by design: the detector falls back to the scan without it.
    return false;
  }
}

void _remove_daemon_pid_file() {
  std::error_code ec;
  fs::remove(_daemon_pid_file(), ec);
}

bool is_daemon_command_line(const std::vector<std::string>& parts) {
  if (has_part(parts, "--daemon-pipeline") || has_part(parts, "--daemon")) return true;
  return names_pipeline_tool(parts) && has_option(parts, "--source", "ea_feed") &&
         has_option(parts, "--runtime-intent", "live_trade");
}

bool _is_pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto p = core::read_process(pid);
  return !p || !p->ended;
}

bool _is_daemon_process(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  auto p = core::read_process(pid);
  return p && runs_the_daemon(*p);
}

std::optional<pid_t> _find_runtime_daemon_pid() {
  try {
    auto owner = live_trade_lock_owner();
    if (owner && _is_daemon_process(*owner)) return owner;
  } catch (const std::exception&) {
    // Silent by design: a look that fails finds nothing.
  }
  return std::nullopt;
}

namespace {

// The last verdict of _known_daemon_pid and what it was made from.
struct DaemonSighting {
  std::optional<base::FileIdentity> pid_file;
  std::optional<base::FileIdentity> owner_record;
  struct Process {
    pid_t pid = 0;
    unsigned long long start_ticks = 0;
  };
  std::optional<Process> daemon;  // absent: none found
};
std::mutex g_sighting_mu;
std::optional<DaemonSighting> g_sighting;

// The identities of the two files that name the daemon (absent: no file).
std::pair<std::optional<base::FileIdentity>, std::optional<base::FileIdentity>> daemon_file_identities() {
  return {base::probe_file(_daemon_pid_file()).identity,
          base::probe_file(runtime_folders().app_dir / "logs" / kLiveTradeLockOwner).identity};
}

}  // namespace

std::optional<pid_t> _known_daemon_pid(const std::function<std::optional<pid_t>()>& find) {
  const auto before = daemon_file_identities();
  std::optional<DaemonSighting> kept;
  {
    std::lock_guard lk(g_sighting_mu);
    kept = g_sighting;
  }
  if (kept && kept->pid_file == before.first && kept->owner_record == before.second) {
    if (!kept->daemon) return std::nullopt;
    // One look at the process found last: still there and started at the
    // same time, so still the process whose command line was the daemon's.
    if (core::live_process_start(kept->daemon->pid) == kept->daemon->start_ticks) return kept->daemon->pid;
  }
  const std::optional<pid_t> found = find();
  std::optional<DaemonSighting::Process> daemon;
  if (found) {
    if (auto p = core::read_process(*found); p && runs_the_daemon(*p))
      daemon = DaemonSighting::Process{p->pid, p->start_ticks};
  }
  // Kept only when the files stood still while it was found (the finding
  // itself may remove or write the pid file: then the next call finds again)
  // and are settled: a file rewritten in place within one tick of the file
  // system's clock may keep its identity.
  const auto settled = [](const std::optional<base::FileIdentity>& id) { return !id || base::identity_settled(*id); };
  const bool stood_still = daemon_file_identities() == before && settled(before.first) && settled(before.second);
  {
    std::lock_guard lk(g_sighting_mu);
    if (stood_still)
      g_sighting = DaemonSighting{before.first, before.second, daemon};
    else
      g_sighting.reset();
  }
  return daemon ? std::optional<pid_t>(daemon->pid) : std::nullopt;
}

void _forget_known_daemon() {
  std::lock_guard lk(g_sighting_mu);
  g_sighting.reset();
}

bool _is_daemon_running() {
  const PidFileRead file = _read_daemon_pid_file();
  if (file.pid) return _is_daemon_process(*file.pid);
  return _find_runtime_daemon_pid().has_value();
}

void _set_manual_stop(bool enabled) {
  if (enabled) {
    Json marker = Json::object();
    marker["manual_stop"] = true;
    marker["ts"] = base::now_epoch();
    write_or_raise(_manual_stop_marker_file(), base::dump_line(marker));
    return;
  }
  std::error_code ec;
  fs::remove(_manual_stop_marker_file(), ec);
  if (ec) throw std::runtime_error("cannot remove " + _manual_stop_marker_file().string() + ": " + ec.message());
}

bool _is_manual_stop_requested() {
  std::error_code ec;
  return fs::exists(_manual_stop_marker_file(), ec);
}

void _record_engine_lifecycle(std::string_view event, std::string_view detail) {
  try {
    const base::SysTime now = base::now();
    Json line = Json::object();
    line["ts"] = base::to_epoch(now);
    line["iso"] = base::fmt_local_iso_offset(now);
    line["event"] = std::string(event);
    line["detail"] = std::string(detail);
    base::append_journal_text(_engine_lifecycle_file(), base::dump_line(line) + "\n");
  } catch (const std::exception&) {
    // Silent by design: the journal is kept for troubleshooting only.
  }
}

long long _read_daemon_spawn_count(pid_t own_pid) {
  base::JsonLimits limits;
  limits.max_bytes = kSmallFileBytes;
  const base::BoundedJson doc = base::read_bounded_json(_daemon_spawn_count_file(), limits);
  if (!doc.value) return 0;
  const Json& v = *doc.value;
  auto count_of = [](const Json& n) -> long long {
    if (!n.is_number()) return 0;
    const double d = n.get<double>();
    return d > 0 && d < 1e9 ? static_cast<long long>(d) : 0;
  };
  if (v.is_number()) return count_of(v);
  if (!v.is_object()) return 0;
  const Json* pid = base::json_find(v, "pid");
  const Json* count = base::json_find(v, "count");
  if (!pid || !pid->is_number_integer() || pid->get<long long>() != own_pid || !count) return 0;
  return count_of(*count);
}

void _write_daemon_spawn_count(pid_t own_pid, long long count) {
  Json record = Json::object();
  record["pid"] = own_pid;
  record["count"] = count;
  write_or_raise(_daemon_spawn_count_file(), base::dump_line(record));
}

}  // namespace pelmora::dashboard
