#include "bridge/ea_live_source.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

#include "bridge/bridge_paths.hpp"
#include "bridge/price_digits.hpp"
#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "platform/terminal.hpp"

namespace pelmora::bridge {

namespace {

struct Unreadable {};

// A value read as a real number: numbers and numeric texts; absent or null
// count as 0; anything else makes the snapshot unusable.
double number_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    if (auto v = base::number_from_text(it->get<std::string>()); v && std::isfinite(*v)) return *v;
  }
  throw Unreadable{};
}

std::string upper_trim(std::string_view s) { return base::to_upper(base::trim(s)); }

// A quote field copied as written (numbers keep their kind); absent or null
// gives 0; a value that is no number makes the snapshot unusable.
Json quote_value(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_number()) return *it;
  return number_at(obj, key);
}

// The quote time: an unreadable value counts as 0.
Json time_value(const Json& obj, std::string_view key) {
  try {
    return quote_value(obj, key);
  } catch (const Unreadable&) {
    // Silent by design: an unreadable quote time counts as 0.
    return 0;
  }
}

}  // namespace

double ema_window(const std::vector<double>& v, std::size_t begin, std::size_t end, int period) {
  if (begin >= end) return 0.0;
  double a = 2.0 / (period + 1);
  double e = v[begin];
  for (std::size_t i = begin + 1; i < end; ++i) e = a * v[i] + (1 - a) * e;
  return e;
}

double ema_last(const std::vector<double>& v, std::size_t window, int period) {
  std::size_t begin = v.size() > window ? v.size() - window : 0;
  return ema_window(v, begin, v.size(), period);
}

double true_range_mean14(const std::vector<double>& highs, const std::vector<double>& lows,
                         const std::vector<double>& closes) {
  const std::size_t n = closes.size();
  if (n < 2) return 0.0;
  std::vector<double> trs;
  for (std::size_t i = 1; i < n; ++i)
    trs.push_back(std::max({highs[i] - lows[i], std::fabs(highs[i] - closes[i - 1]), std::fabs(lows[i] - closes[i - 1])}));
  std::size_t k = std::min<std::size_t>(14, trs.size());
  double sum = 0.0;
  for (std::size_t i = trs.size() - k; i < trs.size(); ++i) sum += trs[i];
  return sum / static_cast<double>(k);
}

PlanVotes plan_votes(double ema9, double ema21, double macd, double macd_signal, double last, double bb_mid) {
  PlanVotes v;
  if (ema9 > ema21) ++v.buy, v.evidence.push_back("ema9_gt_ema21");
  if (macd > macd_signal) ++v.buy, v.evidence.push_back("macd_gt_signal");
  if (last > bb_mid) ++v.buy, v.evidence.push_back("price_gt_bb_mid");
  if (ema9 < ema21) ++v.sell, v.evidence.push_back("ema9_lt_ema21");
  if (macd < macd_signal) ++v.sell, v.evidence.push_back("macd_lt_signal");
  if (last < bb_mid) ++v.sell, v.evidence.push_back("price_lt_bb_mid");
  return v;
}

PlanLevels plan_levels(PlanVotes& votes, double bid, double ask, double atr14, double stop_floor,
                       double target_floor) {
  PlanLevels l;
  const double stop_dist = std::max(1.5 * atr14, stop_floor);
  const double target_dist = std::max(2.0 * atr14, target_floor);
  if (votes.buy >= 2 && votes.buy > votes.sell) {
    l.action = Action::open;
    l.side = Side::buy;
    l.confidence = 0.6 + 0.1 * votes.buy;
    l.entry = ask;
    l.stop = ask - stop_dist;
    l.target = ask + target_dist;
  } else if (votes.sell >= 2 && votes.sell > votes.buy) {
    l.action = Action::open;
    l.side = Side::sell;
    l.confidence = 0.6 + 0.1 * votes.sell;
    l.entry = bid;
    l.stop = bid + stop_dist;
    l.target = bid - target_dist;
  } else if (votes.evidence.empty()) {
    votes.evidence.push_back("indicator_signal_weak");
  }
  return l;
}

