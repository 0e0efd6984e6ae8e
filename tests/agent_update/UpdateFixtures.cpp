#include <gtest/gtest.h>

#include <fstream>

#include "UpdateFixtures.h"
#include "platform/Process.h"

namespace agent::testing {

std::filesystem::path makeBundle(const std::filesystem::path& location,
                                 const platform::PropertyList::Dictionary& info) {
  std::filesystem::create_directories(location / "Contents" / "Resources");
  std::filesystem::create_directories(location / "Contents" / "MacOS");
  EXPECT_TRUE(platform::writePropertyList(platform::PropertyList(info),
                                          location / "Contents" / "Info.plist"));
  return location;
}

std::filesystem::path makeScriptBundle(const std::filesystem::path& location,
                                       const std::string& identifier, const std::string& script) {
  makeBundle(location, {{"CFBundleIdentifier", platform::PropertyList(identifier)},
                        {"CFBundleExecutable", platform::PropertyList("run")}});
  auto executable = location / "Contents" / "MacOS" / "run";
  std::ofstream(executable) << script;
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  return location;
}

void zipFolderEntries(const std::filesystem::path& folder, const std::vector<std::string>& entries,
                      const std::filesystem::path& archive) {
  std::vector<std::string> arguments{"-q", "-r", archive.string()};
  arguments.insert(arguments.end(), entries.begin(), entries.end());
  auto status = platform::Process::runAndWait("/usr/bin/zip", arguments, folder);
  ASSERT_TRUE(status.has_value()) << status.error().description();
  ASSERT_EQ(*status, 0);
}

std::expected<UpdateResult, platform::Error> checkAndWait(UpdateManager& manager) {
  auto outcome = std::make_shared<std::promise<std::expected<UpdateResult, platform::Error>>>();
  auto future = outcome->get_future();
  manager.checkForUpdate(
      [outcome](std::expected<UpdateResult, platform::Error> value) { outcome->set_value(value); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the check did not complete";
    return std::unexpected(platform::Error("timeout", 0));
  }
  return future.get();
}

}  // namespace agent::testing
