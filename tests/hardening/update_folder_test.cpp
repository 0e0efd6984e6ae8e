// The self-update's extraction folder: whatever is found at its place is
// removed, never used, and nothing outside it is handed on for launch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "TemporaryDirectory.h"
#include "Update/PindrakeAgentArchiveExtractor.h"
#include "WaitUntil.h"
#include "agent_support/AgentProcess.h"
#include "platform/Process.h"
#include "platform/Workspace.h"
#include "relay/BuildSettings.h"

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
  std::ofstream(elsewhere / "keep") << "theirs";
  auto destination = folder.path() / "private" / PindrakeAgentArchiveExtractor::kDestinationFolderName;
  fs::create_directories(destination.parent_path());
  fs::permissions(destination.parent_path(), fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, destination);

  auto outcome = PindrakeAgentArchiveExtractor(destination).extractNow(archive);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
  EXPECT_EQ(outcome->updaterURL, destination / PindrakeAgentArchiveExtractor::kUpdaterBundleName);
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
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

// The version that decides whether an update is needed is read from the
// archive's own agent bundle, never through a link to another one.
TEST(UpdateFolder, AgentVersionReadThroughALinkIsAgentNotFound) {
  const std::string agent = PindrakeAgentArchiveExtractor::kAgentBundleName;
  const std::pair<const char*, std::string> cases[] = {
      {"the bundle", agent},
      {"its Contents", agent + "/Contents"},
      {"its Info.plist", agent + "/Contents/Info.plist"},
  };
  for (const auto& [name, linked] : cases) {
    SCOPED_TRACE(name);
    relay::testing::TemporaryDirectory folder;
    auto outside = folder.path() / "Outside.app";
    writeBundle(outside, "9.9.9");
    auto content = folder.path() / "content";
    writeBundle(content / PindrakeAgentArchiveExtractor::kUpdaterBundleName, "1.0.0");
    writeBundle(content / agent, "1.3.0");
    fs::remove_all(content / linked);
    fs::create_symlink(outside / fs::path(linked).lexically_relative(agent), content / linked);
    auto archive = folder.path() / "agent.zip";
    zipKeepingLinks(content, {PindrakeAgentArchiveExtractor::kUpdaterBundleName, agent}, archive);
    auto destination =
        folder.path() / "private" / PindrakeAgentArchiveExtractor::kDestinationFolderName;

    auto outcome = PindrakeAgentArchiveExtractor(destination).extractNow(archive);
    if (outcome) {
      ADD_FAILURE() << "read version " << outcome->agentVersion.stringValue();
      continue;
    }
    EXPECT_TRUE(PindrakeAgentArchiveExtractor::Error::matches(
        outcome.error(), PindrakeAgentArchiveExtractor::Error::Case::agentNotFound));
  }
}

}  // namespace

// The built agent against a hostile file system: after its first check the
// row changes the private temporary folder or the clipboard manager, as a
// cleaner or another user could, and a client connection triggers the next
// check. What anyone else can change is never unpacked into or launched.
namespace {

using relay::testing::AgentProcess;
constexpr unsigned kOtherUser = 65534;

void chownTree(const fs::path& root, unsigned uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
  }
}

void writeScript(const fs::path& file, const fs::path& marker) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\necho launched >> '" << marker.string() << "'\n";
  fs::permissions(file, fs::perms::owner_all);
}

struct Home {
  fs::path root, marker, outsideMarker;
  fs::path runtime() const { return root / "run"; }
  fs::path temporary() const { return root / "run" / "tmp"; }
  fs::path bundle() const { return root / "Applications" / "Pindrake.app"; }
  fs::path outsideProgram() const { return root / "outside" / "program"; }
};

using Change = std::function<void(const Home&)>;

