#pragma once

#include <string>

#include "forkgate_linux/Registration.h"
#include "platform/Error.h"

namespace linuxhost {

// Makes the application-group container at `path` what the host application and the extension
// share: a directory (its parent made 0755 when missing) owned by root, in the host user's
// primary group, mode 0750, so that the host user reads what the extension writes there and no
// one else does. An existing directory is given that owner, group and mode; anything else at the
// path (a symbolic link, a file) is refused with ENOTDIR, as the extension writes there as root.
platform::Expected<void> prepareGroupContainer(const std::string& path, const HostUser& hostUser);

// Makes the shared-files directory at `path` (see LinuxFileSystemOptions::sharedFilesDirectory)
// a directory owned by the host user, in their primary group, mode 0755: the host application
// writes the rules file there and reads the activity log, and no other user can put anything
// there. Its parent is made 0755 when missing; anything else at the path is refused (ENOTDIR).
platform::Expected<void> prepareSharedFilesDirectory(const std::string& path,
                                                     const HostUser& hostUser);

}  // namespace linuxhost
