/*
 * Reads JSON bytes that may hold bad UTF-8 or raw control characters. The parsing functions try
 * the SIMD reader first, on the bytes without their byte-order mark, and fall back to decoding the
 * bytes and using the general parser. Where bars are pulled out or members chosen, the fallback
 * makes that selection on the parsed tree. The two passes that quote times are separate text
 * rewrites which no parsing function here runs, so a caller applies them before parsing.
 */
#include "base/lenient_json.hpp"

#include <algorithm>
#include <cctype>

#include "base/simd_json.hpp"
#include "base/text.hpp"

namespace pelmora::base {

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned int cp;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, and code points past the Unicode limit. The lead
  // byte alone can't rule these out.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches "YYYY.MM.DD HH:MM:SS" at text[i]; returns its length or 0.
std::size_t terminal_time_at(std::string_view t, std::size_t i) {
  static constexpr std::string_view shape = "dddd.dd.dd dd:dd:dd";
  if (i + shape.size() > t.size()) return 0;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    char want = shape[k];
    char got = t[i + k];
    // In the shape, 'd' stands for any digit; every other character must match exactly. Only the
    // form is checked, so month 99 passes.
    if (want == 'd' ? !is_digit(got) : got != want) return 0;
  }
  return shape.size();
}

// The colon must follow the quote directly: a key written with a blank before its colon is not
// recognised by either quoting pass.
constexpr std::string_view kTimeKey = "\"time\":";
}  // namespace

std::string decode_utf8_lossy(std::string_view bytes, BadUtf8 mode) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII runs, most of every advisor file, are copied whole.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    std::size_t n = utf8_seq_len(bytes, i);
    if (n == 0) {
      if (mode == BadUtf8::replace) out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a valid character right after a broken sequence is still
      // read. E2 82 followed by 'a' gives two replacement characters in replace mode, then the
      // 'a'.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::string> decode_utf8_or_gbk(std::string_view bytes) {
  // UTF-8 is tested first because its multi-byte text can often be decoded as GB18030 as well,
  // giving wrong characters without an error.
  if (utf8_valid(bytes)) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return convert_encoding(bytes, "GB18030", "UTF-8");
}

// Tracks whether the scan is inside a string, since line feeds and tabs between tokens are legal
// JSON and must stay. Unchanged stretches are copied in one piece, when a control character or the
// end of the text is reached.
std::string escape_controls_in_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  std::size_t copied = 0;  // text[copied, i) is still to be copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      } else if (c < 0x20) {
        static const char* hex = "0123456789abcdef";
        out.append(text.substr(copied, i - copied));
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        copied = i + 1;
      }
    } else if (ch == '"') {
      in_string = true;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// Quotes a time only when the full date and time stands directly after the colon, so
// "time":2024.01.02 03:04:05 gets quotes while numbers, blanks and already quoted values pass
// through unchanged.
std::string quote_terminal_times(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, kTimeKey.size(), kTimeKey) == 0) {
      std::size_t j = i + kTimeKey.size();
      std::size_t n = terminal_time_at(text, j);
      out.append(kTimeKey);
      if (n) {
        out += '"';
        out.append(text.substr(j, n));
        out += '"';
        i = j + n;
      } else {
        i = j;
      }
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Looser than quote_terminal_times: it takes whatever unquoted run follows the key, in any format,
// so a plain number is turned into text too. With "time": 2024.01.02 03:04 } the run is quoted
// without its trailing blank, which is written after the closing quote.
std::string quote_bare_times(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, kTimeKey.size(), kTimeKey) == 0) {
      std::size_t j = i + kTimeKey.size();
      out.append(kTimeKey);
      // Leading blanks stay where they are.
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) out += text[j++];
      std::size_t k = j;
      while (k < text.size() && text[k] != '"' && text[k] != '{' && text[k] != ',' && text[k] != '}' &&
             text[k] != ']' && text[k] != '\n' && text[k] != '\r')
        ++k;
      // A run that meets a quote, an opening brace or the end of the text is not a complete bare
      // value and stays unquoted.
      bool stops_well = k < text.size() && (text[k] == ',' || text[k] == '}' || text[k] == ']' ||
                                             text[k] == '\n' || text[k] == '\r');
      std::string run = trim(text.substr(j, k - j));
      // stops_well comes first because it proves that text[j] exists. The '[' test keeps a list
      // such as [1,2] from being quoted as far as its first comma.
      if (stops_well && !run.empty() && text[j] != '"' && text[j] != '[' && run != "null" && run != "true" &&
          run != "false") {
        out += '"';
        out += run;
        out += '"';
        // Keep the blanks that stood between the run and its end.
        std::size_t tail = k;
        while (tail > j && (text[tail - 1] == ' ' || text[tail - 1] == '\t')) --tail;
        out.append(text.substr(tail, k - tail));
        // The stop character is not consumed here; the main loop copies it next.
        i = k;
      } else {
        i = j;
      }
      continue;
    }
    out += text[i++];
  }
  return out;
}

