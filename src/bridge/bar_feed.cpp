#include "bridge/bar_feed.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "bridge/advisor_looks.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/ea_files.hpp"
#include "core/active_symbol.hpp"
#include "core/advisor_presence.hpp"
#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "core/data_layer.hpp"
#include "base/bar_fields.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/file_time.hpp"
#include "base/json_build.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"
#include "indicators/indicator_variants.hpp"
#include "indicators/indicators.hpp"
#include "base/lenient_json.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "market/context_services.hpp"
#include "market/regime_vocabulary.hpp"
#include "base/log.hpp"

namespace pelmora::bridge {

namespace {

constexpr double kReplyFreshSeconds = 15.0;

// The bars are shared, never changed in place (a later store replaces
// them): a read takes them without copying the list under the lock.
struct MemoryEntry {
  std::shared_ptr<const Json> bars = std::make_shared<const Json>(Json::array());
  double fetched_at = 0;
};

std::mutex g_mem_mu;
std::map<std::string, MemoryEntry> g_memory;

std::string norm_tf(std::string_view tf) {
  std::string t = base::to_upper(base::trim(tf));
  return t.empty() ? std::string(to_text(Timeframe::m5)) : t;
}

// The timeframe of a name (blank is M5); absent for a name outside the vocabulary.
std::optional<Timeframe> feed_timeframe(std::string_view tf) { return timeframe_from_text(norm_tf(tf)); }

// A numeric value read as a real number; absent when not one.
std::optional<double> as_real(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = base::number_from_text(v.get<std::string>()); d && std::isfinite(*d)) return d;
  }
  return std::nullopt;
}

// The last second of the year 9999: a bar time beyond it (or before its
// negative) is not a time a terminal writes and counts as no time at all.
constexpr double kBarFeedLastEpoch = 253402300799.0;

std::optional<double> numeric_time(const Json& bar) {
  if (!bar.is_object()) return std::nullopt;
  auto it = bar.find("time");
  if (it == bar.end() || !it->is_number()) return std::nullopt;
  const double t = it->get<double>();
  if (!std::isfinite(t) || std::fabs(t) > kBarFeedLastEpoch) return std::nullopt;
  return t;
}

Json last_n(const Json& bars, int count) {
  if (!bars.is_array()) return Json::array();
  std::size_t n = static_cast<std::size_t>(std::max(0, count));
  if (bars.size() <= n) return bars;
  Json out = Json::array();
  for (std::size_t i = bars.size() - n; i < bars.size(); ++i) out.push_back(bars[i]);
  return out;
}

// The terminal bridge folder, whether or not it exists yet: without it no
// advisor is there, and nothing is written for one.
fs::path feed_bridge() { return core::terminal_bridge_dir(); }

std::string resolve_symbol(const std::string& symbol) {
  if (!base::trim(symbol).empty()) return symbol;
  try {
    return core::detect_active_symbol();
  } catch (...) {
    // Silent by design: the feed asks for XAUUSD when no symbol can be had.
    return "XAUUSD";
  }
}

}  // namespace

long long timeframe_to_seconds(std::string_view timeframe) {
  switch (feed_timeframe(timeframe).value_or(Timeframe::m5)) {
    case Timeframe::m1: return 60;
    case Timeframe::m15: return 900;
    case Timeframe::m30: return 1800;
    case Timeframe::h1: return 3600;
    case Timeframe::h4: return 14400;
    default: return 300;  // M5, and the timeframes the feed does not serve
  }
}

namespace {
// The seconds the bars' times are moved by so that the last bar lies near
// now; absent when they are left as they are.
std::optional<long long> bar_time_shift(const Json& bars) {
  if (!bars.is_array() || bars.size() < 2) return std::nullopt;
  auto last = numeric_time(bars.back());
  if (!last || *last <= 0) return std::nullopt;
  double offset = base::now_epoch() - *last;
  if (std::fabs(offset) < 1800) return std::nullopt;
  offset = std::clamp(offset, -86'400.0, 86'400.0);
  return static_cast<long long>(std::trunc(offset));
}
}  // namespace

Json normalize_bar_timestamps(const Json& bars) {
  const auto shifted = bar_time_shift(bars);
  if (!shifted) return bars;
  const long long shift = *shifted;
  Json out = Json::array();
  for (const auto& b : bars) {
    Json copy = b;
    if (auto t = numeric_time(b); t && *t > 0) copy["time"] = static_cast<long long>(*t) + shift;
    out.push_back(copy);
  }
  return out;
}

