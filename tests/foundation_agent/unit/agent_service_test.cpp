// The agent service in a temporary home: what is installed, whether it needs
// an update, installing (with and without the permissions fixer), the launch
// job it writes, and removing it again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "RQFoundation/Agent/PindrakeAgentService.h"
#include "TemporaryDirectory.h"
#include "UnprivilegedUser.h"
#include "platform/FileErrors.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/PropertyList.h"
#include "relay/BuildSettings.h"

namespace {

using platform::PropertyList;
using RQFoundation::AgentInstallationInfo;
using RQFoundation::PindrakeAgentService;
using RQFoundation::SemanticVersion;
namespace fs = std::filesystem;

// Put together here independently of the service; the first test compares it with agentLabel(),
// and the bundles and expected jobs of the others use it.
const std::string kLabel =
    std::string(relay::settings::kVendorIdentifierPrefix) + ".pindrake-agent";

// Lays out an agent bundle: Info.plist (version, executable name, identifier)
// and an executable script, unless withExecutable is false.
void writeAgentBundle(const fs::path& bundle, const std::string& version,
                      bool withExecutable = true) {
  // Folders that exist are kept and files are overwritten, so calling this again for the same
  // bundle changes its version in place. An ASSERT that fails in here ends this helper but not the
  // test that called it.
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources");
  PropertyList::Dictionary info{{"CFBundleIdentifier", kLabel},
                                {"CFBundleExecutable", "Pindrake Agent"}};
  // With an empty version the key is left out altogether, which is how the tests get a bundle
  // whose version cannot be read.
  if (!version.empty()) info["CFBundleShortVersionString"] = version;
  ASSERT_TRUE(platform::writePropertyList(PropertyList(info), bundle / "Contents/Info.plist"));
  if (withExecutable) {
    auto executable = bundle / "Contents/MacOS/Pindrake Agent";
    std::ofstream(executable) << "#!/bin/sh\nexit 0\n";
    // A file made by a stream has no execute permission, and the install test checks that this bit
    // is still there after the copy.
    fs::permissions(executable, fs::perms::owner_all);
  }
}

// The items below folder: the whole tree, or only its own entries.
std::set<fs::path> everythingBelow(const fs::path& folder, bool recursive = true) {
  std::set<fs::path> items;
  if (!recursive) {
    for (const auto& entry : fs::directory_iterator(folder)) items.insert(entry.path());
    return items;
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) items.insert(entry.path());
  return items;
}

// A fixer that records its calls and what the agent folder looked like then.
class RecordingFixer : public RQFoundation::PermissionsFixer {
 public:
  // The same answer is given at each call; the default, no error, means the permissions were put
  // right.
  explicit RecordingFixer(std::optional<platform::Error> answer = std::nullopt)
      : answer_(std::move(answer)) {}
  void fixPermissions(Completion completion) override {
    ++calls;
    // Looked up at the moment of the call, since the folder may exist by the time install returns.
    // The test has to set agentFolder first; an empty path counts as not existing.
    agentFolderExistedAtCall = fs::exists(agentFolder);
    // Answers before returning, so an install that asks this fixer can also complete before it
    // returns.
    completion(answer_);
  }
  int calls = 0;
  bool agentFolderExistedAtCall = false;
  fs::path agentFolder;

 private:
  std::optional<platform::Error> answer_;
};

// Completions here are called on the caller's thread before the call returns.
struct Result {
  bool called = false;
  std::optional<platform::Error> error;
  // The function holds a pointer to this Result, so the Result must stay in place and alive until
  // the completion has been called. A second call is a test failure, and its error replaces the
  // first.
  RQFoundation::AgentService::Completion completion() {
    return [this](std::optional<platform::Error> e) {
      EXPECT_FALSE(called) << "completion called twice";
      called = true;
      error = std::move(e);
    };
  }
};

// GoogleTest builds a new fixture for each test, so each one starts with an empty home, a packaged
// agent 2.0.0 and nothing installed.
class AgentServiceTest : public ::testing::Test {
 protected:
  AgentServiceTest() {
    packaged_ = home_.path() / "Installer.app/Contents/MacOS/Pindrake Agent.app";
    writeAgentBundle(packaged_, "2.0.0");
    fixer_ = std::make_shared<RecordingFixer>();
    service_ = PindrakeAgentService::make(packaged_, fixer_);
    // Set last because of a circle: the service needs the fixer to be made, and the fixer needs
    // the folder that the service names.
    fixer_->agentFolder = service_->agentFolderURL();
  }

