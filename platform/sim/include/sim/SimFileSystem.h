#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "platform_core/PosixFiles.h"

namespace sim {

// The application-group container of the host application and where it lives in the sim.
inline constexpr const char* kGroupIdentifier = "group.io.veltrow.Forkgate";
inline constexpr const char* kGroupContainerPath =
    "/var/root/Library/Group Containers/group.io.veltrow.Forkgate";

// Real files under a private temporary root: every absolute path of the system maps to the same
// path below the root (".." never climbs above it), so simulations running side by side never
// touch each other's files or the real /tmp. The root is made at construction and removed with
// everything in it at destruction.
//
// File ownership is simulated, since the tests do not run as the users they play: an owner
// table keyed by (device, inode) says who made each file. Files the system writes belong to
// root, files written through the test API to the user given (by default the host
// application's). A file the table does not know belongs to the host application's user.
class SimFileSystem : public platform::FileSystem {
 public:
  SimFileSystem();
  ~SimFileSystem() override;
  SimFileSystem(const SimFileSystem&) = delete;
  SimFileSystem& operator=(const SimFileSystem&) = delete;

  // --- The platform operations, in their safe forms.
  // open(O_RDONLY | O_NOFOLLOW | O_CLOEXEC), fstat and read on that one descriptor.
  platform::Expected<platform::FileContents> readFileNoFollow(const std::string& path) override;
  platform::Expected<platform::FileContents> readFileNoFollowUpTo(
      const std::string& path, std::size_t maximumBytes) override;
  // An exclusive temporary file in the same directory, fchmod on its descriptor (a failure is
  // ignored), then rename over the path. The new file belongs to root.
  platform::Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                               std::uint32_t permissions) override;
  // Truncates and rewrites the file through a descriptor opened without following a link at
  // the path (a link there fails with ELOOP) and without blocking (a FIFO without a reader fails
  // with ENXIO). A file it creates gets mode 0644 and belongs to root; an existing file keeps its
  // mode and owner.
  platform::Expected<void> writeFileInPlace(const std::string& path,
                                            std::string_view bytes) override;
  // unlink: a link is removed itself.
  platform::Expected<void> removeItem(const std::string& path) override;
  std::optional<std::string> containerPath(const std::string& groupIdentifier) override;
  std::uint32_t hostApplicationUserId() override { return hostUserId_; }

  // --- The test's side.
  void setHostApplicationUserId(std::uint32_t userId) { hostUserId_ = userId; }
  void setGroupContainerExists(bool exists) { groupContainerExists_ = exists; }
  // While set, writeFileAtomically and writeFileInPlace fail with EIO and change nothing.
  void failWrites(bool fail) { failWrites_ = fail; }
  // While set, setting permissions on the atomically written file fails (and is ignored).
  void failPermissionChanges(bool fail) { failPermissionChanges_ = fail; }

  // Puts a new regular file at the path, with exactly this mode, owned by `owner` or else by
  // the host application's user. A file or link already there is removed first (a link is not
  // followed); a directory there makes the write fail. Parent directories are made as needed.
  // False when the file could not be written.
  bool writeFile(const std::string& path, std::string_view text, std::uint32_t mode = 0644,
                 std::optional<std::uint32_t> owner = {});
  // Puts a symbolic link at the path; an absolute target names a path of the system and so
  // points inside the root as well.
  bool symlink(const std::string& path, const std::string& target);
  bool makeDirectory(const std::string& path);
  bool remove(const std::string& path);

  // What the path leads to (links followed), for dumps and assertions; the text of a regular
  // file only.
  std::optional<std::string> readText(const std::string& path) const;
  std::optional<std::uint32_t> permissions(const std::string& path) const;
  std::optional<std::uint32_t> owner(const std::string& path) const;
  bool exists(const std::string& path) const;
  bool isSymlink(const std::string& path) const;

  // Where a path of the system lives under the root.
  std::string realPath(const std::string& path) const;
  const std::string& root() const { return root_; }

 private:
  using FileId = platform::posix::FileId;

  bool makeParentDirectories(const std::string& realFilePath) const;
  std::uint32_t ownerOf(FileId file) const;
  // Drops the owner of the file at a real path when this entry is its last name.
  void forgetEntry(const std::string& real);

  std::string root_;
  std::map<FileId, std::uint32_t> owners_;
  std::uint32_t hostUserId_ = 501;
  bool groupContainerExists_ = true;
  bool failWrites_ = false;
  bool failPermissionChanges_ = false;
};

}  // namespace sim
