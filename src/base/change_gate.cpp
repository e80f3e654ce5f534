#include "base/change_gate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::base {

namespace {

bool listed(const std::vector<std::string_view>& names, const std::string& key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// What a key is to the rule: a stamp (left out), a mark (its value masked),
// counted (its numbers are content) or none of these. A name on several
// lists is what the first of them says.
enum class KeyKind : unsigned char { plain, stamp, mark, counted };

// The rule's key lists, with the lengths and the first characters their
// names have: most keys of a document have a length, or a length and a first
// character (or last character), no listed name has and are settled by a
// few bits.
struct RuleKeys {
  const ChangeRule& rule;
  std::uint64_t lengths = 0;                 // bit n: some listed name has n characters (63: 63 or more)
  std::uint64_t starts[4] = {0, 0, 0, 0};    // bit (n + 7 * c) % 256: some name of length n starts with c
  std::uint64_t ends[4] = {0, 0, 0, 0};      // the same for the last characters
  explicit RuleKeys(const ChangeRule& r) : rule(r) {
    for (const auto* names : {&r.stamps, &r.marks, &r.counted})
      for (const auto name : *names) {
        lengths |= bit(name.size());
        if (!name.empty()) {
          const unsigned h = start_hash(name.size(), name.front());
          starts[h >> 6] |= std::uint64_t{1} << (h & 63);
          const unsigned e = start_hash(name.size(), name.back());
          ends[e >> 6] |= std::uint64_t{1} << (e & 63);
        }
      }
  }
  static std::uint64_t bit(std::size_t n) { return std::uint64_t{1} << std::min<std::size_t>(n, 63); }
  static unsigned start_hash(std::size_t n, char c) {
    return static_cast<unsigned>((n + 7 * static_cast<unsigned char>(c)) & 255);
  }
  bool may_be_listed(const std::string& key) const {
    if ((lengths & bit(key.size())) == 0) return false;
    if (key.empty()) return true;
    const unsigned h = start_hash(key.size(), key.front());
    const unsigned e = start_hash(key.size(), key.back());
    return ((starts[h >> 6] >> (h & 63)) & 1) != 0 && ((ends[e >> 6] >> (e & 63)) & 1) != 0;
  }
  KeyKind kind_of(const std::string& key) const {
    if (!may_be_listed(key)) return KeyKind::plain;
    if (listed(rule.stamps, key)) return KeyKind::stamp;
    if (listed(rule.marks, key)) return KeyKind::mark;
    if (listed(rule.counted, key)) return KeyKind::counted;
    return KeyKind::plain;
  }
};

// The characters a quoted text writes other than as themselves: bit 1 `"`
// and `\` (escaped), bit 2 the digits (masked where figures are marks).
constexpr std::array<unsigned char, 256> kQuotedSpecial = [] {
  std::array<unsigned char, 256> table{};
  table[static_cast<unsigned char>('"')] = 1;
  table[static_cast<unsigned char>('\\')] = 1;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = 2;
  return table;
}();

// Whether `text` goes into the content as it stands, between its quotes.
bool quotes_as_is(std::string_view text, bool mask_digits) {
  const unsigned char special = mask_digits ? 3 : 1;
  unsigned char seen = 0;
  for (const char c : text) seen |= kQuotedSpecial[static_cast<unsigned char>(c)];
  return (seen & special) == 0;
}

// A text quoted into the content, `"` and `\` escaped so that no text can
// stand for another; with `mask_digits` each run of digits (with the points
// and commas inside it) stands as one '#', as `digits_masked` writes it.
template <class Out>
void append_quoted(Out& out, std::string_view text, bool mask_digits) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  out.put('"');
  std::size_t from = 0;  // the start of the span not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out.put(text.substr(from, i - from));
      out.put('\\');
      from = i;  // the character itself goes with the next span
    } else if (mask_digits && digit(i)) {
      out.put(text.substr(from, i - from));
      out.put('#');
      std::size_t j = i + 1;
      while (j < text.size() &&
             (digit(j) || ((text[j] == '.' || text[j] == ',') && j + 1 < text.size() && digit(j + 1))))
        ++j;
      from = j;
      i = j - 1;
    }
  }
  out.put(text.substr(from));
  out.put('"');
}

