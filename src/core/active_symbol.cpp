/*
 * Finds the active symbol by trying sources in turn: the installed detector, then the fallback,
 * which reads the status files, then the instances file, and ends at a fixed default. The detector
 * is asked on every detect call, while the fallback's answer is kept for a time. One mutex guards
 * both the detector and the kept answer, and is released before the detector runs or files are
 * read.
 */
#include "core/active_symbol.hpp"
#include "core/mt5_discovery.hpp"

#include <mutex>
#include <optional>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "core/data_layer.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {
std::mutex g_symbol_mu;
ActiveSymbolDetector g_detector;
std::optional<std::pair<double, std::string>> g_cached;  // (monotonic time, symbol)

// Anything but a string counts as no symbol, so a numeric `symbol` lets the caller try its next
// source; " eurusd " becomes "EURUSD".
std::string clean(const Json& v) { return v.is_string() ? base::to_upper(base::trim(v.get<std::string>())) : std::string(); }

std::string from_status_file() {
  for (const auto& path : status_file_candidates()) {
    auto doc = base::read_json(path);
    if (!doc || !doc->is_object()) continue;
    std::string s = clean(doc->value("symbol", Json()));
    if (s.empty()) s = clean(doc->value("marketSymbol", Json()));
    if (!s.empty()) return s;
  }
  return {};
}

std::string from_active_instances() {
  auto doc = base::read_json(get_config_dir() / "active_instances.json");
  if (!doc || !doc->is_object()) return {};
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_object()) continue;
    std::string s = clean(value.value("symbol", Json()));
    if (!s.empty()) return s;
  }
  return {};
}
}  // namespace

std::vector<fs::path> status_file_candidates() {
  // The advisor writes it into the bridge folder; readers also accept the
  // copies in from_ea and in the application folder's data/bridge.
  fs::path bridge = terminal_bridge_dir();
  return {bridge / "terminal_status.json", bridge / "from_ea" / "terminal_status.json",
          data_dir() / "bridge" / "terminal_status.json"};
}

void set_active_symbol_detector(ActiveSymbolDetector detector) {
  std::lock_guard lk(g_symbol_mu);
  g_detector = std::move(detector);
}

std::string detect_active_symbol() {
  ActiveSymbolDetector detector;
  {
    // Copied out so the call below runs unlocked: the mutex is not recursive, and a detector that
    // itself asks for the fallback would lock it twice.
    std::lock_guard lk(g_symbol_mu);
    detector = g_detector;
  }
  if (detector) {
    try {
      std::string s = base::to_upper(base::trim(detector()));
      if (!s.empty()) return s;
    } catch (const std::exception& e) {
      // The terminal's chart symbol is skipped when it cannot be had.
      base::log_warning_once(std::string("active symbol: chart lookup failed: ") + e.what());
    }
  }
  return fallback_active_symbol();
}

std::string fallback_active_symbol() {
  {
    std::lock_guard lk(g_symbol_mu);
    if (g_cached && base::monotonic() - g_cached->first < 30.0) return g_cached->second;
  }
  std::string s;
  try {
    // A throw here also skips the instances file and leads straight to the default.
    s = from_status_file();
    if (s.empty()) s = from_active_instances();
  } catch (const std::exception& e) {
    // The symbol is never empty: XAUUSD stands in.
    base::log_warning_once(std::string("active symbol: status files unreadable, using XAUUSD: ") + e.what());
    s.clear();
  }
  if (s.empty()) s = "XAUUSD";
  std::lock_guard lk(g_symbol_mu);
  // The default is kept too, so a status file that appears just afterwards can go unnoticed for up
  // to 30 s.
  g_cached = {base::monotonic(), s};
  return s;
}

void reset_active_symbol_cache() {
  std::lock_guard lk(g_symbol_mu);
  g_cached.reset();
}

}  // namespace pelmora::core