namespace {
// One usable row of a snapshot's bar list, as its bar record will hold it.
struct SnapshotBar {
  long long time = 0;
  double open = 0, high = 0, low = 0, close = 0, tick_volume = 0;
};
using SnapshotBars = std::vector<SnapshotBar>;

// A bar field read as a real number (as as_real reads its value); absent
// when it is not one.
std::optional<double> raw_real(const base::RawBar& row, base::RawBar::Field f) {
  const std::optional<double> d = row.to_number(f, true);
  return d && std::isfinite(*d) ? d : std::nullopt;
}

// The usable rows of a snapshot's bar list in time order, their times as
// written (before any shift towards now).
SnapshotBars clean_snapshot_rows(const base::RawBars& raw) {
  using F = base::RawBar;
  SnapshotBars rows;
  rows.reserve(raw.size());
  for (const base::RawBar& row : raw) {
    if (!row.is_map) continue;
    auto t = raw_real(row, F::kTime);
    auto o = raw_real(row, F::kOpen);
    auto h = raw_real(row, F::kHigh);
    auto l = raw_real(row, F::kLow);
    auto c = raw_real(row, F::kClose);
    if (!t || !o || !h || !l || !c) continue;
    std::optional<double> vol = 0.0;
    for (const F::Field f : {F::kTickVolume, F::kVolume, F::kRealVolume}) {
      if (row.present(f) && row.kind(f) != F::Kind::null) {
        vol = raw_real(row, f);
        break;
      }
    }
    if (!vol) continue;
    if (!std::isfinite(*t) || std::fabs(*t) > kBarFeedLastEpoch) continue;  // no time a terminal writes
    long long time = static_cast<long long>(*t);
    if (time <= 0 || *h <= 0 || *l <= 0 || *c <= 0) continue;
    rows.push_back(SnapshotBar{time, *o, *h, *l, *c, *vol});
  }
  const auto earlier = [](const SnapshotBar& a, const SnapshotBar& b) { return a.time < b.time; };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
  return rows;
}

// The bar records of rows [from, end), their times moved by `shift`.
Json snapshot_bar_records(const SnapshotBars& rows, std::size_t from, long long shift = 0) {
  Json out = Json::array();
  Json::array_t& list = out.get_ref<Json::array_t&>();
  list.reserve(rows.size() - std::min(from, rows.size()));
  for (std::size_t i = from; i < rows.size(); ++i) {
    const SnapshotBar& b = rows[i];
    list.push_back(base::json_bar_record(b.time + shift, b.open, b.high, b.low, b.close, b.tick_volume));
  }
  return out;
}

Json clean_snapshot_bars(const Json& raw) { return snapshot_bar_records(clean_snapshot_rows(base::raw_bars_of(raw)), 0); }

// What a status or snapshot file offers the feed: its symbol (upper-cased)
// and its cleaned bars; `readable` is false for a file that is no JSON map.
struct SnapshotFileBars {
  bool readable = false;
  std::string symbol;
  SnapshotBars bars;
};

SnapshotFileBars snapshot_file_bars(const std::string& bytes) {
  SnapshotFileBars out;
  // The symbol and the bars are all the feed takes from the file (its
  // positions and instruments are most of it): the rest is checked, not
  // built, and the bars' fields are read straight from the parser.
  static const std::vector<base::KeyPath> kBarList{{"bars"}};
  Json doc;
  std::vector<base::PulledBars> pulled;
  if (!base::parse_lenient_json_pulling_bars(bytes, kBarList, doc, pulled, {base::BadUtf8::drop, false}, {},
                                             {"symbol", "bars"}) ||
      !doc.is_object())
    return out;
  out.readable = true;
  out.symbol = base::to_upper(base::trim(base::json_str(doc, "symbol")));
  if (const base::PulledBars* bars = base::find_pulled(pulled, {"bars"})) out.bars = clean_snapshot_rows(bars->items);
  return out;
}

// The advisor rewrites its status and snapshot files about every second and
// the tick reads them several times: each file is parsed once per content,
// and a snapshot file holding the very bytes of the status file (the advisor
// writes both alike) takes the status file's reading. The look that tells
// a regular file is the one the memo goes by (one `stat` a file).
AdvisorFileMemo<SnapshotFileBars> g_snapshot_files{8, true};

// The seconds rows' times are moved by so that the last lies near now
// (bar_time_shift of their records).
std::optional<long long> snapshot_time_shift(const SnapshotBars& rows) {
  if (rows.size() < 2) return std::nullopt;
  double offset = base::now_epoch() - static_cast<double>(rows.back().time);
  if (std::fabs(offset) < 1800) return std::nullopt;
  offset = std::clamp(offset, -86'400.0, 86'400.0);
  return static_cast<long long>(std::trunc(offset));
}
}  // namespace

