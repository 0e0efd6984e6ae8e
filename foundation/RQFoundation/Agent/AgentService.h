// The interface through which applications install, start, stop, remove and
// inspect the paste agent, its answer about what is installed, and the hook
// through which an application makes the user's LaunchAgents folder writable.
#pragma once

#include <expected>
#include <functional>
#include <optional>

#include "RQFoundation/Versions/SemanticVersion.h"
#include "platform/Error.h"

namespace RQFoundation {

// What is installed: an agent of some version, or none.
class AgentInstallationInfo {
 public:
  enum class Case { installed, notInstalled };

  static AgentInstallationInfo installed(SemanticVersion version) {
    return AgentInstallationInfo(Case::installed, version);
  }
  static AgentInstallationInfo notInstalled() {
    return AgentInstallationInfo(Case::notInstalled, std::nullopt);
  }

  Case infoCase() const { return case_; }
  // The installed version; none when nothing is installed.
  const std::optional<SemanticVersion>& version() const { return version_; }

  friend bool operator==(const AgentInstallationInfo&, const AgentInstallationInfo&) = default;

 private:
  AgentInstallationInfo(Case infoCase, std::optional<SemanticVersion> version)
      : case_(infoCase), version_(version) {}
  Case case_;
  std::optional<SemanticVersion> version_;
};

// Makes the user's LaunchAgents folder writable for the current user.
class PermissionsFixer {
 public:
  using Completion = std::function<void(std::optional<platform::Error> error)>;
  virtual ~PermissionsFixer() = default;
  // Calls completion exactly once, on any thread; without an error the folder
  // is then writable.
  virtual void fixPermissions(Completion completion) = 0;
};

class AgentService {
 public:
  using Completion = std::function<void(std::optional<platform::Error> error)>;
  virtual ~AgentService() = default;

  virtual AgentInstallationInfo installationInfo() const = 0;
  virtual SemanticVersion packagedVersion() const = 0;
  virtual bool isRunning() const = 0;
  // Each completion is called exactly once.
  virtual void install(Completion completion) = 0;
  // Removes the launch job and the agent folder; a failure to remove either
  // is answered (the other is still removed).
  virtual std::expected<void, platform::Error> uninstall() = 0;
  virtual void load(Completion completion) = 0;
  virtual void unload(Completion completion) = 0;
  virtual std::expected<void, platform::Error> kill() = 0;

  // Whether the installed agent is older (by weight) than the packaged one;
  // false without reading the packaged version when nothing is installed.
  bool requiresUpdate() const;
};

}  // namespace RQFoundation
