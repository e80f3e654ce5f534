/*
 * Writes JSON values as text, parses text under a depth limit, and reads members with fallbacks
 * instead of exceptions. Both writers walk arrays and objects themselves and append to the same
 * string as the library's serializer, which handles whatever needs escaping or number formatting.
 * Parsing feeds the library's value builder through a wrapper that counts open containers. The
 * readers build on one another: json_find is the base for the lookups that treat missing, null and
 * blank members alike.
 */
#include "base/json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/json_depth.hpp"
#include "base/text.hpp"

namespace pelmora::base {

namespace {
// Invalid UTF-8 is written as the replacement character; the library's default would throw.
constexpr auto kReplace = Json::error_handler_t::replace;

// True when the serializer writes `text` as it stands between its quotes:
// printable ASCII without a quote or a backslash (nothing to escape, nothing
// to check as UTF-8, in either output mode).
bool plain_ascii(const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // 0x7F is outside the range because the serializer escapes it in ASCII mode.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// A string as the serializer writes it, quotes included; the plain ones are
// copied without it. `holder` is a string value the writer reuses.
void write_string(std::string& out, nlohmann::detail::serializer<Json>& serializer, Json& holder,
                  const std::string& text, bool ascii) {
  if (plain_ascii(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // get_ref throws unless the holder is a string value, so holders are built from an empty string
  // and never change type.
  holder.get_ref<std::string&>() = text;
  // The serializer appends to the same `out`, so its text lands right after what was added
  // directly.
  serializer.dump(holder, false, ascii, 0);
}

// The indented form, exactly as the serializer writes it (`{}`/`[]` when
// empty, each member on its own line `indent` spaces deeper, ": " after a
// key); the structure is walked here so that plain strings skip the
// serializer's escaping, every other scalar goes through the serializer.
class PrettyWriter {
 public:
  PrettyWriter(std::string& out, unsigned indent, bool ascii)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace),
        holder_(std::string()),
        indent_(indent),
        ascii_(ascii) {}

  // `depth` counts spaces, not levels: with an indent of 2, top-level members stand at 2, nested
  // ones at 4, and a closing bracket returns to the depth of its container.
  void write(const Json& v, unsigned depth) {
    if (v.is_object()) {
      if (v.empty()) {
        out_ += "{}";
        return;
      }
      out_ += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out_ += ",\n";
        first = false;
        out_.append(static_cast<std::size_t>(depth + indent_), ' ');
        write_string(out_, serializer_, holder_, it.key(), ascii_);
        out_ += ": ";
        write(it.value(), depth + indent_);
      }
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth), ' ');
      out_ += '}';
    } else if (v.is_array()) {
      if (v.empty()) {
        out_ += "[]";
        return;
      }
      out_ += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_ += ",\n";
        first = false;
        out_.append(static_cast<std::size_t>(depth + indent_), ' ');
        write(e, depth + indent_);
      }
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth), ' ');
      out_ += ']';
    } else if (v.is_string()) {
      write_string(out_, serializer_, holder_, v.get_ref<const std::string&>(), ascii_);
    } else {
      serializer_.dump(v, true, ascii_, indent_, depth);
    }
  }

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
  Json holder_;
  unsigned indent_;
  bool ascii_;
};

