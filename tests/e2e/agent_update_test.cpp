// The built agent updating itself from a clipboard manager made by the test:
// the check a client connection triggers, the archive unpacked into the
// private temporary folder, the updater launched once, the throttle, and a
// damaged archive.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "agent_support/AgentProcess.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Workspace.h"
#include "relay/BuildSettings.h"

using platform::PropertyList;
using relay::testing::AgentProcess;
using relay::testing::runClient;
namespace fs = std::filesystem;

namespace {

// Returns nothing because ASSERT_TRUE needs a void function. A failed write ends this helper only;
// the caller carries on with the test already marked as failed.
void writeBundle(const fs::path& location, const PropertyList::Dictionary& info) {
  fs::create_directories(location / "Contents" / "MacOS");
  fs::create_directories(location / "Contents" / "Resources");
  ASSERT_TRUE(
      platform::writePropertyList(PropertyList(info), location / "Contents" / "Info.plist"));
}

// A clipboard manager whose Resources hold archiveBytes, or (without them) a
// zip of an agent 99.0.0 and an updater that appends a line to marker.
fs::path makeClipboardManager(const fs::path& folder, const fs::path& marker,
                              const std::optional<std::string>& archiveBytes = std::nullopt) {
  // The Applications folder here must match the search path that the tests hand to the agent.
  const auto bundle = folder / "Applications" / "Pindrake.app";
  writeBundle(bundle,
              {{"CFBundleIdentifier",
                PropertyList(std::string(relay::settings::kVendorIdentifierPrefix) + ".Pindrake")},
               {"PDPackagedAgentVersion", PropertyList("99.0.0")},
               {"PDPackagedAgentArchiveName", PropertyList("PindrakeAgent.zip")}});
  const auto archive = bundle / "Contents" / "Resources" / "PindrakeAgent.zip";
  if (archiveBytes) {
    std::ofstream(archive, std::ios::binary) << *archiveBytes;
    return bundle;
  }
  // Staging lies beside Applications and not in it, so the agent's search path does not cover
  // these loose bundles and the updater can only come from the archive.
  const auto staging = folder / "staging";
  writeBundle(staging / "Pindrake Agent.app",
              {{"CFBundleShortVersionString", PropertyList("99.0.0")}});
  writeBundle(staging / "Pindrake Agent Updater.app",
              {{"CFBundleExecutable", PropertyList("updater")}});
  const auto updater = staging / "Pindrake Agent Updater.app" / "Contents" / "MacOS" / "updater";
  // Each launch appends one line, so the number of lines in marker is the number of launches, and
  // $# records how many arguments came along. The quotes keep a path with spaces in one piece.
  std::ofstream(updater) << "#!/bin/sh\necho \"launched with $# arguments\" >> '" << marker.string()
                         << "'\n";
  // The script needs its execute bit to be launched, and zip stores Unix permissions in the
  // archive.
  fs::permissions(updater, fs::perms::owner_all);
  // Run from within staging, so that the stored names start at the two bundles and unpacking puts
  // them directly into the destination folder.
  auto status = platform::Process::runAndWait(
      "/usr/bin/zip",
      {"-q", "-r", archive.string(), "Pindrake Agent.app", "Pindrake Agent Updater.app"}, staging);
  EXPECT_EQ(status.value_or(-1), 0);
  return bundle;
}

// A marker that does not exist yet reads as no lines, so callers can poll before the first launch.
std::vector<std::string> markerLines(const fs::path& marker) {
  std::ifstream file(marker);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

bool waitForMarker(const fs::path& marker, std::size_t lines) {
  return relay::testing::waitUntil([&] { return markerLines(marker).size() >= lines; });
}

std::string agentIdentifier() {
  return std::string(relay::settings::kVendorIdentifierPrefix) + ".pindrake-agent";
}

}  // namespace

TEST(AgentUpdateTest, ClientConnectionTriggersExtractionAndOneUpdaterLaunchThenTheThrottleHolds) {
  relay::testing::TemporaryHome home;
  const auto marker = home.path() / "updater-marker";
  const auto port = std::to_string(relay::testing::freeLoopbackPort());
  AgentProcess agent(
      {{"Port", port},
       {platform::kApplicationSearchPathVariable, (home.path() / "Applications").string()}});
  // At the server's start there is no clipboard manager yet.
  ASSERT_TRUE(agent.waitForLine("[Error] Update check failed: update bundle not found"))
      << agent.log();
  // Made only now, so that the check at the start has nothing to find and the client's connection
  // below is what sets off the update. The test also relies on that failed check not counting as
  // an attempt, or the throttle would already refuse this one.
  makeClipboardManager(home.path(), marker);

  auto first = runClient({"--port", port, "api_version"});
  EXPECT_EQ(first.status, 0) << first.errorOutput;
  const auto destination = home.path() / "run" / "tmp" / "PindrakeAgentUpdate";
  ASSERT_TRUE(agent.waitForLine("[Info] Launch updater")) << agent.log();
  // The log gives the updater as a file URL, with the spaces of its name as %20.
  EXPECT_EQ(agent.countLines("[Info] Update check finished: extracted to: file://" +
                             destination.string() + "/Pindrake%20Agent%20Updater.app/"),
            1u)
      << agent.log();
  // The agent logs the launch on its own time and the script writes on its own, so the marker is
  // polled instead of read at once.
  ASSERT_TRUE(waitForMarker(marker, 1));
  EXPECT_EQ(markerLines(marker), std::vector<std::string>{"launched with 0 arguments"});
  EXPECT_TRUE(fs::exists(destination / "Pindrake Agent.app" / "Contents" / "Info.plist"));
  // Masked to the permission bits and compared for equality: the owner has full access, and any
  // bit for group or others fails the test.
  EXPECT_EQ(fs::status(home.path() / "run" / "tmp").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The attempt is remembered in the agent's defaults.
  auto defaults =
      platform::readPropertyList(home.path() / ".config" / (agentIdentifier() + ".plist"));
  ASSERT_TRUE(defaults.has_value());
  ASSERT_NE(defaults->find("lastUpdateAttemptDate"), nullptr);
  EXPECT_TRUE(defaults->find("lastUpdateAttemptDate")->isDate());
  EXPECT_EQ(*defaults->find("lastUpdateAttemptTargetVersion"), PropertyList("99.0.0"));

  // This connection sets off another check while the attempt just stored is still recent. The
  // rejection line has to be awaited before counting, since a count taken earlier could not show
  // that the check launched nothing. One launch line and one marker line must remain.
  auto second = runClient({"--port", port, "api_version"});
  EXPECT_EQ(second.status, 0) << second.errorOutput;
  ASSERT_TRUE(agent.waitForLine(
      "[Info] Update check finished: rejected: last attempt finished recently (next update: "))
      << agent.log();
  EXPECT_EQ(agent.countLines("[Info] Launch updater"), 1u);
  EXPECT_EQ(markerLines(marker).size(), 1u);
}

TEST(AgentUpdateTest, DamagedArchiveEndsInAnUnzipFailureAndTheAgentKeepsAnswering) {
  relay::testing::TemporaryHome home;
  const auto marker = home.path() / "updater-marker";
  makeClipboardManager(home.path(), marker, std::string("PK\x03\x04 damaged beyond repair"));
  const auto port = std::to_string(relay::testing::freeLoopbackPort());
  AgentProcess agent(
      {{"Port", port},
       {platform::kApplicationSearchPathVariable, (home.path() / "Applications").string()}});
  ASSERT_TRUE(agent.waitForLine(
      "[Error] Update check failed: unzip could not extract \u201cPindrakeAgent.zip\u201d (exit status 9)"))
      << agent.log();
  auto answer = runClient({"--port", port, "api_version"});
  EXPECT_EQ(answer.status, 0) << answer.errorOutput;
  EXPECT_NE(answer.output.find("UserData"), std::string::npos);
  EXPECT_EQ(agent.countLines("Launch updater"), 0u);
  EXPECT_FALSE(fs::exists(marker));
}
