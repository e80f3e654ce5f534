#include "pipeline/daemon/housekeeping.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "core/daemon_log.hpp"
#include "core/kept_files.hpp"
#include "core/learning_store.hpp"
#include "market/context_services.hpp"
#include "market/decision_snapshot.hpp"
#include "positions/field_readers.hpp"
#include "routing/macro_authority.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

std::mutex g_commander_mu;
MacroCommander g_macro_commander;

Json g_macro_event_last_signal = Json::object();
double g_macro_event_last_trigger_ts = 0.0;

constexpr const char* kMacroEventDirectionFlips[] = {"BEARISH", "BULLISH", "SLIGHTLY_BEARISH", "SLIGHTLY_BULLISH"};

// Runs one cleanup step; a failure is logged once and the cleanup goes on.
template <typename Step>
void housekeeping_step(const std::string& what, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // One file that cannot be tidied never stops the cleanup of the others.
    base::log_warning_once("[housekeeping] " + what + ": " + e.what());
  }
}

double housekeeping_mtime(const fs::path& path) { return base::file_mtime_epoch(path).value_or(0.0); }

bool housekeeping_name_matches(const std::string& name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// Entries of a folder whose names match, newest modification time first.
std::vector<fs::path> housekeeping_newest_first(const fs::path& dir, std::string_view prefix,
                                                std::string_view suffix, bool folders) {
  std::vector<std::pair<double, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!housekeeping_name_matches(name, prefix, suffix)) continue;
    std::error_code kind_ec;
    if (folders ? !it->is_directory(kind_ec) : !it->is_regular_file(kind_ec)) continue;
    found.emplace_back(housekeeping_mtime(it->path()), it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [t, p] : found) out.push_back(std::move(p));
  return out;
}

void housekeeping_remove(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw std::system_error(ec, "cannot remove " + path.string());
}

std::string macro_event_upper(const Json& signal, std::string_view key) {
  return base::to_upper(base::trim(positions::field_text(signal, key)));
}

int macro_event_bucket_rank(const std::string& bucket) {
  if (bucket == "LOW") return 0;
  if (bucket == "NORMAL") return 1;
  if (bucket == "ELEVATED") return 2;
  if (bucket == "HIGH") return 3;
  return -1;
}

double macro_event_threshold(const MacroEventServices& services, std::string_view name, double fallback) {
  try {
    if (auto v = services.get_threshold(name); v && std::isfinite(*v)) return *v;
  } catch (const std::exception& e) {
    // The threshold's starting value answers.
    base::log_warning_once(std::string("[housekeeping] threshold ") + std::string(name) + " unreadable: " + e.what());
  }
  return fallback;
}

// The day a `YYYYMMDD` text names, as days since the epoch; absent when it
// names none.
std::optional<long long> day_number(const std::string& text) {
  if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto t = base::parse_terminal(text.substr(0, 4) + "." + text.substr(4, 2) + "." + text.substr(6, 2));
  if (!t || base::fmt_utc(*t, "%Y%m%d") != text) return std::nullopt;  // no 31 February
  return static_cast<long long>(std::floor(base::to_epoch(*t) / 86400.0));
}

