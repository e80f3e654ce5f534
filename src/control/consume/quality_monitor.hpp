#pragma once
// Grades the cleaned trade events of a recent period on completeness,
// consistency, freshness, volume and uniqueness; folds them into one score
// and a status (OK, WARN, ERROR) with alert and recommendation texts.
//
// Reads every month folder (four characters, "-", two) under
// `data/consumed/cleaned` and its `.ndjson` files; bad lines are skipped and
// counted. An event is taken when the first 19 characters of its `ts` read
// as YYYY-MM-DDTHH:MM:SS (UTC) at or after now minus the period. Events of
// all tenants are read; the tenant id only labels the report. Reports are
// saved under `reports/quality/` and appended to `logs/quality_monitor.ndjson`
// when the logs folder exists.

#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "control/consume/consumer_files.hpp"

namespace pelmora::control::consume {

std::vector<Json> load_recent_cleaned(double hours);

Json check_completeness(const std::vector<Json>& events);  // list of FieldCheck
Json check_consistency(const std::vector<Json>& events);   // list of ConsistencyCheck
Json check_freshness(const std::vector<Json>& events);     // FreshnessCheck
Json check_volume(const std::vector<Json>& events, int expected_per_hour = 10);
std::pair<long long, double> check_uniqueness(const std::vector<Json>& events);
std::vector<std::string> generate_alerts(const Json& report);
std::vector<std::string> generate_recommendations(const Json& report);

// The report over the given events (the period fields from `hours`).
Json quality_report_of(const std::vector<Json>& events, const std::string& tenant_id, double hours);
Json generate_quality_report(const std::string& tenant_id = "default", double hours = 24);
fs::path save_quality_report(const Json& report, const std::string& tenant_id = "default");
void log_quality_event(const Json& report);
std::vector<std::string> check_and_alert_quality();
// `overall_score` and `status` of a new 24-hour report.
double get_quality_score(const std::string& tenant_id = "default");
std::string get_quality_status(const std::string& tenant_id = "default");

// `quality_monitor` tool: --tenant, --hours, --save.
int quality_monitor_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control::consume
