#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linuxhost {

// One field of a journal entry: a name journald accepts (upper-case letters, digits and '_', not
// starting with '_' or a digit) and its bytes.
using JournalField = std::pair<std::string_view, std::string_view>;

// The entry in journald's native protocol: "NAME=value\n" for a value without a newline, else
// "NAME\n", the value's length as a little-endian 64-bit number, the value and "\n", so that a
// field keeps its bytes as they are.
std::string encodeJournalEntry(const std::vector<JournalField>& fields);

}  // namespace linuxhost
