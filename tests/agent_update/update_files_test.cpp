#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "RQFoundation/Utilities/Unzip.h"
#include "TemporaryDirectory.h"
#include "Update/PindrakeAgentArchiveExtractor.h"
#include "Update/PindrakeBundleFinder.h"
#include "UpdateFixtures.h"
#include "platform/Workspace.h"

using namespace agent;
using agent::testing::makeBundle;
using agent::testing::makeScriptBundle;
using agent::testing::zipFolderEntries;
using platform::PropertyList;
namespace fs = std::filesystem;

namespace {

// Points the application search at one folder for the length of a scope. The end of the scope
// removes the variable instead of restoring an earlier value, so these scopes must not be nested.
class ScopedSearchPath {
 public:
  explicit ScopedSearchPath(const fs::path& folder) {
    ::setenv(platform::kApplicationSearchPathVariable, folder.c_str(), 1);
  }
  ~ScopedSearchPath() { ::unsetenv(platform::kApplicationSearchPathVariable); }
};

// The smallest information the finder accepts. Tests change or erase single keys in their own copy
// of it.
PropertyList::Dictionary clipboardManagerInfo() {
  return {{"CFBundleIdentifier",
           PropertyList(PindrakeBundleFinder::clipboardManagerBundleIdentifier())},
          {"PDPackagedAgentVersion", PropertyList("1.3.0")},
          {"PDPackagedAgentArchiveName", PropertyList("PindrakeAgent.zip")}};
}

// Blocks until the completion is called. That is what allows the callback to capture the local
// promise by reference.
std::expected<UpdateArchiveExtractionInfo, platform::Error> extract(const fs::path& destination,
                                                                    const fs::path& archive) {
  PindrakeAgentArchiveExtractor extractor(destination);
  std::promise<std::expected<UpdateArchiveExtractionInfo, platform::Error>> outcome;
  extractor.extractArchive(archive, [&](auto value) { outcome.set_value(value); });
  return outcome.get_future().get();
}

}  // namespace

TEST(PindrakeBundleFinderTest, ReadsThePackagedVersionAndArchiveOfTheInstalledClipboardManager) {
  relay::testing::TemporaryDirectory applications;
  auto bundle = makeBundle(applications.path() / "Pindrake.app", clipboardManagerInfo());
  // Must be in place before the finder searches. Declared after the folder, it is also undone
  // before the folder is deleted.
  ScopedSearchPath path(applications.path());
  auto info = PindrakeBundleFinder().findUpdateInfo();
  ASSERT_TRUE(info.has_value()) << info.error().description();
  EXPECT_EQ(info->version, RQFoundation::SemanticVersion(1, 3, 0));
  // The archive name in the property list is resolved against the bundle's Resources folder. The
  // archive itself was not created, so finding the information does not depend on its presence.
  EXPECT_EQ(info->archiveURL, bundle / "Contents" / "Resources" / "PindrakeAgent.zip");
}

// Each case spoils one key of otherwise usable information. A missing key, a wrong type,
// unreadable text and a path out of the folder all have to end in the same error. For the path,
// three steps up from Pindrake.app/Contents/Resources lead to the folder that holds Pindrake.app,
// so the file would lie outside the bundle.
TEST(PindrakeBundleFinderTest, UnusablePackageInformationIsUpdatePackageNotFound) {
  struct Case {
    const char* name;
    const char* key;
    std::optional<PropertyList> value;  // none: the key is left out
  };
  const Case cases[] = {
      {"no version", "PDPackagedAgentVersion", std::nullopt},
      {"version not a string", "PDPackagedAgentVersion", PropertyList(13)},
      {"version unreadable", "PDPackagedAgentVersion", PropertyList("one.three")},
      {"no archive name", "PDPackagedAgentArchiveName", std::nullopt},
      {"archive name not a string", "PDPackagedAgentArchiveName", PropertyList(true)},
      {"archive name leaves Resources", "PDPackagedAgentArchiveName",
       PropertyList("../../../evil.zip")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    relay::testing::TemporaryDirectory applications;
    auto info = clipboardManagerInfo();
    if (testCase.value) {
      info[testCase.key] = *testCase.value;
    } else {
      info.erase(testCase.key);
    }
    makeBundle(applications.path() / "Pindrake.app", info);
    ScopedSearchPath path(applications.path());
    auto found = PindrakeBundleFinder().findUpdateInfo();
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(PindrakeBundleFinder::Error::matches(
        found.error(), PindrakeBundleFinder::Error::Case::updatePackageNotFound));
  }
}

TEST(PindrakeBundleFinderTest, PrefersTheRunningClipboardManagerAndReportsAMissingOne) {
  relay::testing::TemporaryDirectory folders;
  // This folder does not exist yet, so the first lookup finds no clipboard manager. It comes into
  // being with the bundle made further down.
  ScopedSearchPath path(folders.path() / "applications");
  {
    auto missing = PindrakeBundleFinder().findUpdateInfo();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().localizedDescription(), "update bundle not found");
  }
  makeBundle(folders.path() / "applications" / "Pindrake.app", clipboardManagerInfo());
  // The script loops until it is killed, so the application is still running when the finder looks
  // for it.
  auto running = makeScriptBundle(folders.path() / "elsewhere" / "Pindrake.app",
                                  PindrakeBundleFinder::clipboardManagerBundleIdentifier(),
                                  "#!/bin/sh\nwhile :; do sleep 0.2; done\n");
  // The script bundle's property list has no package keys. Writing it again replaces the whole
  // list, so the executable has to be named once more. The script itself stays in place.
  auto info = clipboardManagerInfo();
  info["CFBundleExecutable"] = PropertyList("run");
  // Differs from the 1.3.0 of the installed copy, so the version found shows which of the two
  // bundles was chosen.
  info["PDPackagedAgentVersion"] = PropertyList("2.0.0");
  makeBundle(running, info);
  auto launched = platform::Workspace::shared().launchApplicationAtURL(running);
  ASSERT_TRUE(launched.has_value());
  auto found = PindrakeBundleFinder().findUpdateInfo();
  // Ends the looping script before the assertions, since a failed ASSERT leaves the test at once
  // and would keep the process running.
  launched->forceTerminate();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->version, RQFoundation::SemanticVersion(2, 0, 0));
  EXPECT_EQ(found->archiveURL, running / "Contents" / "Resources" / "PindrakeAgent.zip");
}

