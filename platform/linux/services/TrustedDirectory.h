#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Error.h"
#include "platform_core/PosixFiles.h"

namespace linuxhost {

// Directories the extension, running as root, writes into or takes settings from. Another user
// who can change a directory on the way (own it, write to it, or swap a symbolic link in)
// could point the extension's writes at files of their choice or hand it files to trust, so
// every directory is opened without following a link (O_NOFOLLOW | O_DIRECTORY) and from the
// descriptor of the one above it, and checked on that descriptor.
//
// A trusted directory is owned by root and writable by no group and no other user. An ancestor
// that others may write to is accepted only with the sticky bit (as /tmp): there no one but
// root can rename or remove what root owns, and what comes next must be root's itself.

// Opens the absolute `path`, every component checked from "/" down as above. A refusal names
// the directory and why; a link or a file on the way fails with ENOTDIR.
platform::Expected<platform::posix::Descriptor> openTrustedDirectory(const std::string& path);

struct MadeDirectory {
  platform::posix::Descriptor descriptor;
  bool created = false;
};

// The directory `name` in the trusted directory `parent` (at `parentPath`, for the messages):
// made with exactly `mode` (whatever the umask) when missing; when it exists, it must be
// trusted, with no sticky exception.
platform::Expected<MadeDirectory> makeTrustedDirectoryAt(const platform::posix::Descriptor& parent,
                                                         const std::string& parentPath,
                                                         const std::string& name, mode_t mode);

}  // namespace linuxhost
