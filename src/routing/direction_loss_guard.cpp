/*
 * Judges whether trades taken in the current macro direction have been losing, and turns that into
 * a penalty record. Closed trades under the same agent direction are filtered, split into aligned
 * and counter groups and reduced to hit rates and a losing streak. The open position, priced from
 * the market snapshot, can add a floating-loss reason. A verdict combines both into a state, a
 * reason and a scale, and a hard verdict may also neutralise the effective direction. The one
 * piece of shared state is the replaceable reader that supplies the trader state.
 */
#include "routing/direction_loss_guard.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/bridge_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "core/symbol_resolver.hpp"
#include "core/trading_types.hpp"
#include "positions/trader_state.hpp"
#include "routing/decision_policy.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the reader can be installed during start-up
// whatever the initialisation order. The holder has no lock of its own: install a reader before
// threads start calling the guard.
std::function<Json()>& loss_guard_state_reader() {
  static std::function<Json()> reader;
  return reader;
}

Json loss_guard_load_state() {
  const auto& reader = loss_guard_state_reader();
  return reader ? reader() : positions::load_state();
}

// A rate written with three decimals in shortest form: 0.667, 0.25, 1.0.
std::string loss_guard_rate_text(double rate) { return base::shortest_repr(base::round_half_even(rate, 3)); }

// The advisor's market snapshot: the first candidate that exists and reads
// as JSON (a half-written file is skipped); null when none does.
Json loss_guard_market_snapshot(const fs::path& project_root) {
  // The order is the priority: the project's own copies win over the terminal's, and file ages are
  // not compared.
  std::vector<fs::path> candidates = {project_root / "data/bridge/market_snapshot.json",
                                      project_root / "bridge/market_snapshot.json"};
  try {
    if (auto base_dir = bridge::resolve_mt5_base()) {
      // The error_code overloads here and in the loop below report a failed probe as false instead
      // of throwing, so an unreadable path just counts as absent.
      std::error_code ec;
      if (fs::is_directory(*base_dir, ec)) {
        candidates.push_back(core::terminal_bridge_dir() / "market_snapshot.json");
        candidates.push_back(*base_dir / "market_snapshot.json");
      }
    }
  } catch (const std::exception& e) {
    // Without a terminal folder only the project's own candidates are probed.
    base::log_warning_once(std::string("direction loss guard: terminal folder unavailable: ") + e.what());
  }
  for (const fs::path& path : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    base::BoundedJson read = base::read_bounded_json(path);
    if (read.value && !read.value->is_null()) return *read.value;
  }
  return Json();
}

}  // namespace

// Passing an empty function brings back the default, positions::load_state.
void set_direction_guard_state_reader(std::function<Json()> reader) { loss_guard_state_reader() = std::move(reader); }

// Averages the true ranges of the newest 20 bars at most, which gives up to 19 ranges because each
// needs the close before it. Bars must run oldest to newest. Fewer than three bars, or one
// malformed bar inside the window, gives 0.0, which the floating-loss check takes as "no estimate"
// and replaces with its own.
double _estimate_atr(const Json& bars) {
  if (!bars.is_array() || bars.size() < 3) return 0.0;
  const std::size_t start = bars.size() > 20 ? bars.size() - 20 : 0;
  double total = 0.0;
  std::size_t count = 0;
  for (std::size_t i = start + 1; i < bars.size(); ++i) {
    const Json& bar = bars[i];
    const Json& prev = bars[i - 1];
    if (!bar.is_object() || !prev.is_object()) return 0.0;
    const auto high = base::json_to_number(bar.value("high", Json()));
    const auto low = base::json_to_number(bar.value("low", Json()));
    const auto prev_close = base::json_to_number(prev.value("close", Json()));
    if (!high || !low || !prev_close) return 0.0;
    // The true range also covers gaps: high 105, low 103 and a previous close of 100 give max(2,
    // 5, 3) = 5, not the bar's own 2.
    total += std::max({*high - *low, std::fabs(*high - *prev_close), std::fabs(*low - *prev_close)});
    ++count;
  }
  const double atr = count ? total / static_cast<double>(count) : 0.0;
  return std::isfinite(atr) ? atr : 0.0;
}

