/*
 * Builds a market snapshot from direct terminal calls. `connect` must succeed first, because
 * `snapshot` works only while a handle is held; `close` gives it up. Each snapshot fetches tick,
 * symbol properties, account and bars together, gives up if one is missing, then derives spread,
 * delay and deviation figures and hands the same bars to `mt5_live_trade_plan`. That function
 * keeps no state: it turns the closes, highs and lows into indicators, lets `plan_votes` and
 * `plan_levels` decide, and writes the result as JSON.
 */
#include "bridge/direct_live_source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/ea_live_source.hpp"
#include "bridge/terminal_clock.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

namespace {

double r(double x, int digits) { return base::round_half_even(x, digits); }

}  // namespace

int live_timeframe_code(const std::string& timeframe, const platform::Terminal& mt5) {
  // M1 to D1 are asked for by name; any other timeframe asks for M5.
  auto tf = timeframe_from_text(base::trim(timeframe)).value_or(Timeframe::m5);
  // W1 and MN1 are recognised as timeframes but not offered here, so they need their own step down
  // to M5.
  if (tf == Timeframe::w1 || tf == Timeframe::mn1) tf = Timeframe::m5;
  const std::string name = "TIMEFRAME_" + std::string(to_text(tf));
  // The terminal's own value for the name is preferred; the standard table answers only when it
  // has none.
  if (auto v = mt5.constant(name)) return *v;
  return *platform::standard_constant(name);
}

MT5LiveSource::MT5LiveSource(std::string symbol, std::string timeframe)
    : symbol_(std::move(symbol)), timeframe_(std::move(timeframe)) {}

bool MT5LiveSource::connect() {
  try {
    auto mt5 = platform::terminal();
    if (!mt5->available()) return false;
    if (!mt5->initialize()) return false;
    // Stored only after a successful start, so a held handle means an initialised terminal and
    // `connected` can go by the pointer alone.
    handle_ = std::move(mt5);
    return true;
  } catch (...) {
    // Silent by design: a failed connect is false, and the daemon reports it.
    return false;
  }
}

void MT5LiveSource::close() {
  if (!handle_) return;
  try {
    handle_->shutdown();
  } catch (...) {
    // Silent by design: shutdown errors are ignored.
  }
  // Dropped even when the shutdown threw, so a second `close` does nothing.
  handle_.reset();
}

Json mt5_live_trade_plan(const std::string& symbol, const std::string& timeframe, const std::vector<double>& closes,
                         const std::vector<double>& highs, const std::vector<double>& lows, double bid, double ask,
                         double point) {
  // A missing price step would shrink the point-based distances passed to `plan_levels` to zero.
  if (point <= 0) point = 0.01;
  const std::size_t n = closes.size();
  double ema9 = ema_last(closes, 80, 9);
  double ema21 = ema_last(closes, 120, 21);
  double macd = ema_last(closes, 120, 12) - ema_last(closes, 120, 26);
  std::vector<double> series;
  // Rebuilds the MACD as it stood at each of the last 30 bars, so a signal line can be drawn from
  // it. With 220 closes `i` runs from 190 to 219; with 20 it runs from 1 to 19. Testing `n` before
  // subtracting keeps the unsigned difference from wrapping.
  for (std::size_t i = std::max<std::size_t>(1, n >= 30 ? n - 30 : 0); i < n; ++i)
    series.push_back(ema_window(closes, 0, i + 1, 12) - ema_window(closes, 0, i + 1, 26));
  // Under nine values there is no signal line yet; using the MACD itself makes their difference
  // zero.
  double macd_signal = series.size() >= 9 ? ema_window(series, 0, series.size(), 9) : macd;
  double last = n ? closes.back() : 0.0;
  // With fewer than 20 closes the middle band equals the last close, so the two do not differ.
  double bb_mid = last;
  if (n >= 20) {
    double sum = 0;
    for (std::size_t i = n - 20; i < n; ++i) sum += closes[i];
    bb_mid = sum / 20.0;
  }
  double atr14 = true_range_mean14(highs, lows, closes);

  PlanVotes votes = plan_votes(ema9, ema21, macd, macd_signal, last, bb_mid);
  // The point counts become price distances: at a point of 0.01 they are 0.80 and 1.20.
  auto [action, side, confidence, entry, stop, target] =
      plan_levels(votes, bid, ask, atr14, 80 * point, 120 * point);
  // A reference into `votes`, whose content is moved into the plan below; do not read the evidence
  // from `votes` after that.
  Json& evidence = votes.evidence;

  std::string now = base::fmt_iso_utc(base::now());
  Json plan = Json::object();
  plan["signal_id"] = "live_" + symbol + "_" + std::to_string(base::now_epoch_s());
  plan["symbol"] = symbol;
  plan["timeframe"] = timeframe;
  plan["action"] = to_text(action);
  plan["side"] = to_text(side);
  plan["regime"] = action == Action::open ? "TREND" : "UNCERTAIN";
  plan["confidence"] = r(confidence, 4);
  plan["risk_per_trade_pct"] = 0.6;
  plan["volume_lots"] = 0.1;
  plan["risk_flags"] = Json::array({"LIVE_SOURCE_CONNECTED"});
  plan["evidence"] = std::move(evidence);
  plan["invalidations"] = Json::array();
  plan["valid_until"] = now;
  plan["indicators"] = {{"ema9", r(ema9, 6)},         {"ema21", r(ema21, 6)},   {"macd", r(macd, 6)},
                        {"macd_signal", r(macd_signal, 6)}, {"bb_mid", r(bb_mid, 6)}, {"atr14", r(atr14, 6)}};
  // Price keys exist only in an OPEN plan, so readers must check for them or for the action first.
  if (action == Action::open) {
    plan["entry_price"] = r(entry, 6);
    plan["sl_price"] = r(stop, 6);
    plan["tp_price"] = r(target, 6);
  }
  return plan;
}

