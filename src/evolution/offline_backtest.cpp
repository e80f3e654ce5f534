/*
 * Replays a rule-based strategy over price bars and scores the result. Bars are held as parallel
 * columns, `defined_indicators` computes the indicators and drops the rows where one is undefined,
 * and `backtest_strategy` then walks the remaining rows, asking `detect_signal` for entries and
 * holding at most one trade until its stop or target is reached. Closed trades are booked by
 * regime and by side, and a run with enough of them gets a score scaled by a factor from the
 * ledger's mean P&L. An indicator table points to its bar table, so the bars must outlive it.
 */
#include "evolution/offline_backtest.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "indicators/training_indicators.hpp"

namespace pelmora::evolution {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kContractValue = 10.0;  // 0.1 lot of 100 ounces per price unit
// Used as the ATR when a row has none: with `sl_atr` 2 the stop then lies 6.0 from the entry.
constexpr double kAbsentAtr = 3.0;
constexpr double kTrendConfidence = 0.7;
constexpr double kRangeConfidence = 0.65;
// A strategy with fewer ledger rows than this keeps the neutral factor 1.0, so one or two trades
// cannot shift a score.
constexpr int kMinLedgerGroup = 3;
constexpr std::uintmax_t kMaxLedgerBytes = std::uintmax_t(512) * 1024 * 1024;

double round_to(double x, int digits) { return base::round_half_even(x, digits); }

// A whole number where nothing was added (the form an untouched total has
// in the written statistics), else the sum.
Json money(double value, bool touched) { return touched ? Json(value) : Json(0); }

// The column is dereferenced unchecked, so the caller must have established that it exists, as
// `from_frame` does.
double column_value(const base::DataFrame& frame, std::size_t row, std::optional<std::size_t> col) {
  return frame.rows[row][*col];
}

// A value that is set but not a finite number throws instead of falling back, so a bad parameter
// is not silently replaced by the default.
int span_of(const Json& params, const char* key, int fallback) {
  const Json* v = base::json_find_set(params, key);
  if (!v) return fallback;
  auto n = base::json_to_number(*v);
  if (!n || !std::isfinite(*n)) throw std::invalid_argument(std::string(key) + " is not a number");
  // The range check must precede the cast, because converting a double that does not fit an int is
  // undefined behaviour. The cast drops the fraction: 12.9 becomes 12.
  if (std::fabs(*n) > 1e6) throw std::invalid_argument(std::string(key) + " is out of range");
  return static_cast<int>(*n);
}

double number_of(const Json& params, const char* key, double fallback) {
  const Json* v = base::json_find_set(params, key);
  if (!v) return fallback;
  auto n = base::json_to_number(*v);
  if (!n || !std::isfinite(*n)) throw std::invalid_argument(std::string(key) + " is not a number");
  return *n;
}

// Called twice for a closed trade, once for its regime and once for its side, so the regime
// buckets and the side buckets each add up to the same trades.
void book(Bucket& b, bool win, double pnl) {
  (win ? b.wins : b.losses) += 1;
  b.pnl += pnl;
}

}  // namespace

// ---- tables ----

void BarTable::push(std::string label, double o, double h, double l, double c) {
  // The columns must grow together, since one index addresses the same bar in all of them.
  labels.push_back(std::move(label));
  open.push_back(o);
  high.push_back(h);
  low.push_back(l);
  close.push_back(c);
}

// The indices are not range-checked and must be below the table's size. Their order is kept, and a
// repeated index repeats the bar.
BarTable BarTable::select(const std::vector<std::uint32_t>& rows) const {
  BarTable t;
  t.labels.reserve(rows.size());
  t.open.reserve(rows.size());
  t.high.reserve(rows.size());
  t.low.reserve(rows.size());
  t.close.reserve(rows.size());
  for (std::uint32_t r : rows) t.push(labels[r], open[r], high[r], low[r], close[r]);
  return t;
}