// Returns a reason text when the open position follows the macro direction and is at least 1.5 ATR
// under water, else an empty string. Every missing or unusable input also ends in the empty
// string, so bad data cannot cause a penalty. With a buy at 2000, a mid price of 1990 and an ATR
// of 5, the loss is 10 / 5 and the text is "floating_loss:2.0xATR_macro_LONG".
std::string _check_floating_loss_guard(const fs::path& project_root, const std::string& macro_direction) {
  try {
    const Json state = loss_guard_load_state();
    const Json* open = base::json_find(state, "position_open");
    if (!open || !base::json_truthy(*open)) return "";
    const std::optional<Side> side = side_field(state, "position_side");
    const Json* entry_field = base::json_find_set(state, "position_entry");
    // A missing or blank position_entry falls back to position_price.
    if (!entry_field || base::json_blank(entry_field)) entry_field = base::json_find(state, "position_price");
    std::optional<double> entry_number;
    if (entry_field) entry_number = base::json_to_number(*entry_field, false);
    if (!side || !is_entry_side(*side) || !entry_number || !std::isfinite(*entry_number) || *entry_number <= 0.0)
      return "";
    const double entry = *entry_number;
    // A position against the macro direction says nothing about that direction being wrong, so it
    // is left out.
    if (!((macro_direction == "LONG" && side == Side::buy) || (macro_direction == "SHORT" && side == Side::sell)))
      return "";

    const Json snapshot = loss_guard_market_snapshot(project_root);
    if (!snapshot.is_object() || snapshot.empty()) return "";
    const Json tick = snapshot.value("tick", Json::object());
    std::string symbol_text = base::json_text_or(snapshot, "symbol");
    if (symbol_text.empty() && tick.is_object()) symbol_text = base::json_text_or(tick, "symbol");
    const std::string preferred = core::normalize_symbol(symbol_text, "XAUUSD");
    // Stays an empty object when no instrument matches; both quotes then read as 0.0 and the tick
    // takes over.
    Json instrument = Json::object();
    if (const Json* instruments = base::json_find(snapshot, "instruments"); instruments && instruments->is_object()) {
      if (auto best = core::pick_best_instrument(*instruments, preferred)) instrument = best->second;
    }
    double bid = _safe_float(instrument.value("bid", Json()), 0.0);
    double ask = _safe_float(instrument.value("ask", Json()), 0.0);
    // Bid and ask are replaced together, so a mid price never mixes an instrument quote with a
    // tick quote. Writing the test as a negated "greater than" also sends NaN to the tick.
    if (!(bid > 0.0) || !(ask > 0.0)) {
      bid = tick.is_object() ? _safe_float(tick.value("bid", Json()), 0.0) : 0.0;
      ask = tick.is_object() ? _safe_float(tick.value("ask", Json()), 0.0) : 0.0;
    }
    const double price = (bid + ask) / 2.0;
    if (!std::isfinite(price) || !(price > 0.0)) return "";

    const double floating = side == Side::buy ? price - entry : entry - price;
    const Json* bars = base::json_find(instrument, "bars");
    if (!bars || !bars->is_array()) bars = base::json_find(snapshot, "bars");
    double atr = bars ? _estimate_atr(*bars) : 0.0;
    // Without a usable ATR, 0.1 percent of the price stands in (2.0 at a price of 2000), which
    // also keeps the division below away from zero.
    if (!(atr > 0.0)) atr = price * 0.001;
    const double loss_atr = floating < 0.0 ? std::fabs(floating) / atr : 0.0;
    // The unrounded ratio is tested: 1.46 would print as 1.5 but gives no penalty.
    if (loss_atr < 1.5) return "";
    return "floating_loss:" + base::shortest_repr(base::round_half_even(loss_atr, 1)) + "xATR_macro_" +
           macro_direction;
  } catch (const std::exception& e) {
    // Any failure means no floating penalty this cycle.
    base::log_warning_once(std::string("direction loss guard: floating-loss check failed: ") + e.what());
    return "";
  }
}