// Where the content goes: written out whole, or held against a content made
// before up to the first difference. A text with nothing to escape or mask
// (most keys and words) goes as one span.
struct ContentText {
  std::string& out;
  static constexpr bool going = true;
  void put(char c) { out += c; }
  void put(std::string_view text) { out.append(text); }
  void put_quoted(std::string_view text, bool mask_digits) {
    if (!quotes_as_is(text, mask_digits)) return append_quoted(*this, text, mask_digits);
    out += '"';
    out.append(text);
    out += '"';
  }
};

struct ContentMatch {
  std::string_view expected;
  std::size_t at = 0;
  bool going = true;  // no difference yet
  void put(char c) {
    if (going && at < expected.size() && expected[at] == c)
      ++at;
    else
      going = false;
  }
  void put(std::string_view text) {
    if (going && expected.size() - at >= text.size() && expected.compare(at, text.size(), text) == 0)
      at += text.size();
    else
      going = false;
  }
  void put_quoted(std::string_view text, bool mask_digits) {
    if (!going) return;
    if (!quotes_as_is(text, mask_digits)) return append_quoted(*this, text, mask_digits);
    const std::size_t n = text.size();
    if (expected.size() - at < n + 2 || expected[at] != '"' || expected[at + n + 1] != '"' ||
        expected.compare(at + 1, n, text) != 0) {
      going = false;
      return;
    }
    at += n + 2;
  }
  bool whole() const { return going && at == expected.size(); }
};

// A number by its kind and its shortest text: 70 and 70.0 stay apart.
template <class Out, typename T>
void append_number(Out& out, char kind, T value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.put(kind);
  out.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// The canonical text of `value` with stamps left out and marks masked: keys
// in the order they stand, numbers in their shortest form. Built in one pass
// into one string: the gate reads every published document every cycle.
template <class Out>
void append_content(Out& out, const Json& value, const RuleKeys& keys, bool masked, bool counted = false) {
  if (masked) {
    // A mark's value is one mark, whatever it holds.
    out.put('#');
    return;
  }
  const ChangeRule& rule = keys.rule;
  switch (value.type()) {
    case Json::value_t::object: {
      // The map's own entries, in the order they stand (no iterator objects).
      out.put('{');
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!out.going) break;
        const KeyKind kind = keys.kind_of(key);
        if (kind == KeyKind::stamp) continue;
        out.put_quoted(key, false);
        out.put(':');
        append_content(out, item, keys, kind == KeyKind::mark, kind == KeyKind::counted);
        out.put(',');
      }
      out.put('}');
      return;
    }
    case Json::value_t::array:
      out.put('[');
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!out.going) break;
        append_content(out, item, keys, false, counted);
        out.put(',');
      }
      out.put(']');
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      if (rule.numbers_are_marks && !counted) {
        out.put('#');
      } else if (value.is_number_float()) {
        append_number(out, 'f', value.get<double>());
      } else if (value.is_number_unsigned()) {
        append_number(out, 'u', value.get<std::uint64_t>());
      } else {
        append_number(out, 'i', value.get<std::int64_t>());
      }
      return;
    case Json::value_t::string:
      // The figures written into a text ("adx=41", "OPEN_BUY_2695.29") are
      // figures too where numbers are marks: each run of digits stands as one mark.
      out.put_quoted(value.get_ref<const std::string&>(), rule.numbers_are_marks && !counted);
      return;
    case Json::value_t::boolean:
      out.put(value.get<bool>() ? 't' : 'f');
      return;
    case Json::value_t::null:
      out.put('n');
      return;
    default:
      out.put(dump_line(value));
      return;
  }
}

// The content of the documents, joined by newlines.
template <class Out>
void append_contents(Out& out, std::initializer_list<const Json*> docs, const ChangeRule& rule) {
  const RuleKeys keys(rule);
  bool first = true;
  for (const Json* doc : docs) {
    if (!first) out.put('\n');
    first = false;
    append_content(out, *doc, keys, false);
  }
}

