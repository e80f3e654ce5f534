#pragma once
// The consumer's folders, salt and event-line reader.
//
// The consumer runs beside the data server's stored events, as its own
// process; every folder below lies in the application folder:
//   data/server/trades/<tenant>/events.ndjson  the event inbox (raw events)
//   data/consumed/cleaned/<YYYY-MM>/<hash>.ndjson  cleaned events by month
//   data/consumed/consumer.db  clean cursors and keys of cleaned events
//   data/consumed/.anon_salt  the consumer's own salt (mode 0600)
//
// Event lines come from outside: each line passes the bounded reader; a line
// that is not a JSON object is skipped and counted, never fatal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::control::consume {

namespace fs = std::filesystem;
using SysTime = base::SysTime;

fs::path consumer_root();        // the application folder
fs::path server_trades_dir();    // data/server/trades
fs::path consumed_dir();         // data/consumed
fs::path cleaned_dir();          // data/consumed/cleaned
fs::path consumer_db_path();     // data/consumed/consumer.db
fs::path consumer_logs_dir();    // logs
fs::path consumer_reports_dir(); // reports

// ANON_SALT when set and not empty; otherwise the consumer's installation
// salt in data/consumed/.anon_salt (made on first use). Throws
// std::runtime_error when no salt can be kept.
std::string consumer_salt();

// The first 10 lower-case hex digits of SHA-256 over salt + tenant id.
std::string hash_tenant(std::string_view tenant_id);

struct EventLines {
  std::vector<Json> events;       // the JSON objects, in file order
  std::size_t bad_lines = 0;      // lines that were no JSON object (blank lines not counted)
  std::uintmax_t end_offset = 0;  // byte offset after the last whole line read
};

// Reads the whole lines of an NDJSON file from byte `offset` on; a last line
// without its line feed (still being written) is left for the next read
// unless `take_unfinished`. A missing or unreadable file gives nothing.
EventLines read_event_lines(const fs::path& path, std::uintmax_t offset = 0, bool take_unfinished = true);

// A time written as YYYY-MM-DD?HH:MM:SS in its first 19 characters, taken as
// UTC, where `?` is "T" or, when `space_too`, a blank. Absent otherwise.
std::optional<SysTime> read_fixed_utc(std::string_view text, bool space_too);

// A field read as a number for the statistics: `fallback` when absent or
// null; throws std::runtime_error naming the field when it holds anything
// but a JSON number.
double event_number(const Json& event, const char* key, double fallback);

// The month folder name YYYY-MM of a time.
std::string month_name(SysTime t);

// A tenant id that becomes part of a file name: a plain name (letters,
// digits, "-", "_", "." and not starting with "."). Throws
// std::invalid_argument otherwise.
void require_plain_tenant_name(std::string_view tenant_id);

// Writes the text to standard output, followed by a line feed.
void print_line(std::string_view text);

}  // namespace pelmora::control::consume
