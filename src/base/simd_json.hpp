#pragma once
// A fast first reading of JSON text: the SIMD parser, for large files other
// programs write (the advisor's market snapshot holds hundreds of bars).
// It answers only when its reading equals the general parser's: the text is
// valid UTF-8 and strict JSON with numbers that fit 64 bits. Anything else
// (comments, invalid UTF-8, huge numbers, a document nested deeper than the
// SIMD parser takes) gives absent, and the caller reads the text the general
// way.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bar_fields.hpp"
#include "base/json.hpp"

namespace pelmora::base {

std::optional<Json> parse_json_simd(std::string_view text);

// A long text (16 KiB or more) read again on the same thread with the very
// same bytes takes the document its last parse left (a few are kept per
// thread), so one status file read by several readers is parsed once. This
// forgets the calling thread's kept documents (tests).
void forget_kept_simd_parses();

// The same reading put into `target`, keeping the storage of what it held
// where the new value has the old one's shape (a file rewritten with new
// numbers): the result equals parse_json_simd's. False, with `target`
// untouched, when parse_json_simd would give absent.
bool parse_json_simd_into(std::string_view text, Json& target);

// Bounds a reading keeps strictly below: containers inside each other (the
// outermost counts 1), keys of one map (a repeated key counts again), bytes
// of one text or key, values of every kind in the document.
struct SimdBounds {
  std::size_t depth = 0;
  std::size_t object_keys = 0;
  std::size_t string_bytes = 0;
  std::size_t values = 0;
};
// parse_json_simd's reading when it keeps strictly below every bound; absent
// otherwise (the caller then reads the text the general way and applies its
// own limits).
std::optional<Json> parse_json_simd_below(std::string_view text, const SimdBounds& bounds);

// parse_json_simd_below's reading cut to the members `keys` of the map the
// text holds (the rest checked against the bounds, not built), the lists of
// those of them named in `last_item_keys` cut to their last item (an empty
// list stays empty, a value that is no list stays whole): null when the text
// holds no map; absent when parse_json_simd_below would give absent.
std::optional<Json> parse_json_simd_below_members(std::string_view text, const SimdBounds& bounds,
                                                  std::initializer_list<std::string_view> keys,
                                                  std::initializer_list<std::string_view> last_item_keys);

// The members `keys` of the map the text holds, read as parse_json_simd
// reads them (a repeated key gives its last value), the rest of the text
// checked but not built: a map of those of the keys the text has; null when
// the text holds no map; absent when parse_json_simd would give absent.
std::optional<Json> parse_json_simd_members(std::string_view text, std::initializer_list<std::string_view> keys);

// parse_json_simd's reading with every list standing at one of `places` taken
// out as pull_bars takes it (only the chosen lists' items read, as bar
// fields, their maps never built; a repeated key drops what its earlier value
// gave): `target` and `pulled` hold what pull_bars leaves of
// parse_json_simd's reading. False, with both untouched, when
// parse_json_simd would give absent. Given `members`, only those members of
// a root map are built and pulled from, as parse_json_simd_members keeps them.
bool parse_json_simd_pulling_bars(std::string_view text, const std::vector<KeyPath>& places, Json& target,
                                  std::vector<PulledBars>& pulled, const BarListChoice& choose = {},
                                  std::initializer_list<std::string_view> members = {});

}  // namespace pelmora::base
