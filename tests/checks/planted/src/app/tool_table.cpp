// The planted executable's tool table: two tools, both named in the planted docs.
#include <map>
#include <string>

int planted_tool_main();
int other_tool_main();

const std::map<std::string, int (*)()>& tool_table() {
  static const std::map<std::string, int (*)()> table = {
      {"planted_tool", planted_tool_main},
      {"other_tool", other_tool_main},
  };
  return table;
}
