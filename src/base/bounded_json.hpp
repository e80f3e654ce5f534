#pragma once
// The bounded reader for JSON that comes from outside the engine: the expert
// advisor's files, settings edited by hand, manifests, reports, the plug-in
// host's replies. One pass over the text, in time linear in its length, that
// stops at the first breach of its limits: the whole text's size, nesting
// depth, keys in one object, bytes in one string or key, and values in the
// whole document (each value costs the engine memory several times its
// text). A key given twice keeps its first place and its last value, as the
// plain parser does. Nothing here throws for bad input.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/lenient_json.hpp"

namespace pelmora::base {

struct JsonLimits {
  std::size_t max_bytes = std::size_t{64} << 20;         // the whole text
  int max_depth = 64;                                    // arrays and objects inside each other
  std::size_t max_object_keys = 10'000;                  // keys of one object (a repeated key counts again)
  std::size_t max_string_bytes = std::size_t{16} << 20;  // one string or key, UTF-8 bytes
  std::size_t max_values = 4'000'000;                    // values of every kind in the document
  bool operator==(const JsonLimits&) const = default;
};

// Why a read gave no value.
enum class JsonFault {
  none,
  missing,          // the file does not exist
  unreadable,       // the file exists but could not be read
  too_large,        // more than max_bytes
  too_deep,         // more than max_depth levels
  too_many_keys,    // an object with more than max_object_keys keys
  string_too_long,  // a string or key longer than max_string_bytes
  too_many_values,  // more than max_values values
  invalid,          // not JSON (syntax, bad UTF-8, trailing text)
  interrupted,      // the caller's stop test said so
};

struct BoundedJson {
  std::optional<Json> value;
  JsonFault fault = JsonFault::none;
  std::string error;  // why, in a short sentence; empty with a value
};

// Parses `text` within `limits`. `stop`, when given, is asked every few
// thousand values and ends the parse (fault `interrupted`) when it says true:
// a caller with a deadline passes its clock test.
BoundedJson parse_bounded_json(std::string_view text, const JsonLimits& limits = {},
                               const std::function<bool()>& stop = {});

// Reads and parses a file; a file larger than `limits.max_bytes` is refused
// without being read.
BoundedJson read_bounded_json(const std::filesystem::path& path, const JsonLimits& limits = {});

// The same for text another program wrote (the expert advisor's files): its
// bytes are first made valid UTF-8 the lenient reader's way
// (`decode.bad_utf8`), and raw control characters inside strings are
// accepted when `decode.allow_controls` says so.
BoundedJson parse_bounded_json(std::string_view text, const JsonLimits& limits, const LenientOptions& decode);
BoundedJson read_bounded_json(const std::filesystem::path& path, const JsonLimits& limits,
                              const LenientOptions& decode);

// That reading cut to the members `keys` of the map the text holds, the lists
// of those named in `last_item_keys` cut to their last item (an empty list
// stays empty, a value that is no list stays whole); null for a text that
// holds no map, and the same faults. Within the limits the members alone are
// built, so a reader that needs a few small members of a large file (the
// advisor's status with its hundreds of bars) does not pay for the rest.
BoundedJson parse_bounded_json_members(std::string_view text, const JsonLimits& limits, const LenientOptions& decode,
                                       std::initializer_list<std::string_view> keys,
                                       std::initializer_list<std::string_view> last_item_keys = {});

}  // namespace pelmora::base
