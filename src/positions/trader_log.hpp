#pragma once
// The position book's daily log `logs/gold_trader.<YYYYMMDD>.log` (local
// date) under the storage root: one line "[HH:MM:SS] [LEVEL] message" (local
// time, the level written as given). Its other log, the daemon log, is
// core::daemon_log. Neither write ever fails to its caller.

#include <string_view>

namespace pelmora::positions {

void _log(std::string_view message, std::string_view level = "INFO");

}  // namespace pelmora::positions
