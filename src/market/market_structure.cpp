/*
 * Derives a rule-based market structure from M5 bars and handles the snapshot and memory files.
 * compute_local_structure starts from a set of defaults, and each rule overwrites its fields once
 * enough bars are present, so a later rule wins where two touch the same field.
 * merge_structure_snapshot lays chosen model fields over that result, and write_structure_snapshot
 * stores the finished object. load_structure_snapshot reads it back and can refuse an expired one.
 */
#include "market/market_structure.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "indicators/bar.hpp"
#include "indicators/regime_indicators.hpp"

namespace pelmora::market {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStructureMinBars = 10;
constexpr std::size_t kStructureFastEma = 9;
constexpr std::size_t kStructureSlowEma = 21;
constexpr std::size_t kStructureWindow = 20;
// The trend test's reference window ends 20 bars before the last bar and
// must itself be full: 20 + 19 bars.
constexpr std::size_t kStructureTrendBars = 2 * kStructureWindow - 1;

// The highest high and lowest low of the `kStructureWindow` bars ending at
// position `end` (inclusive).
std::pair<double, double> structure_window(const indicators::Bars& bars, std::size_t end) {
  double high = bars[end].high;
  double low = bars[end].low;
  // The end position must be at least 19, since the start is computed in unsigned arithmetic: 19
  // covers positions 0 to 19. Both callers check the bar count first.
  for (std::size_t i = end + 1 - kStructureWindow; i <= end; ++i) {
    high = std::max(high, bars[i].high);
    low = std::min(low, bars[i].low);
  }
  return {high, low};
}

}  // namespace

fs::path structure_snapshot_path() { return core::data_dir() / "market_structure_snapshot.json"; }
fs::path structure_memory_path() { return core::data_dir() / "market_structure_memory.json"; }

Json compute_local_structure(const Json& m5_bars, const Json& /*h1_bars*/, const Json& macro_data) {
  const indicators::Bars bars = indicators::bars_from_json_lenient(m5_bars);
  Json s{{"market_structure", "UNCERTAIN"}, {"dominant_direction", "NEUTRAL"}, {"buy_multiplier", 1.0},
         {"sell_multiplier", 1.0},          {"volatility_state", "NORMAL"},    {"adx", 25.0},
         {"regime_subtype", "STRUCTURE_UNCLEAR"}, {"source", "local_structure_rule"}};
  const std::size_t n = bars.size();
  if (n < kStructureMinBars) return s;

  const std::vector<double> closes = indicators::closes_of(bars);
  if (n >= kStructureSlowEma) {
    const double fast = indicators::regime_ema_last(closes, kStructureFastEma).value_or(0.0);
    const double slow = indicators::regime_ema_last(closes, kStructureSlowEma).value_or(0.0);
    if (fast > slow) {
      s["dominant_direction"] = "BULLISH";
      s["buy_multiplier"] = 1.0;
      s["sell_multiplier"] = 0.7;
    } else if (fast < slow) {
      s["dominant_direction"] = "BEARISH";
      s["buy_multiplier"] = 0.7;
      s["sell_multiplier"] = 1.0;
    } else {
      s["buy_multiplier"] = 0.85;
      s["sell_multiplier"] = 0.85;
    }
  }

  if (n >= kStructureWindow) {
    const auto [high, low] = structure_window(bars, n - 1);
    const double last_close = closes.back();
    // Lenient parsing turns a missing price into 0, so the rule is skipped unless all three values
    // are positive, which also keeps the division away from zero. High 2008, low 2000 and close
    // 2004 give about 0.004, which is LOW.
    if (high > 0.0 && low > 0.0 && last_close > 0.0) {
      const double range = (high - low) / last_close;
      if (range < 0.005) {
        s["volatility_state"] = "LOW";
        s["regime_subtype"] = "TIGHT_RANGE";
      } else if (range > 0.015) {
        s["volatility_state"] = "HIGH";
      }
    }
  }

  if (n >= kStructureTrendBars) {
    // With 39 bars the window covers positions 0 to 19 and the last bar is position 38.
    const auto [ref_high, ref_low] = structure_window(bars, n - kStructureWindow);
    const double high = bars.back().high;
    const double low = bars.back().low;
    const bool hh = high > ref_high, hl = low > ref_low, ll = low < ref_low, lh = high < ref_high;
    const char* structure = "RANGING";
    const char* direction = "NEUTRAL";
    // The order decides mixed cases. Against a window of 2000 to 2010, a last bar from 2001 to
    // 2008 has both a higher low and a lower high, and the weak bullish test comes first. A high
    // or low equal to the window's counts for neither side.
    if (hh && hl) structure = "BULLISH_TREND", direction = "BULLISH";
    else if (ll && lh) structure = "BEARISH_TREND", direction = "BEARISH";
    else if (hh || hl) structure = "WEAK_BULLISH", direction = "SLIGHTLY_BULLISH";
    else if (ll || lh) structure = "WEAK_BEARISH", direction = "SLIGHTLY_BEARISH";
    s["market_structure"] = structure;
    // Replaces the direction set from the averages but leaves their multipliers, so the two can
    // come from different rules.
    s["dominant_direction"] = direction;
  }

  if (macro_data.is_object()) {
    s["macro_direction"] = base::json_text_or(macro_data, "direction", "NEUTRAL");
    const Json* c = base::json_find(macro_data, "confidence");
    s["macro_confidence"] = (c && !c->is_null()) ? *c : Json(0.5);
  }
  return s;
}