BarTable BarTable::prefix(std::size_t n) const {
  // Capping `n` makes a request beyond the end return the whole table instead of reading past the
  // columns.
  n = std::min(n, size());
  BarTable t;
  t.labels.assign(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(n));
  t.open.assign(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(n));
  t.high.assign(high.begin(), high.begin() + static_cast<std::ptrdiff_t>(n));
  t.low.assign(low.begin(), low.begin() + static_cast<std::ptrdiff_t>(n));
  t.close.assign(close.begin(), close.begin() + static_cast<std::ptrdiff_t>(n));
  return t;
}

BarTable BarTable::from_frame(const base::DataFrame& frame) {
  auto o = frame.column_index("Open"), h = frame.column_index("High"), l = frame.column_index("Low"),
       c = frame.column_index("Close");
  if (!o || !h || !l || !c) throw std::invalid_argument("bar table needs the columns Open, High, Low and Close");
  BarTable t;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const double hi = column_value(frame, i, h), lo = column_value(frame, i, l), cl = column_value(frame, i, c);
    // A row without a full price range cannot be replayed; NaN would also
    // stay in every average after it.
    if (!std::isfinite(hi) || !std::isfinite(lo) || !std::isfinite(cl)) continue;
    double op = column_value(frame, i, o);
    // A row that lacks just its open price is kept with the close in its place.
    if (!std::isfinite(op)) op = cl;
    t.push(frame.index[i], op, hi, lo, cl);
  }
  return t;
}

IndicatorTable compute_indicators(const BarTable& bars, int ema_short, int ema_long) {
  IndicatorTable t;
  // Just the address is kept, not a copy. Passing a temporary, or destroying the bars while the
  // table is in use, would leave this pointer dangling.
  t.source = &bars;
  t.row.resize(bars.size());
  // At first row i belongs to bar i. `drop_undefined` later removes entries, after which this list
  // is what links an indicator row back to its bar.
  for (std::size_t i = 0; i < bars.size(); ++i) t.row[i] = static_cast<std::uint32_t>(i);
  auto ind = indicators::training_indicators(bars.high, bars.low, bars.close, ema_short, ema_long);
  t.ema_short = std::move(ind.ema_short);
  t.ema_long = std::move(ind.ema_long);
  t.rsi14 = std::move(ind.rsi14);
  t.atr14 = std::move(ind.atr14);
  t.adx = std::move(ind.adx);
  t.bb_upper = std::move(ind.bb_upper);
  t.bb_lower = std::move(ind.bb_lower);
  return t;
}

// Taking the table by value lets it be compacted in place. `row` and all indicator columns must be
// cut identically, or values would be paired with the wrong bars.
IndicatorTable drop_undefined(IndicatorTable t) {
  const std::size_t n = t.size();
  auto defined = [&](std::size_t j) {
    return !(std::isnan(t.ema_short[j]) || std::isnan(t.ema_long[j]) || std::isnan(t.rsi14[j]) ||
             std::isnan(t.atr14[j]) || std::isnan(t.adx[j]) || std::isnan(t.bb_upper[j]) || std::isnan(t.bb_lower[j]));
  };
  const std::array<std::vector<double>*, 7> cols{&t.ema_short, &t.ema_long, &t.rsi14,   &t.atr14,
                                                 &t.adx,       &t.bb_upper, &t.bb_lower};
  // The usual table is undefined only at its start (the Bollinger window):
  // the defined rest moves forward as one block.
  std::size_t first = 0;
  while (first < n && !defined(first)) ++first;
  std::size_t j = first;
  while (j < n && defined(j)) ++j;
  // True when no gap follows the first defined row. A table with no defined row also ends here,
  // with `first` equal to `n`, and becomes empty.
  if (j == n) {
    const auto cut = static_cast<std::ptrdiff_t>(first);
    t.row.erase(t.row.begin(), t.row.begin() + cut);
    for (auto* col : cols) col->erase(col->begin(), col->begin() + cut);
    return t;
  }
  // Otherwise the kept rows move forward one by one, keeping their order.
  std::size_t k = 0;
  // `k` never runs ahead of `j`, so a row is overwritten only after it has been read. With rows 2
  // and 4 of 0 to 4 undefined, rows 0, 1 and 3 end up at 0, 1 and 2.
  for (j = 0; j < n; ++j) {
    if (!defined(j)) continue;
    t.row[k] = t.row[j];
    for (auto* col : cols) (*col)[k] = (*col)[j];
    ++k;
  }
  t.row.resize(k);
  for (auto* col : cols) col->resize(k);
  return t;
}

