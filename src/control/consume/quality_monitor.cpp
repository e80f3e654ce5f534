/*
 * Turns a list of event records into one JSON report. Five separate checks return JSON or plain
 * numbers, quality_report_of stores them under fixed keys, and the alert and recommendation
 * builders then read them back by key, so the checks must be stored first. Loading, saving and
 * logging sit around that core. Nothing is kept between calls: a caller wanting both score and
 * status loads the events twice unless it holds on to the report.
 */
#include "control/consume/quality_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"

namespace pelmora::control::consume {

namespace {

// Alerts fire strictly below this limit, on percentages already rounded to two places: 23749 of
// 25000 values is 94.996, rounds to 95.0 and raises nothing.
constexpr double kCompletenessPct = 95.0;
constexpr double kConsistencyPct = 98.0;
constexpr double kFreshnessSec = 300.0;
// Used by the duplicate alert alone; the recommendation (5) and the ERROR status (20) carry their
// own numbers below.
constexpr double kDuplicatePct = 10.0;
// With ten events expected, 5 to 15 deviate by at most 50 and pass; 4 or 16 deviate by 60 and
// count as an anomaly.
constexpr double kVolumeAnomalyPct = 50.0;
constexpr int kExpectedCount = 10;

const char* const kRequired[] = {"ts", "side", "symbol", "volume", "pnl", "regime"};

enum class Rule { timestamp, side, symbol, range, regime };
// The limits are inclusive and are read only for Rule::range.
struct FieldSchema {
  const char* field;
  Rule rule;
  double low = 0, high = 0;
};
// An event lacking a listed field counts as invalid for it, so confidence and execution_latency_ms
// weigh in the score although the completeness list does not name them.
const FieldSchema kSchemas[] = {
    {"ts", Rule::timestamp},          {"side", Rule::side},
    {"symbol", Rule::symbol},         {"volume", Rule::range, 0.001, 100},
    {"pnl", Rule::range, -10000, 10000}, {"regime", Rule::regime},
    {"confidence", Rule::range, 0, 1}, {"execution_latency_ms", Rule::range, 0, 60000},
};

const std::set<std::string>& known_regimes() {
  static const std::set<std::string> s = {"STRONG_TREND", "WEAK_TREND",       "STEALTH_TREND",
                                          "RANGING",      "TRANSITION",       "VOLATILITY_SPIKE",
                                          "FAKE_TREND",   "EXTREME",          "UNKNOWN"};
  return s;
}

// Converting the text to a side and back admits only the spelling to_text produces, whatever else
// side_from_text accepts. LONG and SHORT are let through by name.
bool is_exact_side(const std::string& s) {
  const auto side = core::side_from_text(s);
  return (side && side != core::Side::none && core::to_text(*side) == s) || s == "LONG" || s == "SHORT";
}

bool valid_value(const FieldSchema& schema, const Json& v) {
  if (schema.rule == Rule::range) {
    // A value that yields no number is invalid. For volume, 0.001 and 100 pass and 100.5 does not.
    const auto x = base::json_to_number(v, true);
    return x && *x >= schema.low && *x <= schema.high;
  }
  // A pattern rule reads the value's text form; a list rule needs the text itself.
  const bool pattern = schema.rule == Rule::timestamp || schema.rule == Rule::symbol;
  // Only timestamp and symbol accept a non-text value; a numeric side or regime is rejected here.
  if (!v.is_string() && !pattern) return false;
  const std::string s = v.is_string() ? v.get<std::string>() : base::json_text(v);
  switch (schema.rule) {
    case Rule::timestamp: {
      // The shape only: four digits, "-", two, "-", two, "T", two, ":", two, ":", two.
      if (s.size() < 19) return false;
      // A d stands for any digit, every other character for itself. Text past the nineteenth
      // character is ignored, so "2024-01-05T10:20:30.5Z" passes, while a space in place of T
      // fails.
      static const char shape[] = "dddd-dd-ddTdd:dd:dd";
      for (int i = 0; i < 19; ++i) {
        if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
      }
      return true;
    }
    case Rule::side: return is_exact_side(s);
    case Rule::symbol:
      // all_of is true for empty text, hence the separate test. "EURUSD" passes; "EURUSD.m" does
      // not.
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
    case Rule::regime: return known_regimes().count(s) > 0;
    case Rule::range: break;
  }
  return false;
}

// Per-cent values in messages: at least one decimal place, no trailing zeros beyond it.
std::string pct_text(double x) { return base::shortest_repr(x); }

bool is_month_folder(const std::string& name) { return name.size() == 7 && name[4] == '-'; }

}  // namespace

// Gathers the file paths, sorts them, then keeps the events inside the period. A missing folder
// gives an empty list, not an error.
std::vector<Json> load_recent_cleaned(double hours) {
  std::vector<Json> out;
  const SysTime since = base::now() - std::chrono::microseconds(static_cast<long long>(hours * 3600e6));
  std::error_code ec;
  if (!fs::is_directory(cleaned_dir(), ec)) return out;
  std::vector<fs::path> files;
  for (const auto& month : fs::directory_iterator(cleaned_dir(), ec)) {
    if (!month.is_directory() || !is_month_folder(month.path().filename().string())) continue;
    std::error_code ec2;
    for (const auto& f : fs::directory_iterator(month.path(), ec2))
      if (f.path().extension() == ".ndjson") files.push_back(f.path());
  }
  // Directory order is unspecified. Sorting makes the event order repeatable, and that order
  // decides which invalid examples are reported.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // events is a data member, so the loop's reference keeps a returned temporary alive to the
    // last event.
    for (auto& e : read_event_lines(f).events) {
      const Json* ts = base::json_find(e, "ts");
      if (!ts || !ts->is_string() || ts->get_ref<const std::string&>().empty()) continue;
      const auto t = read_fixed_utc(ts->get_ref<const std::string&>(), false);
      // The cutoff is inclusive and has no upper counterpart, so a time ahead of the clock is
      // kept. ts points into e, so the move must come after its last use.
      if (t && *t >= since) out.push_back(std::move(e));
    }
  }
  return out;
}

