// The self-update's extraction folder: whatever is found at its place is
// removed, never used, and nothing outside it is handed on for launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "TemporaryDirectory.h"
#include "Update/PindrakeAgentArchiveExtractor.h"
#include "platform/Process.h"

using agent::PindrakeAgentArchiveExtractor;
namespace fs = std::filesystem;

namespace {

// Lays out a minimal bundle: a property list carrying the version and naming "run" as executable,
// and that script. The folders come first because ofstream does not create them, and each
// temporary stream is closed at the end of its statement, so the files are complete when they are
// zipped. The version goes into the XML unescaped.
void writeBundle(const fs::path& bundle, const std::string& version) {
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>org.example.bundle</string>"
         "<key>CFBundleShortVersionString</key><string>"
      << version << "</string><key>CFBundleExecutable</key><string>run</string></dict></plist>\n";
  std::ofstream(bundle / "Contents/MacOS/run") << "#!/bin/sh\n";
}

// Zips entries of folder, storing links as links.
void zipKeepingLinks(const fs::path& folder, const std::vector<std::string>& entries, const fs::path& archive) {
  // Without -y zip would follow a link and pack the files behind it as an ordinary folder. Entries
  // are relative to folder, the working directory of the command, so the bundles land at the top
  // level of the archive.
  std::vector<std::string> arguments{"-q", "-r", "-y", archive.string()};
  arguments.insert(arguments.end(), entries.begin(), entries.end());
  auto status = platform::Process::runAndWait("/usr/bin/zip", arguments, folder);
  // ASSERT macros return from the enclosing function without a value, so this helper has to return
  // void.
  ASSERT_TRUE(status.has_value()) << status.error().description();
  ASSERT_EQ(*status, 0);
}

TEST(UpdateFolder, PlantedLinkAtTheFolderIsRemovedAndItsTargetLeftAlone) {
  relay::testing::TemporaryDirectory folder;
  auto content = folder.path() / "content";
  writeBundle(content / PindrakeAgentArchiveExtractor::kUpdaterBundleName, "1.0.0");
  writeBundle(content / PindrakeAgentArchiveExtractor::kAgentBundleName, "1.3.0");
  auto archive = folder.path() / "agent.zip";
  zipKeepingLinks(content, {PindrakeAgentArchiveExtractor::kUpdaterBundleName,
                            PindrakeAgentArchiveExtractor::kAgentBundleName},
                  archive);
  // Someone points the extraction folder at a folder of their choosing.
  auto elsewhere = folder.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // A marker that shows whether removing the planted link also emptied the folder behind it.
  std::ofstream(elsewhere / "keep") << "theirs";
  auto destination = folder.path() / "private" / PindrakeAgentArchiveExtractor::kDestinationFolderName;
  // Only the parent is made, because the extraction folder's own place must be free for the link.
  fs::create_directories(destination.parent_path());
  fs::create_directory_symlink(elsewhere, destination);

  auto outcome = PindrakeAgentArchiveExtractor(destination).extractNow(archive);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
  EXPECT_EQ(outcome->updaterURL, destination / PindrakeAgentArchiveExtractor::kUpdaterBundleName);
  // is_symlink looks at the entry itself without following it, so this shows that the link is
  // gone, whereas exists would also be true for a link to a folder.
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  // The marker above shows that nothing was deleted through the link; this shows that nothing was
  // unpacked through it either.
  EXPECT_FALSE(fs::exists(elsewhere / PindrakeAgentArchiveExtractor::kUpdaterBundleName));
}

// The archive's updater entry is a link to a complete bundle outside the extraction folder. As
// that bundle has everything an ordinary one has, the refusal must come from where the link leads.
TEST(UpdateFolder, UpdaterThatIsALinkOutOfTheFolderIsNotHandedOn) {
  relay::testing::TemporaryDirectory folder;
  auto outside = folder.path() / "Outside.app";
  writeBundle(outside, "9.9.9");
  auto content = folder.path() / "content";
  writeBundle(content / PindrakeAgentArchiveExtractor::kAgentBundleName, "1.3.0");
  fs::create_directory_symlink(outside, content / PindrakeAgentArchiveExtractor::kUpdaterBundleName);
  auto archive = folder.path() / "agent.zip";
  zipKeepingLinks(content, {PindrakeAgentArchiveExtractor::kUpdaterBundleName,
                            PindrakeAgentArchiveExtractor::kAgentBundleName},
                  archive);
  auto destination = folder.path() / "private" / PindrakeAgentArchiveExtractor::kDestinationFolderName;

  auto outcome = PindrakeAgentArchiveExtractor(destination).extractNow(archive);
  ASSERT_FALSE(outcome.has_value()) << "handed on " << outcome->updaterURL;
  // The exact case is checked so that some other failure, such as an archive that cannot be
  // unpacked, does not pass for the refusal.
  EXPECT_TRUE(PindrakeAgentArchiveExtractor::Error::matches(
      outcome.error(), PindrakeAgentArchiveExtractor::Error::Case::updaterNotFound));
}

}  // namespace
