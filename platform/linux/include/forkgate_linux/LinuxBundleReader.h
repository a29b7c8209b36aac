#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bundle.h"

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
class LinuxBundleReader : public platform::BundleReader {
 public:
  // Anyone can plant a bundle, so its Info.plist is read only up to this size.
  static constexpr std::size_t kMaximumInfoPlistBytes = 1024 * 1024;

  std::optional<platform::BundleInfo> openBundle(const std::string& directoryPath) override;
};

}  // namespace linuxhost