namespace {

// The text without a leading UTF-8 byte-order mark, as the decoding drops it.
std::string_view lenient_body(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.remove_prefix(3);
  return bytes;
}

// The general reading: decoded, then parsed, then with control characters
// escaped when allowed.
std::optional<Json> lenient_general_reading(std::string_view bytes, LenientOptions opts) {
  std::string text = decode_utf8_lossy(bytes, opts.bad_utf8);
  if (auto j = parse_json(text)) return j;
  if (!opts.allow_controls) return std::nullopt;
  // Escaping is tried only after the plain parse has failed, so text that parses as it stands is
  // never rewritten.
  return parse_json(escape_controls_in_strings(text));
}

}  // namespace

std::optional<Json> parse_lenient_json(std::string_view bytes, LenientOptions opts) {
  // Valid strict JSON reads the same either way; the SIMD reader takes it
  // several times faster.
  if (auto fast = parse_json_simd(lenient_body(bytes))) return fast;
  return lenient_general_reading(bytes, opts);
}

// On failure the target does not keep its former value: it is set to null and false is returned.
bool parse_lenient_json_into(std::string_view bytes, Json& target, LenientOptions opts) {
  if (parse_json_simd_into(lenient_body(bytes), target)) return true;
  auto general = lenient_general_reading(bytes, opts);
  target = general ? std::move(*general) : Json(nullptr);
  return general.has_value();
}

bool parse_lenient_json_pulling_bars(std::string_view bytes, const std::vector<KeyPath>& places, Json& target,
                                     std::vector<PulledBars>& pulled, LenientOptions opts,
                                     const BarListChoice& choose,
                                     std::initializer_list<std::string_view> members) {
  if (parse_json_simd_pulling_bars(lenient_body(bytes), places, target, pulled, choose, members)) return true;
  // The fallback reads everything anew, so nothing the fast attempt may have stored can mix with
  // its bars.
  pulled.clear();
  auto general = lenient_general_reading(bytes, opts);
  target = general ? std::move(*general) : Json(nullptr);
  // An empty member list means the whole tree is kept. The filter runs before pull_bars, so bars
  // are taken only from the chosen members, and a value that is not a map passes unfiltered.
  if (members.size() != 0 && target.is_object()) {
    Json kept = Json::object();
    for (auto it = target.begin(); it != target.end(); ++it)
      if (std::find(members.begin(), members.end(), it.key()) != members.end()) kept[it.key()] = std::move(it.value());
    target = std::move(kept);
  }
  pull_bars(target, places, pulled, choose);
  return general.has_value();
}

std::optional<Json> parse_lenient_json_members(std::string_view bytes, std::initializer_list<std::string_view> keys,
                                               LenientOptions opts) {
  if (auto fast = parse_json_simd_members(lenient_body(bytes), keys)) return fast;
  std::optional<Json> whole = lenient_general_reading(bytes, opts);
  if (!whole) return std::nullopt;
  // Readable text whose top value is not a map gives a present null, which callers can tell from
  // the absent result for unreadable text.
  if (!whole->is_object()) return Json(nullptr);
  Json out = Json::object();
  for (auto it = whole->begin(); it != whole->end(); ++it) {
    // Members keep their order in the text, not the order of keys, and a key that is missing from
    // the text is simply left out.
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) out[it.key()] = std::move(it.value());
  }
  return out;
}

}  // namespace pelmora::base
