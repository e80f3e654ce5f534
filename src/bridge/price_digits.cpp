/*
 * Finds how many decimals and what point size a symbol's prices have, and rounds or formats prices
 * with them. Each public lookup goes through one cache, filled on first use from the terminal, or
 * from the symbol's category when the terminal throws.
 */
#include "bridge/price_digits.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include "core/symbol_resolver.hpp"
#include "base/text.hpp"
#include "platform/terminal.hpp"
#include "base/log.hpp"

namespace pelmora::bridge {

namespace {
// Guards `g_cache`, whose keys are upper-case symbol names.
std::mutex g_mu;
std::map<std::string, SymbolPrecision> g_cache;

SymbolPrecision category_defaults(const std::string& symbol) {
  std::string cat = base::json_str(core::classify_symbol(symbol), "category");
  if (cat == "forex") return {5, 0.00001};
  if (cat == "index") return {1, 0.1};
  return {2, 0.01};
}

SymbolPrecision detect(const std::string& symbol) {
  SymbolPrecision p;  // 2 digits, 0.01
  try {
    auto t = platform::load_terminal();
    if (t->initialize()) {
      if (auto info = t->symbol_info(symbol)) {
        p.digits = info->digits != 0 ? info->digits : 2;
        p.point = info->point != 0 ? info->point : 0.01;
      }
      t->shutdown();
    }
  } catch (const std::exception& e) {
    // Without the terminal the symbol's category gives its precision.
    base::log_warning_once("[price_digits] terminal precision unavailable for " + symbol +
                           ", category defaults used: " + e.what());
    p = category_defaults(symbol);
  }
  // Digits are settled first because the point may be computed from them: with 3 digits, a
  // negative point becomes 0.001.
  if (p.digits < 1) p.digits = 2;
  if (p.point <= 0) p.point = std::pow(10.0, -p.digits);
  return p;
}

std::string symbol_or_default(std::string_view symbol) {
  std::string s = base::trim(symbol);
  return s.empty() ? std::string("XAUUSD") : s;
}
}  // namespace

SymbolPrecision detect_symbol_digits(std::string_view symbol) {
  std::string name = symbol_or_default(symbol);
  std::string key = base::to_upper(name);
  // The lock is held through detection, so threads asking together do not each open the terminal;
  // they wait for the first one. "xauusd" and "XAUUSD" share an entry, but the terminal is asked
  // with the first caller's spelling.
  std::lock_guard lk(g_mu);
  auto it = g_cache.find(key);
  if (it != g_cache.end()) return it->second;
  SymbolPrecision p = detect(name);
  g_cache[key] = p;
  return p;
}

int get_symbol_digits(std::string_view symbol) { return detect_symbol_digits(symbol).digits; }
double get_point(std::string_view symbol) { return detect_symbol_digits(symbol).point; }

double round_price(double price, std::string_view symbol) {
  // Ties go to the even digit: with 2 digits, 2.125 becomes 2.12.
  return base::round_half_even(price, get_symbol_digits(symbol));
}

std::string format_price(double price, std::string_view symbol) {
  return base::format_fixed(price, get_symbol_digits(symbol));
}

// Cached entries do not expire, so a changed precision is seen only after this call.
void reset_precision_cache() {
  std::lock_guard lk(g_mu);
  g_cache.clear();
}

}  // namespace pelmora::bridge
