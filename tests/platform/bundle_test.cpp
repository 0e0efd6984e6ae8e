/*
 * Checks how a bundle is opened from a folder or found from an executable's path, and which
 * property-list keys and files its accessors depend on. Each test builds its own tree in a
 * temporary directory through makeBundle, adds files where the case needs them, and then opens the
 * result. A path that is no bundle is expected to give a null pointer, while a missing key or file
 * inside an opened bundle gives an empty optional.
 */
#include <gtest/gtest.h>

#include "TemporaryDirectory.h"
#include "platform/Bundle.h"
#include "platform/PropertyList.h"

namespace {

using platform::Bundle;
using platform::PropertyList;
using relay::testing::TemporaryDirectory;

// Creates the folder skeleton and the Info.plist but no executable, so a test that needs one
// writes it itself. A failed property-list write is recorded as a test failure, yet the path is
// still returned.
std::filesystem::path makeBundle(const TemporaryDirectory& folder, const std::string& name,
                                 const PropertyList::Dictionary& info) {
  auto bundle = folder.path() / name;
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  std::filesystem::create_directories(bundle / "Contents/Resources");
  EXPECT_TRUE(platform::writePropertyList(info, bundle / "Contents/Info.plist"));
  return bundle;
}

TEST(BundleTest, ReadsIdentifierExecutableAndResources) {
  TemporaryDirectory folder;
  auto url = makeBundle(folder, "Pindrake Agent.app",
                        {{"CFBundleIdentifier", "org.example.agent"},
                         {"CFBundleExecutable", "Pindrake Agent"}});
  folder.write("Pindrake Agent.app/Contents/MacOS/Pindrake Agent", "#!/bin/sh\n");
  folder.write("Pindrake Agent.app/Contents/MacOS/helper", "#!/bin/sh\n");

  auto bundle = Bundle::atURL(url / "");  // a trailing separator names the same bundle
  ASSERT_TRUE(bundle);
  // Paths compare element by element, so "X.app/" and "X.app" differ; equality here means the
  // trailing separator was dropped.
  EXPECT_EQ(bundle->bundleURL(), url);
  EXPECT_EQ(bundle->bundleIdentifier(), "org.example.agent");
  EXPECT_EQ(bundle->resourceURL(), url / "Contents/Resources");
  EXPECT_EQ(bundle->executablePath(), (url / "Contents/MacOS/Pindrake Agent").string());
  EXPECT_EQ(bundle->URLForAuxiliaryExecutable("helper"), url / "Contents/MacOS/helper");
  EXPECT_EQ(bundle->URLForAuxiliaryExecutable("missing"), std::nullopt);
  // Contents/Info.plist does exist, so the empty result comes from the name leading out of the
  // MacOS folder, not from a missing file.
  EXPECT_EQ(bundle->URLForAuxiliaryExecutable("../Info.plist"), std::nullopt);
}

TEST(BundleTest, ReadsBinaryInfoPlist) {
  TemporaryDirectory folder;
  auto url = makeBundle(folder, "B.app", {});
  // bplist00 of {"CFBundleIdentifier": "org.b"}, from an independent writer.
  const char binary[] = "bplist00\xd1\x01\x02_\x10\x12" "CFBundleIdentifierUorg.b"
                        "\x08\x0b\x20\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00"
                        "\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x26";
  // This replaces the property list that makeBundle wrote. The explicit length keeps the zero
  // bytes inside the data, and the minus 1 drops only the literal's terminator.
  folder.write("B.app/Contents/Info.plist", std::string(binary, sizeof binary - 1));
  auto bundle = Bundle::atURL(url);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "org.b");
}

TEST(BundleTest, ExecutableNeedsKeyAndFile) {
  TemporaryDirectory folder;
  struct Case {
    const char* what;
    PropertyList::Dictionary info;
    // The first two cases create the App file so that only the key can be at fault; the third has
    // a good key and no file.
    bool createFile;
  } cases[] = {
      {"no key", {}, true},
      {"not a string", {{"CFBundleExecutable", 7}}, true},
      {"no file", {{"CFBundleExecutable", "App"}}, false},
      {"outside MacOS", {{"CFBundleExecutable", "../Info.plist"}}, true},
  };
  int n = 0;
  for (auto& c : cases) {
    auto name = "C" + std::to_string(n++) + ".app";
    auto url = makeBundle(folder, name, c.info);
    if (c.createFile) folder.write(name + "/Contents/MacOS/App", "x");
    auto bundle = Bundle::atURL(url);
    ASSERT_TRUE(bundle) << c.what;
    EXPECT_EQ(bundle->executablePath(), std::nullopt) << c.what;
  }
}

TEST(BundleTest, FolderWithoutContentsIsNoBundle) {
  TemporaryDirectory folder;
  folder.write("Plain/file.txt", "x");
  folder.write("File.app", "a file, not a folder");
  EXPECT_EQ(Bundle::atURL(folder.path() / "Plain"), nullptr);
  EXPECT_EQ(Bundle::atURL(folder.path() / "File.app"), nullptr);
  EXPECT_EQ(Bundle::atURL(folder.path() / "Missing.app"), nullptr);
}

TEST(BundleTest, MainBundleIsFoundFromExecutablePath) {
  TemporaryDirectory folder;
  auto url = makeBundle(folder, "Main.app", {{"CFBundleIdentifier", "org.example.main"}});
  // Main is never created on disk, so the bundle must be found from the shape of the path alone.
  auto inside = Bundle::forExecutable(url / "Contents/MacOS/Main");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->bundleURL(), url);
  EXPECT_EQ(inside->bundleIdentifier(), "org.example.main");

  // An executable outside any bundle still gets an object, rooted at its own folder, with no
  // identifier and no resources.
  auto outside = Bundle::forExecutable(folder.path() / "bin/tool");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->bundleURL(), folder.path() / "bin");
  EXPECT_EQ(outside->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(outside->resourceURL(), std::nullopt);

  // This test program lives outside any bundle.
  EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), std::nullopt);
}

}  // namespace
