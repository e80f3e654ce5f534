#pragma once
// The daemon's text log `logs/gold_trader.daemon.log`: one line
// "[HH:MM:SS] [LEVEL] message" (local time). Never fails. Safe to call from several threads at once: lines
// are written whole, one at a time.

#include <string_view>

namespace pelmora::core {

void daemon_log(std::string_view message, std::string_view level = "DAEMON");

}  // namespace pelmora::core
