#pragma once
// The history bar fetcher for offline work (training, analysis): the bars of
// a symbol over a number of days as a time-indexed table, from a CSV cache,
// from the terminal's programming interface, or, when the terminal gives
// nothing, from the public history service (the gold future `GC=F` standing
// in for XAUUSD). One progress line per step, each starting with
// "[mt5_data]", goes to the given stream.
//
// The public service is reached over HTTP at `history_service_base_url` of
// app_config.json (default kDefaultHistoryServiceBaseUrl), with its chart
// protocol (`/v8/finance/chart/<symbol>?range=<days>d&interval=<interval>`).
// Its answer is outside input: the body is capped, and rows that are not
// numbers are dropped.
//
// The cache lies in `data/offline` of the code folder, one file per symbol,
// day count and timeframe (`mt5_<symbol>_<days>d_<timeframe lower case>.csv`);
// cache files never expire. Symbol and timeframe become part of that name
// and must be plain file names.

#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_frame.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultHistoryServiceBaseUrl = "https://query1.finance.yahoo.com";
inline constexpr std::size_t kHistoryMinRows = 50;

// One row of the timeframe table.
struct HistoryTimeframe {
  std::string_view row;             // "1m", "5m", "15m", "30m", "1h", "4h", "1d"
  std::string_view terminal_name;   // "TIMEFRAME_M1", ...
  int bars_per_day;
  std::string_view public_interval; // "1m", "5m", "15m", "30m", "60m", "1h" (4h: 1 h bars), "1d"
};

// The row of a timeframe name in either notation and any case (`H1` and `1h`
// alike); any other name selects the 5-minute row.
const HistoryTimeframe& history_timeframe(std::string_view timeframe);

// No source gave at least 50 rows.
class HistoryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `<data folder>/offline/mt5_<symbol>_<days>d_<timeframe lower>.csv`.
// Throws std::invalid_argument when the symbol or the lower-cased timeframe
// is not a plain file name.
fs::path history_cache_path(const std::string& symbol, const std::string& timeframe, int days);

// One request to the public history service: `service_symbol` (as the
// service names it, `GC=F`) over `days` days at `interval` ("5m", "1h", ...,
// sent as given). The table of the answer, empty when the service answered
// without rows. Throws std::runtime_error for a failed exchange, an HTTP
// error or an answer that is not a chart, and std::invalid_argument for a
// day count outside 1..36500.
base::DataFrame request_public_history(const std::string& service_symbol, std::string_view interval, int days);

// The table, columns `Open`, `High`, `Low`, `Close`, `Volume` (terminal bars
// also `spread` and `real_volume`), indexed by bar time. Tried in order: the
// cache (with `use_cache`, at least 50 rows), the terminal (with
// `prefer_mt5`), the public service (3 attempts, 3 s apart after an error);
// a source's table of at least 50 rows is cached (with `use_cache`) and
// returned. Throws HistoryUnavailable with "无法获取数据: ..." when none
// did, and std::invalid_argument for a day count outside 1..36500 or (with
// `use_cache`) a symbol or timeframe that cannot name the cache file, before
// any source is asked.
base::DataFrame fetch_history(const std::string& symbol = "XAUUSD",
                              const std::string& timeframe = std::string(to_text(Timeframe::m5)), int days = 30,
                              bool prefer_mt5 = true, bool use_cache = true, std::ostream& out = std::cout);

// One table per timeframe name as passed (default M5, M15, H1); a timeframe
// that fails maps to an empty table after "[mt5_data] <tf> 获取失败: <e>".
// Never throws.
std::map<std::string, base::DataFrame> fetch_history_multi_timeframe(
    const std::string& symbol = "XAUUSD",
    const std::vector<std::string>& timeframes = {std::string(to_text(Timeframe::m5)),
                                                  std::string(to_text(Timeframe::m15)),
                                                  std::string(to_text(Timeframe::h1))},
    int days = 30, std::ostream& out = std::cout);

// True when the terminal interface loads and `initialize` succeeds; it is
// shut down again in both cases.
bool mt5_history_available();

}  // namespace pelmora::bridge
