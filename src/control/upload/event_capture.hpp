#pragma once
// Picks the realized closes out of the trading ledger, behind a cursor.
//
// A realized close is a ledger row (a JSON object) whose `action` is CLOSE
// and whose `status` is FILLED or RECONCILED, a missing or blank status
// counting as FILLED (any letter case). The capture walks the ledger from the
// cursor's line, takes at most a batch of such rows whose time lies after the
// cursor's time, and reports the cursor that would follow them; it never
// writes the cursor itself (the upload cycle saves it once the batch has an
// owner). Rows are returned as the ledger holds them.
//
// Cursor file: {last_synced_ts (text or null), last_synced_line,
// events_captured, cursor_updated_at}, one line, replaced atomically; a
// missing or damaged cursor reads as the start of the ledger.
//
// Times (`parse_ledger_time`): text ending in Z, or holding a "+" or more
// than two "-", is ISO 8601 with its zone; digits only are epoch seconds, or
// milliseconds above 1e12; other text is a zone-less ISO 8601 time, read as
// UTC. Anything else reads as no time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::control::upload {

namespace fs = std::filesystem;

inline constexpr std::size_t kDefaultCaptureBatch = 500;

struct LedgerTime {
  base::SysTime instant;
  std::optional<int> offset_minutes;  // absent for a zone-less time
};
std::optional<LedgerTime> parse_ledger_time(const Json& value);

enum class LedgerEventKind { realized_close, close_nonfinal, open_event, other, invalid };
LedgerEventKind classify_ledger_event(const Json& value);
// The row when the line is a realized close; absent otherwise.
std::optional<Json> parse_ledger_line(std::string_view line);

// The row's time value: `ts`, else `timestamp`; nullptr when neither is set.
const Json* row_time_value(const Json& row);

struct CaptureResult {
  std::vector<Json> rows;
  Json cursor_update;  // the cursor fields, plus `error` when the ledger could not be read
};

Json load_cursor(const fs::path& path);
// Replaces the cursor file atomically; throws std::runtime_error when it
// cannot be written.
void save_cursor(const fs::path& path, const Json& cursor);

CaptureResult get_new_trade_events(const fs::path& ledger, const fs::path& cursor_file,
                                   std::size_t batch_size = kDefaultCaptureBatch);
// Every realized close whose readable time lies within [since, until] (each
// bound only when given and readable); rows without a readable time are kept.
std::vector<Json> get_all_trade_events(const fs::path& ledger, const Json& since = nullptr,
                                       const Json& until = nullptr);

// {last_synced_ts, last_synced_line, freshness_lag_sec, ledger_total_lines,
//  realized_close_lines, open_event_lines, nonfinal_close_lines,
//  filtered_event_lines, ledger_exists, cursor_path}.
Json get_upload_status(const fs::path& ledger, const fs::path& cursor_file);

// Seconds from the cursor's readable `last_synced_ts` to now (1 decimal), 0.0
// without one.
double cursor_lag_seconds(const Json& cursor);

}  // namespace pelmora::control::upload
