// The permission fixer's three chained calls to a helper service on a
// private session bus: success, a failing step cancels the later ones (no
// terminate is sent), a helper that never answers is ended by the time
// limit, and an install through a foreign LaunchAgents folder fails with the
// helper's error before anything is copied.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "Daemon/HelperDaemonManager.h"
#include "Daemon/PrivilegedPermissionsFixer.h"
#include "Daemon/XPCServiceProtocol.h"
#include "HelperServiceDouble.h"
#include "RQFoundation/Agent/PindrakeAgentService.h"
#include "TemporaryDirectory.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/PropertyList.h"
#include "platform/testing/PrivateSessionBus.h"
#include "platform/testing/RunLoopSpinner.h"
#include "relay/BuildSettings.h"

namespace {

using installer::PrivilegedPermissionsFixer;
using installer::XPCServiceProtocol;
using installer::testing::HelperServiceDouble;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The tests drive the fixer against a bus name, then check the error that comes back and, where a
// double serves that name, the calls it recorded. fix() makes the asynchronous completion a
// blocking result, while the install test goes through the daemon manager and has to spin the main
// run loop instead. The fixture brings the bus up before a double or a fixer is made, because both
// need it. These three names serve both to choose the step that fails and to spell out the
// expected call order.
const std::string kInstall = XPCServiceProtocol::kInstallFileUtility;
const std::string kFix = XPCServiceProtocol::kFixLaunchAgentsFolderPermissions;
const std::string kTerminate = XPCServiceProtocol::kTerminateFileUtility;

std::optional<platform::Error> fix(PrivilegedPermissionsFixer& fixer) {
  // The promise is shared with the completion, so a completion that arrives after the wait below
  // has given up still finds a live object.
  auto promise = std::make_shared<std::promise<std::optional<platform::Error>>>();
  auto future = promise->get_future();
  fixer.fixPermissions(
      [promise](std::optional<platform::Error> error) { promise->set_value(error); });
  // This blocks the thread without spinning a run loop, so the completion has to come from another
  // thread. Giving up returns the same empty value as success, and only the added failure tells
  // the two apart.
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the fix never completed";
    return std::nullopt;
  }
  return future.get();
}

class FixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here leaves service_ null, and gtest then skips the test body, so the
    // bodies may use service_ without checking it.
    ASSERT_TRUE(bus_.isRunning()) << "dbus-daemon did not start";
    service_ = std::make_unique<HelperServiceDouble>(relay::settings::kHelperXPCServiceName);
    ASSERT_TRUE(service_->isServing());
  }
  // Declared before service_ so that it is destroyed after it: the double leaves the bus while the
  // bus still runs.
  platform::testing::PrivateSessionBus bus_;
  std::unique_ptr<HelperServiceDouble> service_;
};

TEST_F(FixerTest, StepsRunInOrderAndAFailedStepEndsTheChain) {
  HelperServiceDouble::Failure refused{"Helper.Error", 5, "No file utility."};
  // calls is the chain up to and including the failing step. answer has no effect when failing is
  // empty.
  struct Row {
    const char* name;
    std::string failing;  // the method that fails, or none
    HelperServiceDouble::Answer answer;
    Strings calls;
  } rows[] = {
      {"success", "", HelperServiceDouble::Answer::succeed, {kInstall, kFix, kTerminate}},
      {"install fails", kInstall, HelperServiceDouble::Answer::fail, {kInstall}},
      {"fix fails", kFix, HelperServiceDouble::Answer::fail, {kInstall, kFix}},
      {"install never answers", kInstall, HelperServiceDouble::Answer::never, {kInstall}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A double for each row starts with an empty call list, so calls of one row cannot count in
    // the next.
    HelperServiceDouble service("org.relaypaste.row-helper.XPCService");
    ASSERT_TRUE(service.isServing());
    if (!row.failing.empty()) service.setAnswer(row.failing, row.answer, refused);
    PrivilegedPermissionsFixer fixer("org.relaypaste.row-helper.XPCService");
    // Short, so that the row without an answer ends quickly and far inside the 60 seconds fix()
    // allows.
    fixer.setReplyTimeout(300ms);

    auto error = fix(fixer);
    if (row.failing.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the empty optional is
      // not dereferenced on success.
      EXPECT_FALSE(error.has_value()) << error->description();
    } else if (row.answer == HelperServiceDouble::Answer::fail) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->domain(), refused.domain);
      EXPECT_EQ(error->code(), refused.code);
      EXPECT_EQ(error->localizedDescription(), refused.description);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->domain(), "g-io-error-quark") << error->description();
      EXPECT_EQ(error->code(), 24) << "G_IO_ERROR_TIMED_OUT";
    }

    // A second, successful fix shows what the first one sent: a terminate
    // of the first would have reached the helper before the second began.
    service.setAnswer(kInstall, HelperServiceDouble::Answer::succeed);
    service.setAnswer(kFix, HelperServiceDouble::Answer::succeed);
    EXPECT_FALSE(fix(fixer).has_value());
    // For "install fails" this gives install, then install, fix, terminate: four calls. A
    // terminate sent by the failed fix would stand second and break the comparison.
    auto expected = row.calls;
    expected.insert(expected.end(), {kInstall, kFix, kTerminate});
    // The completed fix alone does not prove that the double has recorded the last call, so the
    // count is awaited before the lists are compared.
    ASSERT_TRUE(service.waitForCalls(expected.size()));
    EXPECT_EQ(service.calls(), expected);
  }
}

