/*
 * Maps absolute simulated paths into a temporary directory, so the host's kernel supplies the file
 * behaviour while ownership is simulated. Paths pass through realPath before they reach a system
 * call. Owners live in owners_, keyed by device and inode; a file without a record counts as
 * hostUserId_'s. Because the host can reuse an inode number, a record has to go together with the
 * last name of its file. The constructor makes the root directory and the destructor removes it
 * with its contents.
 */
#include "sim/SimFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace sim {

namespace {

namespace posix = platform::posix;

constexpr std::uint32_t kRootUserId = 0;

// The components of an absolute path after "." and ".." are applied lexically; ".." at the top
// stays at the top, as it does at "/".
std::vector<std::string> normalizedComponents(const std::string& path) {
  // For example, "/a/./b//../c" gives {"a", "c"}: the empty parts and "." are skipped, and ".."
  // takes "b" away again.
  std::vector<std::string> components;
  std::size_t at = 0;
  // After a trailing slash, at equals the size; substr then yields an empty part, which is
  // skipped, and the next at ends the loop.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(at, slash - at);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(std::move(component));
    }
    at = slash + 1;
  }
  return components;
}

// With no components the result is the base itself, which is how "/" becomes the root directory.
std::string joinedUnder(const std::string& base, const std::vector<std::string>& components) {
  std::string joined = base;
  for (const std::string& component : components) joined += "/" + component;
  return joined;
}

// The file a directory entry at a real path names (a link is not followed), and whether the
// entry is its only name.
struct Entry {
  posix::FileId file;
  bool onlyName = false;
};

std::optional<Entry> entryAt(const std::string& real) {
  struct stat status {};
  if (::lstat(real.c_str(), &status) != 0) return std::nullopt;
  // Removing one of several hard links leaves the inode in use, so its owner record must survive
  // until the link count is down to one.
  return Entry{{status.st_dev, status.st_ino}, status.st_nlink <= 1};
}

std::string temporaryRootTemplate() {
  const char* directory = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string base = directory && *directory ? directory : "/tmp";
  return base + "/forkgate-sim-XXXXXX";
}

}  // namespace

SimFileSystem::SimFileSystem() {
  std::string pattern = temporaryRootTemplate();
  // mkdtemp overwrites the X characters in place, so it needs the string's writable buffer;
  // afterwards pattern holds the name of the directory made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("sim: cannot make the file-system root");
    std::abort();
  }
  root_ = pattern;
}

