/*
 * Plants application bundles in a temporary directory and checks which identifier
 * LinuxBundleReader reports for them. The table-driven tests plant a fresh CaseN.app for each row,
 * open it and compare the answer with the row. Two outcomes are kept apart throughout: a path that
 * does not open, and a bundle that opens without an identifier. The tests of kept answers count
 * reads() to tell a kept answer from a new read, and where a kept answer must be possible they
 * give the reader a clock that runs ahead. Tests that give files to another owner require root.
 */
#include "forkgate_linux/LinuxBundleReader.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "support/DescriptorsExhausted.h"
#include "support/InfoPlists.h"
#include "support/PeerUsers.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::identifierPlist;
using forkgate_test::infoPlist;
using forkgate_test::PlistFormat;
using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;

// GoogleTest builds this object anew for each test, so neither planted files nor kept answers pass
// from one test to the next.
class LinuxBundleReaderTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test plants files without its
  // temporary directory.
  void SetUp() override { ASSERT_FALSE(directory.path().empty()); }

  // Takes a path relative to the test's directory; tests that already hold the full path call
  // openBundle() themselves.
  std::optional<platform::BundleInfo> open(const std::string& relative) {
    return bundles.openBundle(directory / relative);
  }

  // Declared before the reader and therefore destroyed after it.
  TemporaryDirectory directory;
  linuxhost::LinuxBundleReader bundles;
};

// Crosses two layouts with two formats, so a format understood in one layout only shows up as a
// single failing row.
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
    // The index gives Case0.app to Case3.app. Under one shared name, the Contents/Info.plist of
    // the first rows would still be there to answer for the flat ones.
    const std::string bundle = "Case" + std::to_string(index++) + ".app";
    ASSERT_TRUE(writeBytes(directory / (bundle + "/" + c.plistPath),
                           identifierPlist(c.format, "io.example.Tool")));
    const std::optional<platform::BundleInfo> opened = open(bundle);
    // Fatal, because the next check dereferences the optional.
    ASSERT_TRUE(opened) << c.plistPath;
    // Two rows share each path, so the message adds the format to tell them apart.
    EXPECT_EQ(opened->bundleIdentifier, "io.example.Tool")
        << c.plistPath << (c.format == PlistFormat::xml ? " xml" : " binary");
  }
}

// The two files carry different identifiers, so the one reported tells which file was read.
TEST_F(LinuxBundleReaderTest, ContentsInfoPlistWinsOverAFlatOne) {
  ASSERT_TRUE(writeBytes(directory / "Both.app/Contents/Info.plist",
                         identifierPlist(PlistFormat::binary, "io.example.Contents")));
  ASSERT_TRUE(writeBytes(directory / "Both.app/Info.plist",
                         identifierPlist(PlistFormat::xml, "io.example.Flat")));
  const std::optional<platform::BundleInfo> opened = open("Both.app");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->bundleIdentifier, "io.example.Contents");
}

// Only a Contents/Info.plist that is not there as a regular file leaves the flat one to be read;
// one that is there but too large is the bundle's Info.plist all the same.
TEST_F(LinuxBundleReaderTest, FlatInfoPlistIsReadOnlyWhenContentsHasNoneOfItsOwn) {
  // What is planted at Contents before the open; the flat Info.plist is there in every case.
  enum class Contents { missingInfoPlist, notADirectory, infoPlistIsADirectory, oversized };
  struct Case {
    const char* what;
    Contents contents;
    // Empty means that the bundle opens but names nothing, not that the open fails.
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {"Contents without Info.plist", Contents::missingInfoPlist, "io.example.Flat"},
      {"Contents a file", Contents::notADirectory, "io.example.Flat"},
      {"Contents/Info.plist a directory", Contents::infoPlistIsADirectory, "io.example.Flat"},
      {"Contents/Info.plist too large", Contents::oversized, std::nullopt},
  };
  // Has an identifier of its own, so that an answer taken from Contents could not pass for the
  // flat one.
  const std::string contentsPlist = identifierPlist(PlistFormat::xml, "io.example.Contents");
  int index = 0;
  for (const Case& c : cases) {
    const std::string bundle = directory / ("Case" + std::to_string(index++) + ".app");
    ASSERT_TRUE(writeBytes(bundle + "/Info.plist",
                           identifierPlist(PlistFormat::binary, "io.example.Flat")));
    switch (c.contents) {
      case Contents::missingInfoPlist:
        ASSERT_EQ(::mkdir((bundle + "/Contents").c_str(), 0755), 0);
        break;
      case Contents::notADirectory:
        // With a regular file in the directory's place, a lookup beneath it fails with ENOTDIR
        // instead of ENOENT; both have to lead to the flat file.
        ASSERT_TRUE(writeBytes(bundle + "/Contents", contentsPlist));
        break;
      case Contents::infoPlistIsADirectory:
        ASSERT_EQ(::mkdir((bundle + "/Contents").c_str(), 0755), 0);
        // The name exists here, so a check for existence alone would settle on it; only the file
        // type shows that there is nothing to read.
        ASSERT_EQ(::mkdir((bundle + "/Contents/Info.plist").c_str(), 0755), 0);
        break;
      case Contents::oversized:
        // The padding alone is as long as the limit, so the file exceeds it by the length of the
        // plist. Line feeds after the root element are valid XML, which leaves the size as the
        // only ground for refusal.
        ASSERT_TRUE(writeBytes(
            bundle + "/Contents/Info.plist",
            contentsPlist +
                std::string(linuxhost::LinuxBundleReader::kMaximumInfoPlistBytes, '\n')));
        break;
    }
    const std::optional<platform::BundleInfo> opened = bundles.openBundle(bundle);
    ASSERT_TRUE(opened) << c.what;
    EXPECT_EQ(opened->bundleIdentifier, c.identifier) << c.what;
  }
}

