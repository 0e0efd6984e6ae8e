// The agent service with the real pieces: the built agent bundle, our
// launchctl and killall. These tests kill agents by name and see every agent
// of this user, so they run in a private PID namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "RQFoundation/Agent/PindrakeAgentService.h"
#include "RQFoundation/Versions/BundleVersion.h"
#include "Supervisor.h"
#include "TemporaryDirectory.h"
#include "UserManagerSession.h"
#include "WaitUntil.h"
#include "agent_support/AgentProcess.h"
#include "platform/Bundle.h"
#include "platform/Process.h"
#include "platform/Workspace.h"
#include "relay/BuildSettings.h"
#include "relay/BuildTree.h"

using relay::testing::waitUntil;

namespace {

using namespace std::chrono_literals;
using RQFoundation::PindrakeAgentService;
namespace fs = std::filesystem;

const fs::path kBuild = relay::build_tree::kBuildDirectory;
const fs::path kAgentBundle = kBuild / "bundles/Pindrake Agent.app";
const fs::path kClient = kBuild / "tools/pindrake-client/pindrake-client";

// For services whose LaunchAgents folder lies in the temporary home. Being called is the failure,
// but the completion still gets a success, so an install that asked goes on instead of holding the
// test until the 60 s limit of await.
class NoFixNeeded : public RQFoundation::PermissionsFixer {
 public:
  void fixPermissions(Completion completion) override {
    ADD_FAILURE() << "the temporary home's LaunchAgents folder is the user's own";
    completion(std::nullopt);
  }
};

// Sets an environment variable for the test's lifetime; the agent inherits it
// through launchctl and its supervisor.
class ScopedVariable {
 public:
  // The old value is copied before setenv, because the text getenv points to may be changed by it.
  // The name is kept as a bare pointer and must outlive the object; a string literal does.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // An empty saved_ means the variable did not exist before, which differs from an empty value: it
  // is removed again, not set to "".
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

struct ClientAnswer {
  int status = -1;
  std::string output;
};

// Runs the client once and blocks until it ends. Port 5000 with {"exit", "0"} gives the arguments
// --port 5000 exit 0. A client that cannot be started yields the default answer, status -1 and no
// output, so a caller comparing with 0 takes it as no answer yet.
ClientAnswer askAgent(int port, std::vector<std::string> operation) {
  std::vector<std::string> arguments{"--port", std::to_string(port)};
  arguments.insert(arguments.end(), operation.begin(), operation.end());
  platform::Process client;
  client.setExecutableURL(kClient);
  client.setArguments(arguments);
  client.setStandardOutput(platform::Process::Output::pipe);
  client.setStandardError(platform::Process::Output::pipe);
  if (!client.run()) return {};
  client.waitUntilExit();
  return {client.terminationStatus(), client.standardOutputData() + client.standardErrorData()};
}

// Turns a call with a completion into a blocking one. The completion shares ownership of the
// promise, so one that comes after the 60 s still finds it alive; sharing also makes the lambda
// copyable, which std::function requires. On a time-out the result is empty like a success, and
// the recorded failure is what tells them apart.
std::optional<platform::Error> await(
    const std::function<void(RQFoundation::AgentService::Completion)>& start) {
  auto promise = std::make_shared<std::promise<std::optional<platform::Error>>>();
  auto future = promise->get_future();
  start([promise](std::optional<platform::Error> error) { promise->set_value(std::move(error)); });
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return std::nullopt;
  }
  return future.get();
}

// The agents running from the installed bundle.
std::vector<int> agentProcesses(const PindrakeAgentService& service) {
  std::vector<int> pids;
  for (const auto& app : platform::Workspace::shared().runningApplicationsWithBundleIdentifier(
           PindrakeAgentService::agentLabel())) {
    // The identifier alone also matches agents started from another copy of the bundle, so the
    // bundle's place decides.
    if (app.bundleURL() == service.installedAgentURL()) pids.push_back(app.processIdentifier());
  }
  return pids;
}

// Whatever a failing test left behind: the job unloaded, its agents ended.
class LeaveNothingRunning {
 public:
  explicit LeaveNothingRunning(std::shared_ptr<PindrakeAgentService> service)
      : service_(std::move(service)) {}
  ~LeaveNothingRunning() {
    if (fs::exists(service_->launchdPlistURL())) {
      platform::Process::runAndWait(relay::build_tree::kLaunchctlPath,
                                    {"unload", service_->launchdPlistURL().string()});
    }
    for (const auto& app : platform::Workspace::shared().runningApplicationsWithBundleIdentifier(
             PindrakeAgentService::agentLabel())) {
      if (app.bundleURL() == service_->installedAgentURL()) app.forceTerminate();
    }
  }

