/*
 * Checks how a bundle's version is found: the place of Info.plist is derived from the bundle, the
 * file is read anew and its CFBundleShortVersionString is parsed as a SemanticVersion. The tests
 * build a small Thing.app in a temporary folder, and several then rewrite or remove its Info.plist
 * behind the open bundle. Whatever keeps a version from being read gives nullopt, not an error.
 */
#include <gtest/gtest.h>

#include "RQFoundation/Versions/BundleVersion.h"
#include "TemporaryDirectory.h"

namespace {

using platform::Bundle;
using platform::PropertyList;
using RQFoundation::SemanticVersion;
using relay::testing::TemporaryDirectory;

// The Resources folder is made first, which also creates the Contents folder that Info.plist goes
// into. info may be any property list, so a caller can write a top level that is not a dictionary.
// The files belong to folder, which must outlive the use of the bundle.
std::shared_ptr<Bundle> makeBundle(const TemporaryDirectory& folder, const PropertyList& info) {
  auto url = folder.path() / "Thing.app";
  std::filesystem::create_directories(url / "Contents/Resources");
  EXPECT_TRUE(platform::writePropertyList(info, url / "Contents/Info.plist"));
  return Bundle::atURL(url);
}

TEST(BundleVersionTest, InfoDictionaryIsBesideResources) {
  TemporaryDirectory folder;
  auto bundle = makeBundle(folder, PropertyList::Dictionary{});
  ASSERT_TRUE(bundle);
  EXPECT_EQ(RQFoundation::infoDictionaryURL(*bundle), bundle->bundleURL() / "Contents/Info.plist");
  // A bundle without resources (a program outside any bundle) has none.
  auto loose = Bundle::forExecutable(folder.path() / "tool");
  // The path "tool" is never created on disk, yet a bundle object comes back for it and can be
  // asked.
  EXPECT_EQ(RQFoundation::infoDictionaryURL(*loose), std::nullopt);
  EXPECT_EQ(RQFoundation::version(*loose), std::nullopt);
}

TEST(BundleVersionTest, VersionIsReadFromDiskOnEveryCall) {
  TemporaryDirectory folder;
  auto bundle = makeBundle(folder, PropertyList::Dictionary{{"CFBundleShortVersionString", "1.2.3"}});
  ASSERT_TRUE(bundle);
  EXPECT_EQ(RQFoundation::version(*bundle), SemanticVersion(1, 2, 3));
  // The file changes while the bundle stays open. "2.0" names no patch, so it is read as 2.0.0.
  ASSERT_TRUE(platform::writePropertyList(
      PropertyList::Dictionary{{"CFBundleShortVersionString", "2.0"}},
      bundle->bundleURL() / "Contents/Info.plist"));
  EXPECT_EQ(RQFoundation::version(*bundle), SemanticVersion(2, 0, 0));
  // The bundle's own dictionary still holds what it read when opened.
  EXPECT_EQ(*bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"), PropertyList("1.2.3"));
}

TEST(BundleVersionTest, BinaryInfoPlistIsRead) {
  TemporaryDirectory folder;
  auto bundle = makeBundle(folder, PropertyList::Dictionary{});
  // bplist00 of {"CFBundleShortVersionString": "4.5.6"}, from an independent writer.
  const char binary[] =
      "bplist00\xd1\x01\x02_\x10\x1a" "CFBundleShortVersionStringU4.5.6"
      "\x08\x0b\x28\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2e";
  // The bytes contain zeros, so the length is passed explicitly, less one for the terminator of
  // the literal. The literal is split after \x1a because a hex escape would otherwise go on and
  // swallow the C and F of the key.
  folder.write("Thing.app/Contents/Info.plist", std::string(binary, sizeof binary - 1));
  EXPECT_EQ(RQFoundation::version(*bundle), SemanticVersion(4, 5, 6));
}

TEST(BundleVersionTest, NoVersionWithoutReadableStringValue) {
  // The two numeric rows show that a value of another type is not turned into text: 1.5 does not
  // become version 1.5.0.
  struct Case {
    const char* what;
    std::optional<PropertyList> info;  // none: no Info.plist at all
    std::string raw;                   // written instead when not empty
  } cases[] = {
      {"a number", PropertyList::Dictionary{{"CFBundleShortVersionString", 1.5}}, ""},
      {"an integer", PropertyList::Dictionary{{"CFBundleShortVersionString", 2}}, ""},
      {"no key", PropertyList::Dictionary{{"CFBundleVersion", "1.2.3"}}, ""},
      {"not a version", PropertyList::Dictionary{{"CFBundleShortVersionString", "beta"}}, ""},
      {"top level is an array", PropertyList::Array{"1.2.3"}, ""},
      {"damaged file", std::nullopt, "<?xml version=\"1.0\"?><plist><dict><key>"},
      {"no Info.plist", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TemporaryDirectory folder;
    auto bundle = makeBundle(folder, PropertyList::Dictionary{});
    auto file = bundle->bundleURL() / "Contents/Info.plist";
    // makeBundle() has already written a file, so it is removed and each case starts with none. A
    // case with neither info nor raw stays that way.
    std::filesystem::remove(file);
    if (c.info) {
      ASSERT_TRUE(platform::writePropertyList(*c.info, file));
    }
    if (!c.raw.empty()) folder.write("Thing.app/Contents/Info.plist", c.raw);
    EXPECT_EQ(RQFoundation::version(*bundle), std::nullopt) << c.what;
  }
  TemporaryDirectory folder;
  auto bundle = makeBundle(folder, PropertyList::Array{});
  // An array is a valid property list but no dictionary, so the reader beneath version() already
  // answers nullopt.
  EXPECT_EQ(RQFoundation::uncachedInfoDictionary(*bundle), std::nullopt);
}

}  // namespace
