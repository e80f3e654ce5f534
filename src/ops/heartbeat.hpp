#pragma once
// The heartbeat check: the dashboard (GET /api/ping, /api/status,
// /api/runtime/build-info on 127.0.0.1:GUI_PORT, default 18790), the local
// model server (GET http://127.0.0.1:8000/v1/models, bearer OMLX_API_KEY
// when set), the terminal (processes named terminal64 / terminal.exe, never
// a MetaEditor), the engine (processes named PelmoraEngine or with a
// daemon-role command line; this process itself never counts), the bridge
// files and the outside agent gateway (a TCP connect to 127.0.0.1 on
// OPENCLAW_GATEWAY_PORT, default 18789), summed up in a health score
// (100 down to 0).
//
// Every check turns its failure into a status, so the report is always
// produced. Process details (start time, uptime) come from /proc.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

// {status, info}.
Json check_backend();
Json check_oml_server();
Json check_mt5();
Json check_engine(const Json& backend_info);
Json check_gateway();
// {terminal_status_exists, terminal_status_path, last_update,
//  file_age_seconds, pending_requests, pending_responses, bid, ask}.
Json check_bridge();

// The report with its score: {timestamp, services, bridge, issues,
// warnings, health_score}.
Json get_system_summary();
// The score and texts of a report's services and bridge (exposed for the
// benchmark and tests).
void score_summary(Json& report);

// The text report.
std::string heartbeat_text(const Json& report);

// The command line: `--json` prints only the JSON. After printing, a status
// file older than 60 s starts the health watchdog (`watchdog_command`, 30 s
// limit) and prints the last 5 lines of its output. Exit code 0.
int heartbeat_main(const std::vector<std::string>& args, const std::vector<std::string>& watchdog_command,
                   std::ostream& out);

}  // namespace pelmora::ops
