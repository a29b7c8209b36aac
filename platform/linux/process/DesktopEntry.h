#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace linuxhost {

// The parts of a freedesktop desktop entry (a ".desktop" file) that name an application and the
// program it starts.
struct DesktopEntry {
  // The desktop file ID: the file's path below its applications folder, "/" turned into "-",
  // without ".desktop" (org.mozilla.firefox, kde-konsole).
  std::string id;
  std::string name;  // Name, unlocalised
  // The program Exec starts (env and its VAR=value words skipped) and TryExec's, as written: an
  // absolute path or a name looked up in the system's PATH. Either may be empty, not both.
  std::string program;
  std::string tryProgram;
  std::string file;  // the .desktop file
  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// The desktop file ID of `relativePath` (below an applications folder); none when it is not a
// ".desktop" file name.
[[nodiscard]] std::optional<std::string> desktopFileIdOf(std::string_view relativePath);

// The entry a desktop file's text describes: its [Desktop Entry] group of Type Application, not
// Hidden, with a Name and a program. `id` and `file` are the caller's.
[[nodiscard]] std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id,
                                                            std::string file);

}  // namespace linuxhost
