#include "sim/SimFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace sim {

namespace {

constexpr std::uint32_t kModeBits = 07777;
constexpr std::uint32_t kRootUserId = 0;
constexpr mode_t kDefaultFileMode = 0644;

// The components of an absolute path after "." and ".." are applied lexically; ".." at the top
// stays at the top, as it does at "/".
std::vector<std::string> normalizedComponents(const std::string& path) {
  std::vector<std::string> components;
  std::size_t at = 0;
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

std::string joinedUnder(const std::string& base, const std::vector<std::string>& components) {
  std::string joined = base;
  for (const std::string& component : components) joined += "/" + component;
  return joined;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

platform::Error lastPosixError() { return platform::posixError(errno); }

// Writes every byte, going on after short writes and interruptions.
bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Closes the descriptor whatever happens, keeping the errno of the first failure.
platform::Expected<void> finishWrite(int descriptor, bool written) {
  const int writeErrno = errno;
  const bool closed = ::close(descriptor) == 0;
  if (!written) return platform::posixError(writeErrno);
  if (!closed) return lastPosixError();
  return {};
}

std::string temporaryRootTemplate() {
  const char* directory = std::getenv("TMPDIR");
  std::string base = directory && *directory ? directory : "/tmp";
  return base + "/forkgate-sim-XXXXXX";
}

}  // namespace

SimFileSystem::SimFileSystem() {
  std::string pattern = temporaryRootTemplate();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("sim: cannot make the file-system root");
    std::abort();
  }
  root_ = pattern;
}

SimFileSystem::~SimFileSystem() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string SimFileSystem::realPath(const std::string& path) const {
  return joinedUnder(root_, normalizedComponents(path));
}

bool SimFileSystem::makeParentDirectories(const std::string& realFilePath) const {
  std::error_code error;
  std::filesystem::create_directories(parentOf(realFilePath), error);
  return !error;
}

void SimFileSystem::setOwner(int descriptor, std::uint32_t owner) {
  struct stat status {};
  if (::fstat(descriptor, &status) == 0) owners_[{status.st_dev, status.st_ino}] = owner;
}

std::uint32_t SimFileSystem::ownerOf(std::uint64_t device, std::uint64_t inode) const {
  auto it = owners_.find({device, inode});
  return it == owners_.end() ? hostUserId_ : it->second;
}

void SimFileSystem::forgetEntry(const std::string& real) {
  struct stat status {};
  if (::lstat(real.c_str(), &status) == 0 && status.st_nlink <= 1) {
    owners_.erase({status.st_dev, status.st_ino});
  }
}

platform::Expected<platform::FileContents> SimFileSystem::readFileNoFollow(
    const std::string& path) {
  // Non-blocking, so a FIFO or a device at the path cannot stall the caller.
  const int descriptor =
      ::open(realPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return lastPosixError();
  platform::FileContents contents;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const platform::Error error = lastPosixError();
    ::close(descriptor);
    return error;
  }
  contents.info.isRegularFile = S_ISREG(status.st_mode);
  contents.info.permissions = status.st_mode & kModeBits;
  contents.info.ownerUserId = ownerOf(status.st_dev, status.st_ino);
  if (!contents.info.isRegularFile) {
    ::close(descriptor);
    return contents;  // the facts say what it is; its bytes are nobody's business
  }
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const platform::Error error = lastPosixError();
      ::close(descriptor);
      return error;
    }
    contents.bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return contents;
}

platform::Expected<void> SimFileSystem::writeFileAtomically(const std::string& path,
                                                            std::string_view bytes,
                                                            std::uint32_t permissions) {
  if (failWrites_) return platform::posixError(EIO);
  const std::string real = realPath(path);
  if (!makeParentDirectories(real)) return lastPosixError();
  std::string temporary = parentOf(real) + "/." + baseNameOf(real) + ".XXXXXX";
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return lastPosixError();
  setOwner(descriptor, kRootUserId);
  if (!failPermissionChanges_) {
    (void)::fchmod(descriptor, static_cast<mode_t>(permissions & kModeBits));
  }
  platform::Expected<void> written = finishWrite(descriptor, writeAll(descriptor, bytes));
  if (written) {
    forgetEntry(real);
    if (::rename(temporary.c_str(), real.c_str()) == 0) return written;
    written = lastPosixError();
  }
  forgetEntry(temporary);
  ::unlink(temporary.c_str());
  return written;
}

platform::Expected<void> SimFileSystem::writeFileInPlace(const std::string& path,
                                                         std::string_view bytes) {
  if (failWrites_) return platform::posixError(EIO);
  const std::string real = realPath(path);
  if (!makeParentDirectories(real)) return lastPosixError();
  int descriptor =
      ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDefaultFileMode);
  if (descriptor >= 0) {
    (void)::fchmod(descriptor, kDefaultFileMode);
    setOwner(descriptor, kRootUserId);
  } else if (errno == EEXIST) {
    descriptor = ::open(real.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  if (descriptor < 0) return lastPosixError();
  return finishWrite(descriptor, writeAll(descriptor, bytes));
}

platform::Expected<void> SimFileSystem::removeItem(const std::string& path) {
  const std::string real = realPath(path);
  forgetEntry(real);
  if (::unlink(real.c_str()) != 0) return lastPosixError();
  return {};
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
  if (!error && status.type() != std::filesystem::file_type::not_found &&
      status.type() != std::filesystem::file_type::directory) {
    remove(path);
  }
  const int descriptor =
      ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  setOwner(descriptor, owner.value_or(hostUserId_));
  const bool changedMode = ::fchmod(descriptor, static_cast<mode_t>(mode & kModeBits)) == 0;
  return finishWrite(descriptor, writeAll(descriptor, text)).hasValue() && changedMode;
}

bool SimFileSystem::symlink(const std::string& path, const std::string& target) {
  const std::string real = realPath(path);
  if (!makeParentDirectories(real)) return false;
  if (exists(path) && !remove(path)) return false;
  const std::string systemTarget =
      !target.empty() && target.front() == '/' ? target : parentOf(path) + "/" + target;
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
  return std::filesystem::remove(real, error) && !error;
}

std::optional<std::string> SimFileSystem::readText(const std::string& path) const {
  const int descriptor = ::open(realPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  ssize_t count;
  while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  if (count < 0) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> SimFileSystem::permissions(const std::string& path) const {
  struct stat status {};
  if (::stat(realPath(path).c_str(), &status) != 0) return std::nullopt;
  return status.st_mode & kModeBits;
}

std::optional<std::uint32_t> SimFileSystem::owner(const std::string& path) const {
  struct stat status {};
  if (::stat(realPath(path).c_str(), &status) != 0) return std::nullopt;
  return ownerOf(status.st_dev, status.st_ino);
}

bool SimFileSystem::exists(const std::string& path) const {
  struct stat status {};
  return ::lstat(realPath(path).c_str(), &status) == 0;
}

bool SimFileSystem::isSymlink(const std::string& path) const {
  struct stat status {};
  return ::lstat(realPath(path).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace sim
