/*
 * Formats, reads and rounds numbers, renders JSON values as Python-style text, checks and converts
 * character encodings, and builds hex digests and random ids. Decimal work goes through
 * to_decimal, which splits the shortest text of a double into digits and a point position;
 * shortest_repr lays those out again, while round_half_up_decimal cuts them and reads the result
 * back through strtod_c. The readers of numeric text trim first and report refused input as an
 * absent value instead of throwing. State kept here between calls is limited to function-local
 * statics: locales and digest handles made on first use and never released.
 */
#include "base/text.hpp"
#include "base/library_setup.hpp"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace pelmora::base {

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    // The cap also bounds the text below: a sign, at most 309 whole digits, the point and 30
    // places make 341 characters, which fit in buf.
    if (ndigits > 30) return x;
    // The exact decimal form with `ndigits` places (halves to even, as printf
    // rounds) read back as the nearest double: the same value printf and
    // strtod give, without their locale and multi-precision detours.
    char buf[512];
    const auto printed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    if (printed.ec != std::errc()) return x;
    double rounded = x;
    if (std::from_chars(buf, printed.ptr, rounded).ec != std::errc()) return x;
    return rounded;
  }
  // Rounding to tens and above: scale, round half to even, scale back.
  double p = std::pow(10.0, -ndigits);
  // 25 with ndigits -1 gives 2.5, rounds to 2 and comes back as 20; 35 gives 3.5, rounds to 4 and
  // comes back as 40.
  double y = x / p;
  double r = std::nearbyint(y);  // default rounding mode is to-nearest-even
  return r * p;
}

namespace {
// strtod under the C locale whatever locale the process runs in: a decimal
// point is a point, never the comma of a German or French locale.
double strtod_c(const std::string& text) {
  // Made on the first call and kept for the process, since building a locale for each number read
  // would be wasteful.
  static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_numeric);
}

// Splits the shortest text of x into sign, digit string and decimal exponent
// so that value = 0.d1d2d3... * 10^exp10 style handling is easy:
// digits "12345", point position `point` (digits before the decimal point).
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros, at least one digit
  int point = 0;       // position of the decimal point within digits
};

// Needs a finite x: the parsing relies on the exponent that scientific form carries, and "inf" or
// "nan" has none. Both callers return early for those values.
Decimal to_decimal(double x) {
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back to the same
  // double, so digits carries no padding zeros.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  Decimal d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  auto epos = s.find('e');
  std::string mant = s.substr(i, epos - i);
  int exp = std::atoi(s.c_str() + epos + 1);
  for (char c : mant)
    if (c != '.') d.digits += c;
  // Scientific form has one digit before its point, hence the plus one. 12345 is "1.2345e+04", so
  // point is 5; 0.05 is "5e-02", so point is -1, meaning one zero between the decimal point and
  // the first digit.
  d.point = exp + 1;
  return d;
}
}  // namespace

std::string shortest_repr(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Zero is handled here so that its sign survives; -0.0 compares equal to 0.0 and only signbit
  // tells them apart.
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  Decimal d = to_decimal(x);
  int exp10 = d.point - 1;
  std::string out = d.negative ? "-" : "";
  if (exp10 < -4 || exp10 >= 16) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    char eb[16];
    // The exponent has at least two digits and an explicit sign, as in "1e-05"; a three-digit one
    // is written in full, as in "1e+100".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
    return out;
  }
  // Values below 1: for 0.05 the digits are "5" and point is -1, so one zero goes in between and
  // the text is "0.05".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<std::size_t>(d.point) >= d.digits.size()) {
    // Whole numbers, whose shortest digits may stop before the units place: 2300 has digits "23"
    // and point 4, so two zeros and ".0" follow, giving "2300.0".
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point) - d.digits.size(), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

