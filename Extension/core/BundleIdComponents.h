#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace forkgate {

// The pieces of a bundle identifier split at ".", empty pieces dropped, so leading, trailing and
// doubled dots vanish: "com..example.app." has the pieces com, example and app.
inline std::vector<std::string_view> bundleIdComponents(std::string_view bundleId) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= bundleId.size()) {
    std::size_t dot = bundleId.find('.', start);
    if (dot == std::string_view::npos) dot = bundleId.size();
    if (dot > start) pieces.push_back(bundleId.substr(start, dot - start));
    start = dot + 1;
  }
  return pieces;
}

inline std::string joinBundleIdComponents(std::span<const std::string_view> pieces) {
  std::string joined;
  for (std::string_view piece : pieces) {
    if (!joined.empty()) joined += '.';
    joined += piece;
  }
  return joined;
}

// The identifier with its empty pieces removed, as the pieces of bundleIdComponents joined by
// ".". Usually a view of `bundleId` itself; only an identifier with leading, trailing or doubled
// dots is rebuilt, into `storage`, which must outlive the returned view.
inline std::string_view bundleIdWithoutEmptyPieces(std::string_view bundleId,
                                                   std::string& storage) {
  const bool hasEmptyPiece = bundleId.starts_with('.') || bundleId.ends_with('.') ||
                             bundleId.find("..") != std::string_view::npos;
  if (!hasEmptyPiece) return bundleId;
  storage = joinBundleIdComponents(bundleIdComponents(bundleId));
  return storage;
}

}  // namespace forkgate
