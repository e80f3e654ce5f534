/*
 * Turns a labelled table of doubles into CSV text and back. Writing passes names and labels
 * through `csv_cell`; reading takes one record at a time with `csv_record`, which moves a shared
 * position through the text. `index[i]` and `rows[i]` describe the same row, so whatever adds to
 * one must add to the other. Bad input throws while parsing, but a failed write comes back as
 * false.
 */
#include "base/data_frame.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::base {

std::string csv_cell(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // Each inner quote is written twice: a"b becomes "a""b", which `csv_record` folds back to a"b.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// The cells of one record starting at `pos`; `pos` ends past its line break.
std::vector<std::string> csv_record(std::string_view text, std::size_t& pos) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  while (pos < text.size()) {
    char c = text[pos++];
    if (quoted) {
      if (c == '"') {
        // Inside quotes, two quotes in a row stand for one literal quote; a single one ends the
        // quoted part. Commas and line breaks met before that are data.
        if (pos < text.size() && text[pos] == '"') {
          cell += '"';
          ++pos;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      break;
    } else if (c != '\r') {
      // A carriage return outside quotes is dropped, so CRLF and LF files give the same cells.
      cell += c;
    }
  }
  // The last cell has no comma after it, so it is added here. Even an empty line therefore yields
  // one cell, which `header.front()` in `parse_csv` relies on.
  cells.push_back(std::move(cell));
  return cells;
}

}  // namespace

std::optional<std::size_t> DataFrame::column_index(std::string_view name) const {
  // With duplicate names the first column wins.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

double DataFrame::at(std::size_t row, std::string_view column) const {
  auto c = column_index(column);
  if (!c) throw std::out_of_range("no column " + std::string(column));
  return rows.at(row).at(*c);
}

void DataFrame::add_row(std::string label, std::vector<double> values) {
  // Checked before either push, so a rejected row leaves the table unchanged.
  if (values.size() != columns.size())
    throw std::invalid_argument("row of " + std::to_string(values.size()) + " values for " +
                                std::to_string(columns.size()) + " columns");
  index.push_back(std::move(label));
  rows.push_back(std::move(values));
}

std::string to_csv(const DataFrame& frame) {
  std::string out = csv_cell(frame.index_name);
  for (const auto& c : frame.columns) out += "," + csv_cell(c);
  out += "\n";
  for (std::size_t i = 0; i < frame.index.size(); ++i) {
    out += csv_cell(frame.index[i]);
    for (double v : frame.rows[i]) {
      // The comma goes out even for NaN, keeping later cells in their columns: label a with 1,
      // NaN, 3 gives a,1,,3.
      out += ',';
      if (!std::isnan(v)) out += shortest_repr(v);
    }
    out += "\n";
  }
  return out;
}

bool write_csv(const std::filesystem::path& path, const DataFrame& frame) {
  return atomic_write_text(path, to_csv(frame));
}

DataFrame parse_csv(std::string_view text) {
  DataFrame frame;
  std::size_t pos = 0;
  // Skips a UTF-8 byte order mark, which would otherwise become part of the index name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  while (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r')) ++pos;
  if (pos >= text.size()) throw std::runtime_error("CSV text has no header");
  std::vector<std::string> header = csv_record(text, pos);
  frame.index_name = header.front();
  frame.columns.assign(header.begin() + 1, header.end());
  std::size_t line = 1;
  while (pos < text.size()) {
    ++line;
    std::vector<std::string> cells = csv_record(text, pos);
    // Must come before the width check, or a blank line in a table with columns would be refused
    // as too short.
    if (cells.size() == 1 && trim(cells[0]).empty()) continue;  // a blank line
    if (cells.size() != header.size())
      throw std::runtime_error("CSV line " + std::to_string(line) + " has " + std::to_string(cells.size()) +
                               " cells for " + std::to_string(header.size()) + " columns");
    std::vector<double> values;
    values.reserve(frame.columns.size());
    for (std::size_t c = 1; c < cells.size(); ++c) {
      if (trim(cells[c]).empty()) {
        values.push_back(std::numeric_limits<double>::quiet_NaN());
        continue;
      }
      auto v = number_from_text(cells[c]);
      if (!v) throw std::runtime_error("CSV line " + std::to_string(line) + ": '" + cells[c] + "' is not a number");
      values.push_back(*v);
    }
    // Reached only once every cell has parsed, so label and values are added together.
    frame.index.push_back(std::move(cells[0]));
    frame.rows.push_back(std::move(values));
  }
  return frame;
}

DataFrame read_csv(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return parse_csv(*text);
}

}  // namespace pelmora::base