Json normalize_snapshot_bars(const Json& raw) { return normalize_bar_timestamps(clean_snapshot_bars(raw)); }

Json aggregate_bars_to_timeframe(const Json& bars, std::string_view timeframe) {
  long long target = timeframe_to_seconds(timeframe);
  if (target <= 300) return bars;
  if (target % 300 != 0 || !bars.is_array()) return Json::array();
  Json out = Json::array();
  Json cur;
  long long cur_bucket = 0;
  double volume = 0;
  auto close_bucket = [&] {
    if (cur.is_null()) return;
    cur["tick_volume"] = base::round_half_even(volume, 2);
    out.push_back(cur);
  };
  for (const auto& b : bars) {
    auto t = numeric_time(b);
    if (!t || *t <= 0) continue;
    long long time = static_cast<long long>(*t);
    long long bucket = time - (time % target);
    double high = as_real(b.value("high", Json(0))).value_or(0);
    double low = as_real(b.value("low", Json(0))).value_or(0);
    double vol = b.contains("tick_volume") ? as_real(b["tick_volume"]).value_or(0)
                                           : as_real(b.value("volume", Json(0))).value_or(0);
    if (cur.is_null() || bucket != cur_bucket) {
      close_bucket();
      cur = Json{{"time", bucket},
                 {"open", b.value("open", Json(0))},
                 {"high", high},
                 {"low", low},
                 {"close", b.value("close", Json(0))}};
      cur_bucket = bucket;
      volume = 0;
    } else {
      cur["high"] = std::max(cur["high"].get<double>(), high);
      cur["low"] = std::min(cur["low"].get<double>(), low);
      cur["close"] = b.value("close", Json(0));
    }
    volume += vol;
  }
  close_bucket();
  return out;
}

namespace {
// The freshest snapshot bars of a timeframe: an M5 file's rows with the
// shift of their times, or the records gathered into a longer timeframe.
struct SnapshotPick {
  bool found = false;
  std::shared_ptr<const SnapshotFileBars> file;  // M5
  long long shift = 0;
  Json made;  // longer timeframes
};

// The status and snapshot files the feed looks at, in the order it tries
// them, each once (two folders that are one give their files once). Made
// again only when a folder they lie in is another one than last time; one
// list per thread.
const std::vector<fs::path>& snapshot_candidates(const fs::path& bridge, const fs::path& data,
                                                 const fs::path& code) {
  struct Kept {
    std::string bridge, data, code;
    std::vector<fs::path> paths;
    bool made = false;
  };
  thread_local Kept kept;
  if (kept.made && kept.bridge == bridge.native() && kept.data == data.native() && kept.code == code.native())
    return kept.paths;
  const std::vector<fs::path> raw{bridge / "from_ea" / "terminal_status.json",
                                  bridge / "terminal_status.json",
                                  data / "bridge" / "terminal_status.json",
                                  bridge / "from_ea" / "market_snapshot.json",
                                  bridge / "market_snapshot.json",
                                  data / "bridge" / "market_snapshot.json",
                                  code / "bridge" / "market_snapshot.json"};
  std::set<std::string> seen;
  kept.paths.clear();
  for (const auto& p : raw)
    if (seen.insert(p.string()).second) kept.paths.push_back(p);
  kept.bridge = bridge.native();
  kept.data = data.native();
  kept.code = code.native();
  kept.made = true;
  return kept.paths;
}

SnapshotPick pick_snapshot_bars(const std::string& timeframe, const std::string& symbol,
                                std::optional<double> max_age_sec) {
  SnapshotPick pick;
  {
    long long tf_len = timeframe_to_seconds(timeframe);
    if (tf_len < 300) return pick;
    double limit = max_age_sec ? *max_age_sec : std::max<double>(1800.0, 6.0 * static_cast<double>(tf_len));
    const std::vector<fs::path>& candidates =
        snapshot_candidates(feed_bridge(), core::get_data_dir(), core::code_root());
    std::string wanted = base::to_upper(base::trim(symbol));
    std::string tf = norm_tf(timeframe);
    double now = base::now_epoch();
    // The kept rows of a file are read in place; records are made only for
    // the bars handed out, or where they are gathered into a longer timeframe.
    const bool m5 = tf == to_text(Timeframe::m5);
    std::shared_ptr<const SnapshotFileBars> best_file;
    long long best_shift = 0;
    Json best_made;
    bool found = false;
    double best_last = 0;
    for (const auto& p : candidates) {
      const base::FileProbe probe = look_advisor_file(p);
      if (!probe.regular) continue;
      const auto file = g_snapshot_files.get(p, probe, snapshot_file_bars);
      if (!file || !file->readable) continue;
      if (!wanted.empty() && !file->symbol.empty() && wanted != file->symbol) continue;
      if (file->bars.empty()) continue;
      const long long shift = snapshot_time_shift(file->bars).value_or(0);
      double last = 0;
      Json made;
      if (m5) {
        last = static_cast<double>(file->bars.back().time + shift);
        if (last > kBarFeedLastEpoch) continue;  // moved past any time a terminal writes
      } else {
        made = aggregate_bars_to_timeframe(snapshot_bar_records(file->bars, 0, shift), tf);
        if (made.empty()) continue;
        const auto t = numeric_time(made.back());
        if (!t) continue;
        last = *t;
      }
      if (last <= 0 || now - last > limit) continue;
      if (!found || last > best_last) {
        found = true;
        best_last = last;
        if (m5) {
          best_file = file;
          best_shift = shift;
          best_made = Json();
        } else {
          best_file.reset();
          best_made = std::move(made);
        }
      }
    }
    pick.found = found;
    pick.file = std::move(best_file);
    pick.shift = best_shift;
    pick.made = std::move(best_made);
  }
  return pick;
}
}  // namespace

