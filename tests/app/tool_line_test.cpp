// The one check of a tool's command line, and the executable's tool table
// that declares every tool's line: each tool's usage names exactly the
// options it declares, so `--help` shows every option a tool accepts and the
// check refuses nothing the usage offers.

#include "app/tool_line.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/tool_table.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

using Words = std::vector<std::string>;

TEST(ToolLine, AcceptsWhatItDeclaresAndRefusesTheRest) {
  const ToolLine line{{flag("--list"), flag("-v"), valued("--prune"), maybe_valued("--reason"), rest_of_line("--text"),
                       numeric("--sla")},
                      1};
  struct Case {
    const char* name;
    Words given;
    Words handed_on;  // when accepted
    std::string refusal;
  };
  const Case cases[] = {
      {"nothing", {}, {}, ""},
      {"flags and a word", {"--list", "-v", "report"}, {"--list", "-v", "report"}, ""},
      {"a value, whatever it looks like", {"--prune", "-3"}, {"--prune", "-3"}, ""},
      {"a value after =", {"--prune=30", "--list"}, {"--prune", "30", "--list"}, ""},
      {"an empty value after =", {"--prune="}, {"--prune", ""}, ""},
      {"an optional value given", {"--reason", "late fill"}, {"--reason", "late fill"}, ""},
      {"an optional value left out", {"--reason", "--list"}, {"--reason", "--list"}, ""},
      {"an optional value after = stays as typed", {"--reason=a=b"}, {"--reason=a=b"}, ""},
      {"the rest of the line", {"--text", "buy", "--now", "x"}, {"--text", "buy", "--now", "x"}, ""},
      {"the rest after =", {"--text=buy", "now"}, {"--text", "buy", "now"}, ""},
      {"stdin and a negative number are words", {"-"}, {"-"}, ""},
      {"a negative number is a word", {"-0.5"}, {"-0.5"}, ""},
      {"an unknown option", {"--list", "--version-ish"}, {}, "unknown option '--version-ish'"},
      {"an unknown option with a value", {"--bogus=1"}, {}, "unknown option '--bogus'"},
      {"an unknown short option", {"-x"}, {}, "unknown option '-x'"},
      {"a bare double dash", {"--"}, {}, "unknown option '--'"},
      {"a short option takes no = value", {"-v=1"}, {}, "unknown option '-v=1'"},
      {"a flag given a value", {"--list=yes"}, {}, "option '--list' takes no value"},
      {"the entry's --version given a value", {"--version=1"}, {}, "option '--version' takes no value"},
      {"the entry's --help given a value", {"--help=yes"}, {}, "option '--help' takes no value"},
      {"a value missing", {"--list", "--prune"}, {}, "option '--prune' needs a value"},
      {"the rest missing", {"--text"}, {}, "option '--text' needs a value"},
      {"a word too many", {"a", "b"}, {}, "unexpected argument 'b'"},
      {"a word too many after an option's value", {"--prune", "3", "a", "b"}, {}, "unexpected argument 'b'"},
      {"a number", {"--sla", "250"}, {"--sla", "250"}, ""},
      {"a number after =", {"--sla=-2.5e2"}, {"--sla", "-2.5e2"}, ""},
      {"a number that is not one", {"--sla=abc"}, {}, "option '--sla' needs a number, got 'abc'"},
      {"a number with a unit", {"--list", "--sla", "250ms"}, {}, "option '--sla' needs a number, got '250ms'"},
      {"a number that is not finite", {"--sla", "inf"}, {}, "option '--sla' needs a number, got 'inf'"},
      {"a number missing", {"--sla"}, {}, "option '--sla' needs a value"},
      {"the entry's own words", {"--help", "-h", "--version"}, {"--help", "-h", "--version"}, ""},
      {"an engine mode is an unknown option", {"--daemon-pipeline"}, {}, "unknown option '--daemon-pipeline'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckedLine checked = check_tool_line(line, c.given);
    EXPECT_EQ(checked.refusal, c.refusal);
    EXPECT_EQ(checked.args, c.handed_on);
  }
  // A tool that declares nothing takes nothing; one without a word limit
  // takes any number of words.
  EXPECT_EQ(check_tool_line(ToolLine{}, {"word"}).refusal, "unexpected argument 'word'");
  EXPECT_EQ(check_tool_line(ToolLine{{}, kAnyWords}, {"a", "b", "c"}).args, (Words{"a", "b", "c"}));
}

// What keeps a table honest: each usage opens with "usage: <name>.tool" and
// names exactly the options the tool declares (lower-case option words; an
// upper-case `--KEY` is a placeholder).
std::vector<std::string> table_faults(const std::map<std::string, Tool>& table) {
  static const std::regex option_word(R"((?:^|[\s\[|(,])(--?[a-z][a-z0-9_-]*))");
  std::vector<std::string> faults;
  for (const auto& [name, tool] : table) {
    const std::string usage(tool.usage);
    const std::string first = usage.substr(0, usage.find('\n'));
    if (!first.starts_with("usage: ") || first.find(name + ".tool") == std::string::npos) {
      faults.push_back(name + ": the usage does not open with its name: '" + first + "'");
      continue;
    }
    std::set<std::string> shown, declared;
    for (std::sregex_iterator it(usage.begin(), usage.end(), option_word), end; it != end; ++it)
      shown.insert((*it)[1].str());
    for (const ToolOption& o : tool.line.options) declared.emplace(o.name);
    for (const std::string& o : declared)
      if (!shown.count(o)) faults.push_back(name + ": " + o + " is accepted but not in its usage");
    for (const std::string& o : shown)
      if (!declared.count(o)) faults.push_back(name + ": " + o + " is in its usage but refused");
  }
  return faults;
}

TEST(ToolTable, EveryToolsUsageNamesExactlyTheOptionsItAccepts) {
  EXPECT_EQ(table_faults(tool_table()), std::vector<std::string>{});

  // Planted: a tool added without a usage, one whose usage offers an option
  // it refuses, and one that accepts an option its usage keeps quiet about.
  const auto main = [](const std::vector<std::string>&) { return 0; };
  const std::map<std::string, Tool> planted = {
      {"bare", Tool(main)},
      {"offers", Tool(main, "usage: offers.tool [--all]\n")},
      {"hides", Tool(main, "usage: hides.tool\n", ToolLine{{flag("--force")}})},
  };
  EXPECT_EQ(table_faults(planted), (std::vector<std::string>{"bare: the usage does not open with its name: ''",
                                                              "hides: --force is accepted but not in its usage",
                                                              "offers: --all is in its usage but refused"}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