// The one-line form: the structure is walked here (", " and ": " between
// members, or "," and ":" when compact), every key and scalar goes through
// one serializer writing straight into `out`, so nothing is built and thrown
// away per value.
class LineWriter {
 public:
  LineWriter(std::string& out, bool ascii, bool sort_keys, bool compact = false)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace),
        key_(std::string()),
        ascii_(ascii),
        sort_keys_(sort_keys),
        member_sep_(compact ? "," : ", "),
        key_sep_(compact ? ":" : ": ") {}

  void write(const Json& v) {
    if (v.is_object()) {
      out_ += '{';
      bool first = true;
      // Shared by the sorted and unsorted paths. It calls write again for the value, so nested
      // objects follow the same order and separators.
      auto write_member = [&](const std::string& key, const Json& value) {
        if (!first) out_ += member_sep_;
        first = false;
        write_string(out_, serializer_, key_, key, ascii_);
        out_ += key_sep_;
        write(value);
      };
      if (sort_keys_) {
        // Sorts pointers to the members, which leaves the value untouched and copies no keys or
        // values. They stay valid because nothing changes `v` meanwhile.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key, value] : members) write_member(*key, *value);
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) write_member(it.key(), it.value());
      }
      out_ += '}';
    } else if (v.is_array()) {
      out_ += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_ += member_sep_;
        first = false;
        write(e);
      }
      out_ += ']';
    } else if (v.is_string()) {
      write_string(out_, serializer_, key_, v.get_ref<const std::string&>(), ascii_);
    } else {
      serializer_.dump(v, false, ascii_, 0);
    }
  }

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
  Json key_;  // each key and string written as a JSON string, its text replaced in place
  bool ascii_;
  bool sort_keys_;
  // Both separators point to string literals, so they outlive the writer.
  const char* member_sep_;
  const char* key_sep_;
};

}  // namespace

std::string dump_sorted_compact(const Json& value) {
  std::string out;
  LineWriter(out, /*ascii=*/true, /*sort_keys=*/true, /*compact=*/true).write(value);
  return out;
}

std::string dump_pretty(const Json& value, int indent, bool ascii) {
  // A negative indent means the library's one-line form without spaces; 0 still breaks lines but
  // adds no indentation.
  if (indent < 0) return value.dump(indent, ' ', ascii, kReplace);
  std::string out;
  PrettyWriter(out, static_cast<unsigned>(indent), ascii).write(value, 0);
  return out;
}

// Here `depth` counts levels, while the serializer wants spaces: depth 2 with indent 4 passes 8.
// The first line gets no indentation, as it continues what `out` already holds; negative arguments
// count as 0.
void append_pretty_nested(std::string& out, const Json& value, int depth, int indent, bool ascii) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace);
  const unsigned step = static_cast<unsigned>(std::max(indent, 0));
  s.dump(value, true, ascii, step, step * static_cast<unsigned>(std::max(depth, 0)));
}

// Appends the key quoted and escaped, but no colon; the caller adds the separator.
void append_pretty_key(std::string& out, const std::string& key, bool ascii) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace);
  s.dump(Json(key), false, ascii, 0);
}

std::string dump_line(const Json& value, bool ascii, bool sort_keys) {
  std::string out;
  LineWriter(out, ascii, sort_keys).write(value);
  return out;
}

namespace {

// The JSON type's own value builder, stopped at the first array or object
// that would stand deeper than kJsonMaxDepth. The parser itself keeps its
// place on a heap stack; this keeps what it builds within what the walks
// over a value can take.
class DepthBoundBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Without exceptions a malformed text makes the builder answer false, which ends the parse.
  explicit DepthBoundBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // Counts the container before the library sees it, and a false answer stops the parser at once.
  // A container at exactly kJsonMaxDepth is accepted, the next deeper one is not.
  bool start_object(std::size_t n) { return ++depth_ <= kJsonMaxDepth && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    // Closing gives the level back, so siblings do not add up: [[],[]] reaches depth 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kJsonMaxDepth && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  // Containers open at the moment.
  int depth_ = 0;
};

}  // namespace

// Strict mode also fails on anything but whitespace after the value. A failure discards what was
// built so far, so callers never see part of a document. The text "null" succeeds with a null
// value, which differs from an absent result.
std::optional<Json> parse_json(std::string_view text) {
  Json j;
  DepthBoundBuilder builder(j);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return j;
}

