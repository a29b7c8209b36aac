#include "forkgate_linux/LinuxBundleReader.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "TemporaryDirectory.h"

namespace {

using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;

enum class PlistFormat { xml, binary };

// An Info.plist dictionary with one entry, in the format asked for.
std::string infoPlist(PlistFormat format, const char* key, plist_t value) {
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

std::string identifierPlist(PlistFormat format, const char* identifier) {
  return infoPlist(format, "CFBundleIdentifier", plist_new_string(identifier));
}

class LinuxBundleReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(directory.path().empty()); }

  std::optional<platform::BundleInfo> open(const std::string& relative) {
    return bundles.openBundle(directory / relative);
  }

  TemporaryDirectory directory;
  linuxhost::LinuxBundleReader bundles;
};

TEST_F(LinuxBundleReaderTest, IdentifierComesFromEitherPlistFormatInEitherLayout) {
  struct Case {
    const char* plistPath;
    PlistFormat format;
  };
  const Case cases[] = {
      {"Contents/Info.plist", PlistFormat::xml},
      {"Contents/Info.plist", PlistFormat::binary},
      {"Info.plist", PlistFormat::xml},
      {"Info.plist", PlistFormat::binary},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string bundle = "Case" + std::to_string(index++) + ".app";
    ASSERT_TRUE(writeBytes(directory / (bundle + "/" + c.plistPath),
                           identifierPlist(c.format, "io.example.Tool")));
    const std::optional<platform::BundleInfo> opened = open(bundle);
    ASSERT_TRUE(opened) << c.plistPath;
    EXPECT_EQ(opened->bundleIdentifier, "io.example.Tool")
        << c.plistPath << (c.format == PlistFormat::xml ? " xml" : " binary");
  }
}

TEST_F(LinuxBundleReaderTest, ContentsInfoPlistWinsOverAFlatOne) {
  ASSERT_TRUE(writeBytes(directory / "Both.app/Contents/Info.plist",
                         identifierPlist(PlistFormat::binary, "io.example.Contents")));
  ASSERT_TRUE(writeBytes(directory / "Both.app/Info.plist",
                         identifierPlist(PlistFormat::xml, "io.example.Flat")));
  const std::optional<platform::BundleInfo> opened = open("Both.app");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->bundleIdentifier, "io.example.Contents");
}

TEST_F(LinuxBundleReaderTest, DirectoryWithoutAUsableIdentifierOpensWithoutOne) {
  struct Case {
    const char* what;
    std::optional<std::string> plist;
  };
  const Case cases[] = {
      {"no Info.plist", std::nullopt},
      {"no identifier key", infoPlist(PlistFormat::xml, "CFBundleName", plist_new_string("Tool"))},
      {"an identifier that is a number",
       infoPlist(PlistFormat::binary, "CFBundleIdentifier", plist_new_uint(42))},
      {"an empty identifier", identifierPlist(PlistFormat::xml, "")},
      {"a plist whose root is not a dictionary", std::string("<?xml version=\"1.0\"?><plist "
                                                             "version=\"1.0\"><string>io.example"
                                                             "</string></plist>")},
      {"bytes that are no plist", std::string("CFBundleIdentifier=io.example.Tool")},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string bundle = "Case" + std::to_string(index++) + ".app";
    ASSERT_EQ(::mkdir((directory / bundle).c_str(), 0755), 0);
    if (c.plist) {
      ASSERT_TRUE(writeBytes(directory / (bundle + "/Contents/Info.plist"), *c.plist));
    }
    const std::optional<platform::BundleInfo> opened = open(bundle);
    ASSERT_TRUE(opened) << c.what;
    EXPECT_EQ(opened->bundleIdentifier, std::nullopt) << c.what;
  }
}

TEST_F(LinuxBundleReaderTest, InfoPlistIsReadUpToTheSizeLimit) {
  const std::string plist = identifierPlist(PlistFormat::xml, "io.example.Tool");
  const std::size_t limit = linuxhost::LinuxBundleReader::kMaximumInfoPlistBytes;
  ASSERT_TRUE(writeBytes(directory / "AtLimit.app/Info.plist",
                         plist + std::string(limit - plist.size(), '\n')));
  ASSERT_TRUE(writeBytes(directory / "OverLimit.app/Info.plist",
                         plist + std::string(limit - plist.size() + 1, '\n')));
  const std::optional<platform::BundleInfo> atLimit = open("AtLimit.app");
  const std::optional<platform::BundleInfo> overLimit = open("OverLimit.app");
  ASSERT_TRUE(atLimit);
  ASSERT_TRUE(overLimit);
  EXPECT_EQ(atLimit->bundleIdentifier, "io.example.Tool");
  EXPECT_EQ(overLimit->bundleIdentifier, std::nullopt);
}

TEST_F(LinuxBundleReaderTest, WhatIsNotADirectoryDoesNotOpen) {
  ASSERT_TRUE(writeBytes(directory / "File.app", identifierPlist(PlistFormat::xml, "io.x")));
  EXPECT_FALSE(open("File.app").has_value());
  EXPECT_FALSE(open("Missing.app").has_value());
}

}  // namespace