IndicatorTable defined_indicators(const BarTable& bars, int ema_short, int ema_long) {
  return drop_undefined(compute_indicators(bars, ema_short, ema_long));
}

// ---- parameters and signals ----

RuleParams RuleParams::from_json(const Json& params) {
  RuleParams p;
  // Anything but an object gives the default parameters, whereas an object with a malformed entry
  // throws from the readers below.
  if (!params.is_object()) return p;
  p.ema_short = span_of(params, "ema_short", p.ema_short);
  p.ema_long = span_of(params, "ema_long", p.ema_long);
  p.sl_atr = number_of(params, "sl_atr", p.sl_atr);
  p.tp_atr = number_of(params, "tp_atr", p.tp_atr);
  return p;
}

// The keys match those `from_json` reads, so the written parameters can be loaded again.
Json RuleParams::to_json() const {
  return Json{{"ema_short", ema_short}, {"ema_long", ema_long}, {"sl_atr", sl_atr}, {"tp_atr", tp_atr}};
}

// The threshold itself already counts as a trend. These are the two regimes a backtest can meet,
// which is why its statistics have exactly two regime buckets.
market::Regime detect_regime(double adx) { return adx >= kTrendAdx ? market::Regime::weak_trend : market::Regime::ranging; }

// `j` is a position in the indicator table. Once undefined rows have been dropped, it is no longer
// the position of the bar.
IndicatorRow indicator_row(const IndicatorTable& t, std::size_t j) {
  return IndicatorRow{t.close(j), t.ema_short[j], t.ema_long[j], t.rsi14[j], t.atr14[j],
                      t.adx[j],   t.bb_upper[j],  t.bb_lower[j]};
}

// The regime picks the rule set: trends are followed in the direction of the averages, while
// ranges are traded back from the Bollinger bands. Comparisons with NaN are false, so an undefined
// RSI, or an undefined average in a trend, yields no signal.
RuleSignal detect_signal(const IndicatorRow& r, const RuleParams& p) {
  RuleSignal s;
  s.regime = detect_regime(std::isnan(r.adx) ? 0.0 : r.adx);
  const double atr = std::isnan(r.atr14) ? kAbsentAtr : r.atr14;
  const bool trend = market::regime_family(s.regime) == "trend";
  const double rsi = r.rsi14;
  if (trend) {
    if (r.ema_short > r.ema_long && rsi > 40 && rsi < 70 && r.close >= r.ema_short) {
      s.side = core::Side::buy;
      s.confidence = kTrendConfidence;
    } else if (r.ema_short < r.ema_long && rsi > 30 && rsi < 60 && r.close <= r.ema_short) {
      s.side = core::Side::sell;
      s.confidence = kTrendConfidence;
    }
  } else {
    // The close must have reached the band as well as the RSI limit. The test for a positive band
    // rejects one that is zero or negative.
    if (rsi <= 30 && r.close <= r.bb_lower && r.bb_lower > 0) {
      s.side = core::Side::buy;
      s.confidence = kRangeConfidence;
    } else if (rsi >= 70 && r.close >= r.bb_upper && r.bb_upper > 0) {
      s.side = core::Side::sell;
      s.confidence = kRangeConfidence;
    }
  }
  if (s.side == core::Side::none) return s;
  s.action = core::Action::open;
  const double stop = p.sl_atr * atr, target = p.tp_atr * atr;
  const bool buy = s.side == core::Side::buy;
  // Prices are rounded only after the full-precision distances are applied. A close of 2000 with
  // ATR 4, `sl_atr` 1.5 and `tp_atr` 3 gives a buy the stop 1994 and target 2012, and a sell 2006
  // and 1988.
  s.entry = round_to(r.close, 3);
  s.sl = round_to(buy ? r.close - stop : r.close + stop, 3);
  s.tp = round_to(buy ? r.close + target : r.close - target, 3);
  return s;
}

