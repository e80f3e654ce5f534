#pragma once
// A small table for offline data: a text index (one label per row, such as
// a bar's time) and named numeric columns, with CSV read and write.
//
// CSV form: a header row `<index name>,<column>,...`, then one row per
// entry with the label first; numbers in the shortest decimal form, a
// missing value (NaN) as an empty cell. Cells holding a comma, a quote or a
// line break are quoted with doubled quotes inside.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::base {

struct DataFrame {
  std::string index_name = "time";
  std::vector<std::string> columns;
  std::vector<std::string> index;
  std::vector<std::vector<double>> rows;  // rows[i][c]: row i, column c; NaN when missing

  std::size_t size() const { return index.size(); }
  bool empty() const { return index.empty(); }
  // The position of a column; absent when the table has none of that name.
  std::optional<std::size_t> column_index(std::string_view name) const;
  // Throws std::out_of_range for a row or column that does not exist.
  double at(std::size_t row, std::string_view column) const;
  // Throws std::invalid_argument when the row's width differs from the columns'.
  void add_row(std::string label, std::vector<double> values);
};

// One CSV cell: the text as it stands, or quoted with doubled quotes inside
// when it holds a comma, a quote or a line break. Every CSV writer uses it.
std::string csv_cell(std::string_view text);

std::string to_csv(const DataFrame& frame);
// Replaces the file whole (durable writer); false when the write failed.
bool write_csv(const std::filesystem::path& path, const DataFrame& frame);

// Throws std::runtime_error when the text has no header, a row's width
// differs from the header's, or a cell is neither empty nor a number.
DataFrame parse_csv(std::string_view text);
// The same for a file; a missing or unreadable file throws std::runtime_error.
DataFrame read_csv(const std::filesystem::path& path);

}  // namespace pelmora::base