Json merge_structure_snapshot(const Json& llm_data, const Json& local_snapshot) {
  Json merged = local_snapshot.is_object() ? local_snapshot : Json::object();
  if (!llm_data.is_object()) return merged;
  // Keys outside the list, such as adx, source and the macro fields, keep their local values
  // whatever the model sends.
  for (std::string_view key : kStructureMergeKeys) {
    const Json* v = base::json_find(llm_data, key);
    if (!v || v->is_null()) continue;
    if (key == "llm_confidence" || key == "retrace_ratio") {
      auto x = base::json_to_number(*v, /*booleans=*/false);
      if (!x || !std::isfinite(*x)) continue;  // a word in a number's place counts as missing
      merged[std::string(key)] = *x;
      continue;
    }
    merged[std::string(key)] = *v;
  }
  return merged;
}

bool write_structure_snapshot(const Json& payload) {
  const fs::path path = structure_snapshot_path();
  std::error_code ec;
  // The error-code form keeps a failed directory creation from throwing; the result of the write
  // below is what the caller sees.
  fs::create_directories(path.parent_path(), ec);
  return base::atomic_write_text(path, base::dump_pretty(payload, 2) + "\n");
}

Json get_structure_memory_context(int max_entries) {
  auto memory = base::read_json(structure_memory_path());
  // A negative max_entries must be stopped before the cast, where it would become a huge count and
  // return the whole list.
  if (!memory || !memory->is_array() || max_entries <= 0) return Json::array();
  const std::size_t keep = std::min<std::size_t>(memory->size(), static_cast<std::size_t>(max_entries));
  Json out = Json::array();
  // With 12 entries and a limit of 5 this copies positions 7 to 11, keeping their order.
  for (std::size_t i = memory->size() - keep; i < memory->size(); ++i) out.push_back((*memory)[i]);
  return out;
}

std::optional<Json> load_structure_snapshot(bool valid_only) {
  auto snap = base::read_json(structure_snapshot_path());
  if (!snap || !snap->is_object()) return std::nullopt;
  if (valid_only) {
    const Json* until = base::json_find(*snap, "valid_until");
    auto x = until ? base::json_to_number(*until, false) : std::nullopt;
    // A snapshot is already expired at the exact time of valid_until, and a missing or unreadable
    // time counts as expired too.
    if (!x || base::now_epoch() >= *x) return std::nullopt;
  }
  return snap;
}

}  // namespace pelmora::market