 private:
  std::shared_ptr<PindrakeAgentService> service_;
};

TEST(AgentServiceKill, WithoutAnAgentFailsWithKillallsStatus) {
  relay::testing::TemporaryHome home;
  auto service = PindrakeAgentService::make(kAgentBundle, std::make_shared<NoFixNeeded>());
  // An agent that the previous test stopped may take a moment to be gone.
  ASSERT_TRUE(waitUntil([&] { return !service->isRunning(); }, 10s))
      << "an agent of this user is running";
  // No status is written into the test. It runs the same killall first and then expects the
  // service to report that number; a status of 1 gives "Failed to terminate agent (status: 1)".
  auto killall = platform::Process::runAndWait(relay::settings::kKillallPath, {"Pindrake Agent"});
  ASSERT_TRUE(killall.has_value());
  ASSERT_NE(*killall, 0);

  auto killed = service->kill();
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(PindrakeAgentService::Error::matches(killed.error(),
                                                   PindrakeAgentService::Error::Case::kill));
  EXPECT_EQ(killed.error().localizedDescription(),
            "Failed to terminate agent (status: " + std::to_string(*killall) + ")");
}

TEST(AgentServiceSystem, InstallLoadRestartExitUnloadUninstall) {
  ASSERT_TRUE(fs::exists(kAgentBundle / "Contents/MacOS/Pindrake Agent")) << kAgentBundle;
  ASSERT_TRUE(fs::exists(kClient)) << kClient;
  relay::testing::TemporaryHome home;
  int port = relay::testing::freeLoopbackPort();
  ASSERT_NE(port, 0);
  ScopedVariable portVariable("Port", std::to_string(port));
  auto service = PindrakeAgentService::make(kAgentBundle, std::make_shared<NoFixNeeded>());
  // An agent that the previous test stopped may take a moment to be gone.
  ASSERT_TRUE(waitUntil([&] { return !service->isRunning(); }, 10s))
      << "an agent of this user is running";
  LeaveNothingRunning cleanup(service);
  auto bundleVersion = RQFoundation::version(*platform::Bundle::atURL(kAgentBundle));
  ASSERT_TRUE(bundleVersion.has_value());

  ASSERT_FALSE(await([&](auto done) { service->install(done); }).has_value());
  auto loaded = await([&](auto done) { service->load(done); });
  ASSERT_FALSE(loaded.has_value()) << loaded->description();
  EXPECT_TRUE(service->isRunning());

  auto answers = [&] { return askAgent(port, {"api_version"}).status == 0; };
  ASSERT_TRUE(waitUntil(answers, 20s));
  auto version = askAgent(port, {"api_version"});
  EXPECT_NE(version.output.find(bundleVersion->stringValue()), std::string::npos) << version.output;

  // Killed, it is started again (after the throttle interval).
  auto first = agentProcesses(*service);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto now = agentProcesses(*service);
        return now.size() == 1 && now.front() != first.front();
      },
      40s));
  EXPECT_TRUE(waitUntil(answers, 20s));

  // Unload stops it.
  auto unloaded = await([&](auto done) { service->unload(done); });
  EXPECT_FALSE(unloaded.has_value()) << unloaded->description();
  EXPECT_FALSE(service->isRunning());

  // Loaded again, an "exit" with status 0 leaves it stopped.
  ASSERT_FALSE(await([&](auto done) { service->load(done); }).has_value());
  ASSERT_TRUE(waitUntil(answers, 20s));
  auto pid = agentProcesses(*service);
  askAgent(port, {"exit", "0"});
  ASSERT_TRUE(waitUntil([&] { return !service->isRunning(); }, 20s));
  // The supervisor records how the agent ended and whether it starts it again.
  auto log = home.path() / "run/launchctl" / (PindrakeAgentService::agentLabel() + ".log");
  std::string endLine;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::ifstream file(log);
        for (std::string line; std::getline(file, line);) {
          if (!pid.empty() &&
              line.find("pid " + std::to_string(pid.front()) + " ") != std::string::npos) {
            endLine = line;
          }
        }
        return !endLine.empty();
      },
      20s));
  EXPECT_NE(endLine.find("exited with status 0"), std::string::npos) << endLine;
  EXPECT_TRUE(endLine.ends_with("; not restarting")) << endLine;
  EXPECT_FALSE(service->isRunning());

  EXPECT_FALSE(await([&](auto done) { service->unload(done); }).has_value());
  EXPECT_TRUE(service->uninstall().has_value());
  EXPECT_FALSE(fs::exists(service->launchdPlistURL()));
  EXPECT_FALSE(fs::exists(service->agentFolderURL()));
}

// Runs a tool and answers its exit status and what it printed.
ClientAnswer runTool(const fs::path& tool, std::vector<std::string> arguments) {
  platform::Process process;
  process.setExecutableURL(tool);
  process.setArguments(std::move(arguments));
  process.setStandardOutput(platform::Process::Output::pipe);
  process.setStandardError(platform::Process::Output::pipe);
  if (!process.run()) return {};
  process.waitUntilExit();
  return {process.terminationStatus(), process.standardOutputData() + process.standardErrorData()};
}

std::string unitProperty(const std::string& property) {
  auto shown = runTool(relay::settings::kSystemctlPath,
                       {"--user", "show", "--value", "-p", property,
                        PindrakeAgentService::agentLabel() + ".service"});
  while (!shown.output.empty() && shown.output.back() == '\n') shown.output.pop_back();
  return shown.output;
}

// The files below a folder (none when it is missing).
std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_directory(ignored)) files.push_back(it->path());
  }
  return files;
}