  // Installs with the fixture's service and hands back the completion's error. It expects the
  // completion to have come by the time install returns, so an empty result cannot stand for a
  // call that was not answered.
  std::optional<platform::Error> install() {
    Result result;
    service_->install(result.completion());
    EXPECT_TRUE(result.called);
    return result.error;
  }

  // Declared first, so the temporary home is in place before the service is made and is removed
  // after the service is gone.
  relay::testing::TemporaryHome home_;
  fs::path packaged_;
  std::shared_ptr<RecordingFixer> fixer_;
  std::shared_ptr<PindrakeAgentService> service_;
};

TEST_F(AgentServiceTest, PlacesFollowTheUserFolders) {
  // Without folders of its own the service uses the same place for both: the agent's folder and
  // LaunchAgents lie side by side in .local/share.
  fs::path data = home_.path() / ".local/share";
  EXPECT_EQ(PindrakeAgentService::agentLabel(), kLabel);
  EXPECT_EQ(service_->appSupportDirURL(), data);
  EXPECT_EQ(service_->libraryDirURL(), data);
  EXPECT_EQ(service_->installedAgentURL(), data / "Pindrake Agent/Pindrake Agent.app");
  EXPECT_EQ(service_->launchdPlistURL(), data / "LaunchAgents" / (kLabel + ".plist"));

  // Given separately, the two folders part: the first takes the agent bundle, the second the
  // launch job.
  auto given =
      PindrakeAgentService::make(packaged_, fixer_, home_.path() / "support", home_.path() / "lib");
  EXPECT_EQ(given->installedAgentURL(), home_.path() / "support/Pindrake Agent/Pindrake Agent.app");
  EXPECT_EQ(given->launchdPlistURL(), home_.path() / "lib/LaunchAgents" / (kLabel + ".plist"));
}

// The same service object is asked throughout while the bundle changes beneath it, so an answer
// kept from an earlier call would fail here.
TEST_F(AgentServiceTest, InstallationInfoReadsTheDiskEveryTime) {
  EXPECT_EQ(service_->installationInfo(), AgentInstallationInfo::notInstalled());
  // A bundle without a version counts as not installed, even though its folder and executable are
  // there.
  writeAgentBundle(service_->installedAgentURL(), "");
  EXPECT_EQ(service_->installationInfo(), AgentInstallationInfo::notInstalled());
  writeAgentBundle(service_->installedAgentURL(), "1.4.2");
  EXPECT_EQ(service_->installationInfo(),
            AgentInstallationInfo::installed(SemanticVersion(1, 4, 2)));
  // A missing last part reads as zero: "1.5" becomes 1.5.0.
  writeAgentBundle(service_->installedAgentURL(), "1.5");
  EXPECT_EQ(service_->installationInfo(),
            AgentInstallationInfo::installed(SemanticVersion(1, 5, 0)));
  EXPECT_EQ(service_->packagedVersion(), SemanticVersion(2, 0, 0));
}

// An update is needed when the installed version weighs less than the packaged one. Ten minor
// steps weigh as much as one major step, so 1.10.0 equals 2.0.0 and needs none, while 1.9.9 stays
// just below it. A newer installed version, 2.0.1, is left alone too.
TEST_F(AgentServiceTest, RequiresUpdateComparesWeights) {
  struct Case {
    const char* installed;
    const char* packaged;
    bool requiresUpdate;
  };
  const Case cases[] = {
      {"1.10.0", "2.0.0", false},  // equal weights
      {"1.9.9", "2.0.0", true},
      {"2.0.0", "2.0.0", false},
      {"2.0.1", "2.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " against " + c.packaged);
    // Both bundles are rewritten for each row under the same service, which works because the
    // packaged version is read from the disk as well.
    writeAgentBundle(packaged_, c.packaged);
    writeAgentBundle(service_->installedAgentURL(), c.installed);
    EXPECT_EQ(service_->requiresUpdate(), c.requiresUpdate);
  }
}

// A service whose packaged version must not be read.
class NothingInstalled : public RQFoundation::AgentService {
 public:
  AgentInstallationInfo installationInfo() const override {
    return AgentInstallationInfo::notInstalled();
  }
  // Counts its reads, through a mutable member because the method is const. The high version would
  // call for an update if it were compared with an ordinary installed one.
  SemanticVersion packagedVersion() const override {
    ++packagedVersionReads;
    return SemanticVersion(9, 9, 9);
  }
  bool isRunning() const override { return false; }
  void install(Completion) override {}
  std::expected<void, platform::Error> uninstall() override { return {}; }
  void load(Completion) override {}
  void unload(Completion) override {}
  std::expected<void, platform::Error> kill() override { return {}; }
  mutable int packagedVersionReads = 0;
};

// requiresUpdate is not overridden in NothingInstalled, so this runs the base class's own logic:
// it has to stop at "not installed" before it asks for the packaged version.
TEST(AgentServiceRequiresUpdate, NothingInstalledDoesNotReadThePackagedVersion) {
  NothingInstalled service;
  EXPECT_FALSE(service.requiresUpdate());
  EXPECT_EQ(service.packagedVersionReads, 0);
}

TEST_F(AgentServiceTest, InstallCopiesTheBundleAndWritesTheFiveKeyJob) {
  EXPECT_FALSE(install().has_value());
  // The LaunchAgents folder in the temporary home belongs to the user, so there is nothing for the
  // fixer to do.
  EXPECT_EQ(fixer_->calls, 0);
  EXPECT_EQ(service_->installationInfo(),
            AgentInstallationInfo::installed(SemanticVersion(2, 0, 0)));
  std::string executable =
      (service_->installedAgentURL() / "Contents/MacOS/Pindrake Agent").string();
  EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none);

  auto plist = platform::readPropertyList(service_->launchdPlistURL());
  ASSERT_TRUE(plist.has_value());
  // The whole dictionary is compared, so an additional key fails as much as a missing one.
  // SuccessfulExit false asks launchd to start the agent again unless it ended with status 0, and
  // RunAtLoad starts it as soon as the job is loaded. The executable appears twice: as the program
  // and, by convention, as its own first argument.
  PropertyList expected(PropertyList::Dictionary{
      {"Label", kLabel},
      {"RunAtLoad", true},
      {"KeepAlive", PropertyList::Dictionary{{"SuccessfulExit", false}}},
      {"Program", executable},
      {"ProgramArguments", PropertyList::Array{executable}},
  });
  EXPECT_EQ(*plist, expected);
}

TEST_F(AgentServiceTest, ReinstallReplacesTheBundleAndRewritesTheSameJob) {
  ASSERT_FALSE(install().has_value());
  auto firstJob = platform::readPropertyList(service_->launchdPlistURL());
  // A file that the packaged bundle lacks. Copying over the old bundle would leave it there;
  // replacing the bundle removes it.
  auto stray = service_->installedAgentURL() / "Contents/Resources/left-over";
  std::ofstream(stray) << "old";
  // The job file is spoiled on purpose, so finding the first job again shows that the second
  // install wrote it and did not just keep what was there.
  ASSERT_TRUE(platform::writePropertyList(
      PropertyList(PropertyList::Dictionary{{"Label", "stale"}}), service_->launchdPlistURL()));
  writeAgentBundle(packaged_, "2.1.0");

  ASSERT_FALSE(install().has_value());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(service_->installationInfo(),
            AgentInstallationInfo::installed(SemanticVersion(2, 1, 0)));
  EXPECT_EQ(platform::readPropertyList(service_->launchdPlistURL()), firstJob);
}

// A copy that fails part way (a FIFO the copy refuses stands in for a full
// disk) leaves the working agent and its job as they were, and no half copy;
// the next install that can copy replaces the bundle and leaves nothing else.
TEST_F(AgentServiceTest, AFailedReinstallKeepsTheWorkingAgent) {
  ASSERT_FALSE(install().has_value());
  auto job = platform::readPropertyList(service_->launchdPlistURL());
  writeAgentBundle(packaged_, "2.1.0");
  auto fifo = packaged_ / "Contents/Resources/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_TRUE(install().has_value());
  EXPECT_EQ(service_->installationInfo(),
            AgentInstallationInfo::installed(SemanticVersion(2, 0, 0)));
  EXPECT_TRUE(fs::exists(service_->installedAgentURL() / "Contents/MacOS/Pindrake Agent"));
  EXPECT_EQ(platform::readPropertyList(service_->launchdPlistURL()), job);
  EXPECT_EQ(everythingBelow(service_->agentFolderURL(), false),
            std::set<fs::path>{service_->installedAgentURL()});

  fs::remove(fifo);
  ASSERT_FALSE(install().has_value());
  EXPECT_EQ(service_->installationInfo(),
            AgentInstallationInfo::installed(SemanticVersion(2, 1, 0)));
  EXPECT_EQ(everythingBelow(service_->agentFolderURL(), false),
            std::set<fs::path>{service_->installedAgentURL()});
}

// Repeats the fixture with a LaunchAgents folder that belongs to somebody else, the condition
// under which the service turns to its fixer.
class ForeignLaunchAgentsTest : public AgentServiceTest {
 protected:
  void SetUp() override {
    // Giving a folder to another user needs root. A skip in SetUp also keeps the test body from
    // running.
    if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "giving a folder away needs root";
    fs::create_directories(service_->launchAgentsDirURL());
    // The folder has to exist before its owner can be changed. The number only needs to differ
    // from root's 0, and the service itself is asked below whether it sees the folder as foreign.
    auto status = platform::Process::runAndWait("/usr/bin/chown",
                                                {"54321", service_->launchAgentsDirURL().string()});
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, 0);
    auto owned = service_->isLaunchAgentsDirOwnedByCurrentUser();
    ASSERT_TRUE(owned.has_value());
    ASSERT_FALSE(*owned);
  }
};

