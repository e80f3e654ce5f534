/*
 * Judges whether the macro driver's latest move helps or hurts the traded symbol and reports this
 * as a JSON signal. Bars of both come from one snapshot, are cut to equal length, smoothed and
 * turned into a rate of change, a z-score and a rolling correlation. The last readings go to a
 * pure verdict function that sets direction, implication, noise and confidence. Environment,
 * registry and files are consulted only around that core, and missing data ends in a neutral
 * signal with a reason. The session weight is reported beside the confidence and is not multiplied
 * into it.
 */
#include "market/correlation_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <iostream>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/lenient_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/active_symbol.hpp"
#include "core/instruments.hpp"
#include "core/mt5_discovery.hpp"
#include "indicators/bar.hpp"
#include "indicators/correlation_indicators.hpp"

namespace pelmora::market {

namespace fs = std::filesystem;
namespace ind = indicators;

namespace {

// The three tables are indexed by the enumerator's numeric value, so their order must follow the
// enum declarations; a new enumerator needs a new text here.
constexpr std::array<std::string_view, 3> kDriverMoveTexts{"RISING", "FALLING", "FLAT"};
constexpr std::array<std::string_view, 3> kImplicationTexts{"tailwind", "headwind", "neutral"};
constexpr std::array<std::string_view, 3> kNoiseTexts{"low", "medium", "high"};

constexpr std::uintmax_t kSnapshotMaxBytes = 32ull * 1024 * 1024;
// In percent, the unit of the rate of change: each of the latest readings must pass 0.02 % for a
// move to count as sustained.
constexpr double kSustainedRocPct = 0.02;
constexpr double kMissingSessionWeight = 0.7;
// Upper limit of bar spans read from configuration; it also keeps the narrowing to int in
// `filter_span` within range.
constexpr int kMaxFilterSpan = 100000;

const std::vector<std::string>& default_proxies() {
  static const std::vector<std::string> proxies{"USDJPY", "EURUSD", "USDCHF"};
  return proxies;
}

// The gold instrument the signal falls back to when the registry cannot be
// used.
core::InstrumentContext built_gold_instrument() {
  core::InstrumentContext c;
  c.symbol = correlation_trade_symbol();
  c.display_name = "Gold vs US Dollar";
  c.asset_name = "Gold";
  c.asset_category = core::AssetCategory::precious_metal;
  core::MacroDriverConfig d;
  d.driver_symbol = correlation_driver_symbol();
  d.correlation_sign = core::CorrelationSign::inverse;
  d.correlation_label = "DXY USD Index";
  d.proxy_symbols = default_proxies();
  c.macro_driver = d;
  return c;
}

// A filter value of the instrument's set, else the gold set's; absent when
// neither has a finite one.
std::optional<double> filter_value(const std::map<std::string, double>& own, const std::map<std::string, double>& gold,
                                   const std::string& key) {
  // The instrument's own set is asked first. A NaN or infinite entry is treated like a missing
  // key, so the search goes on to the gold set.
  for (const auto* m : {&own, &gold}) {
    auto it = m->find(key);
    if (it != m->end() && std::isfinite(it->second)) return it->second;
  }
  return std::nullopt;
}

int filter_span(std::optional<double> v, int fallback) {
  if (!v) return fallback;
  // Rounds to the nearest whole bar and then clamps to 1..100000: 14.6 gives 15, while 0.2 and -3
  // both give 1. The lower limit guarantees that no window is zero bars long.
  return static_cast<int>(std::clamp(std::llround(*v), 1LL, static_cast<long long>(kMaxFilterSpan)));
}

// The bars of one instrument of the snapshot; absent when it has none.
std::optional<Json> snapshot_bars(const Json& snapshot, const std::string& symbol) {
  // Each level is checked before it is entered, so a malformed snapshot reads as having no bars. A
  // present but empty list is returned as an empty list, which callers can tell apart from
  // absence.
  if (!snapshot.is_object()) return std::nullopt;
  auto inst = snapshot.find("instruments");
  if (inst == snapshot.end() || !inst->is_object()) return std::nullopt;
  auto entry = inst->find(symbol);
  if (entry == inst->end() || !entry->is_object()) return std::nullopt;
  auto bars = entry->find("bars");
  if (bars == entry->end() || !bars->is_array()) return std::nullopt;
  return *bars;
}

std::size_t bar_count(const std::optional<Json>& bars) { return bars ? bars->size() : 0; }

double corr_round(double x, int digits) { return base::round_half_even(x, digits); }

// The empty signal: every key of the signal but `symbol`, at its neutral
// value, then the reason and the counts given.
Json empty_signal(const std::string& reason, const Json& counts = Json::object()) {
  // The fixed keys are distinct: appended in order, none looked up.
  Json s = Json::object();
  Json::object_t& m = s.get_ref<Json::object_t&>();
  m.reserve(20 + counts.size());
  m.emplace_back("timestamp", base::now_epoch_s());
  m.emplace_back("source", "correlation_engine");
  m.emplace_back("proxy_used", nullptr);
  m.emplace_back("dxy_direction", to_text(DriverMove::flat));
  m.emplace_back("gold_implication", to_text(MacroImplication::neutral));
  m.emplace_back("macro_implication", to_text(MacroImplication::neutral));
  m.emplace_back("confidence", 0.0);
  m.emplace_back("noise_level", to_text(NoiseLevel::high));
  m.emplace_back("dxy_price", 0.0);
  m.emplace_back("dxy_roc_pct", 0.0);
  m.emplace_back("dxy_roc_zscore", 0.0);
  m.emplace_back("dxy_move_atr", 0.0);
  m.emplace_back("correlation_dxy_gold", 0.0);
  m.emplace_back("correlation_active", false);
  m.emplace_back("sustained_rising", false);
  m.emplace_back("sustained_falling", false);
  // Uses the default weights, whereas a full signal uses the weights of the instrument's driver.
  m.emplace_back("session_weight",
                 correlation_session_weight(correlation_session_at(base::now()), default_session_weights()));
  m.emplace_back("filters", Json::object());
  m.emplace_back("empty_reason", reason);
  // The counts go through a key lookup and land after the fixed keys; a count sharing a fixed
  // key's name would overwrite its value.
  for (const auto& [k, v] : counts.items()) s[k] = v;
  return s;
}

// Having no driver is a valid answer, hence `ok` true and an empty error list. The shape differs
// from the other signals: direction is the text "neutral", not FLAT, and the implications are
// null.
Json no_driver_signal(const std::string& symbol) {
  return Json{{"ok", true},
              {"symbol", symbol},
              {"dxy_relevant", false},
              {"dxy_available", false},
              {"dxy_correlation", nullptr},
              {"dxy_roc_norm", nullptr},
              {"dxy_headwind_tailwind", nullptr},
              {"gold_implication", nullptr},
              {"macro_implication", nullptr},
              {"macro_tailwind", nullptr},
              {"dxy_confirmed", false},
              {"dxy_direction", "neutral"},
              {"reasons", Json::array({symbol + " has no macro driver configured"})},
              {"errors", Json::array()},
              {"warnings", Json::array()}};
}

// Tries the given symbol, then the detected active one, then the trade symbol. Blank text counts
// as not given at each step.
std::string signal_symbol(std::string_view given) {
  std::string s = base::to_upper(base::trim(given));
  if (!s.empty()) return s;
  try {
    s = base::to_upper(base::trim(core::detect_active_symbol()));
  } catch (const std::exception& e) {
    // Documented: the trade symbol stands in for an active symbol that
    // cannot be had.
    base::log_warning_once(std::string("[correlation_engine] active symbol unavailable: ") + e.what());
    s.clear();
  }
  return s.empty() ? correlation_trade_symbol() : s;
}

}  // namespace

std::string_view to_text(DriverMove move) { return kDriverMoveTexts[static_cast<std::size_t>(move)]; }
std::string_view to_text(MacroImplication implication) {
  return kImplicationTexts[static_cast<std::size_t>(implication)];
}
std::string_view to_text(NoiseLevel level) { return kNoiseTexts[static_cast<std::size_t>(level)]; }

// The smoothing and ATR periods are not reported; `ema_smoothed` is a constant because the signal
// is computed on smoothed closes in each case.
Json CorrelationFilters::to_json() const {
  return Json{{"ema_smoothed", true},
              {"roc_period", roc_period},
              {"zscore_window", z_score_window},
              {"zscore_threshold", z_score_threshold},
              {"correlation_window", correlation_window},
              {"correlation_min_abs", correlation_min_abs},
              {"direction_persistence", direction_persistence}};
}

// Settles each filter separately: the instrument's set, then gold's, then the value the struct
// starts with. An instrument whose set is empty reads the shared defaults in its place, so those
// come before gold's values; a partly filled set takes its missing keys from gold.
CorrelationFilters correlation_filters_of(const core::InstrumentContext& instrument,
                                          const core::InstrumentContext& gold) {
  static const std::map<std::string, double> kDefaults = core::MacroDriverConfig::default_filter_params();
  // Read where they lie: neither set is copied.
  const std::map<std::string, double>& own =
      instrument.macro_driver && !instrument.macro_driver->filter_params.empty()
          ? instrument.macro_driver->filter_params
          : kDefaults;
  const std::map<std::string, double>& gold_set =
      gold.macro_driver && !gold.macro_driver->filter_params.empty() ? gold.macro_driver->filter_params : kDefaults;
  CorrelationFilters f;
  f.ema_smooth_period = filter_span(filter_value(own, gold_set, "ema_smooth_period"), f.ema_smooth_period);
  f.roc_period = filter_span(filter_value(own, gold_set, "roc_period"), f.roc_period);
  f.z_score_window = filter_span(filter_value(own, gold_set, "z_score_window"), f.z_score_window);
  // The thresholds are real numbers, so unlike the spans they are neither rounded nor clamped.
  f.z_score_threshold = filter_value(own, gold_set, "z_score_threshold").value_or(f.z_score_threshold);
  f.correlation_window = filter_span(filter_value(own, gold_set, "correlation_window"), f.correlation_window);
  f.correlation_min_abs = filter_value(own, gold_set, "correlation_min_abs").value_or(f.correlation_min_abs);
  f.direction_persistence =
      filter_span(filter_value(own, gold_set, "direction_persistence"), f.direction_persistence);
  f.atr_period = filter_span(filter_value(own, gold_set, "atr_period"), f.atr_period);
  return f;
}

// Works on its arguments alone. With rates 0.05, 0.04 and 0.06, z-score 2.0, correlation -0.6, a z
// threshold of 1.5 and a minimum correlation of 0.4, the move is rising, the correlation active,
// the implication a headwind and the noise low. Confidence is 0.32 + 0.225 + 0.3 = 0.845.
DriverVerdict judge_driver_move(std::span<const double> latest_rocs, double zscore, double correlation,
                                const CorrelationFilters& filters) {
  DriverVerdict v;
  // `all_of` is true for an empty range, so without this check no readings at all would count as
  // both rising and falling. A NaN rate fails both comparisons and breaks the run.
  if (!latest_rocs.empty()) {
    v.sustained_rising = std::all_of(latest_rocs.begin(), latest_rocs.end(), [](double r) { return r > kSustainedRocPct; });
    v.sustained_falling =
        std::all_of(latest_rocs.begin(), latest_rocs.end(), [](double r) { return r < -kSustainedRocPct; });
  }
  const double az = std::fabs(zscore);
  const double ac = std::fabs(correlation);
  v.correlation_active = ac >= filters.correlation_min_abs;
  // Direction needs both persistence and strength: a steady drift with a small z-score, or a
  // single spike, sets no move.
  if (v.sustained_rising && az >= filters.z_score_threshold) v.move = DriverMove::rising;
  else if (v.sustained_falling && az >= filters.z_score_threshold) v.move = DriverMove::falling;

  // The test against zero matters when the configured minimum is 0: a correlation of 0 is then
  // active but has no sign from which to choose an implication.
  if (v.move != DriverMove::flat && v.correlation_active && correlation != 0.0) {
    // A driver moving against a negatively correlated asset is a headwind
    // when it rises and a tailwind when it falls; a positive correlation
    // turns both round.
    const bool asset_falls = (v.move == DriverMove::rising) == (correlation < 0.0);
    v.implication = asset_falls ? MacroImplication::headwind : MacroImplication::tailwind;
  }

  const bool sustained = v.sustained_rising || v.sustained_falling;
  // The noise limits 1.5 and 1.0 are fixed and do not follow the configured z-score threshold, so
  // changing that filter leaves the noise level as it was.
  if (az >= 1.5 && v.correlation_active && sustained) v.noise = NoiseLevel::low;
  else if (az >= 1.0) v.noise = NoiseLevel::medium;

  // The three parts are worth at most 0.4, 0.3 and 0.3. Strength saturates at a z-score of 2.5 and
  // correlation at 0.8, so an extreme reading cannot make up for a missing part. The final `min`
  // keeps rounding error from lifting the sum above 1.
  double c = std::min(az, 2.5) / 2.5 * 0.4;
  if (v.correlation_active) c += std::min(ac, 0.8) / 0.8 * 0.3;
  if (sustained) c += 0.3;
  v.confidence = std::min(1.0, c);
  return v;
}

std::string_view correlation_session_at(base::SysTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  // Hours since midnight, 0 to 23. The ranges below include both ends: 15:59 is still the overlap
  // and 16:00 is New York. Hours 21 to 23 match none of them and reach the last return, whatever
  // the weekday.
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(t - day).count();
  if (hour >= 13 && hour <= 15) return "LONDON_NY_OVERLAP";
  if (hour >= 16 && hour <= 20) return "NEW_YORK";
  if (hour >= 8 && hour <= 12) return "LONDON";
  if (hour <= 7) return "ASIA";
  return "WEEKEND_CLOSED";
}

const std::map<std::string, double>& default_session_weights() {
  static const std::map<std::string, double> weights = core::MacroDriverConfig::default_session_weights();
  return weights;
}

double correlation_session_weight(std::string_view session, const std::map<std::string, double>& weights) {
  // An empty table means "use the defaults". A table with entries is taken as complete: a session
  // it lacks gets 0.7, not its default weight.
  const auto& table = weights.empty() ? default_session_weights() : weights;
  auto it = table.find(std::string(session));
  return it == table.end() ? kMissingSessionWeight : it->second;
}

std::string correlation_trade_symbol() {
  return base::to_upper(base::trim(base::get_env_nonblank("PMR_TRADE_SYMBOL").value_or("XAUUSD")));
}

std::string correlation_driver_symbol() {
  // Trimmed but not upper-cased, unlike the trade symbol: snapshot keys are matched exactly, and a
  // name such as "DXY.f" carries a lower-case suffix.
  return base::trim(base::get_env_nonblank("PMR_MACRO_DRIVER_SYMBOL").value_or("DXY.f"));
}

fs::path correlation_snapshot_path() {
  try {
    const fs::path files = core::get_mt5_dir();
    if (!files.empty()) return files / "market_snapshot.json";
  } catch (const std::exception& e) {
    // Documented: without a terminal files folder the snapshot is looked for
    // in the home folder.
    base::log_warning_once(std::string("[correlation_engine] no terminal files folder: ") + e.what());
  }
  return fs::path(base::home_dir()) / "PelmoraData" / "market_snapshot.json";
}

// An unreadable file, text that does not parse and a document that is not an object all give the
// same absent result, which the signal reports as "no_snapshot".
std::optional<Json> load_market_snapshot(const std::optional<fs::path>& path) {
  const fs::path p = path ? *path : correlation_snapshot_path();
  auto bytes = base::read_text_capped(p, kSnapshotMaxBytes);
  if (!bytes) return std::nullopt;
  auto doc = base::parse_lenient_json(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// Runs from symbol to signal in numbered steps, each relying on the checks before it. A null
// `snapshot` loads the file and a null `registry` uses the shared one. A snapshot passed in is
// only read, and one that is not an object ends as insufficient bars.
Json compute_correlation_signal(const Json* snapshot, std::string_view symbol_arg,
                                const core::SymbolRegistry* registry) {
  // 1. The symbol.
  const std::string symbol = signal_symbol(symbol_arg);
  const std::string gold_symbol = correlation_trade_symbol();

  // 2. The instrument, its driver and the filters.
  core::InstrumentContext instrument;
  core::InstrumentContext gold;
  try {
    const core::SymbolRegistry& reg = registry ? *registry : core::get_symbol_registry();
    instrument = reg.get(symbol);
    gold = reg.get(gold_symbol);
  } catch (const std::exception& e) {
    // Documented: the built-in gold instrument stands in for the registry.
    base::log_warning_once(std::string("[correlation_engine] symbol registry unavailable: ") + e.what());
    // The gold instrument is used whatever symbol was asked for; `symbol` keeps the requested name
    // for the bar lookup and the result.
    instrument = built_gold_instrument();
    gold = instrument;
  }
  if (!instrument.macro_driver) return no_driver_signal(symbol);
  // Refers into `instrument`, which must stay unchanged from here on.
  const core::MacroDriverConfig& driver = *instrument.macro_driver;
  const CorrelationFilters f = correlation_filters_of(instrument, gold);
  const auto window = static_cast<std::size_t>(f.correlation_window);

  // 3. The snapshot.
  std::optional<Json> loaded;
  if (!snapshot) {
    loaded = load_market_snapshot();
    if (!loaded) return empty_signal("no_snapshot");
    // `loaded` owns the document that `snapshot` now points to, so it has to be declared outside
    // this block.
    snapshot = &*loaded;
  }

  // 4. The symbol's bars (else the trade symbol's) and the driver's (else
  //    the first proxy with a full window).
  std::optional<Json> sym = snapshot_bars(*snapshot, symbol);
  // Only an absent list falls back to the trade symbol. An empty list stays and is counted as 0
  // bars below.
  if (!sym) sym = snapshot_bars(*snapshot, gold_symbol);
  std::optional<Json> drv = snapshot_bars(*snapshot, driver.driver_symbol);
  Json proxy_used = nullptr;
  // Proxies are tried in configured order, and only when the driver itself falls short of a full
  // window. If none has enough bars, the driver's short list is kept and its length appears in the
  // counts.
  if (bar_count(drv) < window) {
    for (const auto& proxy : driver.proxy_symbols) {
      auto p = snapshot_bars(*snapshot, proxy);
      if (bar_count(p) >= window) {
        drv = std::move(p);
        proxy_used = proxy;
        break;
      }
    }
  }

  // 5. Enough bars?
  const std::size_t n_sym = bar_count(sym), n_drv = bar_count(drv);
  if (n_sym == 0 || n_drv == 0)
    return empty_signal("insufficient_bars", Json{{"sym_bars", n_sym}, {"driver_bars", n_drv}});
  // With a window of 50, 49 bars stop here and 50 pass. Since the window is at least 1, n below is
  // at least 1 as well.
  if (n_sym < window || n_drv < window)
    return empty_signal("insufficient_bars_short",
                        Json{{"sym_bars", n_sym}, {"driver_bars", n_drv}, {"min_required", f.correlation_window}});

  // 6. The last n bars of both, aligned by position.
  const std::size_t n = std::min(n_sym, n_drv);
  ind::Bars sym_bars = ind::bars_from_json_lenient(*sym);
  ind::Bars drv_bars = ind::bars_from_json_lenient(*drv);
  // Drops the oldest bars of the longer series: with 300 and 250 bars, n is 250 and the first 50
  // of the 300 go. Bars are paired by position, not by time. The iterator arithmetic needs the
  // parser to give at least n bars.
  sym_bars.erase(sym_bars.begin(), sym_bars.end() - static_cast<std::ptrdiff_t>(n));
  drv_bars.erase(drv_bars.begin(), drv_bars.end() - static_cast<std::ptrdiff_t>(n));
  const std::vector<double> sym_close = ind::closes_of(sym_bars);
  const std::vector<double> drv_close = ind::closes_of(drv_bars);

  // 7. Smoothing, rates of change, z-score and rolling correlation.
  const std::vector<double> sym_smooth = ind::zero_filled_ema(sym_close, f.ema_smooth_period);
  const std::vector<double> drv_smooth = ind::zero_filled_ema(drv_close, f.ema_smooth_period);
  const std::vector<double> drv_roc = ind::rate_of_change(drv_smooth, f.roc_period);
  const std::vector<double> drv_z = ind::rolling_zscore(drv_roc, f.z_score_window);
  const std::vector<double> corr = ind::rolling_correlation(drv_smooth, sym_smooth, f.correlation_window);

  // 8-13. Latest readings and the verdict.
  const double roc_last = drv_roc.back();
  const double z_last = drv_z.back();
  const double price = drv_close.back();
  const double corr_last = corr.empty() ? 0.0 : corr.back();
  // Limiting k to the series length keeps `drv_roc.size() - k` from wrapping below zero. With 200
  // rates and a persistence of 3, the span covers indexes 197 to 199.
  const std::size_t k = std::min(drv_roc.size(), static_cast<std::size_t>(f.direction_persistence));
  const DriverVerdict v =
      judge_driver_move(std::span<const double>(drv_roc).subspan(drv_roc.size() - k), z_last, corr_last, f);

  // 14. Session weight.
  const double weight = correlation_session_weight(correlation_session_at(base::now()), driver.session_weights);

  // 15. The move in driver ATRs.
  const double atr = ind::correlation_atr(drv_bars, f.atr_period);
  // Turns the percentage back into a price distance and divides it by the ATR: a rate of 0.05 at
  // price 104 is 0.052, and with an ATR of 0.13 the move is 0.4 ATRs. A zero ATR gives 0 instead
  // of a division by zero.
  const double move_atr = atr != 0.0 ? std::fabs(roc_last / 100.0 * price) / atr : 0.0;

  // 16. The signal.
  Json s = Json::object();
  s["timestamp"] = base::now_epoch_s();
  s["source"] = "correlation_engine";
  s["symbol"] = symbol;
  s["proxy_used"] = proxy_used;
  s["dxy_direction"] = to_text(v.move);
  // The same implication goes out under two keys, whatever the instrument; readers of either must
  // see the same value.
  s["gold_implication"] = to_text(v.implication);
  s["macro_implication"] = to_text(v.implication);
  // Rounding happens only on output. The verdict was reached on the unrounded values, so a printed
  // figure can equal a threshold that the real one missed.
  s["confidence"] = corr_round(v.confidence, 3);
  s["noise_level"] = to_text(v.noise);
  s["dxy_price"] = corr_round(price, 2);
  s["dxy_roc_pct"] = corr_round(roc_last, 4);
  s["dxy_roc_zscore"] = corr_round(z_last, 2);
  s["dxy_move_atr"] = corr_round(move_atr, 2);
  s["correlation_dxy_gold"] = corr_round(corr_last, 3);
  s["correlation_active"] = v.correlation_active;
  s["sustained_rising"] = v.sustained_rising;
  s["sustained_falling"] = v.sustained_falling;
  s["session_weight"] = weight;
  s["filters"] = f.to_json();
  return s;
}

// Ignores its arguments and prints the signal for the default symbol. An empty signal also exits
// with 0, so scripts have to look at `empty_reason`.
int correlation_engine_tool_main(const std::vector<std::string>&) {
  std::cout << base::dump_pretty(compute_correlation_signal(), 2) << std::endl;
  return 0;
}

}  // namespace pelmora::market