Json RuleSignal::to_json() const {
  Json j{{"action", core::to_text(action)}};
  // Without an entry just the action is written, because the price fields carry no meaning then.
  if (action != core::Action::open) return j;
  j["side"] = core::to_text(side);
  j["regime"] = market::to_text(regime);
  j["entry"] = entry;
  j["sl"] = sl;
  j["tp"] = tp;
  j["confidence"] = confidence;
  return j;
}

Json TradeRecord::to_json() const {
  return Json{{"side", core::to_text(side)}, {"regime", market::to_text(regime)}, {"entry", entry},
              {"sl", sl},                    {"tp", tp},                          {"timestamp", timestamp},
              {"outcome", win ? "WIN" : "LOSS"}, {"pnl", pnl},                    {"close_bar", close_bar}};
}

Json Bucket::to_json() const { return Json{{"wins", wins}, {"losses", losses}, {"pnl", money(pnl, wins + losses > 0)}}; }

Json BacktestStats::to_json(bool with_trades) const {
  Json j{{"total_trades", total_trades},
         {"wins", wins},
         {"losses", losses},
         {"total_pnl", money(total_pnl, total_trades > 0)},
         {"win_rate", total_trades > 0 ? Json(win_rate) : Json(0)},
         {"by_regime", {{market::to_text(market::Regime::weak_trend), weak_trend.to_json()},
                        {market::to_text(market::Regime::ranging), ranging.to_json()}}},
         {"by_side", {{core::to_text(core::Side::buy), buy.to_json()}, {core::to_text(core::Side::sell), sell.to_json()}}},
         {"score", scored ? Json(score) : Json(static_cast<int>(kUnscored))}};
  // These keys exist only for a scored run, so a reader must not expect them beside the unscored
  // marker.
  if (scored) {
    j["raw_score"] = raw_score;
    j["ledger_factor"] = ledger_factor;
  }
  if (with_trades) {
    Json list = Json::array();
    for (const auto& t : trades) list.push_back(t.to_json());
    j["trades_list"] = std::move(list);
  }
  return j;
}

// ---- ledger ----

std::map<std::string, double> load_ledger_correction_factors(const fs::path& ledger) {
  std::map<std::string, double> out;
  auto text = base::read_text_capped(ledger, kMaxLedgerBytes);
  if (!text) return out;
  struct Group {
    double sum = 0.0;
    int count = 0;
  };
  std::map<std::string, Group> groups;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    pos = end + 1;
    if (base::trim(line).empty()) continue;
    auto row = base::parse_json(line);
    if (!row || !row->is_object()) continue;
    // Entry rows carry P&L 0 and are not trades.
    if (auto a = core::action_from_text(base::json_text_or(*row, "action")); a && *a == core::Action::open) continue;
    double pnl = 0.0;
    if (const Json* v = base::json_find(*row, "pnl"); v && !base::json_blank(v)) {
      auto n = base::json_to_number(*v, false);
      // Just this row is skipped, and it does not count towards the group. A blank or absent P&L
      // does count, as 0.
      if (!n || !std::isfinite(*n)) continue;
      pnl = *n;
    }
    Group& g = groups[base::json_text_or(*row, "strategy_id", "default")];
    g.sum += pnl;
    ++g.count;
  }
  for (const auto& [id, g] : groups) {
    if (g.count < kMinLedgerGroup) {
      out[id] = 1.0;
      continue;
    }
    const double m = g.sum / g.count;
    // A mean of 100 would move the factor by 1.0 before the cap. A mean of +20 gives 1.2, +80 is
    // capped at 1.5, -30 gives 0.7 and -80 is held at 0.5.
    out[id] = m >= 0 ? std::min(1.5, 1.0 + m / 100.0) : std::max(0.5, 1.0 + m / 100.0);
  }
  return out;
}

