#pragma once
// Four scripts an outside scheduler starts at fixed times; each runs once,
// prints its result on standard output and ends:
//  - `cron_autonomy_cycle`: one autonomy cycle (tenant "default") through the
//    installed services, printed as one JSON line;
//  - `cron_daily_summary`: the day's trading summary with the goal gates;
//  - `cron_weekly_report`: the week's summary with the month's goal gates;
//  - `cron_weekend_full_backtest`: a 30-day offline training at most once a
//    day (its record `logs/weekend_backtest_<YYYYMMDD>.json` of the fixed
//    per-user folder says whether today's run completed) and a short report.
//
// The summaries and the cycle work on the application's storage root, where
// the ledgers and the tenant state live (never the installation folder). A
// failing goal-target aggregate or autonomy cycle ends its script with the
// error on standard error, exit code 1 and no message; a failed training run
// still prints the weekend report, with zeros.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// `promotion_mode` of `tenants/default/ops/runtime_state.json` under the
// root; "shadow" when the file is missing, damaged or the value is empty.
std::string load_promotion_mode(const fs::path& root);

// {generated_at (local YYYY-MM-DD HH:MM), window_day, gates, promotion_mode}.
Json build_daily_payload(const Json& goal_targets, const std::string& promotion_mode);
// {generated_at, window_week, window_month, gates}.
Json build_weekly_payload(const Json& goal_targets);
std::string format_daily_message(const Json& data);
std::string format_weekly_message(const Json& data);

// The weekend training run. `run_trainer` runs the command with the working
// folder, its output and errors appended to the log file, and returns its
// exit code.
struct WeekendBacktest {
  fs::path app_root;  // working folder of the trainer; statistics under data/offline
  fs::path logs_dir;
  std::vector<std::string> trainer_command;  // without the output folder
  std::function<int(const std::vector<std::string>& command, const fs::path& cwd, const fs::path& log)> run_trainer;
  std::ostream* out = nullptr;

  fs::path result_file() const;  // logs/weekend_backtest_<local YYYYMMDD>.json
  fs::path log_file() const;     // logs/weekend_backtest.log
  void log(const std::string& msg) const;
  bool check_already_run() const;
  void write_progress(const std::string& step, const std::string& detail) const;
  // The record written last.
  Json run_full_backtest() const;
  // "[Weekend Backtest] <date>" and its lines, ending with a line break.
  static std::string format_report(const Json& result);
  // The script: 0 after a skip or a report; errors reach the caller.
  int run() const;

  std::string day;  // fixed when the script starts (local YYYYMMDD)
};

int cron_autonomy_cycle_tool_main(const std::vector<std::string>& args);
int cron_daily_summary_tool_main(const std::vector<std::string>& args);
int cron_weekly_report_tool_main(const std::vector<std::string>& args);
int cron_weekend_full_backtest_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