namespace {

// The guard's settings under the policy's macro section, with their
// defaults.
struct LossGuardSettings {
  bool enabled = true;
  // Also the ceiling for the streak. With the defaults of 8 and 8, a hard streak needs every kept
  // closure to be an aligned loss; a lookback below streak_hard puts that penalty out of reach.
  long long lookback = 8;
  // Applied to each group by itself: to the counter closures for any edge, and to the aligned ones
  // as well before an edge counts as hard.
  long long min_samples = 3;
  long long streak_soft = 5;
  long long streak_hard = 8;
  // A hit-rate difference as a fraction, so 0.15 means 15 percentage points.
  double delta = 0.15;
  double soft_scale = 0.55;
  double hard_scale = 0.2;
  bool neutralize = false;
};

// A missing or malformed section becomes an empty object, so each later lookup falls to its
// default.
Json loss_guard_settings_map(const Json& policy) {
  const Json* macro_policy = base::json_find(policy, "macro");
  const Json* settings_field = macro_policy ? base::json_find(*macro_policy, "direction_loss_guard") : nullptr;
  return settings_field && settings_field->is_object() ? *settings_field : Json::object();
}

// Each default appears twice on purpose: the first covers a missing key, the second a stored value
// that cannot be converted. Casting to an integer drops the fraction, so 3.9 becomes 3.
LossGuardSettings loss_guard_thresholds(const Json& settings, bool enabled) {
  LossGuardSettings c;
  c.enabled = enabled;
  // At least 1, because a window of 0 would discard every closure and a negative one would turn
  // into a huge unsigned size in the trimming step.
  c.lookback = std::max(1LL, static_cast<long long>(_safe_float(settings.value("lookback", Json(8)), 8)));
  c.min_samples = static_cast<long long>(_safe_float(settings.value("min_samples", Json(3)), 3));
  c.streak_soft = static_cast<long long>(_safe_float(settings.value("aligned_loss_streak_soft", Json(5)), 5));
  c.streak_hard = static_cast<long long>(_safe_float(settings.value("aligned_loss_streak_hard", Json(8)), 8));
  c.delta = _safe_float(settings.value("counter_win_bias_delta", Json(0.15)), 0.15);
  // A stored 0 means the default here, so the required edge cannot be switched off by setting it
  // to zero.
  if (c.delta == 0.0) c.delta = 0.15;
  c.soft_scale = _safe_float(settings.value("soft_scale", Json(0.55)), 0.55);
  c.hard_scale = _safe_float(settings.value("hard_scale", Json(0.2)), 0.2);
  c.neutralize = _coerce_bool(settings.value("neutralize_on_hard", Json(false)), false);
  return c;
}

// The last `lookback` closures taken under the same agent direction.
std::vector<const Json*> loss_guard_relevant(const Json& closures, const std::string& direction, long long lookback) {
  // The pointers refer into `closures`, which must stay alive and unchanged while they are in use.
  std::vector<const Json*> relevant;
  if (closures.is_array()) {
    for (const Json& row : closures) {
      if (row.is_object() && base::json_upper_or(row, "agent_direction") == direction) relevant.push_back(&row);
    }
  }
  // Trimming comes after the filter, so closures under the other direction use up no places.
  // Entries are dropped from the front: ten matches with a lookback of 8 lose the first two, which
  // makes the list's end the newest part.
  if (relevant.size() > static_cast<std::size_t>(lookback)) relevant.erase(relevant.begin(), relevant.end() - lookback);
  return relevant;
}

// The aligned and counter closures' hit rates and the aligned loss streak.
struct LossGuardStats {
  std::size_t aligned_count = 0;
  std::size_t counter_count = 0;
  double aligned_rate = 0.0;
  double counter_rate = 0.0;
  long long streak = 0;
};

// Splits the closures by their aligned flag, keeping order. For aligned results 5, -2, -1 with a
// counter win of 3 in between, the aligned rate is 1/3, the counter rate 1.0 and the streak 2,
// since counter trades do not interrupt it.
LossGuardStats loss_guard_stats(const std::vector<const Json*>& relevant) {
  std::vector<double> aligned, counter;
  for (const Json* row : relevant) {
    // An unreadable result counts as 0.0, which is neither a win nor a loss: it lowers the hit
    // rate and ends a streak.
    const double pnl = _safe_float(row->value("pnl", Json(0.0)), 0.0);
    (_coerce_bool(row->value("agent_aligned", Json(false)), false) ? aligned : counter).push_back(pnl);
  }
  auto hit_rate = [](const std::vector<double>& pnls) {
    // An empty group rates 0.0; dividing would give NaN, and every comparison in the verdict would
    // then be false.
    if (pnls.empty()) return 0.0;
    const auto wins = std::count_if(pnls.begin(), pnls.end(), [](double p) { return p > 0.0; });
    return static_cast<double>(wins) / static_cast<double>(pnls.size());
  };
  LossGuardStats st;
  st.aligned_count = aligned.size();
  st.counter_count = counter.size();
  st.aligned_rate = hit_rate(aligned);
  st.counter_rate = hit_rate(counter);
  for (auto it = aligned.rbegin(); it != aligned.rend() && *it < 0.0; ++it) ++st.streak;
  return st;
}

// The penalty: hard on the hard streak or a clear counter edge over a
// losing aligned record, soft on the soft streak, a counter edge or a
// floating loss.
struct LossGuardVerdict {
  std::string state = "normal";
  std::string reason;
  double scale = 1.0;
};

LossGuardVerdict loss_guard_verdict(const LossGuardSettings& c, const LossGuardStats& st, const std::string& floating) {
  const auto counter_size = static_cast<long long>(st.counter_count);
  const auto aligned_size = static_cast<long long>(st.aligned_count);
  // The cap at 1.0 keeps the bar reachable: an aligned rate of 0.9 would otherwise ask for 1.05,
  // which even a perfect counter record cannot meet.
  const bool counter_edge =
      counter_size >= c.min_samples && st.counter_rate >= std::min(1.0, st.aligned_rate + c.delta);
  const std::string streak_reason = "aligned_loss_streak:" + std::to_string(st.streak);
  const std::string edge_reason =
      "counter_edge:" + loss_guard_rate_text(st.counter_rate) + ">" + loss_guard_rate_text(st.aligned_rate);
  LossGuardVerdict v;
  if (st.streak >= c.streak_hard) {
    v = {"hard_penalty", streak_reason, c.hard_scale};
  } else if (counter_edge && aligned_size >= c.min_samples && st.aligned_rate <= 0.5) {
    v = {"hard_penalty", edge_reason, c.hard_scale};
  } else if (st.streak >= c.streak_soft) {
    v = {"soft_penalty", streak_reason, c.soft_scale};
  } else if (counter_edge) {
    v = {"soft_penalty", edge_reason, c.soft_scale};
  }
  // A floating loss only lifts a normal verdict to soft; it never hardens a penalty or replaces
  // the reason drawn from closures.
  if (v.state == "normal" && !floating.empty()) v = {"soft_penalty", floating, c.soft_scale};
  return v;
}

}  // namespace