TEST_F(LinuxBundleReaderTest, DirectoryWithoutAUsableIdentifierOpensWithoutOne) {
  struct Case {
    const char* what;
    // Empty leaves the bundle a bare directory, without even a Contents.
    std::optional<std::string> plist;
  };
  // The number keeps its integer type in the binary format and must not come back as the text
  // "42". The last row holds both the key and an identifier as plain text, which a search through
  // the bytes would find and a parser does not.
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
    // Made for every row, because the first one plants no file that would bring the directory into
    // being.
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
  // Pads the file to exactly the limit, whatever the plist's own length. The subtraction is
  // unsigned, so the plist has to be shorter than the limit.
  ASSERT_TRUE(writeBytes(directory / "AtLimit.app/Info.plist",
                         plist + std::string(limit - plist.size(), '\n')));
  // The same valid plist with one byte more, so nothing but the size can make the two answers
  // differ.
  ASSERT_TRUE(writeBytes(directory / "OverLimit.app/Info.plist",
                         plist + std::string(limit - plist.size() + 1, '\n')));
  const std::optional<platform::BundleInfo> atLimit = open("AtLimit.app");
  const std::optional<platform::BundleInfo> overLimit = open("OverLimit.app");
  ASSERT_TRUE(atLimit);
  ASSERT_TRUE(overLimit);
  EXPECT_EQ(atLimit->bundleIdentifier, "io.example.Tool");
  EXPECT_EQ(overLimit->bundleIdentifier, std::nullopt);
}

