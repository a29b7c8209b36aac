#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Verdict.h"
#include "forkgate_linux/LinuxBundleReader.h"

namespace forkgate::fuzz {

// Arbitrary bytes as a bundle's Info.plist, which anyone can plant: no identifier, or a
// non-empty one no longer than a property list of that size can hold (a UTF-16 string of a
// binary list grows by half in UTF-8).
inline Verdict checkInfoPlist(std::string_view input) {
  // Exactly the bytes on the heap, as a file read leaves them.
  const std::vector<char> bytes(input.begin(), input.end());
  const std::optional<std::string> identifier =
      linuxhost::bundleIdentifierFromInfoPlist(std::string_view(bytes.data(), bytes.size()));
  if (!identifier) return Verdict::rejected;
  return !identifier->empty() && identifier->size() <= 2 * input.size() ? Verdict::accepted
                                                                        : Verdict::broken;
}

}  // namespace forkgate::fuzz
