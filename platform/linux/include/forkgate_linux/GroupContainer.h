#pragma once

#include <string>

#include "forkgate_linux/Registration.h"
#include "platform/Error.h"

namespace linuxhost {

// Makes the application-group container at `path` what the host application and the extension
// share: a directory owned by root, in the host user's primary group, mode 0750, so that the host
// user reads what the extension writes there and no one else does. Its parent (the base) is made
// 0755 when missing; the directories above the base must exist.
//
// The extension writes there as root, so nothing on the way may be another user's to change
// (see TrustedDirectory.h): every directory is opened without following a link, and the path
// from "/" down to the base must be root's and writable by no one else (a sticky ancestor such as
// /tmp aside). An existing base or container is taken only when root owns it and neither group
// nor others may write to it; the container then gets the host user's group and mode 0750. A
// container planted by another user, one open to others, a link or a file at either name are
// refused (a link or a file with ENOTDIR), nothing in them touched.
platform::Expected<void> prepareGroupContainer(const std::string& path, const HostUser& hostUser);

// Makes the shared-files directory at `path` (see LinuxFileSystemOptions::sharedFilesDirectory)
// a directory owned by the host user, in their primary group, mode 0755: the host application
// writes the rules file there and reads the activity log, and no other user can put anything
// there. Its parent is made 0755 when missing; anything else at the path is refused (ENOTDIR).
platform::Expected<void> prepareSharedFilesDirectory(const std::string& path,
                                                     const HostUser& hostUser);

// The shared-files directory of the host the registration describes: the one it names, else
// `groupContainersBase`/shared.
std::string sharedFilesDirectoryOf(const Registration& registration,
                                   const std::string& groupContainersBase);

// That directory, made ready as root makes it at every use of the shared files: the host user's
// (prepareSharedFilesDirectory), unless it is /tmp, where the files stay as the system names
// them. Its path, or why it cannot be used.
platform::Expected<std::string> prepareSharedFilesDirectoryOf(
    const Registration& registration, const std::string& groupContainersBase);

}  // namespace linuxhost