// Nothing signs a bundle, so an Info.plist that anyone but root could have written names no
// application: otherwise any user could claim another application's route.
TEST_F(LinuxBundleReaderTest, BundleThatAnotherUserCouldHaveWrittenHasNoIdentifier) {
  // One change is made to an otherwise accepted bundle per case, which shows that each is enough
  // by itself.
  enum class Change {
    none,
    plistOwned,
    plistWritable,
    contentsOwned,
    bundleOwned,
    bundleWritable,
    plistLink
  };
  struct Case {
    const char* what;
    Change change;
    std::optional<std::string> identifier;
  };
  // The first row is the control: without it, the refusals could come from a bundle that names
  // nothing in any case.
  const Case cases[] = {
      {"root's alone", Change::none, "io.example.Tool"},
      {"Info.plist of another user", Change::plistOwned, std::nullopt},
      {"Info.plist writable by its group", Change::plistWritable, std::nullopt},
      {"Contents of another user", Change::contentsOwned, std::nullopt},
      {"bundle directory of another user", Change::bundleOwned, std::nullopt},
      {"bundle directory writable by all", Change::bundleWritable, std::nullopt},
      {"Info.plist a link to root's own", Change::plistLink, std::nullopt},
  };
  // What the test creates belongs to its effective user, so only as root do the bundles start out
  // as root's, and only root may give them to another user.
  ASSERT_EQ(::geteuid(), 0u) << "the owners of the planted files need root";
  // Lies outside the bundles and holds the accepted identifier, so the link case is refused for
  // being a link and not for what it leads to.
  const std::string rootsPlist = directory / "roots.plist";
  ASSERT_TRUE(writeBytes(rootsPlist, identifierPlist(PlistFormat::xml, "io.example.Tool")));
  int index = 0;
  for (const Case& c : cases) {
    const std::string bundle = directory / ("Case" + std::to_string(index++) + ".app");
    const std::string plist = bundle + "/Contents/Info.plist";
    ASSERT_TRUE(writeBytes(plist, identifierPlist(PlistFormat::xml, "io.example.Tool")));
    switch (c.change) {
      case Change::none:
        break;
      case Change::plistOwned:
        ASSERT_EQ(::chown(plist.c_str(), forkgate_test::kOtherUid, 0), 0);
        break;
      case Change::plistWritable:
        // The owner stays root, so the group's write bit in 0664 alone has to bring the refusal.
        ASSERT_EQ(::chmod(plist.c_str(), 0664), 0);
        break;
      case Change::contentsOwned:
        ASSERT_EQ(::chown((bundle + "/Contents").c_str(), forkgate_test::kOtherUid, 0), 0);
        break;
      case Change::bundleOwned:
        // The owner of a directory can replace its entries, so root's own files beneath it prove
        // nothing.
        ASSERT_EQ(::chown(bundle.c_str(), forkgate_test::kOtherUid, 0), 0);
        break;
      case Change::bundleWritable:
        // 0777 comes without the sticky bit, so any user could rename Contents away and put
        // another in its place.
        ASSERT_EQ(::chmod(bundle.c_str(), 0777), 0);
        break;
      case Change::plistLink:
        // symlink() fails with EEXIST on a name that is taken, so the planted file has to go
        // first.
        ASSERT_EQ(::unlink(plist.c_str()), 0);
        ASSERT_EQ(::symlink(rootsPlist.c_str(), plist.c_str()), 0);
        break;
    }
    const std::optional<platform::BundleInfo> opened = bundles.openBundle(bundle);
    ASSERT_TRUE(opened) << c.what;
    EXPECT_EQ(opened->bundleIdentifier, c.identifier) << c.what;
  }
}

// A bundle's answer is kept while the entries it came from stay as they were, and every change
// of them is seen at the next open. The reader's clock runs an hour ahead here, so that what the
// test just wrote counts as settled.
TEST_F(LinuxBundleReaderTest, AnswerIsKeptUntilTheBundleChanges) {
  ASSERT_EQ(::geteuid(), 0u) << "the owners of the planted files need root";
  linuxhost::LinuxBundleReader ahead([] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 3600;
    return now;
  });
  const std::string bundle = directory / "Kept.app";
  const std::string plist = bundle + "/Contents/Info.plist";
  ASSERT_TRUE(writeBytes(plist, identifierPlist(PlistFormat::xml, "io.example.Tool")));
  // Opens anew at each call and turns a failed open into a text that no bundle here carries. A
  // step that expects no identifier therefore cannot pass because the bundle did not open.
  const auto identifier = [&] {
    const std::optional<platform::BundleInfo> opened = ahead.openBundle(bundle);
    return opened ? opened->bundleIdentifier : std::optional<std::string>("(did not open)");
  };
  EXPECT_EQ(identifier(), "io.example.Tool");
  EXPECT_EQ(identifier(), "io.example.Tool");
  EXPECT_EQ(ahead.reads(), 1u) << "nothing changed, nothing read again";

  // Each step starts from the files that the one before it left, so the order of the table is part
  // of the test.
  struct Step {
    const char* what;
    // Runs in the loop below, not while the table is built, and tells whether the change was
    // really made.
    std::function<bool()> change;
    std::optional<std::string> identifier;
  };
  const std::string other = directory / "other.plist";
  // Changes of mode and owner leave the content and its modification time alone, so an answer tied
  // to those two would wrongly outlive them.
  const Step steps[] = {
      {"rewritten",
       [&] { return writeBytes(plist, identifierPlist(PlistFormat::xml, "io.example.Tool2")); },
       "io.example.Tool2"},
      {"made writable by its group", [&] { return ::chmod(plist.c_str(), 0664) == 0; },
       std::nullopt},
      {"made root's alone again", [&] { return ::chmod(plist.c_str(), 0644) == 0; },
       "io.example.Tool2"},
      {"Contents given to another user",
       [&] { return ::chown((bundle + "/Contents").c_str(), forkgate_test::kOtherUid, 0) == 0; },
       std::nullopt},
      {"Contents given back", [&] { return ::chown((bundle + "/Contents").c_str(), 0, 0) == 0; },
       "io.example.Tool2"},
      {"replaced by another file",
       [&] {
         // rename() puts a finished file with an inode of its own in the old one's place, without
         // the old file ever being written to.
         return writeBytes(other, identifierPlist(PlistFormat::binary, "io.example.Other")) &&
                ::rename(other.c_str(), plist.c_str()) == 0;
       },
       "io.example.Other"},
      {"moved to the flat place",
       [&] { return ::rename(plist.c_str(), (bundle + "/Info.plist").c_str()) == 0; },
       "io.example.Other"},
      {"the flat one removed", [&] { return ::unlink((bundle + "/Info.plist").c_str()) == 0; },
       std::nullopt},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.change()) << step.what;
    EXPECT_EQ(identifier(), step.identifier) << step.what;
  }
  // The absence of an Info.plist is an answer that is kept too: one more open leaves the count
  // where it was.
  const std::size_t reads = ahead.reads();
  EXPECT_EQ(identifier(), std::nullopt);
  EXPECT_EQ(ahead.reads(), reads);
}

