#pragma once
// Reading fields of maps that other programs or older versions wrote (the
// advisor's files, stored trader state, the lifecycle and guard files)
// without ever failing on a wrong type.
//
// Two reading conventions of the position book's records:
// - "A, else B": B is used only when the map has no key A (`field_else`).
// - "the first non-empty of": the first value that is not missing, empty
//   text, zero or null (`is_blank` tells which values are empty).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::positions {

// A value read as a number: JSON numbers (booleans are not numbers) and texts
// that read as one; finite values only.
std::optional<double> read_number(const Json& value);
// The field read as a number; absent when missing or unreadable.
std::optional<double> field_number(const Json& obj, std::string_view key);
double field_number_or(const Json& obj, std::string_view key, double fallback = 0.0);
// A whole number (truncated toward zero); 0 when missing, unreadable or
// beyond +-9e18.
long long whole_number(const Json& value);
long long field_whole(const Json& obj, std::string_view key);
// A string field as it stands; "" for anything else.
std::string field_text(const Json& obj, std::string_view key);
// A value as text: a string as it is, null as "", a number or anything else
// in its printed form.
std::string value_text(const Json& value);

// Missing (nullptr), null, empty text, zero (false counts as zero).
bool is_blank(const Json* value);
// The value under `key`, or nullptr when `obj` is no map or has no such key.
const Json* field_ptr(const Json& obj, std::string_view key);
// "A, else B, else ...": the value of the first key the map has; nullptr
// when it has none of them.
const Json* field_else(const Json& obj, std::initializer_list<std::string_view> keys);
// The first non-blank value among the keys; nullptr when all are blank.
const Json* first_non_blank(const Json& obj, std::initializer_list<std::string_view> keys);

}  // namespace pelmora::positions