Json read_bars_from_snapshot_cache(int count, const std::string& timeframe, const std::string& symbol,
                                   std::optional<double> max_age_sec) {
  try {
    SnapshotPick pick = pick_snapshot_bars(timeframe, symbol, max_age_sec);
    if (!pick.found) return Json::array();
    if (!pick.file) return last_n(pick.made, count);
    const SnapshotBars& rows = pick.file->bars;
    const std::size_t n = static_cast<std::size_t>(std::max(0, count));
    return snapshot_bar_records(rows, rows.size() > n ? rows.size() - n : 0, pick.shift);
  } catch (...) {
    // Silent by design: every failure of the feed ends in an empty list.
    return Json::array();
  }
}

std::optional<indicators::Bars> read_m5_snapshot_bars_from_ea(int count, const std::string& symbol_in) {
  try {
    const std::string timeframe(to_text(Timeframe::m5));
    const SnapshotPick pick = pick_snapshot_bars(timeframe, resolve_symbol(symbol_in), 600.0);
    if (!pick.found || !pick.file) return std::nullopt;
    const SnapshotBars& rows = pick.file->bars;
    const std::size_t n = static_cast<std::size_t>(std::max(0, count));
    indicators::Bars out;
    out.reserve(std::min(n, rows.size()));
    for (std::size_t i = rows.size() > n ? rows.size() - n : 0; i < rows.size(); ++i) {
      const SnapshotBar& b = rows[i];
      // As the bar record of the row reads back: the shifted time is a whole
      // number of seconds, every price and the volume a finite number.
      out.push_back(indicators::Bar{static_cast<double>(b.time + pick.shift), b.open, b.high, b.low, b.close,
                                    b.tick_volume});
    }
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    // The advisor's other roads answer instead.
    return std::nullopt;
  }
}

