#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace forkgatectl {

// Columns for people: a header row, then one row per entry, each column as wide as its widest
// cell, two spaces apart; the last column is not padded.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> headers) : headers_(std::move(headers)) {}

  void addRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void print(std::ostream& out) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace forkgatectl