// The fixer here only records and changes nothing. The install still finishes, because root may
// write into a folder that belongs to another user. The agent folder must not exist at the time of
// the call: a refusal then leaves nothing to clean up.
TEST_F(ForeignLaunchAgentsTest, InstallAsksTheFixerBeforeCopying) {
  EXPECT_FALSE(install().has_value());
  EXPECT_EQ(fixer_->calls, 1);
  EXPECT_FALSE(fixer_->agentFolderExistedAtCall);
  EXPECT_TRUE(fs::exists(service_->launchdPlistURL()));
  EXPECT_EQ(service_->installationInfo(),
            AgentInstallationInfo::installed(SemanticVersion(2, 0, 0)));
}

TEST_F(ForeignLaunchAgentsTest, AFailingFixerEndsInstallAndPreparationUntouched) {
  // The error has to come back unchanged, not wrapped in one of the service's own, so the test
  // compares it as a whole.
  platform::Error refused = platform::Error::withDescription("Helper", 7, "refused");
  auto fixer = std::make_shared<RecordingFixer>(refused);
  auto service = PindrakeAgentService::make(packaged_, fixer);

  Result installed;
  service->install(installed.completion());
  ASSERT_TRUE(installed.called);
  EXPECT_EQ(installed.error, refused);
  EXPECT_FALSE(fs::exists(service->agentFolderURL()));
  EXPECT_FALSE(fs::exists(service->launchdPlistURL()));

  Result prepared;
  service->createLaunchAgentsDir(prepared.completion());
  ASSERT_TRUE(prepared.called);
  EXPECT_EQ(prepared.error, refused);
  // One call for install and one for createLaunchAgentsDir: the refusal is not remembered, and the
  // second operation asks again.
  EXPECT_EQ(fixer->calls, 2);
}