Json read_bars_from_ea(int count, double timeout, const std::string& timeframe, const std::string& symbol_in) {
  try {
    std::string symbol = resolve_symbol(symbol_in);
    std::string tf_norm = norm_tf(timeframe);
    auto snap = read_bars_from_snapshot_cache(count, timeframe, symbol,
                                              feed_timeframe(timeframe) == Timeframe::m5 ? std::optional<double>(600.0)
                                                                                          : std::nullopt);
    if (!snap.empty()) return snap;

    std::string prefix = "bars_" + timeframe + "_";
    if (!base::is_safe_name(prefix)) return Json::array();
    fs::path bridge = feed_bridge();
    // Nobody answers a request without an advisor: the timeout's answer now.
    if (!core::advisor_answers(bridge)) return Json::array();
    fs::path from_ea = bridge / "from_ea";
    fs::path to_ea = bridge / "to_ea";
    std::error_code ec;
    fs::create_directories(from_ea, ec);

    // Recent replies, ours or another caller's.
    std::vector<fs::path> replies;
    for (fs::directory_iterator it(from_ea, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".bars.json")) replies.push_back(it->path());
    }
    std::sort(replies.begin(), replies.end());
    for (const auto& r : replies) {
      auto age = base::file_age_seconds(r);
      if (!age) continue;
      if (*age >= kReplyFreshSeconds) {
        fs::remove(r, ec);
        continue;
      }
      auto reply = read_bars_reply(r);
      if (!reply || !reply->is_object()) {
        fs::remove(r, ec);
        continue;
      }
      Json bars = reply->value("bars", Json::array());
      if (bars.is_array() && !bars.empty() && bars.back().is_object() && bars.back().contains("time")) {
        fs::remove(r, ec);
        return last_n(normalize_bar_timestamps(bars), count);
      }
    }

    // A round trip.
    std::string id = bars_request_id(timeframe);
    fs::create_directories(to_ea, ec);
    fs::path request = request_path(to_ea, id);
    fs::path reply_path = response_path(from_ea, id, "bars");
    if (!publish_new_request(to_ea, id, make_get_bars_request(id, symbol, timeframe, count), true))
      return Json::array();
    long long polls = static_cast<long long>(timeout * 10);
    for (long long i = 0; i < polls; ++i) {
      // A stop of this thread ends the wait as its timeout does.
      if (bridge_wait(0.1)) break;
      if (!fs::exists(reply_path, ec)) continue;
      auto reply = read_bars_reply(reply_path);
      if (!reply) continue;  // half written: read again next time
      fs::remove(reply_path, ec);
      fs::remove(request, ec);
      if (!reply->is_object()) continue;
      Json bars = reply->value("bars", Json::array());
      if (bars.is_array() && !bars.empty()) return normalize_bar_timestamps(bars);
      if (base::json_str(*reply, "status") == "ERROR") return Json::array();
    }
    fs::remove(request, ec);
    fs::remove(reply_path, ec);
    return Json::array();
  } catch (...) {
    // Silent by design: every failure of the feed ends in an empty list.
    return Json::array();
  }
}

Json read_bars(int count, const std::string& timeframe, const std::string& symbol_in) {
  try {
    std::string symbol = resolve_symbol(symbol_in);
    std::string key = "bars_" + symbol + "_" + timeframe;
    bool m1 = feed_timeframe(timeframe) == Timeframe::m1;
    double ttl = m1 ? 60.0 : 300.0;
    double now = base::now_epoch();
    MemoryEntry mem;
    bool have_mem = false;
    {
      std::lock_guard lk(g_mem_mu);
      auto it = g_memory.find(key);
      if (it != g_memory.end()) {
        mem = it->second;
        have_mem = true;
      }
    }
    // Kept and answered from one shared list: the answer is the one copy.
    auto store = [&](Json bars, double at) {
      auto kept = std::make_shared<const Json>(std::move(bars));
      std::lock_guard lk(g_mem_mu);
      g_memory[key] = MemoryEntry{kept, at};
      return kept;
    };
    // 1. Fresh memory.
    if (have_mem && !mem.bars->empty() && now - mem.fetched_at < ttl) return last_n(*mem.bars, count);
    // 2. Snapshot bars.
    Json snap = read_bars_from_snapshot_cache(count, timeframe, symbol);
    if (!snap.empty()) return last_n(*store(std::move(snap), now), count);
    // 3. The advisor.
    Json ea = read_bars_from_ea(count, 15, timeframe, symbol);
    if (!ea.empty()) {
      ea = normalize_bar_timestamps(ea);
      double at = base::now_epoch();
      store(ea, at);
      if (ea.size() >= 50 && base::is_safe_name(symbol + "_" + timeframe + ".json")) {
        try {
          fs::path dir = core::get_data_dir() / "bars_cache";
          fs::create_directories(dir);
          base::atomic_write_json(dir / (symbol + "_" + timeframe + ".json"), Json{{"bars", ea}, {"ts", at}});
        } catch (...) {
          // Silent by design: a disk cache that cannot be written is skipped.
        }
      }
      return last_n(ea, count);
    }
    // 4. Stale fallbacks.
    now = base::now_epoch();
    double max_age = m1 ? 120.0 : 600.0;
    if (have_mem && !mem.bars->empty() && now - mem.fetched_at < max_age) {
      auto last = numeric_time(mem.bars->back());
      if (last && now - *last < max_age) return last_n(*mem.bars, count);
    }
    if (base::is_safe_name(symbol + "_" + timeframe + ".json")) {
      auto disk = base::read_json(core::get_data_dir() / "bars_cache" / (symbol + "_" + timeframe + ".json"));
      if (disk && disk->is_object()) {
        Json bars = disk->value("bars", Json::array());
        auto ts = as_real(disk->value("ts", Json()));
        if (bars.is_array() && bars.size() >= 50 && ts && now - *ts < max_age) {
          auto last = numeric_time(bars.back());
          if (last && now - *last < max_age) {
            store(bars, *ts);
            return last_n(bars, count);
          }
        }
      }
    }
    return Json::array();
  } catch (...) {
    // Silent by design: every failure of the feed ends in an empty list.
    return Json::array();
  }
}