std::vector<fs::path> candidate_snapshot_paths(const fs::path& project_root) {
  std::vector<fs::path> raw;
  if (auto common = wine_mql5_files_dir()) {
    raw.push_back(*common / "pelmora" / "bridge" / "terminal_status.json");
    raw.push_back(*common / "pelmora" / "bridge" / "market_snapshot.json");
    raw.push_back(*common / "market_snapshot.json");
  }
  raw.push_back(project_root / "bridge" / "terminal_status.json");
  raw.push_back(project_root / "bridge" / "market_snapshot.json");
  raw.push_back(project_root / "data" / "bridge" / "terminal_status.json");
  raw.push_back(project_root / "data" / "bridge" / "market_snapshot.json");
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& p : raw)
    if (seen.insert(p.string()).second) out.push_back(p);
  return out;
}

bool live_symbol_matches_preferred(std::string_view candidate, std::string_view preferred) {
  std::string c = upper_trim(candidate);
  std::string p = upper_trim(preferred);
  if (c.empty()) return false;
  if (c == p) return true;
  if (c.size() <= p.size() || c.compare(0, p.size(), p) != 0) return false;
  return std::none_of(c.begin() + static_cast<std::ptrdiff_t>(p.size()), c.end(),
                      [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
}

double percentile_90(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  double pos = (static_cast<double>(values.size()) - 1) * 0.9;
  long long idx = static_cast<long long>(std::nearbyint(pos));  // ties to even
  idx = std::clamp<long long>(idx, 0, static_cast<long long>(values.size()) - 1);
  return values[static_cast<std::size_t>(idx)];
}

EABridgeLiveSource::EABridgeLiveSource(std::string sym, std::string tf, std::optional<fs::path> root)
    : symbol(std::move(sym)), timeframe(std::move(tf)), project_root(root ? *root : core::code_root()) {
  snapshot_path = project_root / "data" / "bridge" / "market_snapshot.json";
}

void EABridgeLiveSource::select_snapshot_path() {
  std::optional<fs::path> best;
  double best_time = 0;
  for (const auto& p : candidate_snapshot_paths(project_root)) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    auto m = base::file_mtime_epoch(p);
    if (!m) continue;
    if (!best || *m >= best_time) {
      best = p;
      best_time = *m;
    }
  }
  if (best) snapshot_path = *best;
}

bool EABridgeLiveSource::connect() {
  select_snapshot_path();
  std::error_code ec;
  return fs::exists(snapshot_path, ec) || fs::is_directory(snapshot_path.parent_path(), ec);
}

std::optional<Json> EABridgeLiveSource::snapshot() {
  try {
    // 1. File selection.
    select_snapshot_path();
    std::error_code ec;
    if (!fs::is_regular_file(snapshot_path, ec)) return std::nullopt;
    // 2. Parse.
    auto bytes = base::read_text(snapshot_path);
    if (!bytes) return std::nullopt;
    auto parsed = base::parse_lenient_json(*bytes, {base::BadUtf8::replace, false});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // The parsed file is this call's own: the bar array moves into the record.
    Json& file = *parsed;

    // 3. Market view.
    std::string preferred = upper_trim(symbol);
    if (preferred.empty()) preferred = "XAUUSD";
    Json tick = Json::object();
    Json bars;
    std::string view_symbol;
    std::string quote_origin;
    std::size_t min_bars = 0;
    bool found = false;
    if (auto inst = file.find("instruments"); inst != file.end() && inst->is_object()) {
      for (auto it = inst->begin(); it != inst->end(); ++it) {
        if (!live_symbol_matches_preferred(it.key(), preferred)) continue;
        Json& entry = it.value();
        if (!entry.is_object()) continue;
        auto b = entry.find("bars");
        if (b == entry.end() || !b->is_array() || b->size() < 10) continue;
        tick = Json{{"bid", quote_value(entry, "bid")},
                    {"ask", quote_value(entry, "ask")},
                    {"time_msc", time_value(entry, "time_msc")},
                    {"spread_points", quote_value(entry, "spread")}};
        bars = std::move(*b);
        view_symbol = base::to_upper(it.key());
        quote_origin = "instrument:" + view_symbol;
        min_bars = 10;
        found = true;
        break;
      }
    }
    if (!found) {
      auto t = file.find("tick");
      if (t != file.end() && t->is_object() && !t->empty()) {
        tick = *t;
      } else if (file.contains("bid") && !file["bid"].is_null() && file.contains("ask") && !file["ask"].is_null()) {
        tick = Json{{"bid", quote_value(file, "bid")},
                    {"ask", quote_value(file, "ask")},
                    {"time_msc", time_value(file, "time_msc")},
                    {"spread_points", quote_value(file, "spread")}};
      }
      if (auto fb = file.find("bars"); fb != file.end()) bars = std::move(*fb);
      std::string file_symbol = base::json_str(file, "symbol");
      if (!live_symbol_matches_preferred(file_symbol, preferred) || !bars.is_array() || bars.size() < 40)
        return std::nullopt;
      view_symbol = upper_trim(file_symbol);
      quote_origin = "root";
      min_bars = 40;
    }
    // 4. Bars and quote.
    if (!bars.is_array() || bars.size() < min_bars) return std::nullopt;
    std::vector<double> closes, highs, lows, spreads;
    for (const auto& b : bars) {
      closes.push_back(number_at(b, "close"));
      highs.push_back(number_at(b, "high"));
      lows.push_back(number_at(b, "low"));
      spreads.push_back(number_at(b, "spread"));
    }
    double bid = number_at(tick, "bid");
    double ask = number_at(tick, "ask");
    if (!(bid > 0) || !(ask > 0)) return std::nullopt;

    // 5. Data delay.
    double now_ms = static_cast<double>(base::now_epoch_ms());
    double time_msc = 0;
    try {
      time_msc = number_at(tick, "time_msc");
    } catch (const Unreadable&) {
      // Silent by design: an unreadable tick time gives no delay figure.
      time_msc = 0;
    }
    Json delay = nullptr;
    if (time_msc >= 1e12 && time_msc <= now_ms + 86'400'000.0 && now_ms - time_msc <= 180'000.0) {
      delay = std::max(0.0, now_ms - time_msc);
    } else {
      std::optional<double> freshest;
      const Json& last = bars.back();
      if (last.is_object() && last.contains("time") && last["time"].is_number()) {
        double t = last["time"].get<double>();
        if (t >= 1e9 && t <= now_ms / 1000.0 + 86'400.0) freshest = t * 1000.0;
      }
      if (auto m = base::file_mtime_epoch(snapshot_path)) freshest = std::max(freshest.value_or(*m * 1000.0), *m * 1000.0);
      if (freshest) delay = std::max(0.0, now_ms - *freshest);
    }

    // 6. Deviation.
    double last_close = closes.back();
    double mid = (bid + ask) / 2;
    double deviation = last_close > 0 ? std::fabs(mid - last_close) / last_close * 10'000.0 : 0.0;

    // 7. Indicators.
    std::size_t n = closes.size();
    double ema9 = ema_last(closes, 80, 9);
    double ema21 = ema_last(closes, 120, 21);
    std::vector<double> macd_series;
    for (std::size_t i = std::max<std::size_t>(1, n >= 30 ? n - 30 : 0); i < n; ++i)
      macd_series.push_back(ema_window(closes, 0, i + 1, 12) - ema_window(closes, 0, i + 1, 26));
    double macd = macd_series.empty() ? 0.0 : macd_series.back();
    double macd_signal = macd_series.size() >= 9 ? ema_window(macd_series, 0, macd_series.size(), 9) : macd;
    double bb_mid = 0;
    {
      std::size_t k = std::min<std::size_t>(20, n);
      for (std::size_t i = n - k; i < n; ++i) bb_mid += closes[i];
      bb_mid = k ? bb_mid / static_cast<double>(k) : 0.0;
    }
    double atr14 = true_range_mean14(highs, lows, closes);

    // 8. Votes and plan.
    PlanVotes votes = plan_votes(ema9, ema21, macd, macd_signal, last_close, bb_mid);
    double floor_dist = 1.0;
    try {
      floor_dist = 100.0 * get_point(symbol);
    } catch (...) {
      // Silent by design: the floor is 1.0 when the point size cannot be
      // had, and the live source logs nothing.
      floor_dist = 1.0;
    }
    auto [action, side, confidence, entry, stop, target] =
        plan_levels(votes, bid, ask, atr14, floor_dist, 3 * floor_dist);
    Json& evidence = votes.evidence;
    auto r6 = [](double x) { return base::round_half_even(x, 6); };
    if (action == Action::open) {
      entry = r6(entry);
      stop = r6(stop);
      target = r6(target);
      if (side == Side::buy) {
        if (stop >= entry) stop = r6(entry - 1.5 * atr14);
        if (target <= entry) target = r6(entry + 2 * atr14);
      } else {
        if (stop <= entry) stop = r6(entry + 1.5 * atr14);
        if (target >= entry) target = r6(entry - 2 * atr14);
      }
    }

    // 9. Account equity.
    double equity = 0;
    if (auto acc = file.find("account"); acc != file.end() && acc->is_object()) {
      try {
        equity = number_at(*acc, "equity");
      } catch (const Unreadable&) {
        // Silent by design: an unreadable equity falls back to the terminal's.
        equity = 0;
      }
    }
    if (!(equity > 0)) equity = platform::terminal_equity_or_zero();

    // Positions.
    Json positions = Json::array();
    if (auto p = file.find("positions"); p != file.end() && p->is_array() && !p->empty()) positions = *p;
    else if (auto pa = file.find("positions_all"); pa != file.end() && pa->is_array()) positions = *pa;
    long long positions_count = 0;
    if (!positions.empty()) {
      positions_count = static_cast<long long>(positions.size());
    } else if (file.contains("count")) {
      positions_count = base::whole_part(number_at(file, "count")).value_or(0);
    } else if (file.contains("positions_count")) {
      positions_count = base::whole_part(number_at(file, "positions_count")).value_or(0);
    }

    // 11. Assemble.
    std::string tf = base::trim(base::json_str(file, "timeframe"));
    if (tf.empty()) tf = base::trim(timeframe);
    if (tf.empty()) tf = "M5";
    tf = base::to_upper(tf);
    std::string rec_symbol = view_symbol.empty() ? symbol : view_symbol;
    std::vector<double> last_spreads(spreads.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(120, n)),
                                     spreads.end());
    std::string now_iso = base::fmt_iso_utc(base::now());

    Json market = Json::object();
    market["market_data_delay_ms"] = delay;
    market["missing_bars"] = 0;
    market["tick_bar_deviation_bps"] = base::round_half_even(deviation, 4);
    market["spread_points"] = number_at(tick, "spread_points");
    market["spread_p90_30m"] = percentile_90(last_spreads);
    market["server_time"] = now_iso;
    market["symbol"] = rec_symbol;
    market["timeframe"] = tf;
    market["quote_origin"] = quote_origin.empty() ? "unknown" : quote_origin;
    market["bid"] = bid;
    market["ask"] = ask;

    Json plan = Json::object();
    plan["signal_id"] = "ea_live_" + symbol + "_" + std::to_string(base::now_epoch_s());
    plan["symbol"] = symbol;
    plan["timeframe"] = timeframe;
    plan["action"] = to_text(action);
    plan["side"] = to_text(side);
    plan["regime"] = action == Action::open ? "TREND" : "UNCERTAIN";
    plan["confidence"] = base::round_half_even(confidence, 4);
    plan["risk_per_trade_pct"] = 0.6;
    plan["volume_lots"] = 0.1;
    plan["risk_flags"] = Json::array({"EA_LIVE_SOURCE_CONNECTED"});
    plan["evidence"] = evidence;
    plan["invalidations"] = Json::array();
    plan["valid_until"] = now_iso;
    plan["indicators"] = Json{{"ema9", r6(ema9)},       {"ema21", r6(ema21)},   {"macd", r6(macd)},
                              {"macd_signal", r6(macd_signal)}, {"bb_mid", r6(bb_mid)}, {"atr14", r6(atr14)}};
    if (action == Action::open) {
      plan["entry_price"] = entry;
      plan["sl_price"] = stop;
      plan["tp_price"] = target;
    }

    Json rec = Json::object();
    rec["symbol"] = rec_symbol;
    rec["timeframe"] = tf;
    rec["tick"] = tick;
    rec["bars"] = std::move(bars);
    rec["positions_all"] = positions;
    rec["positions_count"] = positions_count;
    rec["market"] = market;
    rec["account"] = Json{{"current_open_positions", positions_count},
                          {"daily_realized_loss_pct", 0},
                          {"consecutive_losses", 0},
                          {"equity", equity}};
    rec["agent"] = Json{{"agent_timeout_ms", 0}, {"risk_level", "MEDIUM"}, {"side_conflict_with_regime", false}};
    rec["runtime_feedback"] =
        Json{{"ack_timeout_count_5m", 0}, {"slippage_points_p95_15m", 0}, {"daily_token_usage_pct", 0}};
    rec["ai_trade_plan"] = plan;
    return rec;
  } catch (const Unreadable&) {
    // Silent by design: a snapshot with an unreadable number is no snapshot;
    // the live source logs nothing and the next poll reads again.
    return std::nullopt;
  } catch (const Json::exception&) {
    // Silent by design, the same: a value of the wrong kind.
    return std::nullopt;
  }
}

}  // namespace pelmora::bridge
