#pragma once
// The members of a bar map that the engine's bar readers take: its time, the
// four prices, the spread and the volumes, read out of a list of bars in one
// walk over each map. A reader of an advisor's file of hundreds of bars gets
// them this way straight from the parser (see parse_lenient_json_pulling_bars)
// instead of a map built for every bar and searched for each member.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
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
  // What a field holds; `other` is a map or a list.
  enum class Kind : std::uint8_t { absent, null, number, boolean, text, other };

  bool is_map = false;                   // the item was a map
  std::array<Kind, kFields> kinds{};     // absent where the map has no such key
  std::array<double, kFields> numbers{};  // a number's value, a boolean's 1 or 0
  std::vector<std::pair<Field, std::string>> texts;  // the fields that hold texts

  Kind kind(Field f) const { return kinds[f]; }
  bool present(Field f) const { return kinds[f] != Kind::absent; }
  // Absent, null or the empty text (json_blank of the value).
  bool blank(Field f) const;
  // json_to_number of the value; absent when the field is.
  std::optional<double> to_number(Field f, bool booleans) const;
  // The text a field holds ("" for any other kind).
  const std::string& text(Field f) const;

  // Sets a field to a value the parser read (a repeated key's later value
  // replaces the earlier one). set_number, set_text and set_kind do the same
  // for a value known to be a number, a text or another kind.
  void set(Field f, const Json& value);
  void set_number(Field f, Kind kind, double value);
  void set_text(Field f, std::string_view value);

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
  std::size_t count = 0;  // the list's length
  bool read = false;      // its items read (see BarListChoice)
  RawBars items;          // empty unless read
};

// Chooses the pulled lists whose items a reader takes: called with the
// document and every list pulled from it (each with its count, none read
// yet), it sets `read` on those wanted. Without one every list is read.
using BarListChoice = std::function<void(const Json& document, std::vector<PulledBars>& pulled)>;

// Where lists are taken out of a document: the keys from the root, "*"
// standing for any key.
using KeyPath = std::vector<std::string_view>;

// The places of `mask` (bit i: places[i], at most 32) that a member `key` at
// `depth` keys from the root lies on; `ends` tells whether one of them ends
// there.
std::uint32_t places_through(const std::vector<KeyPath>& places, std::uint32_t mask, std::size_t depth,
                             std::string_view key, bool& ends);

// Takes every list standing at one of `places` out of the document (its key
// leaves its map) into `pulled`, in the document's order, and reads the
// items of those `choose` wants.
void pull_bars(Json& document, const std::vector<KeyPath>& places, std::vector<PulledBars>& pulled,
               const BarListChoice& choose = {});

// The pulled list that stood at `path`; nullptr when none did.
const PulledBars* find_pulled(const std::vector<PulledBars>& pulled, std::initializer_list<std::string_view> path);

}  // namespace pelmora::base
