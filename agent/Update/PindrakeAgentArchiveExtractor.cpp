#include "Update/PindrakeAgentArchiveExtractor.h"

#include <algorithm>
#include <utility>

#include "App/AgentLog.h"
#include "RQFoundation/Utilities/FileManagerExtensions.h"
#include "RQFoundation/Utilities/Unzip.h"
#include "RQFoundation/Versions/BundleVersion.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/ProcessInfo.h"

namespace agent {

platform::Error PindrakeAgentArchiveExtractor::Error::make(Case errorCase) {
  const char* text = "extraction folder is not the agent's own";
  switch (errorCase) {
    case Case::updaterNotFound: text = "updater bundle not found"; break;
    case Case::agentNotFound: text = "agent bundle not found"; break;
    case Case::destinationNotOwned: break;
    case Case::updaterNotOwned: text = "updater bundle belongs to another user"; break;
    case Case::updaterLinksOutside:
      text = "updater bundle holds a link out of the extraction folder";
      break;
  }
  return platform::Error::withDescription(domain, static_cast<std::int64_t>(errorCase), text);
}


std::expected<void, platform::Error> PindrakeAgentArchiveExtractor::checkUpdaterContents(
    const std::filesystem::path& updaterURL) const {
  platform::FileManager fileManager;
  std::error_code error;
  const auto folder = std::filesystem::canonical(destination_, error);
  if (error) return std::unexpected(Error::make(Error::Case::updaterNotFound));
  const auto user = platform::realUserIdentifier();
  auto check = [&](const std::filesystem::path& item) -> std::expected<void, platform::Error> {
    auto attributes = fileManager.attributesOfItem(item);
    if (!attributes) return std::unexpected(attributes.error());
    if (attributes->ownerAccountID != user) {
      return std::unexpected(Error::make(Error::Case::updaterNotOwned));
    }
    if (attributes->type == platform::FileType::symbolicLink) {
      std::error_code ignored;
      // Resolved as the launch would resolve it; a dangling link could be
      // made to point anywhere later.
      auto target = std::filesystem::canonical(item, ignored);
      auto [end, rest] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
      if (ignored || end != folder.end() || rest == target.end()) {
        return std::unexpected(Error::make(Error::Case::updaterLinksOutside));
      }
    }
    return {};
  };
  if (auto checked = check(updaterURL); !checked) return checked;
  // The iterator does not follow links to folders: each link is looked at once, as a link.
  for (std::filesystem::recursive_directory_iterator it(updaterURL, error), end; !error && it != end;
       it.increment(error)) {
    if (auto checked = check(it->path()); !checked) return checked;
  }
  if (error) return std::unexpected(Error::make(Error::Case::updaterNotFound));
  return {};
}

PindrakeAgentArchiveExtractor::PindrakeAgentArchiveExtractor(std::filesystem::path destination)
    : destination_(std::move(destination)) {}

void PindrakeAgentArchiveExtractor::extractArchive(const std::filesystem::path& at,
                                                   Completion completion) {
  // The destination is a copy: the work does not need this object to live on.
  PindrakeAgentArchiveExtractor worker(destination_);
  platform::DispatchQueue::global().async(
      [worker = std::move(worker), at, completion = std::move(completion)] {
        completion(worker.extractNow(at));
      });
}

std::expected<UpdateArchiveExtractionInfo, platform::Error>
PindrakeAgentArchiveExtractor::extractNow(const std::filesystem::path& at) const {
  platform::FileManager fileManager;
  // Checked at every use: a cleaner may have removed the folder since the
  // last extraction, and another user may have made one in its place.
  if (auto parent = fileManager.verifySafePath(
          destination_.parent_path(), {.createMissingFolders = true, .privateItem = true});
      !parent) {
    return std::unexpected(parent.error());
  }
  if (auto removed = RQFoundation::removeItemIfExists(destination_, fileManager); !removed) {
    return std::unexpected(removed.error());
  }
  // Made here and now in a folder only this user may write to: nothing
  // anyone else put at the name can be used.
  if (auto created = fileManager.createDirectory(destination_, false); !created) {
    return std::unexpected(created.error());
  }
  auto attributes = fileManager.attributesOfItem(destination_);
  if (!attributes || attributes->type != platform::FileType::directory ||
      attributes->ownerAccountID != platform::realUserIdentifier()) {
    return std::unexpected(Error::make(Error::Case::destinationNotOwned));
  }
  agentLog(AgentLogLevel::info, "extracting archive to: " + fileURLDescription(destination_));
  if (auto unzipped = RQFoundation::Unzip::unzip(at, destination_); !unzipped) {
    return std::unexpected(unzipped.error());
  }
  // Unpacking takes a while: the path is checked again before anything in it is used.
  if (auto safe = fileManager.verifySafePath(destination_.parent_path(), {.privateItem = true});
      !safe) {
    return std::unexpected(safe.error());
  }
  if (auto safe = fileManager.verifySafePath(destination_); !safe) {
    return std::unexpected(safe.error());
  }
  const auto updaterURL = destination_ / kUpdaterBundleName;
  // A link would lead the launch out of the folder the agent made.
  auto updater = fileManager.attributesOfItem(updaterURL);
  if (!updater || updater->type != platform::FileType::directory) {
    return std::unexpected(Error::make(Error::Case::updaterNotFound));
  }
  if (auto contained = checkUpdaterContents(updaterURL); !contained) {
    return std::unexpected(contained.error());
  }
  // The version decides whether the update is needed: it is read from the
  // archive's own bundle, not through a link to another one.
  const auto agentURL = destination_ / kAgentBundleName;
  const std::pair<std::filesystem::path, platform::FileType> agentItems[] = {
      {agentURL, platform::FileType::directory},
      {agentURL / "Contents", platform::FileType::directory},
      {agentURL / "Contents" / "Info.plist", platform::FileType::regular},
  };
  for (const auto& [item, type] : agentItems) {
    auto attributes = fileManager.attributesOfItem(item);
    if (!attributes || attributes->type != type) {
      return std::unexpected(Error::make(Error::Case::agentNotFound));
    }
  }
  auto agentBundle = platform::Bundle::atURL(agentURL);
  auto agentVersion = agentBundle ? RQFoundation::version(*agentBundle) : std::nullopt;
  if (!agentVersion) return std::unexpected(Error::make(Error::Case::agentNotFound));
  UpdateArchiveExtractionInfo info{*agentVersion, updaterURL};
  agentLog(AgentLogLevel::info, "extract completed: " + info.description());
  return info;
}

}  // namespace agent