std::optional<std::pair<double, double>> get_live_bid_ask() {
  try {
    return core::get_live_bid_ask();
  } catch (const std::exception& e) {
    // The quote is optional: absent tells the caller there is none.
    base::log_warning_once(std::string("[bar_feed] public quote unavailable: ") + e.what());
    return std::nullopt;
  }
}

std::pair<Json, Json> get_session_analysis() {
  try {
    Json analysis = market::analyze_all_sessions();
    Json rec = market::get_strategy_recommendation(analysis);
    return {analysis, rec};
  } catch (const std::exception& e) {
    // The analysis is optional: nulls tell the caller there is none.
    base::log_warning_once(std::string("[bar_feed] session analysis unavailable: ") + e.what());
    return {Json(nullptr), Json(nullptr)};
  }
}

void reset_bar_feed_cache() {
  std::lock_guard lk(g_mem_mu);
  g_memory.clear();
}

namespace bar_feed {

// The bar feed's indicators are the indicator library's: the shared EMA,
// SMA, MACD, ATR and Bollinger bands, and its own RSI and ADX variants.

namespace {
// Bar maps as the feed reads them for its indicators: a missing or
// unreadable price counts as 0.
indicators::Bars feed_bars(const Json& bars) {
  auto price = [](const Json& bar, const char* key) {
    const Json* v = base::json_find(bar, key);
    return v ? as_real(*v).value_or(0.0) : 0.0;
  };
  indicators::Bars out;
  for (const auto& b : bars) {
    indicators::Bar bar;
    bar.high = price(b, "high");
    bar.low = price(b, "low");
    bar.close = price(b, "close");
    out.push_back(bar);
  }
  return out;
}
}  // namespace

Series ema(const std::vector<double>& data, int period) { return indicators::ema(data, period); }

Series sma(const std::vector<double>& data, int period) { return indicators::sma(data, period); }

Series rsi(const std::vector<double>& closes, int period) { return indicators::bar_feed_rsi(closes, period); }

Macd macd(const std::vector<double>& closes, int fast, int slow, int signal) {
  indicators::MacdSeries m = indicators::macd(closes, fast, slow, signal);
  return Macd{std::move(m.macd_line), std::move(m.signal_line), std::move(m.histogram)};
}

Series atr(const Json& bars, int period) {
  if (!bars.is_array()) return {};
  return indicators::atr(feed_bars(bars), period);
}

Bands bollinger_bands(const std::vector<double>& closes, int period, double width) {
  indicators::BollingerBands b = indicators::bollinger_bands(closes, period, width);
  return Bands{std::move(b.middle), std::move(b.upper), std::move(b.lower)};
}

std::pair<double, std::string> adx(const Json& bars, int period) {
  if (!bars.is_array() || bars.size() < static_cast<std::size_t>(period) + 15)
    return {25.0, market::normalize_regime_label(std::string_view("TRANSITION"))};
  const double value = indicators::bar_feed_adx(feed_bars(bars), period);
  const char* raw = value >= 25 ? "WEAK_TREND" : value >= 18 ? "RANGING" : "TRANSITION";
  return {value, market::normalize_regime_label(std::string_view(raw))};
}

}  // namespace bar_feed

}  // namespace pelmora::bridge
