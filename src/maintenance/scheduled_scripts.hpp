#pragma once
// Scripts an outside scheduler starts at fixed times; each runs once and
// prints its result for the scheduler to forward:
//  - `cron_autonomy_cycle`: one autonomy cycle (the cycle the application
//    installed) for the default tenant, printed as one JSON line;
//  - `cron_daily_summary` / `cron_weekly_report`: the goal-target windows
//    and gates of the application folder as a chat message;
//  - `cron_weekend_full_backtest`: a 30-day offline training once per local
//    day, its record in `logs/weekend_backtest_<YYYYMMDD>.json` and the
//    trainer's output in `logs/weekend_backtest.log` of the per-user root.
// A failed autonomy cycle prints a record with `ok` false and exits 1; a
// failed trainer run leaves a record with `completed` false so the next
// start of the day runs again.

#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

// `promotion_mode` of the default tenant's runtime state, "shadow" when
// missing, damaged or empty.
std::string load_promotion_mode();
Json build_daily_payload();
Json build_weekly_payload();
std::string format_daily_message(const Json& data);
std::string format_weekly_message(const Json& data);
std::string format_weekend_report(const Json& result);

int cron_autonomy_cycle_tool_main(const std::vector<std::string>& args);
int cron_daily_summary_tool_main(const std::vector<std::string>& args);
int cron_weekly_report_tool_main(const std::vector<std::string>& args);
int cron_weekend_full_backtest_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
