/*
 * Turns the state of three offline training files into a list of anomalies and a health word. The
 * two scan helpers append to one shared vector; run_repair_cycle adds the status check, appends
 * the findings to the ledger, acts on recoverable ones if asked and writes the results. Recovery
 * reads that vector without altering it, so a file created now still counts as missing in this
 * cycle's verdict. The quality snapshot is the one the training gate writes, so its figures are as
 * old as that file.
 */
#include "evolution/training_audit.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "evolution/training_files.hpp"

namespace pelmora::evolution {

namespace {

constexpr int kAuditStaleDays = 30;
// Both limits must be met before the recovered share is doubted: 75% of 8 trades is reported, 75%
// of 4 is not. The message in scan_quality_snapshot spells out 60%, so change the text together
// with this value.
constexpr double kSuspectRecoveredPct = 60.0;
constexpr double kSuspectMinTrades = 5.0;

enum class Severity { info, warning, critical };

const char* to_text(Severity s) {
  switch (s) {
    case Severity::info: return "info";
    case Severity::warning: return "warning";
    case Severity::critical: return "critical";
  }
  return "info";
}

// The scans fill this by position in a braced list, so the member order matters. auto_recoverable
// alone triggers nothing: run_repair_cycle also requires the type missing_file and an id it knows.
struct Anomaly {
  std::string id;
  std::string type;
  Severity severity = Severity::info;
  std::string message;
  bool auto_recoverable = false;
  std::string recovery_action;

  Json to_json(const std::string& detected_at) const {
    return Json{{"id", id},
                {"type", type},
                {"severity", to_text(severity)},
                {"message", message},
                {"detected_at", detected_at},
                {"auto_recoverable", auto_recoverable},
                {"recovery_action", recovery_action}};
  }
};

// Stops at the first condition that applies, so one call adds at most one finding. A file without
// a readable last_updated is passed over, as its age is unknown. An age of 30 whole days passes,
// 31 is reported.
void scan_best_params(const fs::path& file, std::vector<Anomaly>& found) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    found.push_back({"best_params_missing", "missing_file", Severity::warning,
                     "best_params.json does not exist — no trained model", true,
                     "Run initial offline training to establish baseline"});
    return;
  }
  auto doc = read_object(file);
  if (!doc) {
    found.push_back({"best_params_corrupt", "corrupt_file", Severity::critical, "best_params.json is corrupted/unreadable",
                     false, "Restore from backup or re-run training"});
    return;
  }
  const std::string stamp = base::json_text_or(*doc, "last_updated");
  if (stamp.empty()) return;
  auto t = parse_local_stamp(stamp);
  if (!t) return;
  const long long days = whole_days_between(*t, base::now());
  if (days <= kAuditStaleDays) return;
  // The id is built from the stamp's own epoch second, so the same old file keeps one id over many
  // cycles, unlike the ids in scan_quality_snapshot, which carry the cycle's time.
  found.push_back({"stale_params_" + std::to_string(static_cast<long long>(std::floor(base::to_epoch(*t)))),
                   "stale_params", Severity::warning, "Best params are " + std::to_string(days) + " days old", false,
                   "Run offline training to refresh parameters"});
}

void scan_quality_snapshot(const fs::path& file, long long now_s, std::vector<Anomaly>& found) {
  auto doc = read_object(file);
  if (!doc) return;
  // A missing key counts as 0 while a present non-number gives nullopt, so a snapshot without
  // usable_trade_count ends as the critical zero_usable finding.
  auto numeric = [&](const char* key) -> std::optional<Json> {
    const Json* v = base::json_find(*doc, key);
    if (!v) return Json(0);
    if (!v->is_number()) return std::nullopt;
    return *v;
  };
  auto ratio = numeric("recovered_closed_ratio_pct");
  auto usable = numeric("usable_trade_count");
  if (!ratio || !usable) return;  // non-numeric counts: passed over
  const double r = ratio->get<double>(), u = usable->get<double>();
  if (r > kSuspectRecoveredPct && u >= kSuspectMinTrades)
    found.push_back({"high_recovery_" + std::to_string(now_s), "data_quality", Severity::warning,
                     "Recovered-closed ratio " + base::py_str(*ratio) + "% > 60% — data reliability suspect", false,
                     "Manually audit ledger for incorrect close detection"});
  if (u == 0)
    found.push_back({"zero_usable_" + std::to_string(now_s), "no_data", Severity::critical,
                     "Zero usable trades — training cannot proceed", false, "Ensure MT5 bridge is sending trade data"});
}

}  // namespace

