#pragma once
// The members of a bar map that the engine's bar readers take: its time, the
// four prices, the spread and the volumes, read out of a list of bars in one
// walk over each map. A reader of an advisor's file of hundreds of bars gets
// them this way straight from the parser (see parse_lenient_json_pulling_bars)
// instead of a map built for every bar and searched for each member.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::base {

struct RawBar {
  enum Field : unsigned {
    kTime,
    kOpen,
    kHigh,
    kLow,
    kClose,
    kSpread,
    kTickVolume,
    kVolume,
    kRealVolume,
    kFields  // no field: any other key
  };

  bool is_map = false;                // the item was a map
  std::uint16_t found = 0;            // bit f: the map holds field f
  std::array<Json, kFields> values;   // as the parser read them; null where not found

  // The value of a field as the map holds it; nullptr when it has none.
  const Json* find(Field f) const { return (found >> f) & 1u ? &values[f] : nullptr; }
  // The field a key names, kFields for any other key.
  static Field field_of(std::string_view key);
  // One item of a bar list: a map's fields (a map holds each key once);
  // anything but a map gives an item with none.
  static RawBar of(const Json& item);

  bool operator==(const RawBar&) const = default;
};
using RawBars = std::vector<RawBar>;

// The items of a list, each read by RawBar::of; none for anything else.
RawBars raw_bars_of(const Json& list);

// A list taken out of a document as it was read: the keys leading to it from
// the document's root, and its items.
struct PulledBars {
  std::vector<std::string> path;
  RawBars items;
};

// Where lists are taken out of a document: the keys from the root, "*"
// standing for any key.
using KeyPath = std::vector<std::string_view>;

// The places of `mask` (bit i: places[i], at most 32) that a member `key` at
// `depth` keys from the root lies on; `ends` tells whether one of them ends
// there.
std::uint32_t places_through(const std::vector<KeyPath>& places, std::uint32_t mask, std::size_t depth,
                             std::string_view key, bool& ends);

// Takes every list standing at one of `places` out of the document (its key
// leaves its map) into `pulled`, in the document's order.
void pull_bars(Json& document, const std::vector<KeyPath>& places, std::vector<PulledBars>& pulled);

// The pulled list that stood at `path`; nullptr when none did.
const PulledBars* find_pulled(const std::vector<PulledBars>& pulled, std::initializer_list<std::string_view> path);

}  // namespace pelmora::base