// The daily logs `gold_trader.<YYYYMMDD>.log` older than their kept days by
// the date in their name (a file's time moves with a copy or a touch). The
// daemon log and other names are never taken, nor the newest daily log. A
// clock ahead of the newest log by more than the kept days (a wrong date, a
// machine restored with a bad clock) is not trusted: nothing goes, and the
// daemon log says why, once for each such pair of days.
void prune_daily_logs(const fs::path& logs) {
  std::vector<std::pair<long long, fs::path>> dated;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!housekeeping_name_matches(name, "gold_trader.", ".log")) continue;
    const auto day = day_number(name.substr(12, name.size() - 16));
    std::error_code kind_ec;
    if (day && it->is_regular_file(kind_ec)) dated.emplace_back(*day, it->path());
  }
  if (dated.empty()) return;
  const auto today = day_number(base::local_day(base::now()));
  if (!today) return;
  long long newest = dated.front().first;
  for (const auto& [day, path] : dated) newest = std::max(newest, day);
  if (*today - newest > kDailyLogKeptDays) {
    static std::mutex mu;
    static std::pair<long long, long long> said{0, 0};
    std::lock_guard lk(mu);
    if (said != std::make_pair(*today, newest)) {
      said = {*today, newest};
      core::daemon_log("[housekeeping] daily logs not pruned: the clock (" + base::local_day(base::now()) + ") is " +
                           std::to_string(*today - newest) + " days past the newest daily log, more than the " +
                           std::to_string(kDailyLogKeptDays) + " days they are kept; the clock may be wrong",
                       "WARN");
    }
    return;
  }
  for (const auto& [day, path] : dated) {
    if (day == newest || *today - day <= kDailyLogKeptDays) continue;
    housekeeping_step("remove " + path.string(), [&] { housekeeping_remove(path); });
  }
}

}  // namespace

// ---- cleanup ----

void _cleanup_stale_logs(const fs::path& project_root) {
  const fs::path logs = project_root / "logs";
  std::error_code ec;
  if (!fs::is_directory(logs, ec)) return;

  // 1-3. Every journal of the kept-files table (the ledgers, the runtime
  // log and its archives, the selection trace, the swarm journals): cut or
  // rotated when past its bound, under each journal's lock, looking at sizes
  // alone.
  housekeeping_step("bound the daemon's own output", [&] {
    // Its standard output and error, when a start appended them to a log of
    // the folder: renamed past their bound and the descriptors moved to the
    // new file (a cut would leave them writing into the old one).
    const fs::path own_logs = fs::weakly_canonical(logs);
    base::rotate_redirected_output([&](const fs::path& file) -> std::optional<base::JournalBound> {
      std::error_code ec;
      if (fs::weakly_canonical(file.parent_path(), ec) != own_logs || ec) return std::nullopt;
      const base::JournalBound bound = core::journal_bound_for(file);
      if (bound.generations == 0) return std::nullopt;
      return bound;
    });
  });
  housekeeping_step("bound journals", [&] { core::bound_kept_journals(project_root); });

  // 4. Old daily logs.
  housekeeping_step("prune daily logs", [&] { prune_daily_logs(logs); });

  // 5. Decision-ledger archives.
  housekeeping_step("prune decision ledger archives", [&] {
    const auto archives = housekeeping_newest_first(logs, "decision_ledger_archive_", ".ndjson", false);
    for (std::size_t i = kDecisionLedgerArchivesKept; i < archives.size(); ++i)
      housekeeping_step("remove " + archives[i].string(), [&] { housekeeping_remove(archives[i]); });
  });

  // 6. Files of a day: the newest core::kKeptDays of each kind stay.
  housekeeping_step("prune day files", [&] {
    struct DayFiles {
      fs::path dir;
      std::string_view prefix, suffix;
    } const kinds[] = {{logs, "mt5_exec_stats.", ".ndjson"},
                       {logs / "agent_decisions", "decision_", ".ndjson"},
                       {logs / "agent_decisions", "direction_", ".json"}};
    for (const auto& kind : kinds) {
      std::error_code dir_ec;
      if (!fs::is_directory(kind.dir, dir_ec)) continue;
      const auto files = housekeeping_newest_first(kind.dir, kind.prefix, kind.suffix, false);
      for (std::size_t i = core::kKeptDays; i < files.size(); ++i)
        housekeeping_step("remove " + files[i].string(), [&] { housekeeping_remove(files[i]); });
    }
  });

  // 7. Legacy migration backups.
  housekeeping_step("prune legacy migration backups", [&] {
    const fs::path backup = project_root / "config" / "backup";
    std::error_code dir_ec;
    if (!fs::is_directory(backup, dir_ec)) return;
    const double now = base::now_epoch();
    const auto folders = housekeeping_newest_first(backup, "legacy_migration_", "", true);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (i >= kLegacyMigrationBackupsKept || now - housekeeping_mtime(folders[i]) > kLegacyMigrationBackupMaxAgeSeconds)
        housekeeping_step("remove " + folders[i].string(), [&] { housekeeping_remove(folders[i]); });
    }
  });
}

