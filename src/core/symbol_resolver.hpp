#pragma once
// Broker symbol names: normalisation and classification by name.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelmora::core {

// Trimmed, upper-cased, with the aliases GOLD and XAUUSDUSD read as XAUUSD;
// an empty result gives `fallback`.
std::string normalize_symbol(std::string_view symbol, std::string_view fallback = "XAUUSD");

// The category of any symbol by its name, as the map {category, category_cn,
// pip_size, typical_spread, characteristics, macro_drivers, dxy_relevant}.
// Tested in order: crypto hints, metal hints, the six-letter forex rule,
// index hints; anything else is a commodity.
Json classify_symbol(std::string_view symbol);

}  // namespace pelmora::core
