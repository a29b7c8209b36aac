#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "forkgate_linux/Registration.h"
#include "platform/Files.h"

namespace linuxhost {

// Where application-group containers live on Linux, one directory per group identifier.
inline constexpr const char* kDefaultGroupContainersBase = "/var/lib/forkgate";
// The shared-files directory a host keeps in the containers' base unless the registration names
// another (see LinuxFileSystemOptions::sharedFilesDirectory and LinuxSystem).
inline constexpr const char* kSharedFilesDirectoryName = "shared";
// The folder the system names its shared files in.
inline constexpr const char* kTemporaryDirectory = "/tmp";

struct LinuxFileSystemOptions {
  std::string groupContainersBase = kDefaultGroupContainersBase;
  // The host application's user, as the registration names it (root without one). Asked when
  // needed, so that the registration is read at its first use. SUDO_UID and other environment
  // variables are never consulted: whoever starts the process could set them.
  std::function<HostUser()> hostUser = [] { return HostUser{}; };
  // Whole-file reads of larger files fail with EFBIG (see readFileNoFollow).
  std::size_t maximumReadBytes = 16 * 1024 * 1024;
  // The directory that holds, in place of /tmp, the files the system names there (the rules
  // file, the activity log and their temporary files): /tmp/NAME is DIRECTORY/NAME. Anyone may
  // take a name in /tmp first, so LinuxSystem gives one the host user owns (see
  // prepareSharedFilesDirectory); none keeps the files in /tmp. Asked at every use, like
  // hostUser.
  std::function<std::optional<std::string>()> sharedFilesDirectory = [] {
    return std::optional<std::string>();
  };
};

// The path at which a host with the given shared-files directory keeps the file the system
// names `path`: a file directly in /tmp moves there, every other path stays.
std::string sharedFileLocation(const std::string& path,
                               const std::optional<std::string>& sharedFilesDirectory);

// groupContainersBase/<group>. Absent for an identifier that is not a single path component
// (empty, ".", ".." or holding a "/").
std::optional<std::string> groupContainerPath(const std::string& groupContainersBase,
                                              const std::string& groupIdentifier);

// The files of the real system, in the safe forms the interface asks for. Every operation first
// moves a path in /tmp to the shared-files directory, when there is one.
class LinuxFileSystem : public platform::FileSystem {
 public:
  explicit LinuxFileSystem(LinuxFileSystemOptions options = {}) : options_(std::move(options)) {}

  // open(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), fstat and a read loop on that one
  // descriptor. Only a regular file is read: a FIFO, a device or a directory comes back with its
  // facts (isRegularFile false) and no bytes, without blocking. A file larger than
  // maximumReadBytes fails with EFBIG, so a file planted by another user cannot exhaust memory.
  platform::Expected<platform::FileContents> readFileNoFollow(const std::string& path) override;
  // The same, with the smaller of `maximumBytes` and maximumReadBytes as the limit.
  platform::Expected<platform::FileContents> readFileNoFollowUpTo(
      const std::string& path, std::size_t maximumBytes) override;

  // mkostemp in the same directory (O_CREAT | O_EXCL, mode 0600), the bytes written, fchmod on
  // that descriptor (a failure is ignored), then rename over the path. The temporary file is
  // removed on every failure. There is no fsync: the rename keeps readers from seeing a partial
  // file, which is what the files written this way need.
  platform::Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                               std::uint32_t permissions) override;

  // open(O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644), its blocks reserved
  // (posix_fallocate), then cut to the new length and written, so that a full disk fails the
  // write (ENOSPC) with the old content still whole: a new file gets the default permissions (0644
  // less the umask), an existing one keeps its mode, owner and inode; a link at the path fails with
  // ELOOP and a FIFO without a reader with ENXIO. Only a regular file of the extension's own user
  // (root) with no other name is written into: anything else (another user's file, whose owner may
  // hold it open, or a hard link) is replaced as writeFileAtomically does, with mode 0644, and left
  // as it was.
  platform::Expected<void> writeFileInPlace(const std::string& path,
                                            std::string_view bytes) override;

  // unlink: a link is removed itself; a directory is refused (EISDIR).
  platform::Expected<void> removeItem(const std::string& path) override;

  // groupContainerPath, made ready by prepareGroupContainer for the host user on every lookup
  // (the extension asks once). Absent, with a log line, when the container cannot be made ready.
  std::optional<std::string> containerPath(const std::string& groupIdentifier) override;

  // The uid of options.hostUser.
  std::uint32_t hostApplicationUserId() override;

 private:
  std::string located(const std::string& path) const;

  LinuxFileSystemOptions options_;
};

}  // namespace linuxhost
