/*
 * Replays a list of bars through a strategy plug-in, holding at most one trade at a time, and
 * reports the trades, the equity curve and its statistics. On each bar run() first tests the open
 * trade against that bar's high and low; when no trade is open, it shows the plug-in the bars so
 * far and fills an entry on the next bar. Every closed trade adds one point to the curve, which
 * the loss guard reads during the run and the drawdown and Sharpe functions read at its end. An
 * exception from the plug-in leaves run() without a report.
 */
#include "strategy/sandbox.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "base/log.hpp"

namespace pelmora::strategy {

namespace {

double r2(double x) { return base::round_half_even(x, 2); }

// A missing, null or unreadable price comes back as 0.0; has_price() is there to tell an absent
// key from a real value.
double price(const Json& bar, const char* key) {
  if (!bar.is_object()) return 0.0;
  auto it = bar.find(key);
  if (it == bar.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  // A price text that is not a number counts as missing.
  if (it->is_string()) return base::number_from_text(it->get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

bool has_price(const Json& bar, const char* key) {
  return bar.is_object() && bar.contains(key) && !bar.at(key).is_null();
}

// A level from a plan: a number, or a numeric text; anything else is absent.
std::optional<double> level(const Json& plan, const char* key) {
  if (!plan.is_object()) return std::nullopt;
  auto it = plan.find(key);
  if (it == plan.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return base::number_from_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

// The entry plan wins unless its level is absent or 0; then the exit plan's answer stands, even if
// that is absent too. An entry plan with sl 0 and an exit plan with sl 1.25 give 1.25.
std::optional<double> plan_level(const StrategyIntent& intent, const char* key) {
  auto e = level(intent.entry_plan, key);
  if (e && *e != 0.0) return e;
  return level(intent.exit_plan, key);
}

// The number is taken as it stands, with no change of unit. A fraction is cut off, and a text
// counts by its leading digits: "1500.7" gives 1500.
long long bar_time_ms(const Json& bar) {
  if (bar.is_object()) {
    auto it = bar.find("time");
    if (it != bar.end()) {
      if (it->is_number_integer()) return it->get<long long>();
      if (it->is_number()) return static_cast<long long>(it->get<double>());
      if (it->is_string()) {
        try {
          return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
          // A bar whose time is no number is stamped now, as a bar without
          // one is; the run never stops on a bar's time.
          base::log_warning_once("[sandbox] a bar time is not a number; such bars are stamped with the current time");
        }
      }
    }
  }
  return base::now_epoch_ms();
}

// One position, from entry to exit. The outcome stays empty and the exit fields stay zero until
// run() closes it; a level that is not set differs from a level of 0.
struct Trade {
  std::string side;  // as the plug-in wrote it
  bool long_side = false;  // BUY exactly; any other side trades short
  double entry = 0.0;
  long long entry_bar = 0;
  std::optional<double> sl;
  std::optional<double> tp;
  std::string strategy_id;
  double confidence = 0.0;
  std::string outcome;
  double exit = 0.0;
  long long exit_bar = 0;
  double pnl = 0.0;
};

}  // namespace

long long bars_per_day(const std::string& tf) {
  // The timeframe exactly as written; any other word counts as M5.
  switch (written_exactly(timeframe_from_text(tf), tf).value_or(Timeframe::m5)) {
    case Timeframe::m1: return 1440;
    case Timeframe::m15: return 96;
    case Timeframe::m30: return 48;
    case Timeframe::h1: return 24;
    case Timeframe::h4: return 6;
    case Timeframe::d1: return 1;
    default: return 288;  // M5, and W1 and MN1, which the sandbox does not know
  }
}

// The largest fall from a running peak, in percent of that peak: 100, 120, 90, 130 gives (120 -
// 90) / 120 = 25. An empty curve gives 0, and a peak that is not positive is skipped because it
// cannot be divided by.
double equity_max_drawdown_pct(const std::vector<double>& curve) {
  double peak = 0.0;
  bool have_peak = false;
  double worst = 0.0;
  for (double v : curve) {
    if (!have_peak || v > peak) {
      peak = v;
      have_peak = true;
    }
    if (peak > 0.0) worst = std::max(worst, (peak - v) / peak * 100.0);
  }
  return r2(worst);
}

// Mean over standard deviation of the step returns, dividing by the full count, times the root of
// bars per day * 252 (H1: root of 6048, about 77.8). Steps that start from zero or negative equity
// are left out. Too few points, a zero mean or no spread gives 0.
double equity_sharpe_ratio(const std::vector<double>& curve, const std::string& timeframe) {
  if (curve.size() < 2) return 0.0;
  std::vector<double> rets;
  for (size_t i = 1; i < curve.size(); ++i)
    if (curve[i - 1] > 0.0) rets.push_back((curve[i] - curve[i - 1]) / curve[i - 1]);
  if (rets.empty()) return 0.0;
  double mean = 0.0;
  for (double r : rets) mean += r;
  mean /= static_cast<double>(rets.size());
  if (mean == 0.0) return 0.0;
  double var = 0.0;
  for (double r : rets) var += (r - mean) * (r - mean);
  double sd = std::sqrt(var / static_cast<double>(rets.size()));
  if (sd == 0.0) return 0.0;
  return r2(mean / sd * std::sqrt(static_cast<double>(bars_per_day(timeframe)) * 252.0));
}

// Bars that are not an array become an empty one, so run() still returns a report. The null test
// must come before manifest(), which is called through the pointer.
StrategySandbox::StrategySandbox(StrategyPluginPtr plugin, Json bars, SandboxParams params)
    : plugin_(std::move(plugin)), bars_(bars.is_array() ? std::move(bars) : Json::array()), params_(std::move(params)) {
  if (!plugin_) throw std::invalid_argument("sandbox needs a plug-in");
  manifest_ = plugin_->manifest();
}

Json StrategySandbox::run() {
  const StrategyManifest m = plugin_->manifest();
  StrategyInitContext ctx;
  ctx.strategy_id = m.strategy_id;
  ctx.strategy_version = m.version;
  ctx.config_revision = "sandbox";
  ctx.symbol = params_.symbol;
  ctx.timeframe = params_.timeframe;
  ctx.mode = "sandbox";
  plugin_->initialize(ctx);

  // Signed on purpose of the bounds below: with no bars, n - 1 is -1 and the loop is skipped,
  // where an unsigned count would wrap.
  const auto n = static_cast<long long>(bars_.size());
  std::vector<Trade> trades;
  std::optional<Trade> open;
  std::vector<double> curve{params_.initial_capital};
  Json guard_events = Json::array();
  bool guards_tripped = false;

  // Rounded per trade, so the curve and the totals add up rounded amounts. A long from 100 to 102
  // with contract size 100 and 0.1 lots makes 2 * 100 * 0.1 = 20.
  auto pnl_of = [&](const Trade& t) {
    double d = t.long_side ? t.exit - t.entry : t.entry - t.exit;
    return r2(d * params_.contract_size * params_.lots);
  };
  // Counts back from the latest trade to the first one that is not a loss, so a single win resets
  // the streak.
  auto loss_streak = [&] {
    long long s = 0;
    for (auto it = trades.rbegin(); it != trades.rend() && it->outcome == "LOSS"; ++it) ++s;
    return s;
  };

  // Null when the plug-in does not keep a run's bars; it is then asked through
  // on_market_snapshot() instead.
  auto* run_plugin = dynamic_cast<RunBarsPlugin*>(plugin_.get());
  Json run_bars = Json::array();
  std::size_t run_kept = 0;
  // Stops before the last bar because an entry decided on bar i is filled on bar i + 1. A warm-up
  // below 1 counts as 1.
  for (long long i = std::max<long long>(params_.warmup_bars, 1); i < n - 1; ++i) {
    const Json& bar = bars_[static_cast<size_t>(i)];
    if (open) {
      Trade& t = *open;
      bool closed = false;
      // Levels are tested only when at least one is set and no set level is zero or negative.
      // Otherwise the trade stays open to the end of the run and blocks further entries.
      bool live = (t.sl || t.tp) && !(t.sl && *t.sl <= 0.0) && !(t.tp && *t.tp <= 0.0);
      if (live) {
        double hi = price(bar, "high"), lo = price(bar, "low");
        if (t.long_side) {
          // The stop is tested before the target, so a bar that reaches both counts as a loss: a
          // long with sl 99 and tp 102 on a bar from 98 to 103 exits at 99. The fill is the level
          // itself, even if the bar opened beyond it.
          if (t.sl && lo <= *t.sl) {
            t.outcome = "LOSS", t.exit = *t.sl, closed = true;
          } else if (t.tp && hi >= *t.tp) {
            t.outcome = "WIN", t.exit = *t.tp, closed = true;
          }
        } else {
          if (t.sl && hi >= *t.sl) {
            t.outcome = "LOSS", t.exit = *t.sl, closed = true;
          } else if (t.tp && lo <= *t.tp) {
            t.outcome = "WIN", t.exit = *t.tp, closed = true;
          }
        }
      }
      if (closed) {
        t.exit_bar = i;
        t.pnl = pnl_of(t);
        trades.push_back(t);
        // With the trade gone, the plug-in may be asked for a new entry on this same bar.
        open.reset();
        curve.push_back(curve.back() + trades.back().pnl);
        if (params_.stop_trading_on) {
          long long streak = loss_streak();
          double dd = equity_max_drawdown_pct(curve);
          // Checked only when a trade closes. The streak trips on reaching its limit, the drawdown
          // only on passing it. No trade is open at this point, so the break leaves nothing to
          // settle below.
          if (streak >= params_.max_consecutive_losses || dd > params_.max_drawdown_pct) {
            guard_events.push_back({{"bar", i},
                                    {"reason", "loss guard tripped"},
                                    {"consecutive_losses", streak},
                                    {"drawdown_pct", dd}});
            guards_tripped = true;
            break;
          }
        }
      }
    }
    if (!open) {
      MarketSnapshot snap;
      snap.symbol = params_.symbol;
      snap.timeframe = params_.timeframe;
      snap.timestamp_ms = bar_time_ms(bar);
      // The bars so far grow by the new ones only; a plug-in that keeps a
      // run's bars is sent only those it has not seen.
      while (static_cast<long long>(run_bars.size()) <= i) run_bars.push_back(bars_[run_bars.size()]);
      // The list ends at bar i, so the plug-in sees nothing of later bars. It is moved into the
      // snapshot rather than copied, which would cost more on each step.
      snap.bars = std::move(run_bars);
      snap.mid = price(bar, "close");
      snap.indicators = {{"bar_index", i}};
      snap.session_mode = "NORMAL";
      StrategyIntent intent =
          run_plugin ? run_plugin->on_run_step(snap, run_kept) : plugin_->on_market_snapshot(snap);
      // The list must come back after the call, or the next step would not continue from it.
      // run_kept is the count already shown: asked at bar 10 it is 11, and if the next question
      // comes at bar 15, bars 11 to 15 are new.
      run_bars = std::move(snap.bars);
      run_kept = run_bars.size();
      // An entry: OPEN, or a side's word as the action, exactly as written.
      const auto entry_side = written_exactly(side_from_text(intent.action), intent.action);
      if (written_exactly(action_from_text(intent.action), intent.action) == Action::open ||
          (entry_side && is_entry_side(*entry_side))) {
        const Json& next = bars_[static_cast<size_t>(i + 1)];
        Trade t;
        t.side = intent.side;
        t.long_side = intent.side == Side::buy;
        // Filled at the next bar's open, or at its close when it has no open. The next pass tests
        // that same bar, so a trade can end on the bar it began on.
        t.entry = has_price(next, "open") ? price(next, "open") : price(next, "close");
        t.entry_bar = i + 1;
        t.sl = plan_level(intent, "sl");
        t.tp = plan_level(intent, "tp");
        t.strategy_id = intent.strategy_id;
        t.confidence = intent.confidence;
        open = t;
      }
    }
  }
  // A trade still open is settled at the last bar's close. Its outcome follows the sign of the
  // result, and a result of exactly 0 counts as a loss.
  if (open) {
    Trade t = *open;
    t.exit = price(bars_[static_cast<size_t>(n - 1)], "close");
    t.exit_bar = n - 1;
    t.pnl = pnl_of(t);
    t.outcome = t.pnl > 0.0 ? "WIN" : "LOSS";
    trades.push_back(t);
    curve.push_back(curve.back() + t.pnl);
  }

  long long wins = 0, losses = 0;
  double total = 0.0, win_sum = 0.0, loss_sum = 0.0;
  for (const auto& t : trades) {
    total += t.pnl;
    if (t.outcome == "WIN") ++wins, win_sum += t.pnl;
    if (t.outcome == "LOSS") ++losses, loss_sum += t.pnl;
  }
  const auto count = static_cast<long long>(trades.size());
  double win_rate = count ? r2(static_cast<double>(wins) / static_cast<double>(count) * 100.0) : 0.0;
  double total_pnl = r2(total);
  // Below min_trades the score is 0. Otherwise a total of 500 at a 60% win rate over 9 trades
  // gives 500 * 0.6 * ln(10), about 690.78.
  double score = count >= params_.min_trades
                     ? r2(total_pnl * (win_rate / 100.0) * std::log(1.0 + static_cast<double>(count)))
                     : 0.0;
  Json trade_rows = Json::array();
  for (const auto& t : trades)
    trade_rows.push_back({{"side", t.side},
                          {"entry", t.entry},
                          {"exit", t.exit},
                          {"sl", base::json_or_null(t.sl)},
                          {"tp", base::json_or_null(t.tp)},
                          {"pnl", t.pnl},
                          {"outcome", t.outcome},
                          {"entry_bar", t.entry_bar},
                          {"exit_bar", t.exit_bar}});
  Json report = Json::object();
  report["total_trades"] = count;
  report["wins"] = wins;
  report["losses"] = losses;
  report["total_pnl"] = total_pnl;
  report["win_rate"] = win_rate;
  report["max_drawdown_pct"] = equity_max_drawdown_pct(curve);
  report["sharpe_ratio"] = equity_sharpe_ratio(curve, params_.timeframe);
  report["avg_win"] = wins ? r2(win_sum / static_cast<double>(wins)) : 0.0;
  report["avg_loss"] = losses ? r2(loss_sum / static_cast<double>(losses)) : 0.0;
  // Also 0 when there were no losses, so a 0 here does not by itself mean a poor run.
  report["profit_factor"] = loss_sum != 0.0 ? r2(win_sum / std::fabs(loss_sum)) : 0.0;
  report["score"] = score;
  report["guards_tripped"] = guards_tripped;
  report["guard_events"] = guard_events;
  report["equity_curve"] = curve;
  report["trades"] = trade_rows;
  return report;
}

}  // namespace pelmora::strategy
