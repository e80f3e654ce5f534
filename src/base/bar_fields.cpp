/*
 * Turns bar maps into fixed-slot records and lifts whole bar lists out of a JSON document.
 * pull_bars walks the document's maps, carrying a bit mask of the places still matching the
 * current path. A list where a place ends is converted by raw_bars_of, then erased from its map.
 * Within a record, a field's kind decides whether its value sits in the number array or the text
 * list, and readers check that kind first.
 */
#include "base/bar_fields.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace pelmora::base {

// Switching on the length first limits a key to at most three comparisons. Matching is exact, so
// "Time" gives kFields.
RawBar::Field RawBar::field_of(std::string_view key) {
  switch (key.size()) {
    case 3:
      if (key == "low") return kLow;
      break;
    case 4:
      if (key == "time") return kTime;
      if (key == "open") return kOpen;
      if (key == "high") return kHigh;
      break;
    case 5:
      if (key == "close") return kClose;
      break;
    case 6:
      if (key == "spread") return kSpread;
      if (key == "volume") return kVolume;
      break;
    case 11:
      if (key == "tick_volume") return kTickVolume;
      if (key == "real_volume") return kRealVolume;
      break;
    default:
      break;
  }
  return kFields;
}

bool RawBar::blank(Field f) const {
  return kinds[f] == Kind::absent || kinds[f] == Kind::null || (kinds[f] == Kind::text && text(f).empty());
}

std::optional<double> RawBar::to_number(Field f, bool booleans) const {
  switch (kinds[f]) {
    case Kind::number:
      return numbers[f];
    case Kind::boolean:
      if (!booleans) return std::nullopt;
      return numbers[f];
    case Kind::text:
      return number_from_text(text(f));
    default:
      return std::nullopt;
  }
}

const std::string& RawBar::text(Field f) const {
  static const std::string none;
  if (kinds[f] != Kind::text) return none;
  for (const auto& [field, value] : texts)
    if (field == f) return value;
  return none;
}

// The old kind must be tested before it is overwritten, since it alone tells whether a stored text
// has to go. This keeps at most one text per field.
void RawBar::set_number(Field f, Kind kind, double value) {
  if (kinds[f] == Kind::text) std::erase_if(texts, [f](const auto& t) { return t.first == f; });
  kinds[f] = kind;
  numbers[f] = value;
}

void RawBar::set_text(Field f, std::string_view value) {
  // Drops any earlier text and zeroes the number, so no stale value affects the defaulted
  // equality.
  set_number(f, Kind::text, 0.0);
  texts.emplace_back(f, std::string(value));
}

void RawBar::set(Field f, const Json& value) {
  if (value.is_number()) set_number(f, Kind::number, value.get<double>());
  else if (value.is_boolean()) set_number(f, Kind::boolean, value.get<bool>() ? 1.0 : 0.0);
  else if (value.is_string()) set_text(f, value.get_ref<const std::string&>());
  else set_number(f, value.is_null() ? Kind::null : Kind::other, 0.0);
}

RawBar RawBar::of(const Json& item) {
  RawBar bar;
  if (!item.is_object()) return bar;
  bar.is_map = true;
  for (const auto& [key, value] : item.get_ref<const Json::object_t&>()) {
    const Field f = field_of(key);
    // kFields is also the arrays' size, so passing it to set would index past their end.
    if (f != kFields) bar.set(f, value);
  }
  return bar;
}

RawBars raw_bars_of(const Json& list) {
  RawBars out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(RawBar::of(item));
  return out;
}

std::uint32_t places_through(const std::vector<KeyPath>& places, std::uint32_t mask, std::size_t depth,
                             std::string_view key, bool& ends) {
  std::uint32_t through = 0;
  ends = false;
  for (std::size_t i = 0; i < places.size() && i < 32; ++i) {
    if (!((mask >> i) & 1u)) continue;
    const KeyPath& place = places[i];
    // With places {a, bars} and {*, ticks}, key "a" at depth 0 keeps both bits (3); "bars" at
    // depth 1 then keeps bit 0 and sets `ends`.
    if (place.size() <= depth || (place[depth] != "*" && place[depth] != key)) continue;
    through |= 1u << i;
    if (place.size() == depth + 1) ends = true;
  }
  return through;
}

namespace {

void pull_bars_from(Json& node, const std::vector<KeyPath>& places, std::uint32_t mask, std::size_t depth,
                    std::vector<std::string>& path, std::vector<PulledBars>& pulled) {
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end();) {
    bool ends = false;
    const std::uint32_t through = places_through(places, mask, depth, it.key(), ends);
    if (through == 0) {
      ++it;
      continue;
    }
    path.push_back(it.key());
    if (ends && it->is_array()) {
      // The path is copied and the items read before the erase destroys the list.
      pulled.push_back(PulledBars{path, it->size(), true, raw_bars_of(*it)});
      it = node.erase(it);
    } else {
      pull_bars_from(*it, places, through, depth + 1, path, pulled);
      ++it;
    }
    path.pop_back();
  }
}

}  // namespace

void pull_bars(Json& document, const std::vector<KeyPath>& places, std::vector<PulledBars>& pulled,
               const BarListChoice& choose) {
  std::vector<std::string> path;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case; three places give mask 7.
  pull_bars_from(document, places, places.size() >= 32 ? ~0u : (1u << places.size()) - 1, 0, path, pulled);
  if (!choose) return;
  // Items are already converted here, so the choice only decides which stay in memory.
  for (PulledBars& p : pulled) p.read = false;
  choose(document, pulled);
  for (PulledBars& p : pulled)
    if (!p.read) p.items.clear();
}

const PulledBars* find_pulled(const std::vector<PulledBars>& pulled, std::initializer_list<std::string_view> path) {
  // Compares lengths too, and against actual keys: "*" is no wildcard here. The pointer lasts only
  // until the vector changes.
  for (const PulledBars& p : pulled)
    if (std::equal(p.path.begin(), p.path.end(), path.begin(), path.end())) return &p;
  return nullptr;
}

}  // namespace pelmora::base
