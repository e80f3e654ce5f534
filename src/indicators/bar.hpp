#pragma once
// Price bars as the generators and indicator functions read them.

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "base/json.hpp"

namespace pelmora::indicators {

// One bar, oldest first in a list. `open` and `tick_volume` may be missing in
// the input; each reader decides what a missing value means.
struct Bar {
  double time = 0.0;
  std::optional<double> open;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::optional<double> tick_volume;
};

using Bars = std::vector<Bar>;

// A value read as a number the way parameters and bar fields are read:
// numbers and booleans as they are, texts holding one decimal number
// (surrounding blanks allowed). Anything else, an absent value among them,
// throws std::invalid_argument.
double to_number(const Json& value);

// Bars from a list of bar maps. Throws std::invalid_argument when the value
// is not a list, an element is not a map, or a bar lacks `high`, `low` or
// `close` or holds a value that is not a number.
Bars bars_from_json(const Json& bars);

// Bars from a list of bar maps where bad input must not stop the reader:
// a field that is missing or not a number reads 0 (`open` and
// `tick_volume` stay absent), an element that is not a map is a bar of
// zeros, and a value that is not a list gives no bars. Numeric texts are
// read as numbers. Never throws.
Bars bars_from_json_lenient(const Json& bars);

std::vector<double> closes_of(const Bars& bars);

// The value under `key` in a bar's map, looked for first at `place` (where
// the bar records of the feed and the cycle keep it), then anywhere; null
// when absent.
template <std::size_t N>
const Json* bar_field_at(const Json::object_t::Container& bar, std::size_t place, const char (&key)[N]) {
  const auto named = [&](const std::string& name) {
    return name.size() == N - 1 && std::memcmp(name.data(), key, N - 1) == 0;
  };
  if (place < bar.size() && named(bar[place].first)) return &bar[place].second;
  for (const auto& [name, value] : bar)
    if (named(name)) return &value;
  return nullptr;
}

}  // namespace pelmora::indicators
