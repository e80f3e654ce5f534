#pragma once
// The command line a tool understands, declared beside the tool in the
// executable's tool table, and the one check every tool's command line passes
// before the tool runs.
//
// A word that begins with "-" (other than "-" alone or a negative number) is
// an option. An option the tool does not declare, an option without the value
// it takes, a value given to a flag (`--list=1`), or a word beyond the
// positional words the tool takes refuses the whole line: the tool does not
// run at all. `--name=VALUE` of an option that takes one value reaches the
// tool as the two words `--name VALUE`, the form every tool reads. An
// option declared numeric refuses a value that is not a finite number (the
// tool still checks its range), so a mistyped number is refused before the
// tool looks anything up.
//
// `--help`, `-h` and `--version` are the entry's to answer, after this check
// (a line it refuses is refused beside them too); a tool does not declare
// them.

#include <string>
#include <string_view>
#include <vector>

namespace pelmora::app {

// How an option takes its value.
enum class OptionValue {
  none,      // a flag: `--list`
  one,       // the next word, whatever it is, or the text after "=": `--prune 30`, `--prune=30`
  number,    // as `one`, and the value is a finite number: `--sla 250`, `--sla=2.5e2`
  optional,  // the next word unless it begins with "--", or the text after "=": `--reason`, `--reason text`
  rest,      // every word after it (at least one): `--text some words`
};

struct ToolOption {
  std::string_view name;  // as typed: "--prune", "-v"
  OptionValue value = OptionValue::none;
};

constexpr ToolOption flag(std::string_view name) { return {name, OptionValue::none}; }
constexpr ToolOption valued(std::string_view name) { return {name, OptionValue::one}; }
constexpr ToolOption numeric(std::string_view name) { return {name, OptionValue::number}; }
constexpr ToolOption maybe_valued(std::string_view name) { return {name, OptionValue::optional}; }
constexpr ToolOption rest_of_line(std::string_view name) { return {name, OptionValue::rest}; }

// Positional words without a limit.
inline constexpr int kAnyWords = -1;

struct ToolLine {
  std::vector<ToolOption> options;
  // Positional words (neither an option nor an option's value) the tool
  // takes at most; kAnyWords for no limit. Which words, and how many at
  // least, the tool checks itself.
  int max_words = 0;
};

// The outcome of checking a tool's arguments (without the tool's own path).
struct CheckedLine {
  std::vector<std::string> args;  // what the tool gets when accepted
  std::string refusal;            // empty when accepted, else the reason: "unknown option '--bogus'"
};

CheckedLine check_tool_line(const ToolLine& line, const std::vector<std::string>& args);

}  // namespace pelmora::app
