/*
 * Checks the file helpers and the unzip wrapper against the real file system, with each test
 * working in its own temporary folder or home. The file tests look at the returned value and at
 * what is left on disk, since some helpers report a failure and others swallow it. The archive
 * tests build their input with the system's zip, hand it to Unzip::unzip and then compare the
 * extracted files or the error that comes back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RQFoundation/Utilities/FileManagerExtensions.h"
#include "RQFoundation/Utilities/Unzip.h"
#include "TemporaryDirectory.h"
#include "platform/Process.h"

namespace {

using relay::testing::TemporaryDirectory;
using relay::testing::TemporaryHome;

// Binary mode lets archive bytes through unchanged. A file that cannot be opened yields an empty
// string, so a comparison with expected text fails instead of throwing.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileUtilitiesTest, CreateDirectoryIfNotExists) {
  TemporaryDirectory folder;
  auto nested = folder.path() / "a/b/c";
  // None of a, a/b and a/b/c exists yet, so success needs the intermediate folders to be made too.
  ASSERT_TRUE(RQFoundation::createDirectoryIfNotExistsAtURL(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  // A regular file in the way is left alone and nothing is reported.
  auto file = folder.write("plain", "data");
  EXPECT_TRUE(RQFoundation::createDirectoryIfNotExistsAtURL(file));
  EXPECT_EQ(contents(file), "data");

  // A failure to create is reported: a file stands where a parent must go.
  auto blocked = RQFoundation::createDirectoryIfNotExistsAtURL(file / "child");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().domain(), platform::NSCocoaErrorDomain);
}

TEST(FileUtilitiesTest, CopyItemOntoExistingDestination) {
  TemporaryDirectory folder;
  auto source = folder.write("source.txt", "new");
  auto destination = folder.write("destination.txt", "old");

  // The last argument says whether an existing destination may be replaced. With false the copy is
  // refused and the old bytes must survive.
  auto refused = RQFoundation::copyItem(source, destination, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), platform::NSFileWriteFileExistsError);
  EXPECT_EQ(contents(destination), "old");

  ASSERT_TRUE(RQFoundation::copyItem(source, destination, true));
  EXPECT_EQ(contents(destination), "new");

  // Replacing a folder tree with a file, and copying a missing source.
  folder.write("tree/inner/file", "x");
  // tree is a folder with content, so neither a plain overwrite nor a non-recursive removal would
  // make room for the file.
  ASSERT_TRUE(RQFoundation::copyItem(source, folder.path() / "tree", true));
  EXPECT_EQ(contents(folder.path() / "tree"), "new");
  auto missing = RQFoundation::copyItem(folder.path() / "none", folder.path() / "copy", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().domain(), platform::NSCocoaErrorDomain);
}

TEST(FileUtilitiesTest, RemoveIfExistsIgnoresOrReportsFailures) {
  TemporaryDirectory folder;
  // write() gives back the path of the file, so two parent_path() steps climb from tree/inner/file
  // to tree.
  auto tree = folder.write("tree/inner/file", "x").parent_path().parent_path();
  RQFoundation::removeItemAtURLIfExists(tree);
  EXPECT_FALSE(RQFoundation::fileExists(tree));
  RQFoundation::removeItemAtURLIfExists(tree);  // nothing there: nothing happens
  EXPECT_TRUE(RQFoundation::removeItemIfExists(tree));

  auto file = folder.write("file", "x");
  EXPECT_TRUE(RQFoundation::fileExistsAt(file));
  ASSERT_TRUE(RQFoundation::removeItemIfExists(file));
  EXPECT_FALSE(RQFoundation::fileExistsAt(file));

  // An item that exists but cannot be removed, even by root.
  const std::filesystem::path stubborn = "/proc/self/status";
  ASSERT_TRUE(RQFoundation::fileExists(stubborn));
  // This form returns nothing to look at, so it only has to come back; the other form must hand
  // over the same failure as an error.
  RQFoundation::removeItemAtURLIfExists(stubborn);
  auto reported = RQFoundation::removeItemIfExists(stubborn);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().domain(), platform::NSCocoaErrorDomain);
}

TEST(FileUtilitiesTest, UserFoldersOfTheApplication) {
  TemporaryHome home;
  EXPECT_EQ(RQFoundation::applicationDocumentsDirectory(), home.path() / "Documents");
  // This test program has no bundle identifier.
  auto support = RQFoundation::applicationSupportDir();
  // The folder name falls back to "unknown", and asking for the path does not create it.
  EXPECT_EQ(support, home.path() / ".local/share/unknown");
  EXPECT_FALSE(std::filesystem::exists(support));
}

class UnzipTest : public ::testing::Test {
 protected:
  // A real archive made by zip, under an awkward name.
  std::filesystem::path makeArchive(const std::string& name) {
    folder_.write("content/Updater.app/Contents/Info.plist", "<plist/>");
    folder_.write("content/read me.txt", "hello");
    auto archive = folder_.path() / name;
    platform::Process zip;
    zip.setExecutableURL("/usr/bin/zip");
    // Entries are named relative to the content folder, set as working directory below, so the
    // archive has no outer "content" level. The archive path starts with the folder, so a name
    // with a leading dash is not taken for an option.
    zip.setArguments({"-q", "-r", archive.string(), "Updater.app", "read me.txt"});
    zip.setCurrentDirectoryURL(folder_.path() / "content");
    // EXPECT is used because ASSERT needs a function returning void, and this one returns a path.
    EXPECT_TRUE(zip.run());
    zip.waitUntilExit();
    EXPECT_EQ(zip.terminationStatus(), 0);
    return archive;
  }
  // GoogleTest makes a new fixture object for each test, so archives and extracted files are not
  // shared between tests.
  TemporaryDirectory folder_;
};

TEST_F(UnzipTest, ExtractsIntoDestination) {
  auto archive = makeArchive("-update 'v2' \"beta\".zip");
  // If a path went through a shell, the command substitution would create a file called
  // "injected". The checks below look for it both beside the archive and inside the destination.
  auto destination = folder_.path() / "out folder; $(touch injected)";
  std::filesystem::create_directories(destination);
  ASSERT_TRUE(RQFoundation::Unzip::unzip(archive, destination));
  EXPECT_EQ(contents(destination / "read me.txt"), "hello");
  EXPECT_TRUE(std::filesystem::exists(destination / "Updater.app/Contents/Info.plist"));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "injected"));
  EXPECT_FALSE(std::filesystem::exists(destination / "injected"));
}

TEST_F(UnzipTest, ExtractsBesideArchiveWithoutDestination) {
  auto archive = makeArchive("-leading dash.zip");
  ASSERT_TRUE(RQFoundation::Unzip::unzip(archive));
  // The original lies under content/, so finding the text directly in the folder shows that it
  // came out of the archive.
  EXPECT_EQ(contents(folder_.path() / "read me.txt"), "hello");
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "Updater.app/Contents/Info.plist"));
}

// Whatever unzip could not extract fully is an error that gives its status:
// a cut archive, no archive at all, an entry whose CRC does not match.
TEST_F(UnzipTest, ArchiveThatUnzipFailsOnIsAnError) {
  auto archive = makeArchive("good.zip");
  auto bytes = contents(archive);
  auto flipped = bytes;
  // The stored text appears literally in the archive, so find() locates it. Flipping the lowest
  // bit turns "hello" into "iello", while the recorded CRC remains that of "hello".
  flipped[flipped.find("hello")] ^= 1;  // zip stores a five-byte file as it is
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // A zip archive keeps its directory at the end, so the first half has lost it and is expected to
  // give the same status as a file that never was an archive.
  const Case cases[] = {
      {"cut in half", bytes.substr(0, bytes.size() / 2), 9},
      {"not an archive", "not an archive", 9},
      {"bad CRC", flipped, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = folder_.write("damaged.zip", c.bytes);
    auto destination = folder_.path() / "out";
    // Emptied for each case, so that nothing extracted by an earlier one is present when unzip
    // runs.
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    auto unzipped = RQFoundation::Unzip::unzip(damaged, destination);
    ASSERT_FALSE(unzipped);
    EXPECT_TRUE(RQFoundation::Unzip::Error::matches(unzipped.error(),
                                                    RQFoundation::Unzip::Error::Case::failed));
    EXPECT_EQ(unzipped.error().localizedDescription(),
              "unzip could not extract \u201cdamaged.zip\u201d (exit status " +
                  std::to_string(c.status) + ")");
  }
}

TEST_F(UnzipTest, MissingDestinationCannotStartTheTool) {
  // The tool runs inside the destination, which must therefore exist.
  auto archive = makeArchive("good.zip");
  auto started = RQFoundation::Unzip::unzip(archive, folder_.path() / "missing");
  ASSERT_FALSE(started);
  // The failure lies in starting the process, so it arrives as a POSIX error and not as
  // Unzip::Error, which reports an exit status.
  EXPECT_EQ(started.error().domain(), platform::NSPOSIXErrorDomain);
  EXPECT_EQ(started.error().code(), ENOENT);
}

}  // namespace