// With a systemd user manager the installed agent is a user service: started
// at once and at every login, restarted after a crash, gone after unload.
TEST(AgentServiceUserManager, InstallKillRestartUnloadLeavesNothing) {
  int port = relay::testing::freeLoopbackPort();
  RELAY_RUN_AS_USER_WITH_USER_MANAGER({{"Port", std::to_string(port)}});
  ASSERT_TRUE(fs::exists(kAgentBundle / "Contents/MacOS/Pindrake Agent")) << kAgentBundle;
  const std::string label = PindrakeAgentService::agentLabel();
  const fs::path units = fs::path(std::getenv("XDG_CONFIG_HOME")) / "systemd/user";
  auto service = PindrakeAgentService::make(kAgentBundle, std::make_shared<NoFixNeeded>());
  auto answers = [&] { return askAgent(port, {"api_version"}).status == 0; };

  ASSERT_FALSE(await([&](auto done) { service->install(done); }).has_value());
  auto loaded = await([&](auto done) { service->load(done); });
  ASSERT_FALSE(loaded.has_value()) << loaded->description();
  EXPECT_TRUE(fs::exists(units / (label + ".service")));
  EXPECT_TRUE(fs::exists(units / "default.target.wants" / (label + ".service")));
  EXPECT_EQ(unitProperty("Restart"), "on-failure");
  ASSERT_TRUE(waitUntil(answers, 20s));

  // The manager runs the agent, and starts it again once it is killed.
  auto first = agentProcesses(*service);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(unitProperty("MainPID"), std::to_string(first.front()));
  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return unitProperty("NRestarts") == "1"; }, 40s))
      << unitProperty("NRestarts");
  EXPECT_TRUE(waitUntil(
      [&] {
        auto now = agentProcesses(*service);
        return now.size() == 1 && now.front() != first.front();
      },
      20s));
  EXPECT_TRUE(waitUntil(answers, 20s));

  // Unloaded and uninstalled, nothing is left: no agent, no unit, no link,
  // nothing the manager remembers, no autostart entry, no supervisor.
  auto unloaded = await([&](auto done) { service->unload(done); });
  EXPECT_FALSE(unloaded.has_value()) << unloaded->description();
  EXPECT_TRUE(service->uninstall().has_value());
  EXPECT_FALSE(service->isRunning());
  EXPECT_TRUE(agentProcesses(*service).empty());
  auto left = filesBelow(units);
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(unitProperty("LoadState"), "not-found");
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" /
                          (label + ".desktop")));
  auto supervisor = launchctl::JobSupervisor::open();
  ASSERT_TRUE(supervisor.has_value());
  EXPECT_FALSE(supervisor->supervisorProcess(label).has_value());
}

// Without a user manager the load leaves an autostart entry; a login that
// runs its Exec line (as a desktop session does, through GIO here) brings
// the agent up again after the session's processes have ended.
TEST(AgentServiceAutostart, ALoginRunsTheEntryAndTheAgentComesUp) {
  const fs::path gio = "/usr/bin/gio";
  if (!fs::exists(gio)) GTEST_SKIP() << gio << " is missing (package libglib2.0-bin)";
  relay::testing::TemporaryHome home;
  int port = relay::testing::freeLoopbackPort();
  ScopedVariable portVariable("Port", std::to_string(port));
  const std::string label = PindrakeAgentService::agentLabel();
  auto service = PindrakeAgentService::make(kAgentBundle, std::make_shared<NoFixNeeded>());
  LeaveNothingRunning cleanup(service);
  auto answers = [&] { return askAgent(port, {"api_version"}).status == 0; };

  ASSERT_FALSE(await([&](auto done) { service->install(done); }).has_value());
  ASSERT_FALSE(await([&](auto done) { service->load(done); }).has_value());
  auto entry = home.path() / ".config/autostart" / (label + ".desktop");
  ASSERT_TRUE(fs::exists(entry));
  ASSERT_TRUE(waitUntil(answers, 20s));

  // The session ends: its supervisor and agent with it.
  auto supervisor = launchctl::JobSupervisor::open();
  ASSERT_TRUE(supervisor.has_value());
  auto supervisorPid = supervisor->supervisorProcess(label);
  ASSERT_TRUE(supervisorPid.has_value());
  ASSERT_EQ(::kill(*supervisorPid, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !supervisor->supervisorProcess(label); }, 10s));
  for (int pid : agentProcesses(*service)) ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !service->isRunning(); }, 10s));

  // The next login.
  auto login = runTool(gio, {"launch", entry.string()});
  ASSERT_EQ(login.status, 0) << login.output;
  EXPECT_TRUE(waitUntil([&] { return service->isRunning(); }, 20s));
  EXPECT_TRUE(waitUntil(answers, 20s));
  EXPECT_TRUE(supervisor->supervisorProcess(label).has_value());

  auto unloaded = await([&](auto done) { service->unload(done); });
  EXPECT_FALSE(unloaded.has_value()) << unloaded->description();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(service->isRunning());
  EXPECT_TRUE(service->uninstall().has_value());
}

}  // namespace
