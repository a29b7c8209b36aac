#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Bundle.h"
#include "platform/Mutex.h"

namespace linuxhost {

// The CFBundleIdentifier string of a property list in XML or binary form, when its top is a
// dictionary with a non-empty one.
[[nodiscard]] std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view plistBytes);

// Bundle directories on disk, as NSBundle's initWithURL: and bundleIdentifier see them.
//
// Any directory opens as a bundle, as it does for NSBundle; a path that is missing or not a
// directory does not. The bundle's Info.plist is Contents/Info.plist or, for a flat bundle,
// Info.plist at the top: the first of the two that is a regular file. Its CFBundleIdentifier,
// when that is a non-empty string, is the identifier; XML and binary property lists both read
// (libplist). A directory without an Info.plist, or whose Info.plist does not parse, is larger
// than kMaximumInfoPlistBytes or has no such string, opens as a bundle without an identifier.
// For the one caller that matters this is the same as not opening: either way the search goes
// on with the next candidate directory.
//
// No signature vouches for a bundle, so its identifier counts only when no one but root could
// have written it: the bundle directory, Contents/ and the Info.plist must be root's and
// writable by no group or other user, and the Info.plist must not be a link. A bundle any other
// user could have made or changed opens without an identifier.
//
// Every new flow opens its application's bundle, so what a bundle yielded is kept with the state
// of the four entries the answer depends on (the directory, Contents/, both Info.plist places:
// inode, type, owner, permissions, size, change and modification times) and given again while
// all four still look the same, for three stats and an lstat instead of a read and a parse.
// Times change in steps the file system chooses, so an answer is kept only when none of the four
// changed within kUnsettledSeconds before it was read: a rewrite in the same step could not be
// told from what was read.
class LinuxBundleReader : public platform::BundleReader {
 public:
  // Anyone can plant a bundle, so its Info.plist is read only up to this size.
  static constexpr std::size_t kMaximumInfoPlistBytes = 1024 * 1024;
  static constexpr std::size_t kMaximumKept = 1024;
  static constexpr time_t kUnsettledSeconds = 2;

  using WallTime = std::function<timespec()>;
  // `now` is the clock the file system stamps its times with.
  explicit LinuxBundleReader(WallTime now = realTime) : now_(std::move(now)) {}

  std::optional<platform::BundleInfo> openBundle(const std::string& directoryPath) override
      EXCLUDES(mutex_);

  // What openBundle answers, and whether a read failed in a way that may pass (descriptors or
  // memory exhausted, a signal): such an answer is neither kept nor to be remembered by the
  // caller, since the bundle may well have an identifier.
  struct BundleRead {
    std::optional<platform::BundleInfo> bundle;
    bool transient = false;
  };
  [[nodiscard]] BundleRead readBundle(const std::string& directoryPath) EXCLUDES(mutex_);

  // How many times a bundle's Info.plist was looked for and read so far.
  [[nodiscard]] std::size_t reads() const EXCLUDES(mutex_);

 private:
  struct EntryState {
    int error = 0;  // of the stat; the rest is zero when it failed
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    off_t size = 0;
    // Nanoseconds since the epoch.
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    friend bool operator==(const EntryState&, const EntryState&) = default;
  };
  using Fingerprint = std::array<EntryState, 4>;
  struct Kept {
    Fingerprint fingerprint;
    std::optional<platform::BundleInfo> bundle;
  };

  static timespec realTime();
  static Fingerprint fingerprintOf(const std::string& directoryPath);
  bool isSettled(const Fingerprint& fingerprint) const;

  const WallTime now_;
  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, Kept> kept_ GUARDED_BY(mutex_);
  std::size_t reads_ GUARDED_BY(mutex_) = 0;
};

}  // namespace linuxhost
