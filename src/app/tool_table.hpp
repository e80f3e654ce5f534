#pragma once
// Tools built into the executable. In a child process (PMR_SUBPROCESS=1) a
// first argument whose file name ends in ".tool" names one of them by its
// stem: `PelmoraEngine skill_trading_memory.tool --summary`. Only names in this
// table run; nothing is ever loaded or executed from the named file.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pelmora::app {

// A tool's main: the argument list with the tool's (absolute) path first;
// returns the process's exit code.
using ToolMain = std::function<int(const std::vector<std::string>& args)>;

// Tool name (the stem of its ".tool" name) -> its main.
const std::map<std::string, ToolMain>& tool_table();

}  // namespace pelmora::app
