#pragma once
// Reading JSON that other programs wrote (the expert advisor, the terminal):
// text that may carry invalid UTF-8, GBK, a byte-order mark, raw control
// characters inside strings, or unquoted time values. Nothing here throws.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bar_fields.hpp"
#include "base/json.hpp"

namespace pelmora::base {

enum class BadUtf8 { drop, replace };

// Valid UTF-8 from any bytes: invalid sequences are dropped or replaced by
// U+FFFD. A leading UTF-8 byte-order mark is removed.
std::string decode_utf8_lossy(std::string_view bytes, BadUtf8 mode = BadUtf8::replace);

// The bytes as UTF-8 when they are valid UTF-8, else decoded from GBK
// (GB18030); absent when neither reading works.
std::optional<std::string> decode_utf8_or_gbk(std::string_view bytes);

// Escapes raw control characters (below 0x20) that stand inside string
// literals, so a strict parser accepts what a lenient one would.
std::string escape_controls_in_strings(std::string_view text);

// `"time":` followed directly by an unquoted terminal time
// (YYYY.MM.DD HH:MM:SS) gets that time quoted.
std::string quote_terminal_times(std::string_view text);

// `"time":` followed by an unquoted run (no quote, brace or comma) up to the
// next comma, brace or bracket gets the run (trimmed) quoted; plain numbers
// are quoted too.
std::string quote_bare_times(std::string_view text);

struct LenientOptions {
  BadUtf8 bad_utf8 = BadUtf8::replace;
  bool allow_controls = true;
};

// Decodes (lossy UTF-8) and parses; absent when the text is still not JSON.
std::optional<Json> parse_lenient_json(std::string_view bytes, LenientOptions opts = {});

// The same reading put into `target`, keeping the storage of what it held
// where the new value has the old one's shape (a file read again after its
// writer replaced the numbers): the result equals parse_lenient_json's.
// False, with `target` null, when the text is still not JSON.
bool parse_lenient_json_into(std::string_view bytes, Json& target, LenientOptions opts = {});

// parse_lenient_json's reading of the bytes with every list standing at one of
// `places` taken out of it as pull_bars takes it (the items of those
// `choose` wants read), without building those lists' maps where the fast
// reader takes the text. False, with `target` null and `pulled` empty, when
// the text is still not JSON. Given `members`, a root map keeps only those
// members, as parse_lenient_json_members keeps them (the others are not
// built where the fast reader takes the text), before the lists are pulled.
bool parse_lenient_json_pulling_bars(std::string_view bytes, const std::vector<KeyPath>& places, Json& target,
                                     std::vector<PulledBars>& pulled, LenientOptions opts = {},
                                     const BarListChoice& choose = {},
                                     std::initializer_list<std::string_view> members = {});

// The members `keys` of the map parse_lenient_json reads from the bytes,
// without building the others where the fast reader takes the text: a map of
// those of the keys the reading has; null when it is no map; absent when the
// text is not JSON.
std::optional<Json> parse_lenient_json_members(std::string_view bytes, std::initializer_list<std::string_view> keys,
                                               LenientOptions opts = {});

}  // namespace pelmora::base