// A member of another type gives the fallback too; a number is not turned into text.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// Accepts integers and floats, but not booleans or numbers written as strings. Integers beyond
// 2^53 may be rounded on the way to double.
double json_num(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

long long json_int(const Json& obj, std::string_view key, long long fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  // A float goes through whole_part, and the fallback is used when that yields nothing.
  if (it->is_number_float()) return whole_part(it->get<double>()).value_or(fallback);
  // A larger unsigned value would change sign in the conversion: 9223372036854775808 would come
  // out as the lowest negative number.
  if (it->is_number_unsigned() && it->get<unsigned long long>() > 9223372036854775807ULL) return fallback;
  return it->get<long long>();
}

// Only true and false count; 1 or "true" gives the fallback.
bool json_bool(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Null, false, zero, the empty string and empty containers are false. The strings "0" and "false"
// are true because only their length is looked at.
bool json_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<long long>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

bool json_written_alike(const Json& a, const Json& b) {
  // Numbers come before the type comparison because the library has separate signed and unsigned
  // integer types, and an equal 5 may be held as either.
  if (a.is_number() && b.is_number()) {
    // The library's == finds 1 and 1.0 equal, yet they are written differently.
    if (a.is_number_float() != b.is_number_float()) return false;
    if (!a.is_number_float()) return a == b;
    const double x = a.get<double>(), y = b.get<double>();
    // 0.0 and -0.0 compare equal but differ in their sign when written. NaN is not alike even to
    // itself.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const Json::array_t& x = a.get_ref<const Json::array_t&>();
    const Json::array_t& y = b.get_ref<const Json::array_t&>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_written_alike(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // The members as the ordered pairs they are (no iterator objects).
    const Json::object_t::Container& x = a.get_ref<const Json::object_t&>();
    const Json::object_t::Container& y = b.get_ref<const Json::object_t&>();
    if (x.size() != y.size()) return false;
    // Members are compared position by position, so {"a":1,"b":2} and {"b":2,"a":1} are not alike.
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !json_written_alike(x[i].second, y[i].second)) return false;
    return true;
  }
  return a == b;
}

// The pointer leads into `obj` and holds only while that value lives and its members are not added
// to or removed. Null means a missing key or a value that is not an object.
const Json* json_find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Treats a member that is null like a missing one.
const Json* json_find_set(const Json& obj, std::string_view key) {
  const Json* v = json_find(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

const Json& json_at(const Json& obj, std::string_view key) {
  // One shared null stands in for missing members, so a reference can be returned in every case; a
  // found member's reference still depends on `obj`.
  static const Json null_value;
  const Json* v = json_find(obj, key);
  return v ? *v : null_value;
}

// Gives an empty object for a missing member or one of another type, so callers can look up or
// loop without a check.
const Json& json_map_at(const Json& obj, std::string_view key) {
  static const Json empty_map = Json::object();
  const Json& v = json_at(obj, key);
  return v.is_object() ? v : empty_map;
}

// Takes a pointer so that a json_find result fits directly, null included. Zero, false and a
// string of spaces are not blank.
bool json_blank(const Json* value) {
  return !value || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// A string comes back without quotes, unlike in a JSON dump.
std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return py_str(value);
}

// The fallback replaces missing, null and empty members, while 0 and false are turned into text.
std::string json_text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = json_find(obj, key);
  if (json_blank(v)) return std::string(fallback);
  return json_text(*v);
}

std::string json_upper_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = json_find(obj, key);
  std::string text = json_blank(v) ? std::string() : to_upper(trim(json_text(*v)));
  // Tested again after trimming: a string of spaces is not blank above but ends up empty here. "
  // usd " gives "USD"; the fallback is returned as passed, not upper-cased.
  return text.empty() ? std::string(fallback) : text;
}

// `booleans` decides whether true and false count as 1 and 0 or as no number. Strings are left to
// number_from_text; null, arrays and objects have no number.
std::optional<double> json_to_number(const Json& value, bool booleans) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) {
    if (!booleans) return std::nullopt;
    return value.get<bool>() ? 1.0 : 0.0;
  }
  if (value.is_string()) return number_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace pelmora::base