// The clipboard manager with an agent 99.0.0 and an updater that appends to
// the marker; changeStaging may alter the updater before it is zipped.
void makeClipboardManager(const Home& home, const Change& changeStaging) {
  writeBundle(home.bundle(), "1.0.0");
  std::ofstream(home.bundle() / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>"
      << relay::settings::kVendorIdentifierPrefix
      << ".Pindrake</string><key>PDPackagedAgentVersion</key><string>99.0.0</string>"
         "<key>PDPackagedAgentArchiveName</key><string>agent.zip</string></dict></plist>\n";
  fs::create_directories(home.bundle() / "Contents/Resources");
  const auto staging = home.root / "staging";
  writeBundle(staging / PindrakeAgentArchiveExtractor::kAgentBundleName, "99.0.0");
  writeBundle(staging / PindrakeAgentArchiveExtractor::kUpdaterBundleName, "1.0.0");
  writeScript(staging / PindrakeAgentArchiveExtractor::kUpdaterBundleName / "Contents/MacOS/run",
              home.marker);
  if (changeStaging) changeStaging(home);
  zipKeepingLinks(staging,
                  {PindrakeAgentArchiveExtractor::kUpdaterBundleName,
                   PindrakeAgentArchiveExtractor::kAgentBundleName},
                  home.bundle() / "Contents/Resources/agent.zip");
}

struct FolderRow {
  std::string name;
  Change changeFolders;   // after the first check
  Change changeStaging;   // the updater as archived
  Change changeBundle;    // the clipboard manager once made
  std::string refusal;    // empty: the updater is launched
};

std::vector<FolderRow> folderRows() {
  const auto updater = std::string(PindrakeAgentArchiveExtractor::kUpdaterBundleName);
  return {
      {"the private folder vanished", [](const Home& h) { fs::remove_all(h.temporary()); }, {}, {},
       ""},
      {"it came back as another user's, open to all",
       [](const Home& h) {
         fs::remove_all(h.temporary());
         fs::create_directory(h.temporary());
         ::chmod(h.temporary().c_str(), 0777);
         chownTree(h.temporary(), kOtherUser);
       },
       {}, {}, "belongs to another user"},
      {"it came back as a link to another user's folder",
       [](const Home& h) {
         fs::remove_all(h.temporary());
         fs::create_directories(h.root / "theirs");
         ::chmod((h.root / "theirs").c_str(), 0700);
         chownTree(h.root / "theirs", kOtherUser);
         fs::create_directory_symlink(h.root / "theirs", h.temporary());
       },
       {}, {}, "is a symbolic link"},
      {"the runtime folder is open to others",
       [](const Home& h) { ::chmod(h.runtime().c_str(), 0777); }, {}, {},
       "may be written by other users"},
      {"the clipboard manager belongs to another user", {}, {},
       [](const Home& h) { chownTree(h.bundle(), kOtherUser); }, "belongs to another user"},
      {"the clipboard manager's Resources are open to others", {}, {},
       [](const Home& h) { ::chmod((h.bundle() / "Contents/Resources").c_str(), 0777); },
       "may be written by other users"},
      {"the updater's executable is a link out of the folder", {},
       [updater](const Home& h) {
         writeScript(h.outsideProgram(), h.outsideMarker);
         auto run = h.root / "staging" / updater / "Contents/MacOS/run";
         fs::remove(run);
         fs::create_symlink(h.outsideProgram(), run);
       },
       {}, "updater bundle holds a link out of the extraction folder"},
      {"the updater's Contents is a link out of the folder", {},
       [updater](const Home& h) {
         writeScript(h.outsideProgram(), h.outsideMarker);
         auto outsideBundle = h.root / "outside" / "Other.app";
         writeBundle(outsideBundle, "1.0.0");
         writeScript(outsideBundle / "Contents/MacOS/run", h.outsideMarker);
         auto contents = h.root / "staging" / updater / "Contents";
         fs::remove_all(contents);
         fs::create_directory_symlink(outsideBundle / "Contents", contents);
       },
       {}, "updater bundle holds a link out of the extraction folder"},
  };
}

bool fileHasLines(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  return static_cast<bool>(std::getline(in, line));
}

TEST(UpdateFolder, HostileFoldersAndBundlesAreRefusedByTheRunningAgent) {
  for (const auto& row : folderRows()) {
    SCOPED_TRACE(row.name);
    relay::testing::TemporaryHome temporaryHome;
    Home home{temporaryHome.path(), temporaryHome.path() / "marker",
              temporaryHome.path() / "outside-marker"};
    const auto port = std::to_string(relay::testing::freeLoopbackPort());
    AgentProcess agent(
        {{"Port", port},
         {platform::kApplicationSearchPathVariable, (home.root / "Applications").string()}});
    // The first check (at the server's start) makes the update manager; the
    // private folder is there as an earlier run would have left it.
    ASSERT_TRUE(agent.waitForLine("[Error] Update check failed: update bundle not found"))
        << agent.log();
    fs::create_directories(home.temporary());
    fs::permissions(home.temporary(), fs::perms::owner_all);
    if (row.changeFolders) row.changeFolders(home);
    makeClipboardManager(home, row.changeStaging);
    if (row.changeBundle) row.changeBundle(home);

    auto client = relay::testing::runClient({"--port", port, "api_version"});
    EXPECT_EQ(client.status, 0) << client.errorOutput;
    ASSERT_TRUE(agent.waitForLine("] Update check f", 2)) << agent.log();
    if (row.refusal.empty()) {
      ASSERT_TRUE(agent.waitForLine("[Info] Launch updater")) << agent.log();
      EXPECT_TRUE(relay::testing::waitUntil([&] { return fileHasLines(home.marker); }));
      struct stat info {};
      ASSERT_EQ(::lstat(home.temporary().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    } else {
      EXPECT_EQ(agent.countLines("[Error] Update check failed: "), 2u) << agent.log();
      EXPECT_EQ(agent.countLines(row.refusal), 1u) << agent.log();
      EXPECT_EQ(agent.countLines("Launch updater"), 0u) << agent.log();
    }
    // Nothing from outside the folder ran, whatever the row.
    EXPECT_FALSE(fs::exists(home.outsideMarker));
    EXPECT_EQ(agent.ending(), "running");
    // Their files must go with the home, whoever owns them.
    std::error_code ignored;
    fs::permissions(home.runtime(), fs::perms::owner_all, ignored);
  }
}

// An agent without XDG_RUNTIME_DIR keeps its temporary folder below TMPDIR.
// Another user who takes that name (before the agent starts, or after a
// cleaner removed ours) blocks no update: the folder moves to the cache.
TEST(UpdateFolder, AnotherUsersTemporaryNameBelowTMPDIRBlocksNoUpdate) {
  for (const bool afterTheFirstCheck : {false, true}) {
    SCOPED_TRACE(afterTheFirstCheck ? "taken after the first check" : "taken before the start");
    relay::testing::TemporaryHome temporaryHome;
    Home home{temporaryHome.path(), temporaryHome.path() / "marker",
              temporaryHome.path() / "outside-marker"};
    const auto taken = home.root / ("relay-" + std::to_string(::geteuid()));
    auto takeTheName = [&] {
      fs::remove_all(taken);
      fs::create_directory(taken);
      chownTree(taken, kOtherUser);
    };
    if (!afterTheFirstCheck) takeTheName();
    const auto port = std::to_string(relay::testing::freeLoopbackPort());
    AgentProcess agent(
        {{"Port", port},
         {"XDG_RUNTIME_DIR", ""},
         {"TMPDIR", home.root.string()},
         {platform::kApplicationSearchPathVariable, (home.root / "Applications").string()}});
    ASSERT_TRUE(agent.waitForLine("[Error] Update check failed: update bundle not found"))
        << agent.log();
    if (afterTheFirstCheck) takeTheName();
    makeClipboardManager(home, {});

    auto client = relay::testing::runClient({"--port", port, "api_version"});
    EXPECT_EQ(client.status, 0) << client.errorOutput;
    ASSERT_TRUE(agent.waitForLine("] Update check f", 2)) << agent.log();
    EXPECT_TRUE(agent.waitForLine("[Info] Launch updater")) << agent.log();
    EXPECT_TRUE(relay::testing::waitUntil([&] { return fileHasLines(home.marker); }));
    EXPECT_TRUE(fs::is_empty(taken));
    EXPECT_EQ(agent.ending(), "running");
  }
}

// Preferences that cannot be written, even by the superuser: the hour's
// throttle still holds for the agent's life, and the failure is one line.
TEST(UpdateFolder, UnwritablePreferencesStillAllowOneAttemptAnHour) {
  struct Row {
    const char* name;
    std::function<std::string(const Home&)> configHome;  // XDG_CONFIG_HOME
  };
  const Row rows[] = {
      {"the preferences folder lies below a file",
       [](const Home& h) {
         std::ofstream(h.root / "file") << "x";
         return (h.root / "file" / "config").string();
       }},
      {"the preferences file is a folder",
       [](const Home& h) {
         const auto config = h.root / "config";
         fs::create_directories(config /
                                (std::string(relay::settings::kVendorIdentifierPrefix) +
                                 ".pindrake-agent.plist") /
                                "inside");
         return config.string();
       }},
  };
  constexpr int kConnections = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay::testing::TemporaryHome temporaryHome;
    Home home{temporaryHome.path(), temporaryHome.path() / "marker",
              temporaryHome.path() / "outside-marker"};
    makeClipboardManager(home, {});
    const auto port = std::to_string(relay::testing::freeLoopbackPort());
    AgentProcess agent(
        {{"Port", port},
         {"XDG_CONFIG_HOME", row.configHome(home)},
         {platform::kApplicationSearchPathVariable, (home.root / "Applications").string()}});
    ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
    for (int i = 0; i < kConnections; ++i) {
      auto client = relay::testing::runClient({"--port", port, "api_version"});
      EXPECT_EQ(client.status, 0) << client.errorOutput;
    }
    // One check at the start and one per connection.
    ASSERT_TRUE(agent.waitForLine("] Update check f", kConnections + 1)) << agent.log();
    EXPECT_EQ(agent.countLines("[Info] Launch updater"), 1u) << agent.log();
    EXPECT_EQ(agent.countLines("Update check finished: rejected: last attempt finished recently"),
              std::size_t(kConnections));
    EXPECT_EQ(agent.countLines("[Error] could not store the update attempt"), 1u) << agent.log();
    EXPECT_EQ(agent.ending(), "running");
  }
}

}  // namespace
