#include "base/change_gate.hpp"

#include <algorithm>
#include <charconv>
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

// The rule's key lists, with the lengths their names have: most keys of a
// document have a length no listed name has and are settled by one bit.
struct RuleKeys {
  const ChangeRule& rule;
  std::uint64_t lengths = 0;  // bit n: some listed name has n characters (63: 63 or more)
  explicit RuleKeys(const ChangeRule& r) : rule(r) {
    for (const auto* names : {&r.stamps, &r.marks, &r.counted})
      for (const auto name : *names) lengths |= bit(name.size());
  }
  static std::uint64_t bit(std::size_t n) { return std::uint64_t{1} << std::min<std::size_t>(n, 63); }
  bool may_be_listed(const std::string& key) const { return (lengths & bit(key.size())) != 0; }
};

// Where the content goes: written out whole, or held against a content made
// before, character by character, up to the first difference.
struct ContentText {
  std::string& out;
  static constexpr bool going = true;
  void put(char c) { out += c; }
  void put(std::string_view text) { out.append(text); }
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
  bool whole() const { return going && at == expected.size(); }
};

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
      out.put('{');
      for (auto it = value.begin(); it != value.end() && out.going; ++it) {
        const std::string& key = it.key();
        const bool may_be_listed = keys.may_be_listed(key);
        if (may_be_listed && listed(rule.stamps, key)) continue;
        append_quoted(out, key, false);
        out.put(':');
        const bool mark = may_be_listed && listed(rule.marks, key);
        append_content(out, it.value(), keys, mark, !mark && may_be_listed && listed(rule.counted, key));
        out.put(',');
      }
      out.put('}');
      return;
    }
    case Json::value_t::array:
      out.put('[');
      for (auto it = value.begin(); it != value.end() && out.going; ++it) {
        append_content(out, *it, keys, false, counted);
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
      append_quoted(out, value.get_ref<const std::string&>(), rule.numbers_are_marks && !counted);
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

ChangeGate::Due ChangeGate::check(const std::filesystem::path& path, const Json& doc, const ChangeRule& rule,
                                  bool for_file) {
  return check_joined(path, {&doc}, rule, for_file);
}

ChangeGate::Due ChangeGate::check_joined(const std::filesystem::path& path, std::initializer_list<const Json*> docs,
                                         const ChangeRule& rule, bool for_file) {
  std::string key = path.string();
  std::shared_ptr<const std::string> last;
  {
    std::lock_guard lk(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) last = it->second.content;
  }
  // A document as the last written one is held against that content and
  // its own is not made.
  if (last && content_is(docs, rule, *last)) return look(std::move(key), path, std::move(last), rule, for_file);
  return look(std::move(key), path, std::make_shared<const std::string>(joined_content_of(docs, rule)), rule,
              for_file);
}

ChangeGate::Due ChangeGate::check_content(const std::filesystem::path& path, std::string content,
                                          const ChangeRule& rule, bool for_file) {
  return look(path.string(), path, std::make_shared<const std::string>(std::move(content)), rule, for_file);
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
