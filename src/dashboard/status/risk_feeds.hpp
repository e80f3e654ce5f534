#pragma once
// The decision hall's two event cards and the dashboard's two feeds.
//
// - The newest risk-manager block, found in the trader's daily log (a line
//   holding "RiskManager BLOCKED:"), with its reason mapped to a category;
//   shown while at most 1800 s old.
// - The last final rejection, kept in the trader state, on the same terms.
// - `/api/alerts`: the newest risk events of the risk ledger and the
//   dashboard's automatic file repairs, newest first.
// - `/api/system_messages`: the dashboard's own message journal, newest
//   first, with counts by kind.
//
// `/tmp/gold_trader.log`, a console capture an outside launcher may leave,
// is searched for a block line too, but only when it is a regular file owned
// by this process's user: the folder is writable by every local account.

#include <filesystem>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

constexpr double kDecisionHallEventMaxAgeSec = 1800.0;  // _DECISION_HALL_EVENT_MAX_AGE_SEC

// A copy with eventTs, ageSec, fresh and maxAgeSec from the event time.
Json _decorate_decision_hall_event(const Json& payload, const Json& ts_value);
// {categoryCode, categoryLabel, summary}
Json _map_risk_block_reason(std::string_view raw_reason);
Json _default_risk_block_payload();
Json _read_latest_risk_block_event();
// The state's `last_final_reject` while fresh; {} otherwise.
Json _get_fresh_final_reject_event(const Json& state);
// Trimmed texts, without blanks, repeats and plain holds.
Json _normalize_blocker_reasons(const Json& raw_items);

// The answers of GET /api/alerts and GET /api/system_messages.
Json _alerts_payload();
Json _system_messages_payload(long long limit = 80);

// Test seams: the console capture searched after today's log (the default
// is /tmp/gold_trader.log), and the risk-block cache emptied.
void set_console_capture_log(const fs::path& path);
void reset_risk_block_cache();

}  // namespace pelmora::dashboard
