#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace forkgatectl {

// Columns for people: a header row, then one row per entry, each column as wide as its widest
// cell, two spaces apart; the last column is not padded.
class TextTable {
 public:
  // A column is at least as wide as its minimum, so that tables printed one after another (a
  // followed log) line up.
  explicit TextTable(std::vector<std::string> headers, std::vector<std::size_t> minimumWidths = {})
      : headers_(std::move(headers)), minimumWidths_(std::move(minimumWidths)) {}

  void addRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void print(std::ostream& out) const;
  // The rows alone.
  void printRows(std::ostream& out) const;

 private:
  std::vector<std::size_t> columnWidths() const;
  void printRow(std::ostream& out, const std::vector<std::size_t>& widths,
                const std::vector<std::string>& cells) const;

  std::vector<std::string> headers_;
  std::vector<std::size_t> minimumWidths_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace forkgatectl