// Only a non-null value is present, an empty string included. missing_count is all the rest and so
// contains the nulls: 8 values, 1 null and 1 absent field in 10 events give present 8, missing 2,
// null 1 and 80.0 per cent.
Json check_completeness(const std::vector<Json>& events) {
  Json out = Json::array();
  const double n = static_cast<double>(events.size());
  for (const char* f : kRequired) {
    long long present = 0, nulls = 0;
    for (const auto& e : events) {
      const Json* v = base::json_find(e, f);
      if (v && v->is_null()) ++nulls;
      else if (v) ++present;
    }
    out.push_back(Json{{"field", f},
                       {"present_count", present},
                       {"missing_count", static_cast<long long>(events.size()) - present},
                       {"null_count", nulls},
                       {"completeness_pct", n > 0 ? base::round_half_even(present / n * 100, 2) : 0.0}});
  }
  return out;
}

// Absent and null values are invalid along with malformed ones, so the two counts add up to the
// number of events: 197 valid of 200 gives 98.5.
Json check_consistency(const std::vector<Json>& events) {
  Json out = Json::array();
  const double n = static_cast<double>(events.size());
  for (const auto& schema : kSchemas) {
    long long valid = 0;
    Json examples = Json::array();
    for (const auto& e : events) {
      const Json* v = base::json_find(e, schema.field);
      if (v && !v->is_null() && valid_value(schema, *v)) {
        ++valid;
      } else if (v && examples.size() < 3) {
        // At most three samples per field. A null is shown, but an absent field leaves no example.
        examples.push_back(std::string(schema.field) + "=" + base::py_str(*v));
      }
    }
    out.push_back(Json{{"field", schema.field},
                       {"valid_count", valid},
                       {"invalid_count", static_cast<long long>(events.size()) - valid},
                       {"consistency_pct", n > 0 ? base::round_half_even(valid / n * 100, 2) : 0.0},
                       {"invalid_examples", examples}});
  }
  return out;
}

Json check_freshness(const std::vector<Json>& events) {
  std::string latest;
  for (const auto& e : events) {
    const Json* ts = base::json_find(e, "ts");
    // Year-first timestamps of one fixed layout sort as text in time order, so only the greatest
    // has to be parsed.
    if (ts && ts->is_string() && ts->get_ref<const std::string&>() > latest) latest = ts->get_ref<const std::string&>();
  }
  Json out{{"latest_event_ts", latest}, {"age_seconds", 0.0}, {"freshness_pct", 100.0}, {"is_stale", false}};
  if (latest.empty()) {
    out["is_stale"] = true;
    return out;
  }
  if (const auto t = read_fixed_utc(latest, false)) {
    const double age = base::to_epoch(base::now()) - base::to_epoch(*t);
    out["age_seconds"] = age;
    // Loses one point per 30 seconds: 300 seconds gives 90, and from 3000 seconds on the value is
    // held at 0.
    out["freshness_pct"] = std::max(0.0, 100.0 - age / 30.0);
    out["is_stale"] = age > kFreshnessSec;
  }
  return out;
}

