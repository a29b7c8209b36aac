#include "process/LauncherPrograms.h"

#include <algorithm>
#include <iterator>

namespace linuxhost {

namespace {

// By the file name, without a trailing version.
constexpr std::string_view kLaunchers[] = {
    // Shells.
    "ash", "bash", "busybox", "csh", "dash", "elvish", "fish", "ksh", "mksh", "nu", "rc", "sh",
    "tcsh", "xonsh", "yash", "zsh",
    // Programs that execute their arguments.
    "bwrap", "chrt", "chroot", "dbus-launch", "dbus-run-session", "doas", "env", "firejail",
    "ionice", "nice", "nohup", "nsenter", "pkexec", "runuser", "setpriv", "setsid", "stdbuf", "su",
    "sudo", "systemd-run", "taskset", "timeout", "torsocks", "unshare", "xvfb-run",
    // Launchers of other applications.
    "exo-open", "flatpak", "gio", "gnome-open", "gtk-launch", "gtk4-launch", "kde-open",
    "kioclient", "mimeopen", "snap", "wine", "xdg-open",
    // Interpreters.
    "deno", "dotnet", "electron", "gjs", "guile", "java", "jruby", "julia", "lua", "luajit", "mono",
    "node", "nodejs", "perl", "php", "pypy", "python", "qmlscene", "racket", "Rscript", "ruby",
    "tclsh", "wish"};

}  // namespace

bool isLauncherProgram(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t end = name.find_last_not_of("0123456789.");
  if (end == std::string_view::npos) return false;
  name = name.substr(0, end + 1);
  return std::find(std::begin(kLaunchers), std::end(kLaunchers), name) != std::end(kLaunchers);
}

}  // namespace linuxhost