TEST_F(AgentServiceTest, CreateLaunchAgentsDirMakesAnOwnedFolderWithoutTheFixer) {
  Result prepared;
  service_->createLaunchAgentsDir(prepared.completion());
  ASSERT_TRUE(prepared.called);
  EXPECT_FALSE(prepared.error.has_value());
  EXPECT_TRUE(fs::is_directory(service_->launchAgentsDirURL()));
  EXPECT_EQ(fixer_->calls, 0);
  // Preparing the folder for the job is separate from installing and creates nothing for the agent
  // itself.
  EXPECT_FALSE(fs::exists(service_->agentFolderURL()));
}

TEST_F(AgentServiceTest, InstallFailures) {
  // The copy's own error, unwrapped, and no job written.
  auto missing = PindrakeAgentService::make(home_.path() / "Nowhere/Pindrake Agent.app", fixer_);
  Result copyFailed;
  missing->install(copyFailed.completion());
  ASSERT_TRUE(copyFailed.error.has_value());
  EXPECT_EQ(copyFailed.error->domain(), platform::NSCocoaErrorDomain);
  EXPECT_FALSE(fs::exists(missing->launchdPlistURL()));

  // A bundle without an executable gives no usable job: none is written.
  auto bare = home_.path() / "Bare/Pindrake Agent.app";
  // Info.plist still names the executable, but the file is absent. The copy can succeed, and the
  // failure comes afterwards, when the job needs a program to start.
  writeAgentBundle(bare, "2.0.0", false);
  auto noExecutable = PindrakeAgentService::make(bare, fixer_);
  Result noProgram;
  noExecutable->install(noProgram.completion());
  ASSERT_TRUE(noProgram.error.has_value());
  EXPECT_TRUE(PindrakeAgentService::Error::matches(
      *noProgram.error, PindrakeAgentService::Error::Case::launchdPlistWriteFailed));
  EXPECT_FALSE(fs::exists(noExecutable->launchdPlistURL()));

  // A job file that cannot be written carries the writer's error.
  fs::create_directories(service_->launchdPlistURL() / "in-the-way");
  auto error = install();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(PindrakeAgentService::Error::matches(
      *error, PindrakeAgentService::Error::Case::launchdPlistWriteFailed));
  // Unwraps the writer's error first, since the expected text below is made from its description.
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->localizedDescription(),
            "Failed to write launchd plist: " + error->underlyingError()->description());
}

