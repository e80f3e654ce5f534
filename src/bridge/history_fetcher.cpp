/*
 * Fetches a symbol's bars by trying a cache file, the terminal and the public service in that
 * order, taking the first table with at least kHistoryMinRows rows. One row of the timeframe
 * table, looked up once per fetch, steers both live sources: it gives the terminal its constant
 * and bar count, and the service its interval. A source that fails prints its reason and hands
 * back nothing, so control falls through to the next, and an exception for missing data is raised
 * only after the last one. Calls share no state in memory; what one leaves for the next is the CSV
 * file on disk.
 */
#include "bridge/history_fetcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "platform/terminal.hpp"

namespace pelmora::bridge {

namespace {

// The order matters: history_timeframe falls back to index 1, so the 5-minute row must stay
// second. Bars per day count a full 24 hours, for example 1440 minutes / 5 = 288. The last column
// may be finer than the row: a 4h request to the public service yields 1h bars, and nothing here
// merges them.
constexpr HistoryTimeframe kHistoryRows[] = {
    {"1m", "TIMEFRAME_M1", 1440, "1m"},   {"5m", "TIMEFRAME_M5", 288, "5m"},  {"15m", "TIMEFRAME_M15", 96, "15m"},
    {"30m", "TIMEFRAME_M30", 48, "30m"},  {"1h", "TIMEFRAME_H1", 24, "60m"},  {"4h", "TIMEFRAME_H4", 6, "1h"},
    {"1d", "TIMEFRAME_D1", 1, "1d"},
};

constexpr int kHistoryMaxDays = 36500;
constexpr int kHistoryAttempts = 3;
constexpr double kHistoryRetryPauseS = 3.0;
constexpr double kHistoryHttpTimeoutS = 30.0;
// 64 shifted left by 20 is 67,108,864 bytes (64 MiB), the cap request_public_history puts on an
// answer's body.
constexpr std::size_t kHistoryMaxBodyBytes = 64u << 20;

// Marks a cell the source left out, so that a missing volume or price can't be mistaken for a real
// zero.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string history_time_label(long long epoch_s) {
  return base::fmt_utc(base::from_epoch(static_cast<double>(epoch_s)), "%Y-%m-%d %H:%M:%S");
}

// The upper bound also keeps the terminal's bar count small enough for an int: 36500 days of
// 1-minute bars are 52,560,000.
void history_check_days(int days) {
  if (days < 1 || days > kHistoryMaxDays)
    throw std::invalid_argument("days must lie between 1 and " + std::to_string(kHistoryMaxDays) + ", not " +
                                std::to_string(days));
}

// ---- terminal ----

std::optional<base::DataFrame> fetch_from_terminal(const std::string& symbol, const std::string& tf,
                                                   const HistoryTimeframe& row, int days, std::ostream& out) {
  std::shared_ptr<platform::Terminal> mt5;
  try {
    mt5 = platform::load_terminal();
  } catch (const std::exception& e) {
    // No terminal: the next source is tried; the tool's output says why.
    out << "[mt5_data] MetaTrader5 模块不可用: " << e.what() << "\n";
    return std::nullopt;
  }
  // From here on a failure means "try the next source", so it becomes nullopt and a printed line
  // and doesn't reach the caller as an exception.
  bool up = false;
  try {
    up = mt5->initialize();
  } catch (const std::exception& e) {
    // The same: the next source is tried.
    out << "[mt5_data] MT5 initialize() 异常: " << e.what() << "\n";
    return std::nullopt;
  }
  if (!up) {
    out << "[mt5_data] MT5 initialize() 失败，确保 MT5 客户端正在运行\n";
    return std::nullopt;
  }
  // Declared outside the try block so that shutdown below runs whether the bars arrived, came back
  // empty or the copy threw.
  std::optional<base::DataFrame> result;
  try {
    // The terminal's own value for the constant wins, then the standard one, and the 5-minute
    // constant if neither is known.
    int code = mt5->constant(row.terminal_name)
                   .value_or(platform::standard_constant(row.terminal_name).value_or(platform::TIMEFRAME_M5));
    // Thirty days of M5 ask for 30 * 288 = 8640 bars. Thirty days of D1 would ask for only 30,
    // below the 50 rows fetch_history demands, so the floor of 100 raises it.
    long long count = std::max<long long>(static_cast<long long>(days) * row.bars_per_day, 100);
    auto rates = mt5->copy_rates_from(symbol, code, base::now(), static_cast<int>(std::min<long long>(count, 1 << 30)));
    if (!rates || rates->empty()) {
      out << "[mt5_data] copy_rates_from 返回空: " << mt5->last_error() << "\n";
    } else {
      base::DataFrame frame;
      frame.columns = {"Open", "High", "Low", "Close", "Volume", "spread", "real_volume"};
      for (const platform::Rate& r : *rates)
        frame.add_row(history_time_label(r.time), {r.open, r.high, r.low, r.close, r.tick_volume.value_or(kNaN),
                                                   r.spread.value_or(kNaN), r.real_volume.value_or(kNaN)});
      out << "[mt5_data] MT5 获取成功: " << symbol << " " << tf << " " << days << "d → " << frame.size() << " 根K线\n";
      result = std::move(frame);
    }
  } catch (const std::exception& e) {
    // The terminal gave no bars: the next source is tried.
    out << "[mt5_data] MT5 获取失败: " << e.what() << "\n";
  }
  try {
    mt5->shutdown();
  } catch (const std::exception&) {
    // Silent by design: the bars are already taken, and a failing shutdown changes nothing for them.
  }
  return result;
}

// ---- public history service ----

std::optional<double> history_cell(const Json& list, std::size_t i) {
  // The value lists are read by the index of the timestamp list and may be shorter or hold nulls;
  // both cases give nullopt instead of an out-of-range read.
  if (!list.is_array() || i >= list.size()) return std::nullopt;
  const Json& v = list[i];
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A member of a map, or nullptr when the value is not a map or lacks it.
const Json* history_member(const Json* map, const char* key) {
  // Accepting a null map lets lookups be nested: a missing outer member simply makes the inner
  // lookup return nullptr too.
  if (!map || !map->is_object()) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &*it;
}

// The chart answer as a table; throws std::runtime_error when it is not one.
base::DataFrame parse_chart_answer(const std::string& body) {
  auto doc = base::parse_json(body);
  if (!doc || !doc->is_object()) throw std::runtime_error("answer is not a JSON object");
  const Json* chart = history_member(&*doc, "chart");
  const Json* results = history_member(chart, "result");
  const Json* result = results && results->is_array() && !results->empty() ? &(*results)[0] : nullptr;
  base::DataFrame frame;
  frame.columns = {"Open", "High", "Low", "Close", "Volume"};
  if (!result || !result->is_object()) {
    const Json* error = history_member(chart, "error");
    // Without a result, a non-null error member makes the attempt fail with that text, cut to 200
    // for the output. With neither, the empty table counts as an answer without rows, which the
    // caller retries without a pause.
    if (error && !error->is_null())
      throw std::runtime_error("service error: " + base::utf8_truncate(base::dump_line(*error), 200));
    return frame;
  }
  const Json* times = history_member(result, "timestamp");
  const Json* quotes = history_member(history_member(result, "indicators"), "quote");
  if (!times || !times->is_array() || !quotes || !quotes->is_array() || quotes->empty()) return frame;
  const Json* q = &(*quotes)[0];
  const Json empty = Json::array();
  auto column = [&](const char* key) -> const Json& {
    const Json* c = history_member(q, key);
    return c && c->is_array() ? *c : empty;
  };
  const Json &open = column("open"), &high = column("high"), &low = column("low"), &close = column("close"),
             &volume = column("volume");
  // Timestamps set the number of rows, and index i ties each one to its values. Times are in
  // seconds: a millisecond value such as 1.7e12 exceeds the 1e11 limit and its row is dropped.
  // Only time and close are required; other gaps become NaN.
  for (std::size_t i = 0; i < times->size(); ++i) {
    auto t = history_cell(*times, i);
    auto c = history_cell(close, i);
    if (!t || !c || *t < 0 || *t > 1e11) continue;  // a row without a price or a usable time
    // These labels carry "+00:00" while the terminal's carry no offset, so index texts from the
    // two sources don't match character for character.
    frame.add_row(base::fmt_utc(base::from_epoch(std::floor(*t)), "%Y-%m-%d %H:%M:%S+00:00"),
                  {history_cell(open, i).value_or(kNaN), history_cell(high, i).value_or(kNaN),
                   history_cell(low, i).value_or(kNaN), *c, history_cell(volume, i).value_or(kNaN)});
  }
  return frame;
}

std::optional<base::DataFrame> fetch_from_public_service(const std::string& symbol, const HistoryTimeframe& row,
                                                         int days, std::ostream& out) {
  // Only the request uses the replaced name. The cache file is still named after the caller's
  // symbol, and the match is exact, so "xauusd" is sent unchanged.
  const std::string service_symbol = symbol == "XAUUSD" ? "GC=F" : symbol;
  for (int attempt = 1; attempt <= kHistoryAttempts; ++attempt) {
    std::string error;
    base::DataFrame frame;
    try {
      frame = request_public_history(service_symbol, row.public_interval, days);
    } catch (const std::runtime_error& e) {
      // A failed exchange or an answer that is not a chart: the attempt failed, with this reason.
      error = e.what();
    }
    if (error.empty()) {
      if (!frame.empty()) {
        out << "[mt5_data] Yahoo Finance 获取成功: " << service_symbol << " " << days << "d → " << frame.size()
            << " 根K线\n";
        return frame;
      }
      continue;  // an empty answer: the next attempt at once
    }
    out << "[mt5_data] Yahoo Finance 第 " << attempt << "/" << kHistoryAttempts << " 次尝试失败: " << error << "\n";
    // The last attempt isn't followed by a pause, so three failures wait twice, 6 seconds in all.
    if (attempt < kHistoryAttempts) base::sleep_for(kHistoryRetryPauseS);
  }
  return std::nullopt;
}

void save_history_cache(const fs::path& csv_path, const base::DataFrame& frame, std::ostream& out) {
  std::error_code ec;
  // The error code is ignored here because a folder that couldn't be made shows up as a failed
  // write on the next line. A write reported as failed doesn't cost the caller the table already
  // fetched.
  fs::create_directories(csv_path.parent_path(), ec);
  if (base::write_csv(csv_path, frame)) out << "[mt5_data] 缓存已保存: " << csv_path.string() << "\n";
  else out << "[mt5_data] 缓存保存失败: " << csv_path.string() << "\n";
}

}  // namespace

const HistoryTimeframe& history_timeframe(std::string_view timeframe) {
  // A leading unit letter is moved to the end: "H1" becomes "h1", then "1h". "1h" starts with a
  // digit and stays as it is.
  std::string tf = base::to_lower(base::trim(timeframe));
  // "M5" and "5m" name the same row.
  if (tf.size() >= 2 && (tf[0] == 'm' || tf[0] == 'h' || tf[0] == 'd')) tf = tf.substr(1) + tf[0];
  for (const auto& row : kHistoryRows)
    if (row.row == tf) return row;
  return kHistoryRows[1];
}

base::DataFrame request_public_history(const std::string& service_symbol, std::string_view interval, int days) {
  history_check_days(days);
  base::HttpRequest req;
  req.url = core::service_base_url("history_service_base_url", kDefaultHistoryServiceBaseUrl) + "/v8/finance/chart/" +
            base::url_encode(service_symbol) + "?range=" + std::to_string(days) + "d&interval=" +
            base::url_encode(interval);
  req.headers = {{"User-Agent", "Mozilla/5.0"}, {"Accept", "application/json"}};
  req.timeout_s = kHistoryHttpTimeoutS;
  req.max_body_bytes = kHistoryMaxBodyBytes;
  base::HttpResponse resp = base::http_request(req);
  if (!resp.transport_ok) throw std::runtime_error(resp.error);
  // The status is checked before parsing, so an error status is reported by its number and its
  // body isn't read for a message.
  if (!resp.ok()) throw std::runtime_error("HTTP " + std::to_string(resp.status));
  return parse_chart_answer(resp.body);
}

fs::path history_cache_path(const std::string& symbol, const std::string& timeframe, int days) {
  // The name is lower-cased but not brought to one notation: "M5" and "5m" select the same row yet
  // use separate files, ending in "_m5.csv" and "_5m.csv".
  const std::string tf = base::to_lower(timeframe);
  if (!base::is_safe_name(symbol)) throw std::invalid_argument("symbol cannot name a cache file: '" + symbol + "'");
  if (!base::is_safe_name(tf)) throw std::invalid_argument("timeframe cannot name a cache file: '" + timeframe + "'");
  return core::get_data_dir() / "offline" /
         ("mt5_" + symbol + "_" + std::to_string(days) + "d_" + tf + ".csv");
}

base::DataFrame fetch_history(const std::string& symbol, const std::string& timeframe, int days, bool prefer_mt5,
                              bool use_cache, std::ostream& out) {
  history_check_days(days);
  const std::string tf = base::to_lower(timeframe);
  const HistoryTimeframe& row = history_timeframe(tf);
  fs::path csv_path;
  if (use_cache) {
    csv_path = history_cache_path(symbol, timeframe, days);
    std::error_code ec;
    if (fs::exists(csv_path, ec)) {
      try {
        // The file doesn't record its source, so a cached public table is returned even with
        // prefer_mt5 and then lacks the spread and real_volume columns.
        base::DataFrame cached = base::read_csv(csv_path);
        if (cached.size() >= kHistoryMinRows) {
          out << "[mt5_data] 缓存读取: " << csv_path.string() << " → " << cached.size() << " 根K线\n";
          return cached;
        }
      } catch (const std::exception& e) {
        // A damaged cache is fetched afresh.
        out << "[mt5_data] 缓存读取失败: " << e.what() << "\n";
      }
    }
  }
  if (prefer_mt5) {
    auto frame = fetch_from_terminal(symbol, tf, row, days, out);
    // Too few rows count as a failure: a terminal table of 49 rows is neither cached nor returned,
    // and the public service is asked.
    if (frame && frame->size() >= kHistoryMinRows) {
      if (use_cache) save_history_cache(csv_path, *frame, out);
      return *frame;
    }
    out << "[mt5_data] MT5 不可用或数据不足，改用 Yahoo Finance\n";
  }
  auto frame = fetch_from_public_service(symbol, row, days, out);
  if (frame && frame->size() >= kHistoryMinRows) {
    if (use_cache) save_history_cache(csv_path, *frame, out);
    return *frame;
  }
  throw HistoryUnavailable("无法获取数据: " + symbol + " " + tf + " " + std::to_string(days) +
                           "d。请确保 MT5 客户端正在运行，或网络可访问 Yahoo Finance。");
}

std::map<std::string, base::DataFrame> fetch_history_multi_timeframe(const std::string& symbol,
                                                                     const std::vector<std::string>& timeframes,
                                                                     int days, std::ostream& out) {
  std::map<std::string, base::DataFrame> result;
  for (const std::string& tf : timeframes) {
    try {
      // A name listed twice is fetched twice and keeps one map entry; the second pass normally
      // finds the cache file the first one wrote.
      result[tf] = fetch_history(symbol, tf, days, true, true, out);
    } catch (const std::exception& e) {
      // One timeframe that fails leaves an empty table; the others are still fetched.
      out << "[mt5_data] " << tf << " 获取失败: " << e.what() << "\n";
      result[tf] = base::DataFrame{};
    }
  }
  return result;
}

bool mt5_history_available() {
  try {
    auto mt5 = platform::load_terminal();
    bool up = mt5->initialize();
    mt5->shutdown();
    return up;
  } catch (const std::exception&) {
    return false;  // Silent by design: an interface that cannot be loaded simply is not available.
  }
}

}  // namespace pelmora::bridge
