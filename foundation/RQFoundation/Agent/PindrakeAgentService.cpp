#include "RQFoundation/Agent/PindrakeAgentService.h"

#include "RQFoundation/Utilities/FileManagerExtensions.h"
#include "RQFoundation/Versions/BundleVersion.h"
#include "platform/Bundle.h"
#include "platform/FileErrors.h"
#include "platform/FileManager.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/Workspace.h"
#include "relay/BuildSettings.h"

namespace RQFoundation {
namespace {

using platform::PropertyList;

constexpr double kLaunchTimeout = 5;
constexpr const char* kAgentFolderName = "Pindrake Agent";
constexpr const char* kAgentProcessName = "Pindrake Agent";

std::filesystem::path lastUserFolder(platform::SearchPathDirectory directory) {
  auto folders = platform::FileManager::defaultManager().urls(directory);
  return folders.empty() ? std::filesystem::path() : folders.back();
}

}  // namespace

std::string PindrakeAgentService::Error::localizedDescription() const {
  switch (case_) {
    case Case::launchdPlistWriteFailed:
      return "Failed to write launchd plist: " + (underlying_ ? underlying_->description() : "");
    case Case::kill:
      return "Failed to terminate agent (status: " + std::to_string(status_) + ")";
  }
  return {};
}

platform::Error PindrakeAgentService::Error::toError() const {
  auto error = platform::Error::withDescription(domain, static_cast<std::int64_t>(case_),
                                                localizedDescription());
  if (underlying_) error.setUnderlyingError(std::make_shared<platform::Error>(*underlying_));
  return error;
}


std::shared_ptr<PindrakeAgentService> PindrakeAgentService::make(
    std::filesystem::path packagedAgentURL, std::shared_ptr<PermissionsFixer> permissionsFixer,
    std::optional<std::filesystem::path> appSupportDirURL,
    std::optional<std::filesystem::path> libraryDirURL) {
  auto appSupport = appSupportDirURL
                        ? std::move(*appSupportDirURL)
                        : lastUserFolder(platform::SearchPathDirectory::applicationSupport);
  auto library = libraryDirURL ? std::move(*libraryDirURL)
                               : lastUserFolder(platform::SearchPathDirectory::library);
  return std::shared_ptr<PindrakeAgentService>(
      new PindrakeAgentService(std::move(packagedAgentURL), std::move(permissionsFixer),
                               std::move(appSupport), std::move(library)));
}

PindrakeAgentService::PindrakeAgentService(std::filesystem::path packagedAgentURL,
                                           std::shared_ptr<PermissionsFixer> permissionsFixer,
                                           std::filesystem::path appSupportDirURL,
                                           std::filesystem::path libraryDirURL)
    : packagedAgentURL_(std::move(packagedAgentURL)),
      permissionsFixer_(std::move(permissionsFixer)),
      appSupportDirURL_(std::move(appSupportDirURL)),
      libraryDirURL_(std::move(libraryDirURL)) {}

std::string PindrakeAgentService::agentLabel() {
  return std::string(relay::settings::kVendorIdentifierPrefix) + ".pindrake-agent";
}

std::filesystem::path PindrakeAgentService::agentFolderURL() const {
  return appSupportDirURL_ / kAgentFolderName;
}

std::filesystem::path PindrakeAgentService::installedAgentURL() const {
  // The packaged bundle's name; a trailing separator must not empty it.
  auto name = packagedAgentURL_.filename();
  if (name.empty()) name = packagedAgentURL_.parent_path().filename();
  return agentFolderURL() / name;
}

std::filesystem::path PindrakeAgentService::launchAgentsDirURL() const {
  return libraryDirURL_ / "LaunchAgents";
}

std::filesystem::path PindrakeAgentService::launchdPlistURL() const {
  return launchAgentsDirURL() / (agentLabel() + ".plist");
}

AgentInstallationInfo PindrakeAgentService::installationInfo() const {
  auto bundle = platform::Bundle::atURL(installedAgentURL());
  if (!bundle) return AgentInstallationInfo::notInstalled();
  auto installed = version(*bundle);
  if (!installed) return AgentInstallationInfo::notInstalled();
  return AgentInstallationInfo::installed(*installed);
}

SemanticVersion PindrakeAgentService::packagedVersion() const {
  // The shipped installer always carries a versioned agent; a damaged one
  // reads as 0.0.0, which never asks for an update.
  auto bundle = platform::Bundle::atURL(packagedAgentURL_);
  if (!bundle) return SemanticVersion();
  return version(*bundle).value_or(SemanticVersion());
}

bool PindrakeAgentService::isRunning() const {
  return !platform::Workspace::shared()
              .runningApplicationsWithBundleIdentifier(agentLabel())
              .empty();
}

std::expected<bool, platform::Error> PindrakeAgentService::isLaunchAgentsDirOwnedByCurrentUser()
    const {
  auto attributes = platform::FileManager::defaultManager().attributesOfItem(launchAgentsDirURL());
  if (!attributes) return std::unexpected(attributes.error());
  return attributes->ownerAccountID == platform::realUserIdentifier();
}

void PindrakeAgentService::createLaunchAgentsDir(Completion completion) {
  if (auto created = createDirectoryIfNotExistsAtURL(launchAgentsDirURL()); !created) {
    completion(created.error());
    return;
  }
  auto owned = isLaunchAgentsDirOwnedByCurrentUser();
  if (!owned) {
    completion(owned.error());
    return;
  }
  if (*owned) {
    completion(std::nullopt);
    return;
  }
  permissionsFixer_->fixPermissions(std::move(completion));
}

void PindrakeAgentService::install(Completion completion) {
  // The service stays alive until the fixer (if the folder needs one) has answered.
  createLaunchAgentsDir([self = shared_from_this(),
                         completion = std::move(completion)](std::optional<platform::Error> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    auto installed = self->installAgentFiles();
    completion(installed ? std::nullopt : std::optional<platform::Error>(installed.error()));
  });
}

std::expected<void, platform::Error> PindrakeAgentService::installAgentFiles() const {
  if (auto created = createDirectoryIfNotExistsAtURL(agentFolderURL()); !created) {
    return std::unexpected(created.error());
  }
  // The copy is made beside the installed bundle and only then swapped in: a
  // copy that fails part way (a full disk) leaves the working agent as it was.
  auto& fileManager = platform::FileManager::defaultManager();
  const auto staged =
      agentFolderURL() / ("." + installedAgentURL().filename().string() + ".installing");
  removeItemAtURLIfExists(staged);  // left by an install that was cut short
  auto copied = fileManager.copyItem(packagedAgentURL_, staged);
  if (copied) copied = fileManager.replaceItem(installedAgentURL(), staged);
  if (!copied) {
    removeItemAtURLIfExists(staged);
    return std::unexpected(copied.error());
  }

  auto plist = launchdPlist(installedAgentURL());
  if (!plist.contains("Program")) {
    // A job without a program would load and never run anything.
    platform::Error noExecutable(
        platform::NSCocoaErrorDomain, platform::NSFileWriteUnknownError,
        {{platform::NSLocalizedDescriptionKey,
          "The agent bundle at " + installedAgentURL().string() + " has no executable."}});
    return std::unexpected(Error::launchdPlistWriteFailed(noExecutable).toError());
  }
  if (auto written = platform::writePropertyList(PropertyList(plist), launchdPlistURL());
      !written) {
    return std::unexpected(Error::launchdPlistWriteFailed(written.error()).toError());
  }
  return {};
}

PropertyList::Dictionary PindrakeAgentService::launchdPlist(const std::filesystem::path& agentURL) {
  std::optional<std::string> executable;
  if (auto bundle = platform::Bundle::atURL(agentURL)) executable = bundle->executablePath();

  PropertyList::Dictionary plist{
      {"Label", agentLabel()},
      {"RunAtLoad", true},
      {"KeepAlive", PropertyList::Dictionary{{"SuccessfulExit", false}}},
      {"ProgramArguments", PropertyList::Array{}},
  };
  if (executable) {
    plist["Program"] = *executable;
    plist["ProgramArguments"] = PropertyList::Array{*executable};
  }
  return plist;
}

std::expected<void, platform::Error> PindrakeAgentService::uninstall() {
  // Both are tried; the first failure is the answer.
  auto job = removeItemIfExists(launchdPlistURL());
  auto agent = removeItemIfExists(agentFolderURL());
  return job ? agent : job;
}

AgentLaunchControl& PindrakeAgentService::launchControl() {
  std::call_once(launchControlCreated_, [this] {
    std::weak_ptr<PindrakeAgentService> weakSelf = weak_from_this();
    launchControl_ = AgentLaunchControl::make(launchdPlistURL(), [weakSelf] {
      auto self = weakSelf.lock();
      return self && self->isRunning();
    });
  });
  return *launchControl_;
}

void PindrakeAgentService::load(Completion completion) {
  launchControl().load(kLaunchTimeout, std::move(completion));
}

void PindrakeAgentService::unload(Completion completion) {
  launchControl().unload(kLaunchTimeout, std::move(completion));
}

std::expected<void, platform::Error> PindrakeAgentService::kill() {
  auto status = platform::Process::runAndWait(relay::settings::kKillallPath, {kAgentProcessName});
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return std::unexpected(Error::kill(*status).toError());
  return {};
}

}  // namespace RQFoundation
