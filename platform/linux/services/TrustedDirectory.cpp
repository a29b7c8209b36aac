/*
 * Opens and creates directories for a root process by walking one path component at a time, each
 * opened relative to the descriptor of the one before it. openDirectoryAt does the opening, and
 * checkTrusted reads owner and mode from the opened descriptor, so the directory that was checked
 * is the one that gets used even if its name is pointed elsewhere meanwhile.
 * makeTrustedDirectoryAt adds one level below a descriptor the caller already holds.
 */
#include "services/TrustedDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace linuxhost {

namespace {

using platform::posix::Descriptor;

constexpr mode_t kGroupOrOtherWritable = S_IWGRP | S_IWOTH;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

platform::Error untrusted(const std::string& path, const std::string& why) {
  return platform::Error{"io.veltrow.Forkgate.TrustedDirectory", 1, path + " " + why};
}

// The directory entry `name` of `parent`; a link at the name is not followed.
platform::Expected<Descriptor> openDirectoryAt(int parent, const std::string& name) {
  Descriptor directory(::openat(parent, name.c_str(), kDirectoryFlags));
  if (!directory.isOpen()) {
    // O_NOFOLLOW fails a link with ELOOP; both it and a file are "not a directory" here.
    return errno == ELOOP ? platform::posixError(ENOTDIR) : platform::posix::lastError();
  }
  return directory;
}

// Returns nullopt when the directory passes. The sticky bit excuses write bits only if
// stickyAllowed: a root-owned 01777 passes with it and is refused without it, while 0775 is
// refused either way (0775 & 022 = 020).
std::optional<platform::Error> checkTrusted(const Descriptor& directory, const std::string& path,
                                            bool stickyAllowed) {
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) return platform::posix::lastError();
  if (status.st_uid != 0) {
    return untrusted(path, "is owned by uid " + std::to_string(status.st_uid) + ", not root");
  }
  if ((status.st_mode & kGroupOrOtherWritable) != 0 &&
      !(stickyAllowed && (status.st_mode & S_ISVTX) != 0)) {
    return untrusted(path, "is writable by group or others");
  }
  return std::nullopt;
}

}  // namespace

platform::Expected<Descriptor> openTrustedDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/') return untrusted(path, "is not an absolute path");
  std::optional<Descriptor> current;
  current.emplace(::open("/", kDirectoryFlags));
  if (!current->isOpen()) return platform::posix::lastError();
  if (std::optional<platform::Error> refusal = checkTrusted(*current, "/", true)) return *refusal;
  std::string walked;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    // Empty names come from doubled or trailing slashes: "/var//lib/" walks "/var" and then
    // "/var/lib". For "/" alone the loop never runs and the root descriptor is returned.
    if (name.empty() || name == ".") continue;
    // Going up would break the rule that each step descends from the directory just checked.
    if (name == "..") return untrusted(path, "goes up with \"..\"");
    walked += "/" + name;
    platform::Expected<Descriptor> next = openDirectoryAt(current->get(), name);
    if (!next) return next.error();
    if (std::optional<platform::Error> refusal = checkTrusted(*next, walked, true)) {
      return *refusal;
    }
    // The parent's descriptor is replaced only now, because the openat above was relative to it.
    current.emplace(std::move(*next));
  }
  return std::move(*current);
}

platform::Expected<MadeDirectory> makeTrustedDirectoryAt(const Descriptor& parent,
                                                         const std::string& parentPath,
                                                         const std::string& name, mode_t mode) {
  const std::string path = (parentPath == "/" ? "" : parentPath) + "/" + name;
  const bool created = ::mkdirat(parent.get(), name.c_str(), mode) == 0;
  // EEXIST also covers a file or a link at the name; openDirectoryAt then turns it down.
  if (!created && errno != EEXIST) return platform::posix::lastError();
  platform::Expected<Descriptor> directory = openDirectoryAt(parent.get(), name);
  if (!directory) return directory.error();
  if (created) {
    // mkdirat applies the umask, so 0755 under umask 077 arrives as 0700; fchmod sets the full
    // mode.
    if (::fchmod(directory->get(), mode) != 0) return platform::posix::lastError();
  } else if (std::optional<platform::Error> refusal = checkTrusted(*directory, path, false)) {
    return *refusal;
  }
  return MadeDirectory{std::move(*directory), created};
}

}  // namespace linuxhost
