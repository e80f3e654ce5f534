#pragma once
// Reading JSON files that other programs write (the expert advisor's status
// and snapshot files) with limits: the file's size, the nesting depth and the
// members of any one object or array are capped, so a damaged or hostile file
// costs bounded memory and time. Text is decoded as lenient_json does
// (invalid UTF-8 dropped or replaced). Nothing here throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/lenient_json.hpp"

namespace pelmora::base {

struct ReadLimits {
  std::uintmax_t max_bytes = 16u * 1024u * 1024u;  // larger files are not read at all
  int max_depth = 64;                              // nesting of objects and arrays
  std::size_t max_members = 200'000;               // keys of one object, elements of one array
};

enum class ReadStatus {
  ok,
  missing,     // no such file
  too_large,   // above max_bytes
  unreadable,  // exists but cannot be read (a folder, no permission, I/O error)
  invalid,     // not JSON, or beyond the depth or member limits
};

struct BoundedText {
  ReadStatus status = ReadStatus::missing;
  std::string bytes;  // the content when status is ok
  std::string error;  // a short description otherwise
};

struct BoundedJson {
  ReadStatus status = ReadStatus::missing;
  std::optional<Json> value;  // present exactly when status is ok
  std::string error;
};

// The file's bytes when it holds at most `max_bytes`.
BoundedText read_text_bounded(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Parses text within the limits (decoded per `decode` first); absent when the
// text is not JSON or breaks a limit.
std::optional<Json> parse_json_bounded(std::string_view bytes, const ReadLimits& limits = {},
                                       LenientOptions decode = {BadUtf8::drop, false});

// Both steps on a file.
BoundedJson read_json_bounded(const std::filesystem::path& path, const ReadLimits& limits = {},
                              LenientOptions decode = {BadUtf8::drop, false});

}  // namespace pelmora::base