fs::path training_audit_dir() { return core::get_app_dir() / "data" / "learning" / "audit"; }

Json run_repair_cycle(bool auto_recover) {
  const base::SysTime start = base::now();
  const long long now_s = static_cast<long long>(std::floor(base::to_epoch(start)));
  const std::string stamp = base::fmt_utc_z(start);
  const fs::path offline = app_training_dir();
  const fs::path audit = training_audit_dir();
  std::error_code ec;
  fs::create_directories(audit, ec);
  const std::string cycle_id = "repair_" + std::to_string(now_s);

  std::vector<Anomaly> found;
  scan_best_params(offline / "best_params.json", found);
  scan_quality_snapshot(offline / "training_quality_snapshot.json", now_s, found);
  if (!fs::exists(offline / "training_status.json", ec))
    found.push_back({"status_missing", "missing_file", Severity::info,
                     "training_status.json not found — no training has run yet", true,
                     "Training status will be created on first run"});

  Json anomalies = Json::array();
  std::string lines;
  for (const auto& a : found) {
    anomalies.push_back(a.to_json(stamp));
    lines += base::dump_line(anomalies.back()) + "\n";
  }
  // A ledger line that cannot be appended is lost; the cycle goes on.
  if (!lines.empty()) base::append_text(audit / "anomaly_ledger.latest.jsonl", lines);

  int recovered = 0;
  Json actions = Json::array();
  if (auto_recover) {
    for (const auto& a : found) {
      if (!a.auto_recoverable || a.type != "missing_file") continue;
      if (a.id.find("best_params") != std::string::npos) {
        const fs::path file = offline / "best_params.json";
        // Looks again because another process may have written the file since the scan; a real
        // file must not be replaced by the stub.
        if (fs::exists(file, ec)) continue;
        fs::create_directories(offline, ec);
        Json minimal{{"strategy", "ema_macd"},
                     {"version", "auto_init"},
                     {"last_updated", base::fmt_utc(base::now(), "%Y-%m-%d")},
                     {"_auto_generated", true}};
        // Counted after the write has succeeded, so a failed write leaves no repair action. The
        // stub carries the current date, so the next scans see a fresh file rather than a stale
        // one.
        if (!write_training_json(file, minimal)) continue;
        ++recovered;
        actions.push_back("Created minimal best_params.json: " + a.message);
      } else if (a.id.find("status") != std::string::npos) {
        // Nothing is created here, yet it counts: with both files missing, auto_recovered can be 2
        // although one file was written.
        ++recovered;
        actions.push_back("Acknowledged missing training_status.json: will be created on first run");
      }
    }
  }

  // A critical finding ends the loop because nothing outranks it, while a warning lets it run on,
  // as a critical one may follow. Info findings leave healthy standing, so a missing
  // training_status.json by itself does not degrade the verdict.
  std::string health = "healthy";
  for (const auto& a : found) {
    if (a.severity == Severity::critical) {
      health = "critical";
      break;
    }
    if (a.severity == Severity::warning) health = "degraded";
  }
  Json result{{"cycle_id", cycle_id},
              {"anomalies_found", found.size()},
              {"anomalies", anomalies},
              {"auto_recovered", recovered},
              {"auto_recover_enabled", auto_recover},
              {"repair_actions", actions},
              {"health_status", health},
              {"generated_at", base::fmt_utc_z(base::now())}};
  // Either result file that cannot be written keeps its previous content.
  write_training_json(audit / "transition_health.latest.json", Json{{"health_status", health},
                                                                      {"anomalies_count", found.size()},
                                                                      {"last_cycle_id", cycle_id},
                                                                      {"generated_at", result["generated_at"]}});
  write_training_json(audit / "repair_cycle.latest.json", result);
  return result;
}

}  // namespace pelmora::evolution
