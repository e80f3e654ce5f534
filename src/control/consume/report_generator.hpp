#pragma once
// Turns the consumer's analytics into outputs for people and downstream
// systems: a dark HTML monitoring page of the rolling window
// (`data/consumed/dashboard/dashboard_<tenant>.html`), a Markdown daily
// report in Chinese (`reports/daily_report_<tenant>_<YYYYmmdd>.md`), a JSON
// performance export and a CSV export of cleaned events
// (`data/consumed/export/`). Every text from events or insights is
// HTML-escaped on the page; CSV cells go through the one quoting writer;
// files are replaced whole. Tenant ids must be plain names. Errors are not
// caught here: they reach the caller.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "control/consume/consumer_files.hpp"

namespace pelmora::control::consume {

struct DashboardData {
  std::string updated_at;
  Json window_stats;            // RollingStats
  Json daily_report = nullptr;  // BatchReport or null
  Json insights = nullptr;      // list of {severity, title, description} or null
};

std::string render_dashboard(const DashboardData& data);
std::string render_daily_report(const Json& report, const std::string& tenant = "default");
fs::path save_daily_report(const Json& report, const std::string& tenant = "default");
Json export_performance(const Json& report, const std::string& tenant);
Json export_realtime(const Json& stats);
fs::path save_performance(const Json& report, const std::string& tenant);
// The sixteen columns, a header row, rows ended by CR LF. An uploaded event's
// `tenant_id_hash`, `seq_id`, `entry` and `exit` fill the columns
// tenant_hash, sequence, entry_price and exit_price.
fs::path export_trades_csv(const std::vector<Json>& events, const fs::path& path);
const std::vector<std::string>& csv_columns();

// Writes the page, the daily report and the performance export; gives
// {dashboard, daily_report, performance_json} with their paths.
Json generate_all(const Json& report = nullptr, const Json& stats = nullptr, const std::string& tenant = "default",
                  const Json& insights = nullptr);
fs::path generate_csv_export(std::optional<SysTime> start = std::nullopt, std::optional<SysTime> end = std::nullopt,
                             const std::string& tenant = "default");
fs::path generate_dashboard(const std::string& tenant = "default");

// `report_generator` tool: --type dashboard|daily|csv|all, --tenant, --days.
int report_generator_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control::consume