void _reconcile_stale_signals(const fs::path& project_root) {
  try {
    const fs::path path = project_root / "data" / "execution_state.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    const Json answer = bridge::reconcile_open_signals(path);
    const Json* signals = base::json_find(answer, "reconciled_signals");
    if (!signals || !signals->is_array() || signals->empty()) return;
    Json first = Json::array();
    for (std::size_t i = 0; i < signals->size() && i < 20; ++i) first.push_back((*signals)[i]);
    base::log_warning("reconciled " + std::to_string(signals->size()) + " stale signals on startup: " +
                      base::dump_line(first));
  } catch (const std::exception& e) {
    // Reconciliation only reports; a damaged state file is the cycle's to meet.
    base::log_warning_once(std::string("[housekeeping] stale-signal reconciliation failed: ") + e.what());
  }
}

// ---- macro commander ----

MacroCommander set_macro_commander(MacroCommander commander) {
  std::lock_guard lk(g_commander_mu);
  return std::exchange(g_macro_commander, std::move(commander));
}

void run_installed_macro_commander(bool force_refresh, const std::string& trigger_reason) {
  MacroCommander commander;
  {
    std::lock_guard lk(g_commander_mu);
    commander = g_macro_commander;
  }
  if (!commander) throw std::runtime_error("macro commander not installed");
  commander(force_refresh, trigger_reason);
}

// ---- the macro refresh worker ----

bool MacroRefreshWorker::start(const std::string& trigger, std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      base::log_warning("[housekeeping] macro refresh still running; trigger " +
                        (trigger.empty() ? std::string("(none)") : trigger) + " dropped");
      return false;
    }
    running_ = true;
  }
  try {
    // A registered background thread: a daemon that ends never waits for a
    // model that does not answer, and the process's end, seeing it alive,
    // leaves without running the exit's destructors under it.
    base::ThreadRegistry::instance().start(std::string(kMacroRefreshThread), [this, job = std::move(job)](
                                                                                  base::StopEvent&) {
      try {
        job();
      } catch (const std::exception& e) {
        // The job reports its own failures; this keeps the worker usable.
        base::log_warning(std::string("[housekeeping] macro refresh failed: ") + e.what());
      }
      std::lock_guard lk(mu_);
      running_ = false;
      idle_.notify_all();
    });
  } catch (const std::exception& e) {
    std::lock_guard lk(mu_);
    running_ = false;
    base::log_warning(std::string("[housekeeping] macro refresh worker not started: ") + e.what());
    return false;
  }
  return true;
}

bool MacroRefreshWorker::busy() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool MacroRefreshWorker::wait_idle(double seconds) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return !running_; });
}

MacroRefreshWorker& macro_refresh_worker() {
  // Never destroyed: a detached run may still finish after the process began
  // to exit.
  static auto* worker = new MacroRefreshWorker();
  return *worker;
}

MacroEventServices default_macro_event_services() {
  MacroEventServices s;
  s.analyze_all_sessions = [](const std::string& symbol) { return market::analyze_all_sessions(symbol); };
  s.get_vol_multiplier = [] { return market::get_vol_multiplier(false); };
  s.load_decision_snapshot = [] { return market::load_decision_snapshot(); };
  s.get_threshold = [](std::string_view name) { return core::get_threshold(name); };
  s.record_outcome = [](std::string_view name, bool applied, bool correct) {
    core::get_brain().record_outcome(name, applied, correct);
  };
  s.run_macro_analysis = [](bool force, const std::string& reason) { run_installed_macro_commander(force, reason); };
  s.run_in_background = [](const std::string& trigger, std::function<void()> job) {
    return macro_refresh_worker().start(trigger, std::move(job));
  };
  return s;
}

