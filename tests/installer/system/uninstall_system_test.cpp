// The installer's install and uninstall operations with the real agent
// service: the built agent bundle, our launchctl and killall, in a
// temporary home.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Daemon/InstallOperation.h"
#include "Daemon/UninstallOperation.h"
#include "RQFoundation/Agent/PindrakeAgentService.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "agent_support/AgentProcess.h"
#include "platform/OperationQueue.h"
#include "platform/Process.h"
#include "relay/BuildTree.h"

using relay::testing::waitUntil;

namespace {

using namespace std::chrono_literals;
using RQFoundation::PindrakeAgentService;
namespace fs = std::filesystem;

const fs::path kAgentBundle =
    fs::path(relay::build_tree::kBuildDirectory) / "bundles/Pindrake Agent.app";

class NoFixNeeded : public RQFoundation::PermissionsFixer {
 public:
  void fixPermissions(Completion completion) override {
    ADD_FAILURE() << "the temporary home's LaunchAgents folder is the user's own";
    completion(std::nullopt);
  }
};

std::optional<platform::Error> runOperation(
    std::shared_ptr<RQFoundation::AdvancedOperation> operation) {
  auto queue = platform::OperationQueue::make("test");
  queue->addOperation(operation);
  queue->waitUntilAllOperationsAreFinished();
  return operation->error();
}

bool answers(int port) {
  return relay::testing::runClient({"--port", std::to_string(port), "api_version"}).status == 0;
}

// An agent that outlives its job (here one started by hand from the
// installed bundle) still runs when uninstall has removed its files: it is
// found without its bundle on disk, and killed.
TEST(UninstallSystem, AnAgentOutlivingItsJobIsKilledAfterItsFilesAreGone) {
  relay::testing::TemporaryHome home;
  const int jobPort = relay::testing::freeLoopbackPort();
  const int handPort = relay::testing::freeLoopbackPort();
  ASSERT_NE(jobPort, 0);
  ASSERT_NE(handPort, 0);
  // The job's agent takes its port from this environment through launchctl.
  ::setenv("Port", std::to_string(jobPort).c_str(), 1);
  auto service = PindrakeAgentService::make(kAgentBundle, std::make_shared<NoFixNeeded>());

  auto installed = runOperation(std::make_shared<installer::InstallOperation>(service));
  ASSERT_FALSE(installed.has_value()) << installed->description();
  ASSERT_TRUE(waitUntil([&] { return answers(jobPort); }, 30s));

  platform::Process byHand;
  byHand.setExecutableURL(service->installedAgentURL() / "Contents/MacOS/Pindrake Agent");
  byHand.setEnvironment(relay::testing::childEnvironment({{"Port", std::to_string(handPort)}}));
  byHand.setStandardOutput(platform::Process::Output::nullDevice);
  byHand.setStandardError(platform::Process::Output::nullDevice);
  ASSERT_TRUE(byHand.run().has_value());
  ASSERT_TRUE(waitUntil([&] { return answers(handPort); }, 30s));

  auto uninstalled = runOperation(std::make_shared<installer::UninstallOperation>(service));
  EXPECT_FALSE(uninstalled.has_value()) << uninstalled->description();
  EXPECT_FALSE(fs::exists(service->agentFolderURL()));
  EXPECT_FALSE(fs::exists(service->launchdPlistURL()));
  EXPECT_TRUE(waitUntil([&] { return !byHand.isRunning(); }, 10s))
      << "the agent started from the removed bundle still runs";
  EXPECT_FALSE(service->isRunning());
  ::unsetenv("Port");
}

}  // namespace
