#pragma once

#include <string_view>

namespace linuxhost {

// Whether the program at `path` (an absolute path or a bare name) runs another program it is
// told of rather than being an application of its own: a shell, `env` and the other wrappers
// that execute their arguments (nice, sudo, setsid...), a launcher of installed applications
// (flatpak, snap, gtk-launch, xdg-open...), or an interpreter (python3, perl, node...). Told by
// the file name alone, a trailing version (`python3.11`, `perl5.36.0`, `lua5.4`) left out. A
// desktop entry that starts one of them is not that program, so it names no file.
[[nodiscard]] bool isLauncherProgram(std::string_view path);

}  // namespace linuxhost