// The result is only reported; neither the score nor the alerts read it. 24 events give a
// deviation of 140.
Json check_volume(const std::vector<Json>& events, int expected_per_hour) {
  (void)expected_per_hour;  // the whole period is compared with one hour's figure
  const double count = static_cast<double>(events.size());
  const double deviation = std::abs(count - kExpectedCount) / kExpectedCount * 100.0;
  return Json{{"event_count", events.size()},
              {"expected_count", kExpectedCount},
              {"deviation_pct", deviation},
              {"is_anomaly", deviation > kVolumeAnomalyPct}};
}

// The first event with a given key is no duplicate, each later one is: three identical events
// among ten give 2 and 20.0.
std::pair<long long, double> check_uniqueness(const std::vector<Json>& events) {
  std::set<std::string> seen;
  long long dups = 0;
  for (const auto& e : events) {
    std::vector<std::string> parts;
    for (const char* f : {"tenant_id", "symbol", "side", "ts", "volume"}) {
      const Json* v = base::json_find(e, f);
      parts.push_back(v ? base::py_str(*v) : std::string());
    }
    const std::string key = base::join(parts, ":");
    if (!seen.insert(key).second) ++dups;
  }
  const double pct = events.empty() ? 0.0 : base::round_half_even(dups * 100.0 / events.size(), 2);
  return {dups, pct};
}

// Works from the stored results, not the events. An empty list is what later makes the status OK.
std::vector<std::string> generate_alerts(const Json& report) {
  std::vector<std::string> out;
  for (const auto& c : report.value("field_checks", Json::array())) {
    const double pct = base::json_num(c, "completeness_pct");
    if (pct < kCompletenessPct)
      out.push_back("字段 '" + base::json_str(c, "field") + "' 完整率 " + pct_text(pct) + "% < " +
                    pct_text(kCompletenessPct) + "%");
  }
  for (const auto& c : report.value("consistency_checks", Json::array())) {
    const double pct = base::json_num(c, "consistency_pct");
    if (pct < kConsistencyPct)
      out.push_back("字段 '" + base::json_str(c, "field") + "' 格式正确率 " + pct_text(pct) + "% < " +
                    pct_text(kConsistencyPct) + "%");
  }
  // In a report over no events this check is null, not an object, and adds no text.
  const Json& fresh = report.value("freshness_check", Json());
  if (fresh.is_object() && base::json_bool(fresh, "is_stale"))
    out.push_back("数据陈旧: 最新事件 " + base::format_fixed(base::json_num(fresh, "age_seconds"), 0) + "秒前, 超过 " +
                  pct_text(kFreshnessSec) + "秒阈值");
  const double dup = base::json_num(report, "duplicate_pct");
  if (dup > kDuplicatePct) out.push_back("重复率 " + pct_text(dup) + "% 超过 " + pct_text(kDuplicatePct) + "% 阈值");
  return out;
}

// The limits differ from those of the alerts: a field at 92 per cent completeness raises an alert
// but no advice, while one invalid value in 1000 (99.9 per cent) gets advice without an alert.
std::vector<std::string> generate_recommendations(const Json& report) {
  std::vector<std::string> out;
  for (const auto& c : report.value("field_checks", Json::array())) {
    const double pct = base::json_num(c, "completeness_pct");
    if (pct < 90) out.push_back("提高 '" + base::json_str(c, "field") + "' 字段采集率，当前 " + pct_text(pct) + "%");
  }
  for (const auto& c : report.value("consistency_checks", Json::array())) {
    const long long bad = base::json_int(c, "invalid_count");
    if (bad > 0)
      out.push_back("修复 '" + base::json_str(c, "field") + "' 字段格式，当前 " + std::to_string(bad) + " 条错误");
  }
  const Json& fresh = report.value("freshness_check", Json());
  if (fresh.is_object() && base::json_bool(fresh, "is_stale")) out.push_back("检查数据上传链路，降低延迟");
  if (base::json_num(report, "duplicate_pct") > 5) out.push_back("优化去重逻辑，减少重复事件");
  return out;
}

