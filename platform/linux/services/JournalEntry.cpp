/*
 * Serialises fields in the journal's native format: name=value on one line, or name, newline,
 * length and raw value when the value itself contains a newline.
 */
#include "services/JournalEntry.h"

#include <cstdint>

namespace linuxhost {

std::string encodeJournalEntry(const std::vector<JournalField>& fields) {
  std::size_t size = 0;
  // Ten covers the longer form's overhead: newline, eight length bytes, newline.
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 10;
  std::string entry;
  entry.reserve(size);
  for (const auto& [name, value] : fields) {
    entry.append(name);
    if (value.find('\n') == std::string_view::npos) {
      entry.push_back('=');
    } else {
      entry.push_back('\n');
      std::uint64_t length = value.size();
      // Lowest byte first: a length of 300 becomes 2c 01 and six zero bytes.
      for (int byte = 0; byte < 8; ++byte, length >>= 8) {
        entry.push_back(static_cast<char>(length & 0xff));
      }
    }
    entry.append(value);
    entry.push_back('\n');
  }
  return entry;
}

}  // namespace linuxhost