std::optional<Json> MT5LiveSource::snapshot() {
  if (!handle_) return std::nullopt;
  const std::string symbol = symbol_.empty() ? std::string("XAUUSD") : base::to_upper(symbol_);
  const std::string timeframe = timeframe_.empty() ? std::string(to_text(Timeframe::m5)) : base::to_upper(timeframe_);
  std::optional<platform::Tick> tick;
  std::optional<platform::SymbolInfo> info;
  std::optional<platform::AccountInfo> account;
  std::optional<std::vector<platform::Rate>> rates;
  try {
    tick = handle_->symbol_info_tick(symbol);
    info = handle_->symbol_info(symbol);
    account = handle_->account_info();
    // Position 0 is the bar still forming, so the newest close moves with the market between
    // snapshots.
    rates = handle_->copy_rates_from_pos(symbol, live_timeframe_code(timeframe_, *handle_), 0, MT5_LIVE_BAR_COUNT);
  } catch (...) {
    // Silent by design: any missing answer of the terminal gives no
    // snapshot, without a message.
    return std::nullopt;
  }
  // Past this line there are at least 40 bars, which is what makes `closes.back()` below valid.
  if (!tick || !info || !account || !rates || rates->size() < MT5_LIVE_MIN_BARS) return std::nullopt;

  const double bid = tick->bid, ask = tick->ask, point = info->point;
  // Spread in price steps: bid 2400.10 and ask 2400.30 at a point of 0.01 give 20. A zero point
  // gives 0 instead of a division by zero.
  const double spread_points = point > 0 ? (ask - bid) / point : 0.0;

  Json bars = Json::array();
  // Plain copies of the bar columns for the indicator functions, filled in the same order as the
  // JSON bars.
  std::vector<double> closes, highs, lows, spreads;
  for (const auto& b : *rates) {
    Json bar = Json::object();
    bar["time"] = b.time;
    bar["open"] = b.open;
    bar["high"] = b.high;
    bar["low"] = b.low;
    bar["close"] = b.close;
    bar["tick_volume"] = b.tick_volume.value_or(0.0);
    bar["spread"] = b.spread.value_or(0.0);
    bars.push_back(std::move(bar));
    closes.push_back(b.close);
    highs.push_back(b.high);
    lows.push_back(b.low);
    // A bar without a spread shows 0 in the JSON but is left out here, so it cannot pull the
    // percentile down.
    if (b.spread) spreads.push_back(*b.spread);
  }
  double p90;
  if (!spreads.empty()) {
    // Only the newest 120 recorded spreads count, or all of them when there are fewer.
    std::vector<double> recent(spreads.size() > 120 ? spreads.end() - 120 : spreads.begin(), spreads.end());
    p90 = percentile_90(std::move(recent));
  } else {
    // With no recorded spread the current one stands in, raised to at least 1.0 so the reference
    // is never zero.
    p90 = std::max(r(spread_points, 2), 1.0);
  }

  // Stays null when the tick's stamp does not pass the bound below, so an unknown delay is not
  // mistaken for a delay of 0.
  Json delay = nullptr;
  if (tick->time_msc > 1'000'000'000'000LL) {
    // No age limit here; a tick stamped ahead of our clock beyond the
    // tolerance gives how far it lies ahead, so it reads as stale.
    const StampDelay d =
        terminal_stamp_delay(static_cast<double>(tick->time_msc), std::numeric_limits<double>::infinity());
    delay = static_cast<long long>(std::llround(d.delay_ms));
    if (d.judged == StampFreshness::clock_ahead)
      base::log_warning_once("[direct_live_source] quote stale: reason=" + std::string(to_text(d.judged)) +
                             ", the terminal stamps its ticks ahead of this machine's clock");
  }

  double last = closes.back();
  double mid = (bid + ask) / 2.0;
  // Distance of the quote's middle from the newest close in basis points: a middle of 2401.2
  // against a close of 2400 gives 1.2 / 2400 × 10000 = 5.
  double deviation = last > 0 ? std::fabs(mid - last) / last * 10000.0 : 0.0;

  Json market = Json::object();
  market["market_data_delay_ms"] = delay;
  market["missing_bars"] = 0;
  market["tick_bar_deviation_bps"] = r(deviation, 4);
  market["spread_points"] = r(spread_points, 2);
  market["spread_p90_30m"] = r(p90, 2);
  market["server_time"] = base::fmt_iso_utc(base::now());
  market["symbol"] = symbol;
  market["timeframe"] = timeframe;
  market["bid"] = bid;
  market["ask"] = ask;

  Json acct = Json::object();
  // Fixed zeros, not measurements: of the account fields only the equity comes from the terminal.
  acct["daily_realized_loss_pct"] = 0;
  acct["consecutive_losses"] = 0;
  acct["equity"] = account->equity;

  Json record = Json::object();
  record["symbol"] = symbol;
  record["timeframe"] = timeframe;
  record["bars"] = std::move(bars);
  record["market"] = std::move(market);
  record["account"] = std::move(acct);
  // These agent and feedback values are constants as well; they fill the snapshot's shape and say
  // nothing about the current run.
  record["agent"] = {{"agent_timeout_ms", 0}, {"risk_level", "MEDIUM"}, {"side_conflict_with_regime", false}};
  record["runtime_feedback"] = {
      {"ack_timeout_count_5m", 0}, {"slippage_points_p95_15m", 0}, {"daily_token_usage_pct", 0}};
  record["ai_trade_plan"] = mt5_live_trade_plan(symbol_, timeframe_, closes, highs, lows, bid, ask, point);
  return record;
}

}  // namespace pelmora::bridge