// With the process's descriptors exhausted the Info.plist cannot be opened. That says nothing of
// the bundle: it is neither kept as a bundle without an identifier nor reported as one that
// surely has none, and the next open, with descriptors back, finds the identifier.
TEST_F(LinuxBundleReaderTest, BundleReadFailingWithExhaustedDescriptorsIsNotKept) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' checks open pipes of their own (UBSan's look at a vtable among them), which a
  // process without a descriptor left cannot give them: they would report the calls as faults.
  GTEST_SKIP() << "needs descriptors the sanitizers take for themselves";
#endif
#endif
  // With a clock that is not ahead, the fresh file would be read again in any case, and the second
  // read would say nothing about the failed one.
  linuxhost::LinuxBundleReader ahead([] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 3600;
    return now;
  });
  const std::string bundle = directory / "Blocked.app";
  ASSERT_TRUE(writeBytes(bundle + "/Contents/Info.plist",
                         identifierPlist(PlistFormat::xml, "io.example.Blocked")));
  linuxhost::LinuxBundleReader::BundleRead starved;
  {
    // Lasts for this block only, so the checks and the second read below have descriptors again.
    forkgate_test::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    // Calls readBundle() because its result carries the transient flag beside the bundle.
    starved = ahead.readBundle(bundle);
  }
  EXPECT_TRUE(starved.transient);
  ASSERT_TRUE(starved.bundle);
  EXPECT_EQ(starved.bundle->bundleIdentifier, std::nullopt);
  const linuxhost::LinuxBundleReader::BundleRead later = ahead.readBundle(bundle);
  EXPECT_FALSE(later.transient);
  ASSERT_TRUE(later.bundle);
  EXPECT_EQ(later.bundle->bundleIdentifier, "io.example.Blocked");
  // The starved attempt counts as a read as well; a count of 1 would mean that its empty answer
  // had been kept.
  EXPECT_EQ(ahead.reads(), 2u);
}

// What was written just now may change again within the same step of the file system's clock:
// it is read at every open until it has settled.
TEST_F(LinuxBundleReaderTest, BundleWrittenJustNowIsReadAtEveryOpen) {
  ASSERT_TRUE(writeBytes(directory / "Fresh.app/Contents/Info.plist",
                         identifierPlist(PlistFormat::xml, "io.example.Fresh")));
  // The counter hides the fixture's open(), so the loop calls openBundle() directly. The fixture's
  // reader is built without a clock argument and finds a file only moments old.
  for (int open = 0; open < 3; ++open) {
    const std::optional<platform::BundleInfo> opened = bundles.openBundle(directory / "Fresh.app");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bundleIdentifier, "io.example.Fresh");
  }
  EXPECT_EQ(bundles.reads(), 3u);
}

// The file's content is a valid plist with an identifier, yet only a directory counts as a bundle.
TEST_F(LinuxBundleReaderTest, WhatIsNotADirectoryDoesNotOpen) {
  ASSERT_TRUE(writeBytes(directory / "File.app", identifierPlist(PlistFormat::xml, "io.x")));
  EXPECT_FALSE(open("File.app").has_value());
  EXPECT_FALSE(open("Missing.app").has_value());
}

}  // namespace