TEST(PindrakeAgentArchiveExtractorTest, FindsTheUpdaterAndTheAgentVersionOrSaysWhatIsMissing) {
  enum class Outcome { extracted, updaterNotFound, agentNotFound, unzipFailed };
  struct Case {
    const char* name;
    bool updater;
    std::optional<PropertyList> agentVersion;  // none: no agent bundle
    bool damaged;
    Outcome expected;
  };
  const Case cases[] = {
      {"both bundles", true, PropertyList("1.3.0"), false, Outcome::extracted},
      {"no updater", false, PropertyList("1.3.0"), false, Outcome::updaterNotFound},
      {"no agent", true, std::nullopt, false, Outcome::agentNotFound},
      {"agent without a version", true, PropertyList(130), false, Outcome::agentNotFound},
      {"damaged archive", true, PropertyList("1.3.0"), true, Outcome::unzipFailed},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    relay::testing::TemporaryDirectory folder;
    auto content = folder.path() / "content";
    std::vector<std::string> entries;
    if (testCase.updater) {
      makeScriptBundle(content / "Pindrake Agent Updater.app", "org.example.updater",
                       "#!/bin/sh\n");
      entries.push_back("Pindrake Agent Updater.app");
    }
    if (testCase.agentVersion) {
      makeBundle(content / "Pindrake Agent.app",
                 {{"CFBundleShortVersionString", *testCase.agentVersion}});
      entries.push_back("Pindrake Agent.app");
    }
    auto archive = folder.path() / "agent.zip";
    if (testCase.damaged) {
      std::ofstream(archive) << "PK\x03\x04 this is not a zip archive";
    } else {
      fs::create_directories(content);
      std::ofstream(content / "README") << "readme";
      entries.push_back("README");
      zipFolderEntries(content, entries, archive);
    }
    // Left over from an earlier extraction: must be gone afterwards.
    auto destination = folder.path() / "private" / "PindrakeAgentUpdate";
    fs::create_directories(destination / "Pindrake Agent Updater.app");
    fs::permissions(destination.parent_path(), fs::perms::owner_all);
    std::ofstream(destination / "stale") << "old";

    auto outcome = extract(destination, archive);
    EXPECT_FALSE(fs::exists(destination / "stale"));
    switch (testCase.expected) {
      case Outcome::extracted:
        ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
        EXPECT_EQ(*outcome, (UpdateArchiveExtractionInfo{
                                {1, 3, 0}, destination / "Pindrake Agent Updater.app"}));
        // The updater keeps its executable bit through the archive.
        EXPECT_NE(fs::status(destination / "Pindrake Agent Updater.app/Contents/MacOS/run")
                          .permissions() &
                      fs::perms::owner_exec,
                  fs::perms::none);
        break;
      case Outcome::updaterNotFound:
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(PindrakeAgentArchiveExtractor::Error::matches(
            outcome.error(), PindrakeAgentArchiveExtractor::Error::Case::updaterNotFound));
        break;
      case Outcome::agentNotFound:
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(PindrakeAgentArchiveExtractor::Error::matches(
            outcome.error(), PindrakeAgentArchiveExtractor::Error::Case::agentNotFound));
        break;
      case Outcome::unzipFailed:
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(RQFoundation::Unzip::Error::matches(
            outcome.error(), RQFoundation::Unzip::Error::Case::failed));
        break;
    }
  }
}
