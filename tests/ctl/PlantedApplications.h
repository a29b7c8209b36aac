#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/MountNamespaceThread.h"
#include "support/PeerUsers.h"
#include "support/TemporaryDirectory.h"

namespace forkgate_test {

// The system's application folders, /var/lib (Flatpak's installation) and /usr/local as tmpfs
// of the thread's own (see runInOwnMountNamespace), for the applications a test plants there.
inline int mountApplicationTrees() {
  for (const char* where : {"/usr/share/applications", "/var/lib", "/usr/local"}) {
    if (::mount("tmpfs", where, "tmpfs", 0, "mode=0755") != 0) return 3;
  }
  return 0;
}

// A program: a copy of sleep(1), so that a test can also run it.
inline bool plantProgram(const std::string& path, mode_t mode = 0755) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  return std::filesystem::copy_file("/bin/sleep", path,
                                    std::filesystem::copy_options::overwrite_existing, error) &&
         ::chmod(path.c_str(), mode) == 0;
}

inline bool plantDesktopFile(const std::string& path, const std::string& name,
                             const std::string& exec) {
  return writeBytes(path,
                    "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + " %u\n");
}

// What the planted machine holds:
//   Firefox        org.mozilla.firefox  /usr/local/lib/firefox/firefox (through env)
//   Firefox ESR    firefox-esr          /usr/local/lib/firefox-esr/firefox-esr
//   Thunderbird    kde-thunderbird      /usr/local/bin/thunderbird (by PATH, in a subfolder)
//   Editor, twice  edit-a, edit-b       /usr/local/bin/edit-a, /usr/local/bin/edit-b
//   Chat           org.example.Chat     a Flatpak application, command "chat"
//   Mail           com.mail.app         /usr/local/bin/mail (a dotted desktop file ID)
// and, named by no desktop entry, /usr/local/bin/tool; a desktop file "Eve's" written by
// nobody; nobody's own programs /usr/local/home/eve/bin/firefox and .../mailer.
inline bool plantApplications() {
  const std::string apps = "/usr/share/applications";
  const std::string flatpak = "/var/lib/flatpak/app/org.example.Chat";
  const std::string deployed = flatpak + "/x86_64/stable/abc";
  const std::string home = "/usr/local/home/eve";
  std::error_code error;
  std::filesystem::create_directories(flatpak + "/x86_64/stable", error);
  std::filesystem::create_directories("/var/lib/flatpak/exports/share/applications", error);
  return plantProgram("/usr/local/lib/firefox/firefox") &&
         plantDesktopFile(apps + "/org.mozilla.firefox.desktop", "Firefox",
                          "env MOZ_X=1 /usr/local/lib/firefox/firefox") &&
         plantProgram("/usr/local/lib/firefox-esr/firefox-esr") &&
         plantDesktopFile(apps + "/firefox-esr.desktop", "Firefox ESR",
                          "/usr/local/lib/firefox-esr/firefox-esr") &&
         plantProgram("/usr/local/bin/thunderbird") &&
         plantDesktopFile(apps + "/kde/thunderbird.desktop", "Thunderbird", "thunderbird") &&
         plantProgram("/usr/local/bin/edit-a") && plantProgram("/usr/local/bin/edit-b") &&
         plantDesktopFile(apps + "/edit-a.desktop", "Editor", "edit-a") &&
         plantDesktopFile(apps + "/edit-b.desktop", "Editor", "edit-b") &&
         plantProgram(deployed + "/files/bin/chat") &&
         writeBytes(deployed + "/metadata",
                    "[Application]\nname=org.example.Chat\ncommand=chat\n") &&
         ::symlink("x86_64/stable", (flatpak + "/current").c_str()) == 0 &&
         ::symlink("abc", (flatpak + "/x86_64/stable/active").c_str()) == 0 &&
         plantDesktopFile("/var/lib/flatpak/exports/share/applications/org.example.Chat.desktop",
                          "Chat", "/usr/bin/flatpak run org.example.Chat") &&
         plantProgram("/usr/local/bin/mail") &&
         plantDesktopFile(apps + "/com.mail.app.desktop", "Mail", "/usr/local/bin/mail") &&
         plantProgram("/usr/local/bin/tool") &&
         plantDesktopFile(apps + "/eves.desktop", "Eve's", "/usr/local/bin/tool") &&
         ::chown((apps + "/eves.desktop").c_str(), kOtherUid, kOtherUid) == 0 &&
         plantProgram(home + "/bin/firefox") && plantProgram(home + "/bin/mailer") &&
         ::chown(home.c_str(), kOtherUid, kOtherUid) == 0 &&
         ::chown((home + "/bin").c_str(), kOtherUid, kOtherUid) == 0 &&
         ::chown((home + "/bin/firefox").c_str(), kOtherUid, kOtherUid) == 0;
}

// Runs `body` where the planted applications are the machine's (see runInOwnMountNamespace):
// 0, a failed step's code, or kNoMountPrivilege.
inline int withPlantedApplications(const std::function<int()>& body) {
  return runInOwnMountNamespace(
             [] {
               if (const int failed = mountApplicationTrees(); failed != 0) return failed;
               return plantApplications() ? 0 : 4;
             },
             [&](const Reporter&) { return body(); })
      .code;
}

}  // namespace forkgate_test
