/*
 * Works out a symbol's starting risk limits from its category and, given enough recent bars, a
 * spread limit from the spreads seen in them. Recalibration builds on the plain calibration and
 * falls back to it when the bars say too little. Both end in one save step that reads the file,
 * swaps in the symbol's entry and writes it back whole.
 */
#include "bridge/symbol_calibrator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/app_paths.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/symbol_resolver.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

namespace {

// The symbol's entry is replaced, not merged, so a plain calibration drops an earlier
// spread_kill_calibrated. Without a readable JSON object to start from, the document begins empty.
void save_params(const std::string& symbol, const Json& params) {
  fs::path path = symbol_calibration_path();
  Json doc = Json::object();
  if (auto j = base::read_json(path); j && j->is_object()) doc = *j;
  if (!doc.contains("per_symbol") || !doc["per_symbol"].is_object()) doc["per_symbol"] = Json::object();
  doc["per_symbol"][symbol] = params;
  fs::create_directories(path.parent_path());
  // Replaced whole: a reader (or a crash) never meets a half-written file,
  // and the other keys of the file survive a failed write.
  if (!base::atomic_write_text(path, base::dump_pretty(doc, 2)))
    throw std::runtime_error("cannot write " + path.string());
}

// 0 stands for no usable spread, and recalibrate_from_bars leaves such bars out; a sign is
// dropped, so -12 counts as 12.
double spread_of(const Json& bar) {
  if (!bar.is_object()) return 0.0;
  auto it = bar.find("spread");
  if (it == bar.end() || it->is_null()) return 0.0;
  if (it->is_number()) return std::fabs(it->get<double>());
  // A spread text that is not a number counts as missing.
  if (it->is_string()) return std::fabs(base::number_from_text(it->get_ref<const std::string&>()).value_or(0.0));
  return 0.0;
}

}  // namespace

// Under the user's application-data folder on Windows (`APPDATA`, the home
// folder when unset); elsewhere under the home folder, as the start-up log.
// Never relative to the working folder.
fs::path symbol_calibration_path() {
  fs::path base = base::home_dir();
  if (core::current_platform() == core::Platform::Windows) {
    if (auto appdata = base::get_env_nonblank("APPDATA")) base = *appdata;
  }
  return base / "Pelmora" / "config" / "effective_params.json";
}

Json calibrate_symbol_params(std::string_view symbol, bool save) {
  std::string sym = base::to_upper(base::trim(symbol));
  Json cls = core::classify_symbol(sym);
  std::string cat = base::json_str(cls, "category");
  double max_size = cat == "forex" ? 0.1 : cat == "crypto" ? 0.005 : 0.05;
  double atr_floor = cat == "metal"       ? 1.0
                     : cat == "forex"     ? 0.0002
                     : cat == "crypto"    ? 5.0
                     : cat == "index"     ? 2.0
                     : cat == "commodity" ? 0.5
                                          : 1.0;
  Json p = Json::object();
  p["symbol"] = sym;
  p["category"] = cls["category_cn"];
  p["pip_size"] = cls["pip_size"];
  p["spread_kill_initial"] = cls["typical_spread"];
  p["max_position_size_initial"] = max_size;
  p["atr_floor"] = atr_floor;
  if (save) save_params(sym, p);
  return p;
}

Json recalibrate_from_bars(std::string_view symbol, const Json& bars) {
  if (!bars.is_array() || bars.size() < 20) return calibrate_symbol_params(symbol, true);
  std::vector<double> spreads;
  std::size_t start = bars.size() > 120 ? bars.size() - 120 : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    double s = spread_of(bars[i]);
    if (s != 0.0) spreads.push_back(s);
  }
  if (spreads.empty()) return calibrate_symbol_params(symbol, true);
  std::sort(spreads.begin(), spreads.end());
  // Index of the 90th percentile in the sorted spreads: 120 of them give 108, and the min holds it
  // inside the vector.
  std::size_t idx = std::min(spreads.size() - 1, static_cast<std::size_t>(std::floor(spreads.size() * 0.9)));
  double p90 = spreads[idx];
  // Not saved yet, so the file is written once, with the calibrated limit already in the entry.
  Json p = calibrate_symbol_params(symbol, false);
  // A p90 of 25 gives 75; one of 0.2 gives floor(0.6) = 0, which the lower bound lifts to 1.
  p["spread_kill_calibrated"] = std::max(static_cast<long long>(std::floor(p90 * 3)), 1LL);
  // Counts the bars handed in, not the 120 at most that were used.
  p["calibrated_at_bars"] = static_cast<long long>(bars.size());
  save_params(base::to_upper(base::trim(symbol)), p);
  return p;
}

}  // namespace pelmora::bridge
