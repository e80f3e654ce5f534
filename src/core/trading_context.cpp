/*
 * Builds the text description of a symbol once and then answers from a map keyed by the trimmed,
 * upper-case name. A cached entry is not refreshed, and callers receive copies.
 */
#include "core/trading_context.hpp"

#include <map>
#include <mutex>

#include "core/active_symbol.hpp"
#include "base/json.hpp"
#include "core/symbol_resolver.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace pelmora::core {

namespace {
std::mutex g_context_mu;
// Callers hold g_context_mu while they use the map.
std::map<std::string, TradingContext>& cache() {
  static std::map<std::string, TradingContext> c;
  return c;
}
}  // namespace

TradingContext get_trading_context(const std::optional<std::string>& symbol) {
  std::string sym = symbol ? base::to_upper(base::trim(*symbol)) : std::string();
  if (sym.empty()) {
    try {
      sym = base::to_upper(base::trim(detect_active_symbol()));
    } catch (const std::exception& e) {
      // The context is for XAUUSD when no symbol can be had.
      base::log_warning_once(std::string("trading context: active symbol unavailable: ") + e.what());
      sym.clear();
    }
    // Only the resulting context is cached, not the choice of symbol, so the next call without a
    // symbol asks for the active one again.
    if (sym.empty()) sym = "XAUUSD";
  }
  {
    std::lock_guard lk(g_context_mu);
    if (auto it = cache().find(sym); it != cache().end()) return it->second;
  }
  // Classified outside the lock, so slow work does not block other threads. Two threads may build
  // the same symbol; emplace keeps the first and both return it.
  Json cls = classify_symbol(sym);
  TradingContext ctx;
  ctx.symbol = sym;
  ctx.asset_name = sym;
  ctx.display_name = sym;
  ctx.category = base::json_str(cls, "category", "commodity");
  ctx.characteristics = base::json_str(cls, "characteristics", "");
  ctx.macro_drivers = base::json_str(cls, "macro_drivers", "");
  ctx.dxy_relevant = base::json_bool(cls, "dxy_relevant", false);
  ctx.correlation_pair_name = ctx.dxy_relevant ? "DXY USD Index vs Gold" : sym + " (no DXY correlation)";
  std::lock_guard lk(g_context_mu);
  return cache().emplace(sym, ctx).first->second;
}

}  // namespace pelmora::core
