// The agent service of the Pindrake agent: where the agent is installed (the
// user's Application Support folder) and where its launch job is written (the
// user's LaunchAgents folder), installing and removing both, and starting and
// stopping the agent through a launch control created on first use.
//
// No lock and no queue of its own: callers run one operation at a time.
// install and createLaunchAgentsDir work on the caller's thread, or on the
// thread on which the permissions fixer calls back; kill blocks until killall
// has exited; load and unload complete as AgentLaunchControl says.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RQFoundation/Agent/AgentLaunchControl.h"
#include "RQFoundation/Agent/AgentService.h"
#include "platform/PropertyList.h"

namespace RQFoundation {

class PindrakeAgentService : public AgentService,
                             public std::enable_shared_from_this<PindrakeAgentService> {
 public:
  class Error : public platform::ErrorCases<Error> {
   public:
    // The code of each case in the domain "PindrakeAgentService.Error".
    enum class Case : std::int64_t { launchdPlistWriteFailed = 0, kill = 1 };
    static constexpr const char* domain = "PindrakeAgentService.Error";

    static Error launchdPlistWriteFailed(platform::Error underlying) {
      return Error(Case::launchdPlistWriteFailed, 0, std::move(underlying));
    }
    static Error kill(int status) { return Error(Case::kill, status, std::nullopt); }

    Case errorCase() const { return case_; }
    int status() const { return status_; }
    const std::optional<platform::Error>& underlyingError() const { return underlying_; }

    std::string localizedDescription() const;
    // As a platform error, the underlying error (for launchdPlistWriteFailed) kept.
    platform::Error toError() const;
    operator platform::Error() const { return toError(); }

   private:
    Error(Case errorCase, int status, std::optional<platform::Error> underlying)
        : case_(errorCase), status_(status), underlying_(std::move(underlying)) {}
    Case case_;
    int status_;
    std::optional<platform::Error> underlying_;
  };

  // Without appSupportDirURL or libraryDirURL, the last of the user domain's
  // Application Support or Library folders.
  static std::shared_ptr<PindrakeAgentService> make(
      std::filesystem::path packagedAgentURL, std::shared_ptr<PermissionsFixer> permissionsFixer,
      std::optional<std::filesystem::path> appSupportDirURL = std::nullopt,
      std::optional<std::filesystem::path> libraryDirURL = std::nullopt);

  // The launch job's label and the agent's bundle identifier.
  static std::string agentLabel();

  const std::filesystem::path& packagedAgentURL() const { return packagedAgentURL_; }
  const std::shared_ptr<PermissionsFixer>& permissionsFixer() const { return permissionsFixer_; }
  const std::filesystem::path& appSupportDirURL() const { return appSupportDirURL_; }
  const std::filesystem::path& libraryDirURL() const { return libraryDirURL_; }

  std::filesystem::path agentFolderURL() const;
  std::filesystem::path installedAgentURL() const;
  std::filesystem::path launchAgentsDirURL() const;
  std::filesystem::path launchdPlistURL() const;

  AgentInstallationInfo installationInfo() const override;
  SemanticVersion packagedVersion() const override;
  bool isRunning() const override;
  void install(Completion completion) override;
  std::expected<void, platform::Error> uninstall() override;
  void load(Completion completion) override;
  void unload(Completion completion) override;
  std::expected<void, platform::Error> kill() override;

  // Prepares the LaunchAgents folder for writing without installing anything.
  void createLaunchAgentsDir(Completion completion);

  // Whether the LaunchAgents folder belongs to the process's real user.
  std::expected<bool, platform::Error> isLaunchAgentsDirOwnedByCurrentUser() const;
  // The launch job for the agent bundle at agentURL; without "Program" when
  // the bundle has no executable.
  static platform::PropertyList::Dictionary launchdPlist(const std::filesystem::path& agentURL);

 private:
  PindrakeAgentService(std::filesystem::path packagedAgentURL,
                       std::shared_ptr<PermissionsFixer> permissionsFixer,
                       std::filesystem::path appSupportDirURL, std::filesystem::path libraryDirURL);

  std::expected<void, platform::Error> installAgentFiles() const;
  AgentLaunchControl& launchControl();

  const std::filesystem::path packagedAgentURL_;
  const std::shared_ptr<PermissionsFixer> permissionsFixer_;
  const std::filesystem::path appSupportDirURL_;
  const std::filesystem::path libraryDirURL_;
  std::once_flag launchControlCreated_;
  std::shared_ptr<AgentLaunchControl> launchControl_;
};

}  // namespace RQFoundation
