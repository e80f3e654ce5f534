#pragma once
// The text logs the dashboard's panes read, and how their lines are ordered.
//
// A pane never reads one fixed path: it takes the candidates of a log name
// over every runtime root, picks the freshest readable file, and reads only a
// window at its end (128 KiB and 3000 lines unless asked otherwise). Logs:
// `runtime.log` (one JSON envelope per decision cycle), the trader's daily
// `gold_trader.<YYYYMMDD>.log` and `gold_trader.daemon.log` (lines that start
// with a bracketed local time of day); console captures an outside launcher
// may leave (`caskelt_trader.log`, `gui_backend.manual.log`,
// `supervisor.launchd.log`) are looked for too.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// The last lines of a text file: the last min(max_bytes, size) bytes, bytes
// that do not decode as UTF-8 dropped, the last `max_lines` lines. Only whole
// lines: when the bytes start inside a line, that line's end is left out.
// Nothing for a file that cannot be read.
std::vector<std::string> _read_tail_lines(const fs::path& path, std::size_t max_bytes = 131072,
                                          std::size_t max_lines = 3000);
// h:m:s → h × 3600 + m × 60 + s, no range check; absent unless exactly three
// whole numbers.
std::optional<long long> _parse_hms_seconds(std::string_view text);
std::vector<fs::path> _existing_log_candidates(const std::vector<fs::path>& paths);

enum class LogPane { daemon, system };
// The existing log files of a pane, in priority order (not de-duplicated).
std::vector<fs::path> _resolve_log_targets(LogPane pane);
std::vector<fs::path> _resolve_log_targets(std::string_view log_type);  // "daemon", "system", else none

std::optional<fs::path> _resolve_signal_pipeline_log_file();
std::optional<fs::path> _resolve_gold_trader_daily_log_file();
std::vector<fs::path> _resolve_gold_trader_bridge_log_files();

// (class, seconds of the day, trimmed line): 0 for a bracketed time of day,
// 1 for a leading date and time, 2 for anything else.
using LogLineKey = std::tuple<int, long long, std::string>;
LogLineKey _extract_log_line_sort_key(std::string_view line);

// The system pane's lines without console noise (tracebacks, access lines,
// repeats, start-up banners unless nothing else is left); other panes'
// lines unchanged.
std::vector<std::string> _filter_log_lines(std::string_view log_type, const std::vector<std::string>& lines);

}  // namespace pelmora::dashboard