// Whether `a` and `b` have the same content, told by walking both side by
// side (as append_content would write them) up to the first difference:
// texts that are byte for byte the same and figures that are marks settle
// at once, without being written out. False only means "not known to be the
// same".
// `left_out`, when not empty, names a member of `a` and `b` themselves (not
// of their inner maps) set aside as a stamp is.
bool same_content_walk(const Json& a, const Json& b, const RuleKeys& keys, bool counted,
                       std::string_view left_out = {}) {
  const ChangeRule& rule = keys.rule;
  const bool figures_masked = rule.numbers_are_marks && !counted;
  if (a.is_number() && b.is_number()) {
    if (figures_masked) return true;
    if (a.type() != b.type()) return false;  // 'f', 'u' and 'i' stay apart
    if (a.is_number_float()) {
      const double x = a.get<double>(), y = b.get<double>();
      // Equal doubles write alike but for the sign of a zero; other pairs
      // (a NaN) are told by their texts.
      if (x == y) return std::signbit(x) == std::signbit(y);
      std::string tx, ty;
      ContentText ox{tx}, oy{ty};
      append_number(ox, 'f', x);
      append_number(oy, 'f', y);
      return tx == ty;
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const Json::object_t::Container& x = a.get_ref<const Json::object_t&>();
      const Json::object_t::Container& y = b.get_ref<const Json::object_t&>();
      // The members other than stamps, side by side; a key where the other
      // has the very same one is of the same kind and is not looked up again.
      const auto kind_of = [&](const std::string& key) {
        return !left_out.empty() && key == left_out ? KeyKind::stamp : keys.kind_of(key);
      };
      std::size_t i = 0, j = 0;
      for (;;) {
        KeyKind kind = KeyKind::plain;
        while (i < x.size() && (kind = kind_of(x[i].first)) == KeyKind::stamp) ++i;
        bool same_key = false;
        while (j < y.size()) {
          if (i < x.size() && y[j].first == x[i].first) {
            same_key = true;
            break;
          }
          if (kind_of(y[j].first) != KeyKind::stamp) break;
          ++j;
        }
        if (i == x.size() || j == y.size()) return i == x.size() && j == y.size();
        if (!same_key) return false;
        if (kind != KeyKind::mark && !same_content_walk(x[i].second, y[j].second, keys, kind == KeyKind::counted))
          return false;
        ++i;
        ++j;
      }
    }
    case Json::value_t::array: {
      const Json::array_t& x = a.get_ref<const Json::array_t&>();
      const Json::array_t& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_content_walk(x[i], y[i], keys, counted)) return false;
      return true;
    }
    case Json::value_t::string: {
      const std::string& x = a.get_ref<const std::string&>();
      const std::string& y = b.get_ref<const std::string&>();
      if (x == y) return true;
      if (!figures_masked) return false;
      std::string tx, ty;
      ContentText ox{tx}, oy{ty};
      ox.put_quoted(x, true);
      oy.put_quoted(y, true);
      return tx == ty;
    }
    case Json::value_t::boolean:
    case Json::value_t::null:
      return a == b;
    default:
      return dump_line(a) == dump_line(b);
  }
}

}  // namespace

std::string digits_masked(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool joins = in_run && (c == '.' || c == ',') && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
    if (digit || joins) {
      if (!in_run) out += '#';
      in_run = true;
      continue;
    }
    in_run = false;
    out += c;
  }
  return out;
}

std::string content_of(const Json& doc, const ChangeRule& rule) { return joined_content_of({&doc}, rule); }

std::string joined_content_of(std::initializer_list<const Json*> docs, const ChangeRule& rule) {
  std::string out;
  out.reserve(4096);
  ContentText text{out};
  append_contents(text, docs, rule);
  return out;
}

bool content_is(std::initializer_list<const Json*> docs, const ChangeRule& rule,
                std::string_view content) {
  ContentMatch match{content};
  append_contents(match, docs, rule);
  return match.whole();
}

bool content_is(std::initializer_list<const Json*> docs, const ChangeRule& rule, std::string_view tail,
                std::string_view content) {
  ContentMatch match{content};
  append_contents(match, docs, rule);
  match.put('\n');
  match.put(tail);
  return match.whole();
}

bool same_content(const Json& a, const Json& b, const ChangeRule& rule) {
  return same_content_walk(a, b, RuleKeys(rule), false);
}

bool same_content_apart_from(const Json& a, const Json& b, const ChangeRule& rule, std::string_view member) {
  return same_content_walk(a, b, RuleKeys(rule), false, member);
}

