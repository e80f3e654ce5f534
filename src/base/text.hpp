#pragma once
// Numbers and texts in the forms our files and messages use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::base {

// Rounds half to even on the exact binary value: round_half_even(2.675, 2)
// is 2.67 and round_half_even(0.125, 2) is 0.12. Negative digit counts round
// to tens, hundreds, ... NaN and infinities pass through.
double round_half_even(double x, int ndigits);

// Rounds half up on the shortest decimal text of x (lot sizes):
// round_half_up_decimal(0.125, 2) is 0.13, round_half_up_decimal(2.675, 2) is 2.68.
double round_half_up_decimal(double x, int ndigits);

// Shortest text that reads back to the same double, in the notation used by
// our stored files: fixed between 1e-4 and 1e16, else scientific ("1e-05",
// "1.5e+16"); whole numbers keep ".0" ("2345.0", "-12.5").
std::string shortest_repr(double x);

// Fixed decimals, as printf's "%.*f" (half-even on the binary value).
std::string format_fixed(double x, int decimals);

// Renders a value the way our messages show it: True/False, None,
// ['a', 'b'], {'k': 1}, 70.0 for whole doubles. `repr` quotes a top-level
// string; `str` leaves it bare.
std::string py_repr(const Json& value);
std::string py_str(const Json& value);

// Lengths and cuts counted in code points, not bytes.
std::size_t utf8_length(std::string_view s);
std::string utf8_truncate(std::string_view s, std::size_t max_chars);
// True when s is valid UTF-8.
bool utf8_valid(std::string_view s);

// The bytes converted between two character sets named as iconv knows them
// ("UTF-8", "GBK", "GB18030", ...); absent when either name is unknown or
// the bytes are not valid in `from` or have no form in `to`.
std::optional<std::string> convert_encoding(std::string_view bytes, const char* from, const char* to);
// The bytes decoded from `from` into UTF-8, each byte that does not decode
// (and an incomplete sequence at the end) replaced by U+FFFD. Absent only
// when iconv does not know the name.
std::optional<std::string> decode_to_utf8_replacing(std::string_view bytes, const char* from);

// ASCII helpers.
std::string trim(std::string_view s);
// The engine's one reader of numbers written as text. The whole text, blanks
// around it ignored, read as a decimal number: an optional sign, digits with
// an optional decimal point ("12", "-0.5", ".5", "5."), an optional exponent
// ("1e-3"), or one of the words inf, infinity and nan in any case. Absent when
// the text is blank, hexadecimal, or anything is left over. Values beyond the
// range of a double read as +-inf, tiny ones as 0 or a subnormal.
std::optional<double> number_from_text(std::string_view text);
// The same, absent unless the value is finite.
std::optional<double> finite_number_from_text(std::string_view text);
// The whole text, blanks around it ignored, read as a whole number in
// decimal: an optional sign and digits. Absent for anything else, a value
// outside the range of long long included.
std::optional<long long> integer_from_text(std::string_view text);
// A number from outside as a whole number, cut toward zero: absent when it
// is not finite or its whole part lies outside the range of long long (a
// plain cast would be undefined there).
std::optional<long long> whole_part(double x);
std::string to_upper(std::string_view s);

// Appends one code point to `out` as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// A letter or digit of any script, and the lower-case form of a code point,
// by the C library's Unicode tables (the C.UTF-8 locale; without it, ASCII
// only).
bool is_letter_or_digit(char32_t cp);
char32_t lower_code_point(char32_t cp);
std::string to_lower(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
bool ends_with_ci(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Hex text of random bytes from the system's secure source.
std::string random_hex(std::size_t n_chars);
// A random (version 4) UUID in its hyphenated lower-case form.
std::string random_uuid4();
// The SHA-256 digest of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// Text made safe inside HTML text and quoted attributes: & < > " ' become
// entities. Every page writer uses it.
std::string html_escape(std::string_view text);
// Lower-case hex HMAC-SHA256 of `data` keyed with `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Equality of two texts in time that depends only on their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b);
// SHA-1 of the bytes as 40 lower-case hexadecimal characters (a cache key,
// never a security check).
std::string sha1_hex(std::string_view bytes);
// MD5 of the bytes as 32 lower-case hexadecimal characters (file identity
// and short file-name keys, never a security check).
std::string md5_hex(std::string_view bytes);

}  // namespace pelmora::base