TEST_F(FixerTest, AHelperThatCannotBeReachedFailsTheFix) {
  PrivilegedPermissionsFixer fixer("org.relaypaste.nobody-helper.XPCService");
  // No double is started under this name. The D-Bus error name is kept in the error's userInfo,
  // and a missing key yields an empty string, which fails the comparison.
  auto error = fix(fixer);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->userInfo().value("DBusErrorName", ""),
            "org.freedesktop.DBus.Error.NameHasNoOwner");
}

TEST_F(FixerTest, InstallThroughAForeignLaunchAgentsFolderFailsWithTheFirstStepsError) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "giving a folder away needs root";
  relay::testing::TemporaryHome home;
  auto packaged = home.path() / "Installer.app/Contents/MacOS/Pindrake Agent.app";
  fs::create_directories(packaged / "Contents/MacOS");
  ASSERT_TRUE(platform::writePropertyList(
      platform::PropertyList(platform::PropertyList::Dictionary{
          {"CFBundleIdentifier", RQFoundation::PindrakeAgentService::agentLabel()},
          {"CFBundleExecutable", "Pindrake Agent"},
          {"CFBundleShortVersionString", "1.0.0"}}),
      packaged / "Contents/Info.plist"));
  std::ofstream(packaged / "Contents/MacOS/Pindrake Agent") << "#!/bin/sh\nexit 0\n";

  // Made without a name, the fixer calls the service that the fixture's double serves, which is
  // why service_ records the call.
  auto fixer = std::make_shared<PrivilegedPermissionsFixer>();
  auto agentService = RQFoundation::PindrakeAgentService::make(packaged, fixer);
  fs::create_directories(agentService->launchAgentsDirURL());
  // The test runs as root here, so a folder owned by user 54321 is foreign to it, and that sends
  // the install through the fixer first.
  auto chown = platform::Process::runAndWait(
      "/usr/bin/chown", {"54321", agentService->launchAgentsDirURL().string()});
  ASSERT_TRUE(chown.has_value());
  ASSERT_EQ(*chown, 0);
  service_->setAnswer(kInstall, HelperServiceDouble::Answer::fail,
                      {"Helper.Error", 9, "Could not install the file utility."});

  auto manager = installer::HelperDaemonManager::make(agentService);
  bool done = false;
  std::optional<platform::Error> error;
  manager->install([&](std::optional<platform::Error> e) {
    done = true;
    error = std::move(e);
  });
  // The manager delivers its completion on the main thread, so blocking on a future as fix() does
  // would wait in vain.
  ASSERT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return done; }, 60s));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "Helper.Error");
  EXPECT_EQ(error->code(), 9);
  EXPECT_EQ(error->localizedDescription(), "Could not install the file utility.");
  EXPECT_FALSE(fs::exists(agentService->agentFolderURL()));
  EXPECT_FALSE(fs::exists(agentService->launchdPlistURL()));
  // One call only: the failed first step keeps the fixer from asking for the folder's permissions.
  EXPECT_EQ(service_->calls(), Strings{kInstall});
}

}  // namespace
