#include "app/tool_table.hpp"

namespace pelmora::app {

const std::map<std::string, ToolMain>& tool_table() {
  static const std::map<std::string, ToolMain> table = {
  };
  return table;
}

}  // namespace pelmora::app