SimFileSystem::~SimFileSystem() {
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Since ".." is applied before the root is prepended, "/../etc" becomes root_ + "/etc" and does
// not climb above the root.
std::string SimFileSystem::realPath(const std::string& path) const {
  return joinedUnder(root_, normalizedComponents(path));
}

bool SimFileSystem::makeParentDirectories(const std::string& realFilePath) const {
  std::error_code error;
  // Directories that already exist are not an error, so callers can run this before each write.
  std::filesystem::create_directories(posix::directoryOf(realFilePath), error);
  return !error;
}

std::uint32_t SimFileSystem::ownerOf(FileId file) const {
  auto it = owners_.find(file);
  return it == owners_.end() ? hostUserId_ : it->second;
}

// Takes a real path and must run before the entry is unlinked, because the lookup needs the name
// to be there still.
void SimFileSystem::forgetEntry(const std::string& real) {
  const std::optional<Entry> entry = entryAt(real);
  if (entry && entry->onlyName) owners_.erase(entry->file);
}

platform::Expected<platform::FileContents> SimFileSystem::readFileNoFollow(
    const std::string& path) {
  return readFileNoFollowUpTo(path, posix::kNoSizeLimit);
}

platform::Expected<platform::FileContents> SimFileSystem::readFileNoFollowUpTo(
    const std::string& path, std::size_t maximumBytes) {
  platform::Expected<posix::OpenedFile> opened =
      posix::readFile(realPath(path), posix::FinalLink::refuse, maximumBytes);
  if (!opened) return opened.error();
  // The host's owner is replaced by the simulated one, looked up by the id of the file that was
  // opened and not by path.
  opened->contents.info.ownerUserId = ownerOf(opened->id);
  return std::move(opened->contents);
}

platform::Expected<void> SimFileSystem::writeFileAtomically(const std::string& path,
                                                            std::string_view bytes,
                                                            std::uint32_t permissions) {
  // The simulated failure comes before any directory is made, so it leaves the tree as it was.
  if (failWrites_) return platform::posixError(EIO);
  const std::string real = realPath(path);
  if (!makeParentDirectories(real)) return posix::lastError();
  // Looked up before the write, because afterwards the path names the new file and the old inode
  // can no longer be found through it.
  const std::optional<Entry> replaced = entryAt(real);
  const std::optional<std::uint32_t> applied =
      failPermissionChanges_ ? std::nullopt : std::optional<std::uint32_t>(permissions);
  platform::Expected<void> written = posix::writeAtomically(real, bytes, applied);
  if (!written) return written;
  // The replaced file's owner goes with its last name; the file renamed into place is root's.
  if (replaced && replaced->onlyName) owners_.erase(replaced->file);
  if (const std::optional<Entry> made = entryAt(real)) owners_[made->file] = kRootUserId;
  return written;
}

platform::Expected<void> SimFileSystem::writeFileInPlace(const std::string& path,
                                                         std::string_view bytes) {
  if (failWrites_) return platform::posixError(EIO);
  const std::string real = realPath(path);
  if (!makeParentDirectories(real)) return posix::lastError();
  // The callback records root as owner under the file id it is handed, so no second lookup by path
  // is needed.
  return posix::writeInPlace(real, bytes, [this](FileId made) { owners_[made] = kRootUserId; });
}

platform::Expected<void> SimFileSystem::removeItem(const std::string& path) {
  const std::string real = realPath(path);
  forgetEntry(real);
  return posix::removeLink(real);
}

std::optional<std::string> SimFileSystem::containerPath(const std::string& groupIdentifier) {
  if (!groupContainerExists_ || groupIdentifier != kGroupIdentifier) return std::nullopt;
  return std::string(kGroupContainerPath);
}

bool SimFileSystem::writeFile(const std::string& path, std::string_view text, std::uint32_t mode,
                              std::optional<std::uint32_t> owner) {
  const std::string real = realPath(path);
  if (!makeParentDirectories(real)) return false;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(real, error);
  // O_EXCL below refuses an existing name, so an old file or link is removed first. A link is
  // removed itself, not its target, because symlink_status does not follow it. A directory is left
  // alone, which makes the open fail.
  if (!error && status.type() != std::filesystem::file_type::not_found &&
      status.type() != std::filesystem::file_type::directory) {
    remove(path);
  }
  posix::Descriptor file(
      ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.isOpen()) return false;
  if (const std::optional<FileId> made = posix::fileIdOf(file.get())) {
    owners_[*made] = owner.value_or(hostUserId_);
  }
  // The mode given to open is filtered by the umask; fchmod sets the requested bits exactly. If it
  // fails, the text is still written but the result is false.
  const bool changedMode = ::fchmod(file.get(), static_cast<mode_t>(mode & posix::kModeBits)) == 0;
  return posix::writeAllAndClose(std::move(file), text).hasValue() && changedMode;
}

bool SimFileSystem::symlink(const std::string& path, const std::string& target) {
  const std::string real = realPath(path);
  if (!makeParentDirectories(real)) return false;
  if (exists(path) && !remove(path)) return false;
  // The link stores a path under root_, since the kernel would resolve a plain "/x" against the
  // host's own tree. A relative target is first joined to the link's directory: "../b" in a link
  // at "/a/link" becomes "/a/../b", which realPath reduces to "/b" under the root.
  const std::string systemTarget =
      !target.empty() && target.front() == '/' ? target : posix::directoryOf(path) + "/" + target;
  return ::symlink(realPath(systemTarget).c_str(), real.c_str()) == 0;
}

bool SimFileSystem::makeDirectory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(realPath(path), error);
  return !error;
}

bool SimFileSystem::remove(const std::string& path) {
  const std::string real = realPath(path);
  forgetEntry(real);
  std::error_code error;
  // Removing a name that does not exist gives false without an error, so true means that something
  // was really removed.
  return std::filesystem::remove(real, error) && !error;
}

std::optional<std::string> SimFileSystem::readText(const std::string& path) const {
  platform::Expected<posix::OpenedFile> opened =
      posix::readFile(realPath(path), posix::FinalLink::follow, posix::kNoSizeLimit);
  // Following the final link differs from readFileNoFollow; anything but a regular file yields no
  // text.
  if (!opened || !opened->contents.info.isRegularFile) return std::nullopt;
  return std::move(opened->contents.bytes);
}

std::optional<std::uint32_t> SimFileSystem::permissions(const std::string& path) const {
  struct stat status {};
  // stat follows links, so the bits are those of the target, and a dangling link yields nullopt.
  if (::stat(realPath(path).c_str(), &status) != 0) return std::nullopt;
  return status.st_mode & posix::kModeBits;
}

std::optional<std::uint32_t> SimFileSystem::owner(const std::string& path) const {
  struct stat status {};
  if (::stat(realPath(path).c_str(), &status) != 0) return std::nullopt;
  return ownerOf(FileId{status.st_dev, status.st_ino});
}

bool SimFileSystem::exists(const std::string& path) const {
  struct stat status {};
  // lstat looks at the entry itself, so a dangling link exists here although permissions and owner
  // find nothing.
  return ::lstat(realPath(path).c_str(), &status) == 0;
}

bool SimFileSystem::isSymlink(const std::string& path) const {
  struct stat status {};
  return ::lstat(realPath(path).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace sim
