#pragma once
// Broker symbol names: normalisation and classification by name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::core {

// Trimmed, upper-cased, with the aliases GOLD and XAUUSDUSD read as XAUUSD;
// an empty result gives `fallback`.
std::string normalize_symbol(std::string_view symbol, std::string_view fallback = "XAUUSD");

// The category of any symbol by its name, as the map {category, category_cn,
// pip_size, typical_spread, characteristics, macro_drivers, dxy_relevant}.
// Tested in order: crypto hints, metal hints, the six-letter forex rule,
// index hints; anything else is a commodity.
Json classify_symbol(std::string_view symbol);

// A broker suffix (".a", "-ECN", "_i", "m", ...): trimmed, upper-cased and
// stripped of . _ - + # at both ends, it is one of I, M, R, ECN, PRO, RAW,
// STD, CASH, MINI, MICRO, or any single letter or digit.
bool is_broker_suffix(std::string_view suffix);

// True when the candidate names the preferred symbol: equal after
// normalising, or the preferred name followed by a rest that holds no letter
// or digit, or by a broker suffix. An empty candidate never matches.
bool symbol_matches_preferred(std::string_view candidate, std::string_view preferred = "XAUUSD");

// The entry of a symbol-keyed map (the advisor's `instruments`) that fits
// the preferred symbol best: the first matching key equal to it, else the
// first matching key, else the first key containing it; entries whose
// payload is not a map are ignored. Absent when none fits.
std::optional<std::pair<std::string, Json>> pick_best_instrument(const Json& instruments,
                                                                 std::string_view preferred);

}  // namespace pelmora::core