double ledger_correction_factor(const std::map<std::string, double>& factors, const std::string& strategy_id) {
  auto it = factors.find(strategy_id);
  // An unknown strategy gets the neutral factor, so a missing ledger history leaves the score as
  // it was.
  return it == factors.end() ? 1.0 : it->second;
}

// ---- backtest ----

BacktestStats backtest_strategy(const IndicatorTable& table, const RuleParams& params) {
  return backtest_strategy(table, params, core::trading_ledger_path());
}

// In each pass the exit of an open trade is handled before a new entry, so a trade closed in this
// pass frees the slot for a signal on the same row.
BacktestStats backtest_strategy(const IndicatorTable& t, const RuleParams& params, const fs::path& ledger) {
  BacktestStats s;
  const std::size_t n = t.size();
  std::optional<TradeRecord> open;
  for (std::size_t j = 0; j < n; ++j) {
    // The second condition keeps the look at row `j + 1` inside the table.
    if (open && j + 1 < n) {
      const double hi = t.high(j + 1), lo = t.low(j + 1);
      TradeRecord& tr = *open;
      const bool buy = tr.side == core::Side::buy;
      std::optional<bool> win;
      if (buy) {
        // The stop is tested before the target. A bar that touches both counts as a loss, since
        // its high and low do not tell which came first.
        if (lo <= tr.sl) win = false;
        else if (hi >= tr.tp) win = true;
      } else {
        if (hi >= tr.sl) win = false;
        else if (lo <= tr.tp) win = true;
      }
      if (win) {
        const double exit = *win ? tr.tp : tr.sl;
        tr.win = *win;
        // The exit is taken at the exact stop or target price, not at the bar's extreme. A buy
        // from 2000 earns 120.0 at a target of 2012 and loses 60.0 at a stop of 1994.
        tr.pnl = round_to((buy ? exit - tr.entry : tr.entry - exit) * kContractValue, 2);
        tr.close_bar = t.label(j);
        ++s.total_trades;
        (*win ? s.wins : s.losses) += 1;
        s.total_pnl += tr.pnl;
        book(tr.regime == market::Regime::weak_trend ? s.weak_trend : s.ranging, *win, tr.pnl);
        book(buy ? s.buy : s.sell, *win, tr.pnl);
        // `tr` refers to the object inside `open`, so it has to be booked and moved out before the
        // reset destroys it.
        s.trades.push_back(std::move(tr));
        open.reset();
      }
    }
    if (!open) {
      const RuleSignal sig = detect_signal(indicator_row(t, j), params);
      if (sig.action == core::Action::open) {
        TradeRecord tr;
        tr.side = sig.side;
        tr.regime = sig.regime;
        tr.entry = sig.entry;
        tr.sl = sig.sl;
        tr.tp = sig.tp;
        tr.timestamp = t.label(j);
        open = std::move(tr);
      }
    }
  }
  // A trade still open after the last bar is dropped.
  s.total_pnl = round_to(s.total_pnl, 2);
  // A percentage from 0 to 100; the check avoids dividing by zero when no trade closed.
  s.win_rate = s.total_trades > 0 ? round_to(static_cast<double>(s.wins) / s.total_trades * 100.0, 2) : 0.0;
  // Below the minimum the run stays unscored and the ledger is not read at all.
  if (s.total_trades >= kMinScoredTrades) {
    // The logarithm lets the number of trades raise the score with diminishing effect. A total of
    // 200 at a 60 percent win rate over 20 trades gives 200 * 0.6 * ln 21, or 365.34.
    const double raw = s.total_pnl * (s.win_rate / 100.0) * std::log(1.0 + s.total_trades);
    const double factor = ledger_correction_factor(load_ledger_correction_factors(ledger));
    s.scored = true;
    s.raw_score = round_to(raw, 2);
    s.ledger_factor = round_to(factor, 4);
    // Computed from the unrounded product, so rounding is not applied twice. The 365.34 above with
    // a factor of 1.2 gives 438.41.
    s.score = round_to(raw * factor, 2);
  }
  return s;
}

}  // namespace pelmora::evolution
