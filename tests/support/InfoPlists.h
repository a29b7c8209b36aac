#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>

namespace forkgate_test {

enum class PlistFormat { xml, binary };

// An Info.plist dictionary with one entry, in the format asked for; it takes over `value`.
inline std::string infoPlist(PlistFormat format, const char* key, plist_t value) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, key, value);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  std::string encoded;
  if (format == PlistFormat::xml) {
    plist_to_xml(root, &bytes, &length);
    encoded.assign(bytes, length);
    plist_to_xml_free(bytes);
  } else {
    plist_to_bin(root, &bytes, &length);
    encoded.assign(bytes, length);
    plist_to_bin_free(bytes);
  }
  plist_free(root);
  return encoded;
}

// An Info.plist naming the bundle identifier.
inline std::string identifierPlist(PlistFormat format, const char* identifier) {
  return infoPlist(format, "CFBundleIdentifier", plist_new_string(identifier));
}

}  // namespace forkgate_test
