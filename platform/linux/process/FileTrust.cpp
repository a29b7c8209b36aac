/*
 * Decides whether anyone but root could have changed a file, by checking its owner, type and mode
 * and those of each folder above it. onlyRootCouldChange splits the path with componentsBelow,
 * then walks down from the top by descriptor, judging each step with failureOf and stopping at the
 * first failure. stampsOf records the same chain by path without judging it, so that two moments
 * can be compared.
 */
#include "process/FileTrust.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

using platform::posix::Descriptor;

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
// O_PATH needs no read permission on the entry. With O_NOFOLLOW it opens a symbolic link itself,
// which failureOf can then see and refuse.
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The failure of one entry, empty when only root could have changed it.
std::string failureOf(const struct stat& status, bool isFile) {
  if (S_ISLNK(status.st_mode)) return "is a symbolic link";
  if (isFile ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) {
    return isFile ? "is not a regular file" : "is not a folder";
  }
  if (status.st_uid != 0) return "is owned by uid " + std::to_string(status.st_uid) + ", not root";
  // Mode 0755 passes, while 0775 is refused for its group bit. A sticky folder such as one of mode
  // 1777 is refused too.
  if ((status.st_mode & kWritableByOthers) != 0) return "is writable by group or others";
  return {};
}

// The components of `file` below `top`; none when `file` does not lie below it.
std::optional<std::vector<std::string>> componentsBelow(const std::string& top,
                                                        const std::string& file) {
  if (top.empty() || top.front() != '/') return std::nullopt;
  // The closing slash keeps "/usr" from matching "/usrlocal/x".
  const std::string prefix = top.back() == '/' ? top : top + "/";
  if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> components;
  std::size_t start = prefix.size();
  // The bound includes the size so that a trailing slash yields an empty last name and is refused.
  // Below "/usr", "/usr/bin/env" gives "bin" and "env".
  while (start <= file.size()) {
    std::size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    std::string name = file.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    components.push_back(std::move(name));
    start = end + 1;
  }
  return components;
}

}  // namespace

std::optional<std::vector<EntryStamp>> stampsOf(const std::string& file) {
  const std::optional<std::vector<std::string>> components = componentsBelow("/", file);
  if (!components) return std::nullopt;
  std::vector<EntryStamp> stamps;
  stamps.reserve(components->size() + 1);
  std::string path = "/";
  // Index 0 is the root itself, so "/usr/bin/env" yields four stamps. One entry that cannot be
  // read voids the whole list.
  for (std::size_t index = 0; index <= components->size(); ++index) {
    if (index > 0) {
      if (index > 1) path += '/';
      path += (*components)[index - 1];
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    stamps.push_back({status.st_dev, status.st_ino, status.st_mode, status.st_uid});
  }
  return stamps;
}

std::optional<std::string> realPathOf(const std::string& path) {
  // realpath allocates the buffer with malloc, so it must be released with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool isTransientError(int error) {
  // Shortages and interruptions may pass; a missing file or a denied permission is not counted
  // among them.
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR ||
         error == EAGAIN || error == ENOBUFS;
}

ChainTrust onlyRootCouldChange(const std::string& top, const std::string& file) {
  ChainTrust chain;
  const std::optional<std::vector<std::string>> components = componentsBelow(top, file);
  if (!components) {
    chain.checks.push_back({file, "does not lie below " + top});
    return chain;
  }
  // Fails the walk at `path` with the error errno names now.
  const auto failed = [&chain](const std::string& path) {
    // errno is read first, before the calls below can overwrite it.
    const int error = errno;
    chain.transient = isTransientError(error);
    chain.checks.push_back({path, std::strerror(error)});
    // Moves the result out, so the walk must return at once after calling this.
    return std::move(chain);
  };
  std::string path = top;
  std::optional<Descriptor> current;
  current.emplace(::open(top.c_str(), kStepFlags | O_DIRECTORY));
  if (!current->isOpen()) return failed(path);
  for (std::size_t index = 0;; ++index) {
    // The walk has one step more than there are components, as index 0 is the top folder; the last
    // step is the file.
    const bool isFile = index == components->size();
    struct stat status {};
    if (::fstat(current->get(), &status) != 0) return failed(path);
    std::string failure = failureOf(status, isFile);
    const bool passed = failure.empty();
    chain.checks.push_back({path, std::move(failure)});
    if (!passed) return chain;
    if (isFile) {
      chain.trusted = true;
      // Taken from the very descriptor that was checked, so a caller can match the file later by
      // identity.
      chain.device = status.st_dev;
      chain.inode = status.st_ino;
      return chain;
    }
    const std::string& name = (*components)[index];
    path = (path.back() == '/' ? path : path + "/") + name;
    // Opening relative to the folder just checked, not by the full path, means a rename higher up
    // cannot put another folder in its place. The path string serves the reports alone.
    Descriptor next(::openat(current->get(), name.c_str(), kStepFlags));
    if (!next.isOpen()) return failed(path);
    // The parent's descriptor is replaced after the child is open, since openat needs it until
    // then.
    current.emplace(std::move(next));
  }
}

}  // namespace linuxhost
