#pragma once
// The tables of an HTML document, as text: each table with its id and its
// rows, each row the trimmed texts of its cells (`td` and `th`) in order.
// A table nested in a cell is a table of its own; its rows do not count for
// the outer one. Parsing is libxml2's forgiving HTML parser with network
// access off: damaged markup yields whatever tables it still holds.

#include <string>
#include <string_view>
#include <vector>

namespace pelmora::learning {

struct HtmlTable {
  std::string id;
  std::vector<std::vector<std::string>> rows;
};

// `html` must be UTF-8. Tables in document order.
std::vector<HtmlTable> html_tables(std::string_view html);

}  // namespace pelmora::learning