// Builds a complete record first and then overwrites it, so early exits return the same keys as a
// full run. The state stays "inactive" when the guard is off or the macro direction is neither
// LONG nor SHORT.
Json _compute_direction_loss_guard(const fs::path& project_root, const Json& macro_state, const Json& policy,
                                   const Json& closures) {
  const Json settings = loss_guard_settings_map(policy);
  const bool enabled = _coerce_bool(settings.value("enabled", Json(true)), true);
  std::string snapshot_effective = base::json_upper_or(macro_state, "effective_direction");
  Json record = {{"enabled", enabled},
                 {"state", "inactive"},
                 {"reason", ""},
                 {"scale", 1.0},
                 {"sample_count", 0},
                 {"aligned_count", 0},
                 {"counter_count", 0},
                 {"aligned_hit_rate", 0.0},
                 {"counter_hit_rate", 0.0},
                 {"aligned_loss_streak", 0},
                 {"effective_direction", snapshot_effective.empty() ? "NEUTRAL" : snapshot_effective},
                 {"disempowered", false}};

  const std::string direction = base::json_upper_or(macro_state, "direction");
  if (!enabled || (direction != "LONG" && direction != "SHORT")) return record;
  const LossGuardSettings c = loss_guard_thresholds(settings, enabled);
  const std::vector<const Json*> relevant = loss_guard_relevant(closures, direction, c.lookback);
  // Leaves before the floating check, so an open losing position brings no penalty until at least
  // one closure matches the direction.
  if (relevant.empty()) {
    record["state"] = "no_samples";
    return record;
  }
  const LossGuardStats st = loss_guard_stats(relevant);
  const LossGuardVerdict v = loss_guard_verdict(c, st, _check_floating_loss_guard(project_root, direction));

  // Without a stored effective direction, a judged record falls back to the macro direction, while
  // the early exits above report NEUTRAL.
  std::string effective = snapshot_effective.empty() ? direction : snapshot_effective;
  bool disempowered = false;
  // Only a hard penalty with neutralize_on_hard set removes the direction; otherwise the penalty
  // shows in the scale alone.
  if (v.state == "hard_penalty" && c.neutralize) effective = "NEUTRAL", disempowered = true;
  record["state"] = v.state;
  record["reason"] = v.reason;
  // Rounding happens only for the record; the verdict has already compared the unrounded rates.
  record["scale"] = base::round_half_even(v.scale, 4);
  record["sample_count"] = relevant.size();
  record["aligned_count"] = st.aligned_count;
  record["counter_count"] = st.counter_count;
  record["aligned_hit_rate"] = base::round_half_even(st.aligned_rate, 4);
  record["counter_hit_rate"] = base::round_half_even(st.counter_rate, 4);
  record["aligned_loss_streak"] = st.streak;
  record["effective_direction"] = effective;
  record["disempowered"] = disempowered;
  return record;
}

}  // namespace pelmora::routing
