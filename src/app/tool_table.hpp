#pragma once
// Tools built into the executable. In a child process (PMR_SUBPROCESS=1) a
// first argument whose file name ends in ".tool" names one of them by its
// stem: `PelmoraEngine skill_trading_memory.tool --summary`. Only names in this
// table run; nothing is ever loaded or executed from the named file.
//
// `--help` or `-h` among a tool's arguments prints its usage on standard
// output and ends with 0 before anything else happens (no folder is looked
// up, no file written, nothing started): from the table's usage text, or, for
// a tool whose own option parser answers it (usage left empty), from the
// tool itself.

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::app {

// A tool's main: the argument list with the tool's (absolute) path first;
// returns the process's exit code.
using ToolMain = std::function<int(const std::vector<std::string>& args)>;

struct Tool {
  ToolMain main;
  // What `--help` prints; empty when the tool's own parser answers `--help`.
  std::string_view usage;
  // The tool answers for an application folder it cannot use itself (in its
  // own output); every other tool is refused with one line before it runs.
  bool answers_without_folder = false;

  Tool() = default;
  template <class F>
    requires std::is_invocable_r_v<int, F, const std::vector<std::string>&>
  Tool(F f, std::string_view usage_text = {}, bool answers_without_folder_ = false)
      : main(std::move(f)), usage(usage_text), answers_without_folder(answers_without_folder_) {}
};

// Tool name (the stem of its ".tool" name) -> the tool.
const std::map<std::string, Tool>& tool_table();

}  // namespace pelmora::app