namespace {

bool start_refresh(const MacroEventServices& services, const std::string& trigger, std::function<void()> job) {
  if (!services.run_in_background) {
    job();
    return true;
  }
  return services.run_in_background(trigger, std::move(job));
}

}  // namespace

void _try_macro_direction_refresh(const fs::path& /*project_root*/, const MacroEventServices& services) {
  auto run = services.run_macro_analysis;
  start_refresh(services, "hourly", [run] {
    try {
      run(true, "hourly");
    } catch (const std::exception& e) {
      // The hourly refresh ignores the commander's failures; the next one tries again.
      base::log_warning_once(std::string("[housekeeping] hourly macro refresh failed: ") + e.what());
    }
  });
}

// ---- macro-event scan ----

std::string _macro_event_vol_bucket(double vol_ratio, const MacroEventServices& services) {
  if (vol_ratio > macro_event_threshold(services, "vol_high_cutoff", 2.0)) return "HIGH";
  if (vol_ratio > macro_event_threshold(services, "vol_elevated_cutoff", 1.5)) return "ELEVATED";
  if (vol_ratio < macro_event_threshold(services, "vol_low_cutoff", 0.5)) return "LOW";
  return "NORMAL";
}

Json _build_macro_event_signal(const std::string& symbol, const MacroEventServices& services) {
  try {
    const Json analysis = services.analyze_all_sessions(symbol);
    const Json* sessions = base::json_find(analysis, "all_sessions");
    if (!analysis.is_object() || !sessions || base::json_blank(sessions) ||
        ((sessions->is_object() || sessions->is_array()) && sessions->empty()))
      return Json::object();
    const Json vol = services.get_vol_multiplier();
    Json signal = Json::object();
    std::string regime = macro_event_upper(analysis, "regime");
    signal["regime"] = regime.empty() ? std::string("UNKNOWN") : regime;
    std::string direction = analysis.contains("regime_aware_direction")
                                ? macro_event_upper(analysis, "regime_aware_direction")
                                : macro_event_upper(analysis, "overall_direction");
    signal["direction"] = direction.empty() ? std::string("NEUTRAL") : direction;
    signal["overall_score"] = base::round_half_even(positions::field_number_or(analysis, "overall_score", 0.0), 3);
    double ratio = positions::field_number_or(vol, "vol_ratio", 0.0);
    if (ratio == 0.0 || !std::isfinite(ratio)) ratio = 1.0;
    ratio = base::round_half_even(ratio, 3);
    signal["vol_ratio"] = ratio;
    signal["vol_bucket"] = _macro_event_vol_bucket(ratio, services);
    return signal;
  } catch (const std::exception& e) {
    // No signal: the scan ends quietly and the next one tries again.
    base::log_warning_once(std::string("[housekeeping] macro-event signal unavailable: ") + e.what());
    return Json::object();
  }
}

std::string _detect_macro_event_trigger(const Json& previous, const Json& current,
                                        const MacroEventServices& services) {
  if (!previous.is_object() || !current.is_object() || previous.empty() || current.empty()) return "";
  const std::string prev_regime = macro_event_upper(previous, "regime");
  const std::string cur_regime = macro_event_upper(current, "regime");
  if (!prev_regime.empty() && !cur_regime.empty() && prev_regime != cur_regime && cur_regime != "UNKNOWN")
    return "regime_shift";
  const std::string cur_bucket = macro_event_upper(current, "vol_bucket");
  if (macro_event_bucket_rank(cur_bucket) > macro_event_bucket_rank(macro_event_upper(previous, "vol_bucket")) &&
      (cur_bucket == "HIGH" || cur_bucket == "ELEVATED"))
    return "volatility_surge";
  const double jump = std::fabs(positions::field_number_or(current, "overall_score", 0.0) -
                                positions::field_number_or(previous, "overall_score", 0.0));
  if (jump >= macro_event_threshold(services, "score_jump_delta", 1.5)) return "score_jump";
  const std::string prev_dir = macro_event_upper(previous, "direction");
  const std::string cur_dir = macro_event_upper(current, "direction");
  if (!prev_dir.empty() && !cur_dir.empty() && prev_dir != cur_dir &&
      std::find(std::begin(kMacroEventDirectionFlips), std::end(kMacroEventDirectionFlips), cur_dir) !=
          std::end(kMacroEventDirectionFlips))
    return "direction_flip";
  return "";
}

