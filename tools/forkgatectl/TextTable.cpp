/*
 * Lays out text columns: columnWidths measures the headers and all rows, then printRow pads each
 * cell to those widths. Widths are worked out anew at each print, so rows should be added first.
 */
#include "TextTable.h"

#include <algorithm>

namespace forkgatectl {

namespace {

// Characters, not bytes: UTF-8 continuation bytes take no column.
std::size_t displayWidth(const std::string& text) {
  // "é" is the bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the width is
  // 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::vector<std::size_t> TextTable::columnWidths() const {
  std::vector<std::size_t> widths(headers_.size());
  // Columns without a minimum start at 0; surplus minimums are ignored.
  for (std::size_t column = 0; column < minimumWidths_.size() && column < widths.size(); ++column) {
    widths[column] = minimumWidths_[column];
  }
  auto widen = [&](const std::vector<std::string>& cells) {
    for (std::size_t column = 0; column < cells.size() && column < widths.size(); ++column) {
      widths[column] = std::max(widths[column], displayWidth(cells[column]));
    }
  };
  widen(headers_);
  for (const auto& row : rows_) widen(row);
  return widths;
}

void TextTable::printRow(std::ostream& out, const std::vector<std::size_t>& widths,
                         const std::vector<std::string>& cells) const {
  std::string line;
  for (std::size_t column = 0; column < widths.size(); ++column) {
    // A short row is filled with blanks; cells beyond the headers are dropped.
    const std::string cell = column < cells.size() ? cells[column] : "";
    line += cell;
    if (column + 1 < widths.size()) {
      // Cannot go below zero, as columnWidths measured this same cell. Width 6 and "vpn" give 6 -
      // 3 + 2 = 5 spaces.
      line += std::string(widths[column] - displayWidth(cell) + 2, ' ');
    }
  }
  out << line << '\n';
}

void TextTable::print(std::ostream& out) const {
  const std::vector<std::size_t> widths = columnWidths();
  printRow(out, widths, headers_);
  for (const auto& row : rows_) printRow(out, widths, row);
}

void TextTable::printRows(std::ostream& out) const {
  // The headers still count towards the widths, though they are not printed.
  const std::vector<std::size_t> widths = columnWidths();
  for (const auto& row : rows_) printRow(out, widths, row);
}

}  // namespace forkgatectl
