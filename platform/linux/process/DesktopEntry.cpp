/*
 * Turns the text and path of a desktop file into a DesktopEntry without touching the filesystem.
 * parseDesktopEntry walks the text line by line, gathers the keys of one group, then hands the
 * Exec value to programOfExec, which splits it into words and picks the program. desktopFileIdOf
 * works separately on the path, and its result can be passed in as the entry's ID.
 */
#include "process/DesktopEntry.h"

#include <utility>
#include <vector>

namespace linuxhost {

namespace {

constexpr std::string_view kSuffix = ".desktop";

std::string_view trimmed(std::string_view text) {
  // The carriage return is a blank here, so a file with CRLF line ends parses alike. The result is
  // a view into the caller's text.
  const std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// The words of an Exec value: split at blanks, a double-quoted word taken whole with its
// backslash escapes undone.
std::vector<std::string> execWords(std::string_view value) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    if (at >= value.size()) break;
    std::string word;
    if (value[at] == '"') {
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        // An escape takes the next character literally, so an escaped quote does not end the word.
        // A backslash that ends the value is kept as it is.
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        word += value[at];
      }
      // Steps over the closing quote. If the quote was never closed, this goes one past the end,
      // and the loop's condition still stops there.
      ++at;
    } else {
      while (at < value.size() && value[at] != ' ' && value[at] != '\t') word += value[at++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

// The program an Exec value starts: `env` and the VAR=value words after it are the launcher's.
std::string programOfExec(std::string_view value) {
  const std::vector<std::string> words = execWords(value);
  std::size_t index = 0;
  if (index < words.size() && (words[index] == "env" || words[index] == "/usr/bin/env")) {
    ++index;
    while (index < words.size() && words[index].find('=') != std::string::npos) ++index;
  }
  // For "env A=1 /usr/bin/foo %U" index is 2 here and /usr/bin/foo is returned. A leading "%" is a
  // field code, not a program.
  if (index >= words.size() || words[index].empty() || words[index].front() == '%') return {};
  return words[index];
}

}  // namespace

std::optional<std::string> desktopFileIdOf(std::string_view relativePath) {
  // A bare ".desktop" is refused too, since it leaves no ID.
  if (relativePath.size() <= kSuffix.size() ||
      relativePath.substr(relativePath.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string id(relativePath.substr(0, relativePath.size() - kSuffix.size()));
  for (char& character : id) {
    if (character == '/') character = '-';
  }
  if (id.empty() || id.front() == '-') return std::nullopt;
  return id;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id,
                                              std::string file) {
  bool inEntry = false;
  bool sawEntryGroup = false;
  std::string type, name, exec, tryExec, hidden;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first [Desktop Entry] group counts; actions and other groups follow it.
      if (inEntry) break;
      inEntry = line == "[Desktop Entry]" && !sawEntryGroup;
      sawEntryGroup = sawEntryGroup || inEntry;
      continue;
    }
    if (!inEntry) continue;
    // Splits at the first "=", so later ones, as in "Exec=env A=1 foo", stay in the value.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string value(trimmed(line.substr(equals + 1)));
    // Keys must match exactly, so "Name[de]" is passed over; a repeated key keeps its last value.
    if (key == "Type") type = value;
    if (key == "Name") name = value;
    if (key == "Exec") exec = value;
    if (key == "TryExec") tryExec = value;
    if (key == "Hidden") hidden = value;
  }
  if (type != "Application" || hidden == "true" || name.empty()) return std::nullopt;
  std::string program = programOfExec(exec);
  if (program.empty() && tryExec.empty()) return std::nullopt;
  return DesktopEntry{std::move(id), std::move(name), std::move(program), std::move(tryExec),
                      std::move(file)};
}

}  // namespace linuxhost
