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
class LinuxBundleReader : public platform::BundleReader {
 public:
  // Anyone can plant a bundle, so its Info.plist is read only up to this size.
  static constexpr std::size_t kMaximumInfoPlistBytes = 1024 * 1024;

  std::optional<platform::BundleInfo> openBundle(const std::string& directoryPath) override;
};

}  // namespace linuxhost
