#include "app/tool_line.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace pelmora::app {

namespace {

// "-x", "--name", "--name=value"; not "-" (standard input by convention) and
// not a negative number ("-0.5"), which are positional words.
bool is_option_word(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return false;
  const char next = w[1];
  return !((next >= '0' && next <= '9') || next == '.');
}

// The entry's own answers, accepted beside any tool's options.
constexpr ToolOption kEntryOptions[] = {{"--help"}, {"-h"}, {"--version"}};

const ToolOption* find_option(const ToolLine& line, std::string_view name) {
  for (const ToolOption& o : kEntryOptions)
    if (o.name == name) return &o;
  const auto it = std::find_if(line.options.begin(), line.options.end(),
                               [&](const ToolOption& o) { return o.name == name; });
  return it == line.options.end() ? nullptr : &*it;
}

std::string in_quotes(std::string_view w) { return "'" + std::string(w) + "'"; }

// The flags every tool takes, answered by the entry before this check: here
// only their misuse with a value is seen.
constexpr ToolOption kEntryFlags[] = {flag("--help"), flag("-h"), flag("--version")};

const ToolOption* find_entry_flag(std::string_view name) {
  const auto it = std::find_if(std::begin(kEntryFlags), std::end(kEntryFlags),
                               [&](const ToolOption& o) { return o.name == name; });
  return it == std::end(kEntryFlags) ? nullptr : &*it;
}

}  // namespace

CheckedLine check_tool_line(const ToolLine& line, const std::vector<std::string>& args) {
  CheckedLine out;
  const auto refuse = [&](std::string reason) {
    out.args.clear();
    out.refusal = std::move(reason);
    return out;
  };
  int words = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (!is_option_word(w)) {
      if (line.max_words != kAnyWords && ++words > line.max_words) return refuse("unexpected argument " + in_quotes(w));
      out.args.push_back(w);
      continue;
    }
    // Only a long option carries its value after "=".
    const std::size_t eq = w.starts_with("--") ? w.find('=') : std::string::npos;
    const std::string_view name = std::string_view(w).substr(0, eq);
    const ToolOption* option = find_option(line, name);
    if (!option) option = find_entry_flag(name);
    if (!option) return refuse("unknown option " + in_quotes(name));
    const bool inline_value = eq != std::string::npos;
    switch (option->value) {
      case OptionValue::none:
        if (inline_value) return refuse("option " + in_quotes(name) + " takes no value");
        out.args.push_back(w);
        break;
      case OptionValue::optional:
        // Handed on as typed: the tool reads either form.
        out.args.push_back(w);
        if (!inline_value && i + 1 < args.size() && !args[i + 1].starts_with("--")) out.args.push_back(args[++i]);
        break;
      case OptionValue::one:
      case OptionValue::number:
      case OptionValue::rest:
        out.args.emplace_back(name);
        if (inline_value) {
          out.args.push_back(w.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          out.args.push_back(args[++i]);
        } else {
          return refuse("option " + in_quotes(name) + " needs a value");
        }
        if (option->value == OptionValue::number && !base::finite_number_from_text(out.args.back()))
          return refuse("option " + in_quotes(name) + " needs a number, got " + in_quotes(out.args.back()));
        if (option->value == OptionValue::rest) {
          out.args.insert(out.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
          return out;
        }
        break;
    }
  }
  return out;
}

}  // namespace pelmora::app
