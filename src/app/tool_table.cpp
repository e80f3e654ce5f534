#include "app/tool_table.hpp"

#include "core/trading_memory.hpp"

namespace pelmora::app {

const std::map<std::string, ToolMain>& tool_table() {
  static const std::map<std::string, ToolMain> table = {
      {"skill_trading_memory", core::trading_memory_tool_main},
  };
  return table;
}

}  // namespace pelmora::app
