#include "base/change_gate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::base {

namespace {

bool listed(const std::vector<std::string_view>& names, const std::string& key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// A text quoted into the content, `"` and `\` escaped so that no text can
// stand for another; with `mask_digits` each run of digits (with the points
// and commas inside it) stands as one '#', as `digits_masked` writes it.
void append_quoted(std::string& out, std::string_view text, bool mask_digits) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  out += '"';
  std::size_t from = 0;  // the start of the span not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out.append(text, from, i - from);
      out += '\\';
      from = i;  // the character itself goes with the next span
    } else if (mask_digits && digit(i)) {
      out.append(text, from, i - from);
      out += '#';
      std::size_t j = i + 1;
      while (j < text.size() &&
             (digit(j) || ((text[j] == '.' || text[j] == ',') && j + 1 < text.size() && digit(j + 1))))
        ++j;
      from = j;
      i = j - 1;
    }
  }
  out.append(text, from, text.size() - from);
  out += '"';
}

// A number by its kind and its shortest text: 70 and 70.0 stay apart.
template <typename T>
void append_number(std::string& out, char kind, T value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out += kind;
  out.append(buf, res.ptr);
}

// The canonical text of `value` with stamps left out and marks masked: keys
// in the order they stand, numbers in their shortest form. Built in one pass
// into one string: the gate reads every published document every cycle.
void append_content(std::string& out, const Json& value, const ChangeRule& rule, bool masked, bool counted = false) {
  if (masked) {
    // A mark's value is one mark, whatever it holds.
    out += '#';
    return;
  }
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (listed(rule.stamps, it.key())) continue;
        append_quoted(out, it.key(), false);
        out += ':';
        const bool mark = listed(rule.marks, it.key());
        append_content(out, it.value(), rule, masked || mark, !mark && listed(rule.counted, it.key()));
        out += ',';
      }
      out += '}';
      return;
    }
    case Json::value_t::array:
      out += '[';
      for (const auto& item : value) {
        append_content(out, item, rule, masked, counted);
        out += ',';
      }
      out += ']';
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      if (rule.numbers_are_marks && !counted) {
        out += '#';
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
      out += value.get<bool>() ? 't' : 'f';
      return;
    case Json::value_t::null:
      out += 'n';
      return;
    default:
      out += dump_line(value);
      return;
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

std::string content_of(const Json& doc, const ChangeRule& rule) {
  std::string out;
  out.reserve(4096);
  append_content(out, doc, rule, false);
  return out;
}

ChangeGate::Due ChangeGate::check(const std::filesystem::path& path, const Json& doc, const ChangeRule& rule,
                                  bool for_file) {
  return check_content(path, content_of(doc, rule), rule, for_file);
}

ChangeGate::Due ChangeGate::check_content(const std::filesystem::path& path, std::string content,
                                          const ChangeRule& rule, bool for_file) {
  const double now = monotonic();
  std::lock_guard lk(mu_);
  Seen& seen = seen_[path.string()];
  seen.file = for_file;
  const bool changed = !seen.has_written || content != seen.content;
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
  seen.has_written = !seen.pending.empty();
  seen.content = std::move(seen.pending);
  seen.pending.clear();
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
