/*
 * Digs a JSON value out of a text reply that may wrap it in prose or a code fence. The stripped
 * reply yields up to three candidate texts, and each goes through the parser as it stands and then
 * once more after a comma repair. The first value parsed is returned; with none, an exception
 * carries the start of the reply.
 */
#include "base/json_utils.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace pelmora::base {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps a replacement from being matched again.
    pos += to.size();
  }
}

// The body of the first fence: three backticks, an optional "json", optional
// whitespace (line feeds included), then everything up to the next three
// backticks, one line feed before them excluded.
std::optional<std::string> fence_body(const std::string& text) {
  std::size_t open = text.find("```");
  if (open == std::string::npos) return std::nullopt;
  std::size_t pos = open + 3;
  // An opening fence at the very end leaves pos equal to the size, which compare accepts without
  // throwing.
  if (text.compare(pos, 4, "json") == 0) pos += 4;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  std::size_t close = text.find("```", pos);
  if (close == std::string::npos) return std::nullopt;
  std::size_t end = close;
  if (end > pos && text[end - 1] == '\n') --end;
  return strip(std::string_view(text).substr(pos, end - pos));
}

std::optional<Json> parse_with_repair(const std::string& candidate) {
  if (auto v = parse_json(candidate)) return v;
  // The repair is purely textual and would also change matching text inside strings, so it works
  // on a copy, after the untouched candidate has failed. For example {"a": 1, } becomes {"a": 1}.
  std::string repaired = candidate;
  replace_all(repaired, ",\n}", "\n}");
  replace_all(repaired, ", }", "}");
  return parse_json(repaired);
}

}  // namespace

Json extract_json_block(std::string_view text) {
  std::string trimmed = strip(text);
  if (trimmed.empty()) throw std::invalid_argument("Empty response text");

  std::vector<std::string> candidates{trimmed};
  if (auto body = fence_body(trimmed)) candidates.push_back(*body);
  std::size_t first = trimmed.find('{');
  std::size_t last = trimmed.rfind('}');
  // Guards the length below: in "} {" the last closing brace stands before the first opening one.
  if (first != std::string::npos && last != std::string::npos && last > first)
    candidates.push_back(strip(std::string_view(trimmed).substr(first, last - first + 1)));

  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (auto v = parse_with_repair(c)) return *v;
  }
  std::string quoted = utf8_truncate(text, 300);
  replace_all(quoted, "\n", " ");
  throw std::invalid_argument("No JSON found in response: " + strip(quoted));
}

}  // namespace pelmora::base