double round_half_up_decimal(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  Decimal d = to_decimal(x);
  // Number of digits kept: those before the point plus ndigits after it.
  long keep = static_cast<long>(d.point) + ndigits;
  // This return also guarantees that digits[keep], the first dropped digit read below, exists.
  if (keep >= static_cast<long>(d.digits.size())) return x;  // already short enough
  std::string kept;
  bool round_up = false;
  if (keep < 0) {
    // The cut falls before a zero that precedes the first digit, so nothing can round up: 0.0004
    // to 2 places has point -3 and keep -1. The sign is kept on the zero.
    return d.negative ? -0.0 : 0.0;
  }
  kept = d.digits.substr(0, static_cast<std::size_t>(keep));
  // One digit is enough to decide, because a half or more always starts with 5 or higher. For
  // 2.675 to 2 places, digits "2675" and keep 3 give "267" and a dropped '5', so the result is
  // 2.68.
  round_up = d.digits[static_cast<std::size_t>(keep)] >= '5';
  // Build the decimal text and let strtod produce the nearest double.
  int point = d.point;
  if (round_up) {
    int i = static_cast<int>(kept.size()) - 1;
    // Carries through trailing nines: 9.99 to 1 place keeps "99", which turns into "00".
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') {
      kept[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    // The carry ran off the front, so a new leading 1 moves the point one place right: "00"
    // becomes "100" with point 2, read as 10. This also covers keep == 0, where nothing was kept:
    // 0.7 to 0 places becomes "1" with point 1.
    if (i < 0) {
      kept.insert(kept.begin(), '1');
      ++point;
    } else {
      kept[static_cast<std::size_t>(i)]++;
    }
  }
  // Happens when keep is 0 and the dropped digit is below 5, as for 0.3 to 0 places; the text
  // still needs a digit after "0.".
  if (kept.empty()) kept = "0";
  // kept counts as a fraction scaled by point, so no decimal point has to be placed among the
  // digits: "268" with point 1 is "0.268e1".
  std::string text = (d.negative ? "-0." : "0.") + kept + "e" + std::to_string(point);
  return strtod_c(text);
}

std::string format_fixed(double x, int decimals) {
  char buf[512];
  if (decimals >= 0) {
    // The digits printf gives, without its multi-precision detour.
    const auto printed = std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::fixed, decimals);
    if (printed.ec == std::errc()) return std::string(buf, printed.ptr);
  }
  // Reached for a negative decimals, which printf treats as no precision given and so prints six
  // places, or when to_chars ran out of buffer. A text that does not fit here either is replaced
  // by the shortest form rather than cut.
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return shortest_repr(x);
  return buf;
}

namespace {
void repr_string(std::string_view s, std::string& out) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Single quotes are the default; double quotes are used only when the text has a single quote
  // and no double one. it's becomes "it's", while a text with both kinds stays in single quotes
  // with the inner single ones escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  out += q;
  // The bytes must be unsigned: as negative chars, those of a multi-byte UTF-8 character would
  // pass the test for control characters and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
}

// Appends to out and calls itself for nested arrays and objects, so the recursion is as deep as
// the value is nested. Strings inside containers are quoted, keys included.
void repr_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null: out += "None"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_float: out += shortest_repr(v.get<double>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    // Unsigned numbers have their own case because values above the range of long long would not
    // survive the signed read.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::string: repr_string(v.get_ref<const std::string&>(), out); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        repr_value(e, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        repr_string(it.key(), out);
        out += ": ";
        repr_value(it.value(), out);
      }
      out += '}';
      break;
    }
    default: out += v.dump(); break;
  }
}
}  // namespace

std::string py_repr(const Json& value) {
  std::string out;
  repr_value(value, out);
  return out;
}

std::string py_str(const Json& value) {
  // Only a top-level string is left bare; one inside an array or object still goes through
  // repr_string and gets its quotes.
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts just before the first byte of the character that would exceed max_chars, so no sequence is
// split. "aéb" cut to 2 stops at the b and returns three bytes; with max_chars 0 the text is cut
// at its first character.
std::string utf8_truncate(std::string_view s, std::size_t max_chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      if (n == max_chars) return std::string(s.substr(0, i));
      ++n;
    }
  }
  return std::string(s);
}

bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (i + static_cast<std::size_t>(len) > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses characters written in more bytes than they need (C0 80 decodes to 0, below the
    // two-byte minimum of 0x80), values above the last code point, and the surrogate range, which
    // UTF-8 excludes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::optional<std::string> convert_encoding(std::string_view bytes, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  // A first guess that suits most texts; the extra 16 keeps the buffer non-empty for empty input,
  // so doubling it can make progress.
  std::string out(in.size() * 4 + 16, '\0');
  char* inp = in.data();
  std::size_t inleft = in.size();
  std::size_t done = 0;
  bool ok = true;
  for (;;) {
    // Both are worked out anew on each turn, because resize may have moved the buffer.
    char* outp = out.data() + done;
    std::size_t outleft = out.size() - done;
    // Once the input is used up, a last call writes any closing shift sequence.
    const bool flush = inleft == 0;
    std::size_t rc = flush ? iconv(cd, nullptr, nullptr, &outp, &outleft) : iconv(cd, &inp, &inleft, &outp, &outleft);
    // Taken before looking at rc: iconv may have written part of the output before it reported an
    // error, and those bytes must be kept when the buffer grows.
    done = out.size() - outleft;
    if (rc != static_cast<std::size_t>(-1)) {
      if (flush) break;
      // Success means the input is used up, so the next turn makes the flush call; empty input
      // goes straight to it.
      continue;
    }
    if (errno != E2BIG) {
      ok = false;  // invalid or incomplete input, or no form in the target set
      break;
    }
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

std::optional<std::string> decode_to_utf8_replacing(std::string_view bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  std::string out(in.size() * 4 + 16, '\0');
  char* inp = in.data();
  std::size_t inleft = in.size();
  std::size_t done = 0;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (inleft > 0) {
    char* outp = out.data() + done;
    std::size_t outleft = out.size() - done;
    std::size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    done = out.size() - outleft;
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // An invalid or incomplete sequence: one replacement for its first byte,
    // then decoding goes on from the next byte (the decoder's state reset).
    if (out.size() - done < 3) out.resize(out.size() * 2);
    out.replace(done, 3, kReplacement, 3);
    done += 3;
    // Each failure uses up one input byte, so the loop ends even on input that never decodes. Read
    // as UTF-8, the bytes 61 FF 62 give a, U+FFFD, b.
    ++inp;
    --inleft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A decoder can hold back a character until it sees what follows; this call writes out such a
  // rest. Only a full buffer leads to another try, and any other outcome ends the loop with what
  // has been written.
  for (;;) {
    char* outp = out.data() + done;
    std::size_t outleft = out.size() - done;
    std::size_t rc = iconv(cd, nullptr, nullptr, &outp, &outleft);
    done = out.size() - outleft;
    if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) break;
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  out.resize(done);
  return out;
}

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

namespace {
bool is_digit_char(char c) { return c >= '0' && c <= '9'; }

// True when `t` is a decimal number or one of the words, as number_from_text
// documents; hexadecimal forms and strtod's "nan(...)" are not.
bool is_number_text_form(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // The words are compared after the optional sign, so "-Infinity" and "+nan" pass as well.
  const std::string rest = to_lower(t.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  std::size_t digits = 0;
  while (i < t.size() && is_digit_char(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit_char(t[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" alone do not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit_char(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as the unit in "12px", refuses the whole text.
  return i == t.size();
}
}  // namespace

std::optional<double> number_from_text(std::string_view text) {
  const std::string t = trim(text);
  // strtod_c reports neither hexadecimal input nor leftover characters, so the form has to be
  // checked before the conversion.
  if (!is_number_text_form(t)) return std::nullopt;
  return strtod_c(t);
}

std::optional<double> finite_number_from_text(std::string_view text) {
  auto v = number_from_text(text);
  // Besides the words inf and nan this drops numbers too large for a double: "1e999" has a valid
  // form but reads as infinity.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<long long> integer_from_text(std::string_view text) {
  std::string t = trim(text);
  // from_chars accepts a minus but no plus, so a plus is removed first. The second check stops
  // "+-5" from then being read as -5.
  if (!t.empty() && t[0] == '+') {
    t.erase(0, 1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Fails on a value out of range as well as on text left after the digits, so "12.5" is refused
  // rather than read as 12.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<long long> whole_part(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // The cut comes before the range check, so what is compared is the value that will be cast. 3.9
  // becomes 3 and -3.9 becomes -3.
  const double t = std::trunc(x);
  // -2^63 is exact as a double and in range; 2^63 is the first value above it.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(t);
}

std::string to_upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters lie
// outside A to Z and pass unchanged.
std::string to_lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && to_lower(s.substr(0, prefix.size())) == to_lower(prefix);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The size check must come first: with a suffix longer than s, the unsigned subtraction would
  // wrap around. An empty suffix matches.
  return s.size() >= suffix.size() && to_lower(s.substr(s.size() - suffix.size())) == to_lower(suffix);
}

// Returns one part more than there are separators, so the result is never empty: "" gives one
// empty part, and "a,,b," gives "a", "", "b", "". Joining the parts with the same separator
// restores the text.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string random_uuid4() {
  std::string h = random_hex(32);
  // Positions count hex digits without hyphens. Digit 12 opens the third group and holds the
  // version.
  h[12] = '4';
  static const char* variant = "89ab";
  // The variant digit must be 8, 9, a or b. The low two bits of the random digit choose among
  // them, so they stay random: 'e' is 14, 14 & 3 is 2, which picks 'a'.
  h[16] = variant[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string random_hex(std::size_t n_chars) {
  prepare_shared_libraries();
  // Two digits come from each byte, rounded up for odd counts: 5 characters take 3 bytes, give 6
  // digits and are cut to 5 at the end.
  std::string bytes((n_chars + 1) / 2, '\0');
  // RAND_bytes returns 1 on success; on any other result all the bytes are drawn from
  // random_device instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<char>(rd() & 0xFF);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  out.resize(n_chars);
  return out;
}

namespace {
// Shared by the three digest functions below. The digest's own length sets the number of hex
// digits, and name appears only in the exception's message.
std::string text_digest_hex(std::string_view bytes, const EVP_MD* md, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1)
    throw std::runtime_error(std::string(name) + " digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// The digest's implementation, looked up once for the process: a digest
// named through EVP_sha1() and the like is looked up again on every call,
// which costs more than hashing a short text. Kept for the process (never
// freed); the named one is the fallback when the lookup finds nothing.
const EVP_MD* text_digest_of(const char* name, const EVP_MD* named) {
  // Each call makes a new lookup; the static in each caller is what limits it to one per digest
  // for the process.
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched ? fetched : named;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  static const EVP_MD* const md = text_digest_of("SHA256", EVP_sha256());
  return text_digest_hex(bytes, md, "sha256");
}

std::string sha1_hex(std::string_view bytes) {
  static const EVP_MD* const md = text_digest_of("SHA1", EVP_sha1());
  return text_digest_hex(bytes, md, "sha1");
}

std::string md5_hex(std::string_view bytes) {
  static const EVP_MD* const md = text_digest_of("MD5", EVP_md5());
  return text_digest_hex(bytes, md, "md5");
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written is not escaped again. Text that is
  // already escaped does change: "&amp;" becomes "&amp;amp;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  prepare_shared_libraries();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Key and data are passed with their lengths, so zero bytes inside them count like any others.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  static const char* const hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. It goes through all of them instead of stopping at the first difference.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// The Unicode character tables of the C library, independent of the
// process's own locale; null where the C.UTF-8 locale is missing.
locale_t unicode_ctype() {
  // A failed attempt is remembered too: null stays in loc, and the callers then answer for ASCII
  // alone.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool is_letter_or_digit(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  const locale_t loc = unicode_ctype();
  // Without the locale, anything beyond ASCII counts as neither letter nor digit.
  return loc != nullptr && cp <= 0x10FFFF && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

char32_t lower_code_point(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
  const locale_t loc = unicode_ctype();
  // With no table to consult, or above the Unicode range, the code point is returned unchanged.
  if (loc == nullptr || cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// The first byte's high bits tell the length, and each later byte carries six bits under the
// marker 0x80. U+20AC takes the three-byte branch and becomes E2 82 AC. Surrogates are not
// filtered out here, and utf8_valid would refuse their bytes, so callers must not pass them.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace pelmora::base
