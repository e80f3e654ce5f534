#pragma once
// The identity of the traded symbol that the language-model layer puts into
// its prompts: name, category, characteristics and macro drivers as text.

#include <optional>
#include <string>

namespace pelmora::core {

struct TradingContext {
  std::string symbol = "XAUUSD";
  std::string asset_name = "Gold";
  std::string display_name = "Gold vs US Dollar";
  std::string category = "metal";
  std::string characteristics;
  std::string macro_drivers;
  bool dxy_relevant = true;
  std::string correlation_pair_name = "DXY USD Index vs Gold";

  // "{asset_name} ({symbol})"
  std::string role_identity_en() const { return asset_name + " (" + symbol + ")"; }
  std::string role_identity_cn() const { return symbol; }
};

// The context of `symbol` (trimmed, upper-cased), built from the symbol's
// classification and kept for the process. Without a symbol (absent or
// blank) the active trading symbol is used.
TradingContext get_trading_context(const std::optional<std::string>& symbol = std::nullopt);

}  // namespace pelmora::core
