#pragma once
// Tools built into the executable. In a child process (PMR_SUBPROCESS=1) a
// first argument whose file name ends in ".tool" names one of them by its
// stem: `PelmoraEngine skill_trading_memory.tool --summary`. Only names in this
// table run; nothing is ever loaded or executed from the named file.
//
// Every tool declares its usage text and the command line it understands
// (tool_line.hpp). Before a tool runs, the entry answers for it: `--help` or
// `-h` among its arguments prints the usage on standard output and
// `--version` the executable's version, each ending with 0; a line the
// declaration does not accept is refused with one line on standard error
// (exit 2). None of them looks up a folder, writes a file (other than the
// start-up log) or starts anything.

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tool_line.hpp"

namespace pelmora::app {

// A tool's main: the argument list with the tool's (absolute) path first;
// returns the process's exit code.
using ToolMain = std::function<int(const std::vector<std::string>& args)>;

struct Tool {
  ToolMain main;
  // What `--help` prints: "usage: <name>.tool ..." first, the line a refusal
  // quotes.
  std::string_view usage;
  // The options and words the tool understands; by default none.
  ToolLine line;
  // The tool answers for an application folder it cannot use itself (in its
  // own output); every other tool is refused with one line before it runs.
  bool answers_without_folder = false;

  Tool() = default;
  template <class F>
    requires std::is_invocable_r_v<int, F, const std::vector<std::string>&>
  Tool(F f, std::string_view usage_text = {}, ToolLine line_ = {}, bool answers_without_folder_ = false)
      : main(std::move(f)),
        usage(usage_text),
        line(std::move(line_)),
        answers_without_folder(answers_without_folder_) {}
};

// Tool name (the stem of its ".tool" name) -> the tool.
const std::map<std::string, Tool>& tool_table();

}  // namespace pelmora::app