bool same_member_content(std::initializer_list<std::string_view> keys_to, const Json& a, const Json& b,
                         const ChangeRule& rule) {
  const RuleKeys keys(rule);
  KeyKind kind = KeyKind::plain;
  for (const std::string_view name : keys_to) {
    kind = keys.kind_of(std::string(name));
    // A stamp is not in the content, a mark stands as one mark: whatever
    // either holds.
    if (kind == KeyKind::stamp || kind == KeyKind::mark) return true;
  }
  return same_content_walk(a, b, keys, kind == KeyKind::counted);
}

ChangeGate::Due ChangeGate::check(const std::filesystem::path& path, const Json& doc, const ChangeRule& rule,
                                  bool for_file) {
  return check_joined(path, {&doc}, rule, for_file);
}

ChangeGate::Due ChangeGate::check(const std::filesystem::path& path, const Json& doc, const ChangeRule& rule,
                                  bool for_file, std::shared_ptr<const std::string>& content) {
  std::string key = path.string();
  content = last_content(key);
  if (!content || !content_is({&doc}, rule, *content))
    content = std::make_shared<const std::string>(joined_content_of({&doc}, rule));
  return look(std::move(key), path, content, rule, for_file);
}

ChangeGate::Due ChangeGate::check_joined(const std::filesystem::path& path, std::initializer_list<const Json*> docs,
                                         const ChangeRule& rule, bool for_file) {
  std::string key = path.string();
  std::shared_ptr<const std::string> last = last_content(key);
  // A document as the last written one is held against that content and
  // its own is not made.
  if (last && content_is(docs, rule, *last)) return look(std::move(key), path, std::move(last), rule, for_file);
  return look(std::move(key), path, std::make_shared<const std::string>(joined_content_of(docs, rule)), rule,
              for_file);
}

ChangeGate::Due ChangeGate::check_joined(const std::filesystem::path& path, std::initializer_list<const Json*> docs,
                                         std::string_view tail, const ChangeRule& rule, bool for_file) {
  std::string key = path.string();
  std::shared_ptr<const std::string> last = last_content(key);
  if (last && content_is(docs, rule, tail, *last)) return look(std::move(key), path, std::move(last), rule, for_file);
  std::string content = joined_content_of(docs, rule);
  content += '\n';
  content.append(tail);
  return look(std::move(key), path, std::make_shared<const std::string>(std::move(content)), rule, for_file);
}

std::shared_ptr<const std::string> ChangeGate::last_content(const std::string& key) {
  std::lock_guard lk(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) return it->second.content;
  return nullptr;
}

ChangeGate::Due ChangeGate::check_content(const std::filesystem::path& path, std::string content,
                                          const ChangeRule& rule, bool for_file) {
  return look(path.string(), path, std::make_shared<const std::string>(std::move(content)), rule, for_file);
}

ChangeGate::Due ChangeGate::check_content(const std::filesystem::path& path, std::shared_ptr<const std::string> content,
                                          const ChangeRule& rule, bool for_file) {
  if (!content) content = std::make_shared<const std::string>();
  return look(path.string(), path, std::move(content), rule, for_file);
}

ChangeGate::Due ChangeGate::look(std::string key, const std::filesystem::path& path,
                                 std::shared_ptr<const std::string> content, const ChangeRule& rule, bool for_file) {
  const double now = monotonic();
  std::lock_guard lk(mu_);
  Seen& seen = seen_[std::move(key)];
  seen.file = for_file;
  const bool changed = !seen.content || (content != seen.content && *content != *seen.content);
  seen.pending = std::move(content);
  if (changed) return Due::content;
  if (for_file) {
    // Someone else's file (or none) where ours stood: ours goes back.
    const FileProbe probe = probe_file(path);
    if (!probe.identity || !seen.identity || !(*probe.identity == *seen.identity)) return Due::file;
  }
  if (now - seen.written_at >= rule.heartbeat_s) return Due::heartbeat;
  return Due::no;
}

void ChangeGate::written(const std::filesystem::path& path) {
  const double now = monotonic();
  std::lock_guard lk(mu_);
  Seen& seen = seen_[path.string()];
  // Without a look at the document first, the gate does not know what was
  // written: the next document is written at once.
  seen.content = std::move(seen.pending);
  seen.pending.reset();
  seen.written_at = now;
  seen.identity = seen.file ? probe_file(path).identity : std::nullopt;
}

void ChangeGate::forget(const std::filesystem::path& path) {
  std::lock_guard lk(mu_);
  seen_.erase(path.string());
}

void ChangeGate::clear() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

}  // namespace pelmora::base
