#pragma once
// The self-repair and outside-control tools of the executable, wired to the
// real services: `agent_api` (with the self-healer as `run-self-healer`),
// `health_watchdog`, `health_monitor` and `heartbeat_check`.

#include <string>
#include <vector>

namespace pelmora::app {

int agent_api_tool_main(const std::vector<std::string>& args);
int health_watchdog_tool_main(const std::vector<std::string>& args);
int heartbeat_check_tool_main(const std::vector<std::string>& args);
int health_monitor_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::app