TEST_F(AgentServiceTest, UninstallRemovesBothFilesAndIsFineWithNothing) {
  // Uninstalling with nothing installed must succeed and leave the tree as it was: nothing
  // removed, and no folder created on the way.
  auto before = everythingBelow(home_.path());
  EXPECT_TRUE(service_->uninstall().has_value());
  EXPECT_EQ(everythingBelow(home_.path()), before);

  ASSERT_FALSE(install().has_value());
  EXPECT_TRUE(service_->uninstall().has_value());
  EXPECT_FALSE(fs::exists(service_->launchdPlistURL()));
  EXPECT_FALSE(fs::exists(service_->agentFolderURL()));
  // LaunchAgents may hold jobs of other programs, so uninstall takes its own file out and leaves
  // the folder.
  EXPECT_TRUE(fs::exists(service_->launchAgentsDirURL()));
  EXPECT_EQ(service_->installationInfo(), AgentInstallationInfo::notInstalled());
}

// A removal that fails is answered, and the other item is still removed: a
// folder made read-only refuses it to a user without root's power.
TEST_F(AgentServiceTest, UninstallAnswersAFailedRemoval) {
  struct Case {
    const char* name;
    std::function<fs::path(PindrakeAgentService&)> readOnly, kept, removed;
  };
  const Case cases[] = {
      {"the job", [](auto& s) { return s.launchAgentsDirURL(); },
       [](auto& s) { return s.launchdPlistURL(); }, [](auto& s) { return s.agentFolderURL(); }},
      {"the agent", [](auto& s) { return s.agentFolderURL(); },
       [](auto& s) { return s.installedAgentURL(); }, [](auto& s) { return s.launchdPlistURL(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(install().has_value());
    relay::testing::giveToUnprivilegedUser(home_.path());
    ASSERT_EQ(::chmod(c.readOnly(*service_).c_str(), 0555), 0);
    int failed = relay::testing::runUnprivileged([&] { return service_->uninstall() ? 1 : 0; });
    EXPECT_EQ(failed, 0) << "uninstall reported success";
    EXPECT_TRUE(fs::exists(c.kept(*service_)));
    EXPECT_FALSE(fs::exists(c.removed(*service_)));
    ASSERT_EQ(::chmod(c.readOnly(*service_).c_str(), 0755), 0);
    ASSERT_TRUE(service_->uninstall().has_value());
  }
}

// Pins the domain, the codes and the texts, without a service or any file. The codes follow the
// kind of error: 0 for a job that could not be written, 1 for a failed kill.
TEST(AgentServiceErrors, Descriptions) {
  using Error = PindrakeAgentService::Error;
  auto kill = Error::kill(1).toError();
  EXPECT_EQ(kill.domain(), "PindrakeAgentService.Error");
  EXPECT_EQ(kill.code(), 1);
  EXPECT_EQ(kill.localizedDescription(), "Failed to terminate agent (status: 1)");
  platform::Error underlying = platform::Error::withDescription("D", 3, "disk full");
  auto write = Error::launchdPlistWriteFailed(underlying).toError();
  EXPECT_EQ(write.code(), 0);
  EXPECT_EQ(write.localizedDescription(),
            "Failed to write launchd plist: " + underlying.description());
}

}  // namespace