std::string _macro_snapshot_refresh_reason(const MacroEventServices& services) {
  Json snapshot = Json::object();
  try {
    snapshot = services.load_decision_snapshot();
  } catch (const std::exception& e) {
    // An unreadable snapshot is judged as an empty one.
    base::log_warning_once(std::string("[housekeeping] decision snapshot unreadable: ") + e.what());
    snapshot = Json::object();
  }
  const Json* macro = base::json_find(snapshot, "macro");
  const Json record = macro && macro->is_object() ? *macro : (snapshot.is_object() ? snapshot : Json::object());
  const Json freshness = routing::_macro_freshness_state(record);
  if (base::json_truthy(freshness.value("ttl_expired", Json(false)))) return "macro_snapshot_expired";
  if (base::json_truthy(freshness.value("ttl_stale", Json(false)))) return "macro_snapshot_stale";
  return "";
}

void _maybe_trigger_macro_event_refresh(const fs::path& /*project_root*/, const std::string& symbol,
                                        const MacroEventServices& services) {
  // 1-3.
  Json current = _build_macro_event_signal(symbol, services);
  if (!current.is_object() || current.empty()) return;
  std::string trigger = _detect_macro_event_trigger(g_macro_event_last_signal, current, services);
  if (trigger.empty()) trigger = _macro_snapshot_refresh_reason(services);
  g_macro_event_last_signal = std::move(current);

  // 4-6. The cooldown.
  const double now = base::now_epoch();
  const double cooldown = macro_event_threshold(services, "macro_event_cooldown_sec", 600.0);
  const double remaining = std::max(0.0, cooldown - (now - g_macro_event_last_trigger_ts));
  if (trigger.empty() && remaining > 0) return;
  if (now - g_macro_event_last_trigger_ts < macro_event_threshold(services, "macro_event_cooldown_sec", 600.0))
    return;

  // 7-8. The refresh and, when it ends, its outcome. A refresh still
  // running takes the trigger's place: nothing starts and the cooldown keeps
  // its time.
  auto run = services.run_macro_analysis;
  auto record = services.record_outcome;
  const bool started = start_refresh(services, trigger, [run, record, trigger] {
    bool correct = true;
    try {
      run(true, trigger);
    } catch (const std::exception& e) {
      // Recorded as an incorrect outcome below; the next refresh waits for the cooldown.
      base::log_warning_once(std::string("[housekeeping] macro-event refresh failed: ") + e.what());
      correct = false;
    }
    try {
      record("macro_event_cooldown_sec", true, correct);
    } catch (const std::exception&) {
      // The outcome is bookkeeping of the threshold; the refresh itself ran.
      base::log_warning(correct ? "Failed to record macro cooldown outcome (correct)"
                                : "Failed to record macro cooldown outcome (incorrect)");
    }
  });
  if (started) g_macro_event_last_trigger_ts = now;
}

const Json& macro_event_last_signal() { return g_macro_event_last_signal; }
double macro_event_last_trigger_ts() { return g_macro_event_last_trigger_ts; }

void reset_macro_event_state() {
  g_macro_event_last_signal = Json::object();
  g_macro_event_last_trigger_ts = 0.0;
}

}  // namespace pelmora::pipeline