// Sets every key to a neutral value first, so reports have the same keys with or without events.
// For an empty list these defaults are the result: score 0.0, status OK, freshness and volume
// null.
Json quality_report_of(const std::vector<Json>& events, const std::string& tenant_id, double hours) {
  const SysTime now = base::now();
  Json r{{"tenant_id", tenant_id},
         {"check_ts", base::fmt_iso_utc(now)},
         {"period_start", base::fmt_iso_utc(now - std::chrono::microseconds(static_cast<long long>(hours * 3600e6)))},
         {"period_end", base::fmt_iso_utc(now)},
         {"total_events", events.size()},
         {"field_checks", Json::array()},
         {"consistency_checks", Json::array()},
         {"freshness_check", nullptr},
         {"volume_check", nullptr},
         {"duplicate_count", 0},
         {"duplicate_pct", 0.0},
         {"overall_score", 0.0},
         {"status", "OK"},
         {"alerts", Json::array()},
         {"recommendations", Json::array()}};
  if (events.empty()) return r;
  r["field_checks"] = check_completeness(events);
  r["consistency_checks"] = check_consistency(events);
  r["freshness_check"] = check_freshness(events);
  r["volume_check"] = check_volume(events);
  const auto [dups, dup_pct] = check_uniqueness(events);
  r["duplicate_count"] = dups;
  r["duplicate_pct"] = dup_pct;
  auto mean_of = [](const Json& list, const char* key) {
    double sum = 0;
    for (const auto& c : list) sum += base::json_num(c, key);
    return list.empty() ? 0.0 : sum / static_cast<double>(list.size());
  };
  // The weights add up to 1. Means of 90 and 80, freshness 95 and 5 per cent duplicates give 27 +
  // 24 + 19 + 19 = 89.0.
  const double score = 0.3 * mean_of(r["field_checks"], "completeness_pct") +
                       0.3 * mean_of(r["consistency_checks"], "consistency_pct") +
                       0.2 * base::json_num(r["freshness_check"], "freshness_pct") + 0.2 * (100.0 - dup_pct);
  r["overall_score"] = base::round_half_even(score, 1);
  // Has to follow the assignments above, since both text builders read r.
  const auto alerts = generate_alerts(r);
  r["alerts"] = alerts;
  r["recommendations"] = generate_recommendations(r);
  // Over 20 per cent duplicates also exceeds the alert limit of 10, so alerts is not empty then
  // and ERROR can be reached. Other alerts alone give WARN.
  r["status"] = alerts.empty() ? "OK" : (dup_pct > 20 ? "ERROR" : "WARN");
  return r;
}

Json generate_quality_report(const std::string& tenant_id, double hours) {
  return quality_report_of(load_recent_cleaned(hours), tenant_id, hours);
}

// The tenant name becomes part of the file name, so it is checked before any folder is created.
// Two saves for one tenant within the same second share a path.
fs::path save_quality_report(const Json& report, const std::string& tenant_id) {
  require_plain_tenant_name(tenant_id);
  const fs::path folder = consumer_reports_dir() / "quality";
  fs::create_directories(folder);
  const fs::path path =
      folder / ("quality_report_" + tenant_id + "_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M%S") + ".json");
  if (!base::atomic_write_text(path, base::dump_pretty(report)))
    throw std::runtime_error("cannot write the quality report " + path.string());
  return path;
}

void log_quality_event(const Json& report) {
  // The quality log is kept only where the logs folder exists.
  if (!fs::is_directory(consumer_logs_dir())) return;
  base::append_journal_text(consumer_logs_dir() / "quality_monitor.ndjson", base::dump_line(report) + "\n");
}

// Saving comes before logging; if it throws, no log line is added and no alerts are returned.
std::vector<std::string> check_and_alert_quality() {
  const Json report = generate_quality_report();
  save_quality_report(report);
  log_quality_event(report);
  return report["alerts"].get<std::vector<std::string>>();
}

double get_quality_score(const std::string& tenant_id) {
  return base::json_num(generate_quality_report(tenant_id), "overall_score");
}

std::string get_quality_status(const std::string& tenant_id) {
  return base::json_str(generate_quality_report(tenant_id), "status");
}

// Skips args[0]. Returns 0 on success, 1 when the work throws and 2 for bad arguments; an option
// in last place without its value counts as bad.
int quality_monitor_tool_main(const std::vector<std::string>& args) {
  std::string tenant = "default";
  double hours = 24;
  bool save = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--tenant" && has_value) {
      tenant = args[++i];
    } else if (args[i] == "--hours" && has_value) {
      const auto h = base::finite_number_from_text(args[++i]);
      if (!h || *h <= 0) {
        std::cerr << "quality_monitor: --hours takes a positive number\n";
        return 2;
      }
      hours = *h;
    } else if (args[i] == "--save") {
      save = true;
    } else {
      std::cerr << "quality_monitor: unknown or incomplete argument " << args[i] << "\n";
      return 2;
    }
  }
  try {
    const Json report = generate_quality_report(tenant, hours);
    // Saving first means a failed save ends with code 1 and no report printed.
    if (save) print_line("Saved: " + save_quality_report(report, tenant).string());
    print_line(base::dump_pretty(report));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::control::consume
