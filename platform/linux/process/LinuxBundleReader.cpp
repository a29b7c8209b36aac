#include "forkgate_linux/LinuxBundleReader.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform_core/PosixFiles.h"
#include "process/FileTrust.h"

namespace linuxhost {

namespace {

struct PlistFree {
  void operator()(plist_t plist) const { plist_free(plist); }
};
using PlistHandle = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

constexpr std::uint32_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t nanosecondsOf(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

// errno is left as the stat set it when it fails.
bool isDirectory(const std::string& path) {
  struct stat status {};
  errno = 0;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Nothing signs a bundle here, so its identifier is believed only where no one but root could
// have put it: otherwise any user could plant an Info.plist naming another application and take
// that application's route. Root owns the entry and no one else may write it.
bool onlyRootCouldWrite(std::uint32_t owner, std::uint32_t permissions) {
  return owner == 0 && (permissions & kWritableByOthers) == 0;
}

// Whether the directory is root's alone; errno is left as the stat set it when it fails.
bool isDirectoryOnlyRootCouldChange(const std::string& path, bool followLink) {
  struct stat status {};
  errno = 0;
  const int result = followLink ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
  return result == 0 && S_ISDIR(status.st_mode) &&
         onlyRootCouldWrite(status.st_uid, status.st_mode & platform::posix::kModeBits);
}

// The Info.plist's bytes, or why there are none: `transient` when a read failed in a way that may
// pass (see isTransientError), which must not be taken for "no identifier".
struct InfoPlistRead {
  std::optional<std::string> bytes;
  bool transient = false;
};

InfoPlistRead failedRead(int error) { return InfoPlistRead{std::nullopt, isTransientError(error)}; }

// Only a candidate that is missing or not a regular file leads on to the next one: one that is
// there but too large, unreadable, a link or not root's alone is the bundle's Info.plist all the
// same, and yields nothing.
InfoPlistRead readInfoPlist(const std::string& directoryPath) {
  if (!isDirectoryOnlyRootCouldChange(directoryPath, /*followLink=*/true)) return failedRead(errno);
  for (const char* relative : {"/Contents/Info.plist", "/Info.plist"}) {
    platform::Expected<platform::posix::OpenedFile> file =
        platform::posix::readFile(directoryPath + relative, platform::posix::FinalLink::refuse,
                                  LinuxBundleReader::kMaximumInfoPlistBytes);
    if (!file) {
      const long error = file.error().code;
      if (error == ENOENT || error == ENOTDIR) continue;  // no such file (or no Contents dir)
      return failedRead(static_cast<int>(error));
    }
    if (!file->contents.info.isRegularFile) continue;
    const platform::FileInfo& info = file->contents.info;
    if (!onlyRootCouldWrite(info.ownerUserId, info.permissions)) return {};
    if (relative[1] == 'C' &&
        !isDirectoryOnlyRootCouldChange(directoryPath + "/Contents", /*followLink=*/false)) {
      return failedRead(errno);
    }
    return InfoPlistRead{std::move(file->contents.bytes), false};
  }
  return {};
}

}  // namespace

std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view plistBytes) {
  if (plistBytes.empty() || plistBytes.size() > UINT32_MAX) return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_memory(plistBytes.data(), static_cast<std::uint32_t>(plistBytes.size()), &parsed);
  const PlistHandle root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t identifier = plist_dict_get_item(root.get(), "CFBundleIdentifier");
  if (!identifier || plist_get_node_type(identifier) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(identifier, &length);
  if (!text || length == 0) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

timespec LinuxBundleReader::realTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

LinuxBundleReader::Fingerprint LinuxBundleReader::fingerprintOf(const std::string& directoryPath) {
  const auto stateOf = [](const std::string& path, bool followLink) {
    struct stat status {};
    EntryState state;
    if ((followLink ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
      state.error = errno;
      return state;
    }
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.mode = status.st_mode;
    state.owner = status.st_uid;
    state.size = status.st_size;
    state.modified = nanosecondsOf(status.st_mtim);
    state.changed = nanosecondsOf(status.st_ctim);
    return state;
  };
  return {stateOf(directoryPath, /*followLink=*/true),
          stateOf(directoryPath + "/Contents", /*followLink=*/false),
          stateOf(directoryPath + "/Contents/Info.plist", /*followLink=*/false),
          stateOf(directoryPath + "/Info.plist", /*followLink=*/false)};
}

bool LinuxBundleReader::isSettled(const Fingerprint& fingerprint) const {
  const std::int64_t settledBefore =
      nanosecondsOf(now_()) - kUnsettledSeconds * kNanosecondsPerSecond;
  for (const EntryState& entry : fingerprint) {
    if (isTransientError(entry.error)) return false;
    if (entry.error != 0) continue;
    if (entry.changed >= settledBefore || entry.modified >= settledBefore) return false;
  }
  return true;
}

std::optional<platform::BundleInfo> LinuxBundleReader::openBundle(
    const std::string& directoryPath) {
  return readBundle(directoryPath).bundle;
}

LinuxBundleReader::BundleRead LinuxBundleReader::readBundle(const std::string& directoryPath) {
  // Taken before the read: a change during it makes the next call read again.
  const Fingerprint fingerprint = fingerprintOf(directoryPath);
  {
    const platform::MutexLock lock(mutex_);
    const auto known = kept_.find(directoryPath);
    if (known != kept_.end() && known->second.fingerprint == fingerprint) {
      return {known->second.bundle, false};
    }
    ++reads_;
  }
  BundleRead read;
  if (isDirectory(directoryPath)) {
    read.bundle.emplace();
    InfoPlistRead plist = readInfoPlist(directoryPath);
    read.transient = plist.transient;
    if (plist.bytes) read.bundle->bundleIdentifier = bundleIdentifierFromInfoPlist(*plist.bytes);
  } else {
    read.transient = isTransientError(errno);
  }
  if (read.transient || !isSettled(fingerprint)) return read;
  const platform::MutexLock lock(mutex_);
  if (kept_.size() >= kMaximumKept) kept_.clear();
  kept_.insert_or_assign(directoryPath, Kept{fingerprint, read.bundle});
  return read;
}

std::size_t LinuxBundleReader::reads() const {
  const platform::MutexLock lock(mutex_);
  return reads_;
}

}  // namespace linuxhost
