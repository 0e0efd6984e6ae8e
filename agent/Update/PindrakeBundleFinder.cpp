#include "Update/PindrakeBundleFinder.h"

#include "RQFoundation/Versions/BundleVersion.h"
#include "platform/Bundle.h"
#include "platform/FileManager.h"
#include "platform/Workspace.h"
#include "relay/BuildSettings.h"

namespace agent {

platform::Error PindrakeBundleFinder::Error::make(Case errorCase) {
  const char* text =
      errorCase == Case::bundleNotFound ? "update bundle not found" : "update package not found";
  return platform::Error::withDescription(domain, static_cast<std::int64_t>(errorCase), text);
}


std::string PindrakeBundleFinder::clipboardManagerBundleIdentifier() {
  return std::string(relay::settings::kVendorIdentifierPrefix) + ".Pindrake";
}

std::expected<UpdateInfo, platform::Error> PindrakeBundleFinder::findUpdateInfo() {
  const auto identifier = clipboardManagerBundleIdentifier();
  auto& workspace = platform::Workspace::shared();
  std::optional<std::filesystem::path> url;
  auto running = workspace.runningApplicationsWithBundleIdentifier(identifier);
  if (!running.empty() && !running.front().bundleURL().empty()) url = running.front().bundleURL();
  if (!url) url = workspace.URLForApplicationWithBundleIdentifier(identifier);
  std::shared_ptr<platform::Bundle> bundle = url ? platform::Bundle::atURL(*url) : nullptr;
  if (!bundle) return std::unexpected(Error::make(Error::Case::bundleNotFound));
  // What the bundle names is unpacked and launched as this user: someone
  // else who may change the bundle could hand over a program of their own.
  const auto& fileManager = platform::FileManager::defaultManager();
  const std::filesystem::path described[] = {bundle->bundleURL(),
                                              bundle->bundleURL() / "Contents" / "Info.plist"};
  if (auto safe = fileManager.verifySafePaths(described); !safe) return std::unexpected(safe.error());

  std::optional<RQFoundation::SemanticVersion> version;
  std::optional<std::filesystem::path> archiveURL;
  if (auto info = RQFoundation::uncachedInfoDictionary(*bundle)) {
    if (auto it = info->find(kPackagedAgentVersionKey);
        it != info->end() && it->second.isString()) {
      version = RQFoundation::SemanticVersion::fromString(*it->second.stringValue());
    }
    auto resources = bundle->resourceURL();
    if (auto it = info->find(kPackagedAgentArchiveNameKey);
        it != info->end() && it->second.isString() && resources) {
      // One path component: a name that would lead out of Resources is no archive of this bundle.
      const std::string& name = *it->second.stringValue();
      if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
        archiveURL = *resources / name;
      }
    }
  }
  if (!version || !archiveURL)
    return std::unexpected(Error::make(Error::Case::updatePackageNotFound));
  // A missing archive is found out by the extraction; its folder is checked now.
  const std::filesystem::path packaged[] = {archiveURL->parent_path(), *archiveURL};
  const std::size_t present = fileManager.attributesOfItem(*archiveURL) ? 2 : 1;
  if (auto safe = fileManager.verifySafePaths(std::span(packaged, present)); !safe) {
    return std::unexpected(safe.error());
  }
  return UpdateInfo{*version, *archiveURL};
}

}  // namespace agent
