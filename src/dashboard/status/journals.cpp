// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/status/journals.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

std::string text_or_default(std::string_view value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : std::string(value);
}

// Writes `text` to a temporary file of this call and renames it over the
// target; the error text when a step fails.
std::optional<std::string> write_through_temporary(const fs::path& target, const std::string& text) {
  // The process id keeps two processes apart; the counter two threads of one
  // process repairing the same file at once.
  static std::atomic<unsigned long> counter{0};
  // The temporary file sits in the target's own folder, because a rename swaps a file in whole
  // only within one file system.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".recover." +
                                               std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp");
  // errno is cleared first so that a value left by an earlier call is not reported as this
  // failure; a write that fails without setting errno counts as EIO.
  errno = 0;
  int err = base::write_text(tmp, text) ? 0 : (errno != 0 ? errno : EIO);
  // Reached only after a complete write, so a failed write leaves the target as it was.
  if (err == 0) err = base::replace_file(tmp, target);
  if (err == 0) return std::nullopt;
  std::error_code ec;
  // Runs after either failure, and `ec` swallows the case where no temporary file was ever
  // created; `err` still holds the error to report.
  fs::remove(tmp, ec);
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

// The folder is asked for on each call, not kept, so a change of the runtime folders applies from
// the next use.
fs::path _system_messages_file() { return runtime_folders().logs_dir / "system_messages.ndjson"; }
fs::path _file_repair_events_file() { return runtime_folders().logs_dir / "file_repair_events.ndjson"; }

std::vector<fs::path> _system_message_candidates() {
  return _runtime_scope_candidates(ArtifactScope::logs, "system_messages.ndjson");
}
std::vector<fs::path> _file_repair_event_candidates() {
  return _runtime_scope_candidates(ArtifactScope::logs, "file_repair_events.ndjson");
}

void _record_file_repair_event(const fs::path& path, std::string_view reason, const fs::path& backup_path) {
  try {
    Json record = Json::object();
    record["timestamp"] = base::now_epoch();
    record["event_type"] = "FILE_AUTO_REPAIRED";
    record["file"] = path.string();
    record["filename"] = path.filename().string();
    record["backup_path"] = backup_path.string();
    record["reason"] = text_or_default(reason, "invalid_json");
    base::append_ndjson(_file_repair_events_file(), record);
  } catch (...) {
    // Recording never fails the caller: the record is lost.
  }
}

// Works in a fixed order: move the damaged file aside, write the default, then journal the
// outcome. `backup` stays empty when there was no file or it was not moved, and both journals then
// carry an empty `backup_path`.
void _recover_corrupt_json_file(const fs::path& path, const Json& default_payload, std::string_view reason) {
  try {
    fs::path backup;
    std::error_code ec;
    if (fs::exists(path, ec)) {
      // A second damaged copy within the same second is kept beside the
      // first, never written over it.
      if (auto moved = base::move_aside_corrupt(path)) backup = *moved;
    }
    // The result is not checked here: if the folder cannot be made, the write below fails and
    // reports it.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    const std::string text = base::dump_pretty(default_payload, 2, false) + "\n";
    if (auto error = write_through_temporary(path, text)) {
      // A failed rewrite goes to the repair journal alone, with the cause appended to the reason,
      // as in `invalid_json; rewrite_failed=<error text>`. Returning here keeps the user from
      // being told that the default was restored.
      _record_file_repair_event(path, std::string(reason) + "; rewrite_failed=" + *error, backup);
      return;
    }
    _record_file_repair_event(path, reason, backup);
    const std::string name = path.filename().string();
    std::string desc = "检测到 `" + name + "` 损坏，系统已自动恢复默认结构";
    if (!backup.empty()) desc += "，并备份损坏原文件";
    desc += "。";
    Json metadata = Json::object();
    metadata["file"] = path.string();
    metadata["filename"] = name;
    metadata["backup_path"] = backup.string();
    metadata["reason"] = std::string(reason);
    record_system_message(SystemMessage{.kind = "file_repair",
                                         .title = "自动修复已执行",
                                         .desc = desc,
                                         .color = "warning",
                                         .source = "auto_repair",
                                         .metadata = metadata});
  } catch (...) {
    // A repair never fails its caller, which goes on with the default.
  }
}

int _cleanup_corrupt_backups(int max_age_days) {
  const fs::path dir = runtime_folders().config_dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // Names are gathered before anything is deleted, so the folder does not change under the
  // iterator.
  std::vector<fs::path> matches;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto mark = name.find(".corrupt.");
    if (mark == std::string::npos || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    // `.corrupt.` is 9 characters long, so `mark + 9` is where the stamp starts. `a.corrupt.json`
    // has mark 1 and size 14: 10 > 9, so it is skipped. `a.corrupt.17.json` has size 17: 10 <= 12,
    // so it stays a candidate.
    if (mark + 9 > name.size() - 5) continue;  // `*.corrupt.*.json` needs the dot after the stamp
    if (name.find('.', mark + 9) == std::string::npos) continue;
    matches.push_back(it->path());
  }
  std::sort(matches.begin(), matches.end());
  // With the default of 7 days the cutoff lies 604800 seconds back.
  const double cutoff = base::now_epoch() - static_cast<double>(max_age_days) * 86400.0;
  int removed = 0;
  for (const auto& p : matches) {
    const double mtime = _file_mtime_ts(p);
    // A time of zero or less counts as unknown and the file is kept; one exactly at the cutoff is
    // kept too.
    if (mtime <= 0.0 || mtime >= cutoff) continue;
    std::error_code rec;
    if (fs::remove(p, rec) && !rec) ++removed;  // an error on one file leaves it for next time
  }
  // A sweep that removed nothing adds no message to the journal.
  if (removed > 0)
    record_system_message(SystemMessage{.kind = "cleanup",
                                         .title = "清理损坏备份",
                                         .desc = "已清理 " + std::to_string(removed) + " 个过期损坏备份文件（超过 " +
                                                 std::to_string(max_age_days) + " 天）",
                                         .color = "info",
                                         .source = "auto_cleanup"});
  return removed;
}

Json _load_runtime_scheduler_snapshot() {
  auto path = _resolve_runtime_artifact(ArtifactScope::logs, "runtime_scheduler_snapshot.json");
  if (!path) return Json::object();
  Json snapshot = _read_json_file(*path);
  if (snapshot.empty()) return Json::object();
  std::optional<double> at;
  if (const Json* g = base::json_find(snapshot, "generated_at")) at = _parse_timestamp_value(*g);
  // The file time stands in when `generated_at` is missing or cannot be parsed, so an old stamp
  // that does parse wins over a recently touched file.
  if (!at) at = _file_mtime_ts(*path);
  // An age of exactly 300 s still passes.
  if (!at || *at <= 0.0 || base::now_epoch() - *at > kRuntimeSchedulerSnapshotMaxAgeSec) return Json::object();
  return snapshot;
}

// Tries the readings in order: JSON number, numeric text, then ISO date. Text made of digits alone
// is therefore epoch seconds: `20240115` is 20240115 seconds, not a day in January.
std::optional<double> _parse_timestamp_value(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) {
    const double v = value.get<double>();
    // Zero, negative and non-finite numbers count as no timestamp.
    if (std::isfinite(v) && v > 0.0) return v;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = base::trim(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  // Numeric text skips the positive check above: `0` comes back as 0.0, so callers test the value
  // themselves, as the scheduler snapshot loader does.
  if (auto n = base::finite_number_from_text(text)) return *n;
  // A bare time of day is not a date: only texts that start with a date pass.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (auto t = base::parse_iso(text, true)) return base::to_epoch(*t);
  return std::nullopt;
}

std::string _utc_iso_from_ts(std::optional<double> ts) {
  if (!ts || *ts == 0.0 || !std::isfinite(*ts)) return "";
  // 1700000000.9 becomes 1700000000 and prints as `2023-11-14T22:13:20Z`.
  return base::fmt_utc_z(base::from_epoch(std::floor(*ts)));
}

std::optional<double> _age_seconds_from_ts(std::optional<double> ts) {
  if (!ts || *ts == 0.0 || !std::isfinite(*ts)) return std::nullopt;
  // A stamp ahead of this machine's clock gives 0.0 instead of a negative age.
  return base::round_half_even(std::max(0.0, base::now_epoch() - *ts), 1);
}

Json _collect_projection_source_versions(const ProjectionSources& sources) {
  Json out = Json::object();
  for (const auto& [name, path] : sources) {
    if (name.empty() || !path || path->empty()) continue;
    std::error_code ec;
    if (!fs::exists(*path, ec)) continue;
    const double mtime = _file_mtime_ts(*path);
    if (mtime <= 0.0) continue;
    // A version is the file's modification time in whole seconds, so two writes within one second
    // show the same version. Sources without a file or a usable time get no key.
    out[name] = _utc_iso_from_ts(mtime);
  }
  return out;
}

Json _attach_projection_metadata(const Json& payload, std::string_view snapshot_name,
                                 const ProjectionSources& sources) {
  // A payload that is not an object is replaced by an empty one, so the result then holds just the
  // stamp's keys.
  Json out = payload.is_object() ? payload : Json::object();
  // One clock reading serves both the id and `generated_at`, so the two agree.
  const double now = base::now_epoch();
  // The middle part is milliseconds, 1700000000.5 giving 1700000000500; the random part separates
  // snapshots taken within the same millisecond.
  out["snapshot_id"] = std::string(snapshot_name) + "_" + std::to_string(static_cast<long long>(now * 1000.0)) +
                       "_" + base::random_hex(8);
  out["generated_at"] = _utc_iso_from_ts(now);
  out["source_versions"] = _collect_projection_source_versions(sources);
  return out;
}

ProjectionSources _runtime_projection_source_paths() {
  std::optional<fs::path> rules;
  try {
    fs::path p = core::baseline_config_path();
    if (!p.empty()) rules = p;
  } catch (...) {
    // No rules file is a source that is absent.
  }
  // A file that is not found stays in the list as an absent path, which the version collector
  // passes over.
  return {
      {"strategy_market_state", _resolve_runtime_artifact(ArtifactScope::config, "strategy_market_state.json")},
      {"strategy_runtime_status", _resolve_runtime_artifact(ArtifactScope::logs, "strategy_runtime_status.json")},
      {"runtime_scheduler_snapshot",
       _resolve_runtime_artifact(ArtifactScope::logs, "runtime_scheduler_snapshot.json")},
      {"effective_params", _resolve_runtime_artifact(ArtifactScope::logs, "effective_params.json")},
      {"strategy_rules", rules},
      {"execution_state", _resolve_runtime_artifact(ArtifactScope::data, "execution_state.json")},
      {"position_lifecycle", _resolve_runtime_artifact(ArtifactScope::data, "position_lifecycle.json")},
      {"blackboard_state", _resolve_runtime_root_artifact("blackboard_state.json")},
  };
}

std::vector<Json> _read_ndjson_tail(const fs::path& path, std::size_t limit) {
  std::vector<Json> out;
  auto text = base::read_text(path);
  if (!text) return out;
  std::vector<std::string> lines = base::split(*text, '\n');
  // Text ending in a newline splits into one extra empty piece, which would otherwise use up a
  // place in the window.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The surplus makes up for blank or damaged lines: a limit of 20 looks at 60 lines. The `max`
  // keeps the window from falling below `limit` if the product wraps.
  const std::size_t window = std::max(3 * limit, limit);
  const std::size_t from = lines.size() > window ? lines.size() - window : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string line = base::trim(lines[i]);
    if (line.empty()) continue;
    auto parsed = base::parse_json(line);
    // A line that does not parse, such as one cut off in mid-write, is skipped. If too many in the
    // window are bad, fewer than `limit` records return, even when older good ones exist.
    if (!parsed || !parsed->is_object()) continue;
    out.push_back(std::move(*parsed));
  }
  // Drops from the front to keep the newest: 55 parsed records with a limit of 20 lose the first
  // 35.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

}  // namespace pelmora::dashboard
