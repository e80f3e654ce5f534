/*
 * Builds execution reports, reads the basic fields of a signal, and writes and sums up the day's
 * statistics file. The signal helpers give callers normalised texts and the project root, under
 * which log_exec_stat appends one line per event and load_day_stats later adds the lines up.
 * ensure_effective_param_snapshot fixes the parameters in force onto the signal itself, so it
 * changes its argument, unlike the other signal helpers.
 */
#include "bridge/execution_report.hpp"

#include "core/trading_types.hpp"

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "core/effective_params.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {
// The first of the keys whose value is truthy, else `fallback`.
Json first_truthy_field(const Json& signal, std::initializer_list<const char*> keys, const Json& fallback) {
  // Key order is priority. A field that is present but zero or empty is passed over like a missing
  // one.
  for (const char* k : keys) {
    const Json* v = base::json_find(signal, k);
    if (v && base::json_truthy(*v)) return *v;
  }
  return fallback;
}
}  // namespace

Json make_execution_report(std::string_view status, std::string_view signal_id, std::string_view reason,
                           std::optional<long long> start_ms, const Json& extra) {
  // The extra fields are written last, so one of the same name replaces the value set here, such
  // as a reason or a time; a null in extra is dropped and leaves that value standing. The latency
  // appears only when a start time is given, which must be in epoch milliseconds to match the
  // clock it is subtracted from.
  Json r = Json::object();
  r["signal_id"] = std::string(signal_id);
  r["status"] = std::string(status);
  r["reason"] = std::string(reason);
  if (start_ms) r["latency_ms"] = base::now_epoch_ms() - *start_ms;
  r["ts"] = base::fmt_iso_utc(base::now());
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!it.value().is_null()) r[it.key()] = it.value();
  return r;
}

std::string signal_id_of(const Json& signal) { return base::json_text_or(signal, "signal_id"); }
std::string signal_action_of(const Json& signal) {
  return base::to_upper(base::json_text_or(signal, "action", to_text(Action::hold)));
}
std::string signal_side_of(const Json& signal) {
  return base::to_upper(base::json_text_or(signal, "side", to_text(Side::none)));
}

fs::path project_root_from_signal(const Json& signal) {
  // The hint counts only if it names an existing folder; otherwise the application's own folder is
  // used.
  std::string hint = base::json_text_or(signal, "_project_root");
  if (!hint.empty()) {
    std::error_code ec;
    if (fs::is_directory(hint, ec)) return fs::path(hint);
  }
  return core::get_app_dir();
}

// A failure to create the folder is not reported here; it shows when the file is opened. The name
// follows the UTC day, so a path kept past midnight points to the day before.
fs::path exec_stats_path(const fs::path& root) {
  fs::path logs = root / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  return logs / ("mt5_exec_stats." + base::utc_day(base::now()) + ".ndjson");
}

void log_exec_stat(const fs::path& root, const Json& event) {
  try {
    base::append_ndjson(exec_stats_path(root), event);
  } catch (...) {
    // Silent by design: writing a statistics line fails silently; the
    // dispatch it describes is never held up by it.
  }
}

Json load_day_stats(const fs::path& root) {
  // The path is built here, not by exec_stats_path, so that reading creates no folder. No file for
  // today gives an empty map, while a file without usable lines gives all counters at 0.
  fs::path file = root / "logs" / ("mt5_exec_stats." + base::utc_day(base::now()) + ".ndjson");
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  static const std::string kKeys[] = {
      "total",
      std::string(to_text(ReportStatus::filled)),
      std::string(to_text(ReportStatus::acked)),
      std::string(to_text(ReportStatus::rejected)),
      std::string(to_text(ReportStatus::timeout)),
      std::string(to_text(ReportStatus::reconciled)),
      std::string(to_text(ReportStatus::partial_fill)),
      std::string(to_text(ReportStatus::retry_exhausted)),
      std::string(to_text(ReportStatus::init_failed)),
  };
  Json totals = Json::object();
  for (const auto& k : kKeys) totals[k] = 0;
  totals["latencies_ms"] = Json::array();
  totals["retries"] = 0;
  auto text = base::read_text(file);
  if (!text) return totals;
  // Every line is one outcome, counted once under its status, as the
  // execution metrics count the same file; a damaged line is skipped.
  for (const auto& raw : base::split(*text, '\n')) {
    std::string line = base::trim(raw);
    if (line.empty()) continue;
    auto rec = base::parse_json(line);
    if (!rec || !rec->is_object()) continue;
    // Adding through double turns the count 0 into 1.0; the closing loop makes it the integer 1
    // again.
    totals["total"] = totals["total"].get<double>() + 1;
    const std::string status = base::json_str(*rec, "status");
    // A status outside the list adds to the total only. The word "total" is barred because such a
    // line would be counted twice.
    if (status != "total" && totals.contains(status) && totals[status].is_number())
      totals[status] = totals[status].get<double>() + 1;
    auto lat = rec->find("latencies_ms");
    if (lat != rec->end() && lat->is_array())
      for (const auto& v : *lat) totals["latencies_ms"].push_back(v);
    auto ret = rec->find("retries");
    if (ret != rec->end() && ret->is_number()) totals["retries"] = totals["retries"].get<double>() + ret->get<double>();
  }
  // Whole sums stay whole numbers.
  for (auto it = totals.begin(); it != totals.end(); ++it)
    if (it.value().is_number_float())
      if (auto whole = base::whole_part(it.value().get<double>()); whole && static_cast<double>(*whole) == it.value().get<double>())
        it.value() = *whole;
  return totals;
}

Json ensure_effective_param_snapshot(Json& signal) {
  if (!signal.is_object()) signal = Json::object();
  // A snapshot already on the signal is returned unchanged, so repeated calls keep the parameters
  // of the first one even if the configuration has changed since.
  auto existing = signal.find("effective_param_snapshot");
  if (existing != signal.end() && existing->is_object()) return *existing;
  Json snap = core::get_effective_params_snapshot();
  if (!snap.is_object()) snap = Json::object();
  snap["config_revision"] = first_truthy_field(signal, {"config_revision"}, "manual");
  // The first usable size wins: with requested_volume_lots 0 and volume_lots 0.02 the result is
  // 0.02.
  snap["requested_volume_lots"] =
      first_truthy_field(signal, {"requested_volume_lots", "volume_lots", "volume", "lots"}, 0);
  snap["configured_base_lots"] = first_truthy_field(signal, {"configured_base_lots"}, 0);
  snap["rule_cap_lots"] = first_truthy_field(signal, {"rule_cap_lots"}, 0);
  snap["final_volume_lots"] = first_truthy_field(signal, {"final_volume_lots", "volume_lots"}, 0);
  auto reasons = signal.find("rule_cap_reasons");
  snap["rule_cap_reasons"] = reasons != signal.end() && reasons->is_array() ? *reasons : Json::array();
  // Stored on the signal as well as returned; the returned value is a copy, so editing it does not
  // alter the signal.
  signal["effective_param_snapshot"] = snap;
  return snap;
}

}  // namespace pelmora::bridge
