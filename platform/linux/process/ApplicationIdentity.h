#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "process/FileTrust.h"

namespace linuxhost {

// Where an application's identifier came from, in the order the sources are tried.
enum class IdentitySource { bundle, flatpak, snap, desktopEntry, path, untrusted };

// The word `forkgatectl identify` and `apps` show for a source.
[[nodiscard]] const char* nameOf(IdentitySource source);

// What one run of a program is known as.
struct ApplicationIdentity {
  IdentitySource source = IdentitySource::untrusted;
  // The identifier its flows are signed with; none for an untrusted program.
  std::optional<std::string> identifier;
  // The identifier of the application that holds the program, as the flow filter and the child
  // mapping look it up: the outermost bundle for a bundle's helper, else the identifier itself.
  std::optional<std::string> holderIdentifier;
  // What a person calls it (a desktop entry's Name), when one is known.
  std::optional<std::string> displayName;
  // The file that was judged: the executable, or the script the kernel ran for a "#!" line.
  std::string file;
  // The program file as the trust walk reached it, for a trusted identifier.
  dev_t device = 0;
  ino_t inode = 0;
  // Every check made on the way, in order, the one that decided last.
  std::vector<TrustCheck> checks;
  // A read failed in a way that may pass: this is no answer and must not be remembered.
  bool transient = false;
};

}  // namespace linuxhost
