/*
 * Replaces the destination folder with a new one, unpacks an archive into it and reports the
 * updater's path with the version of the agent found there. extractArchive moves the work to the
 * global queue; extractNow does it in a fixed order: remove, create, check the owner, unzip, check
 * the contents. The first step that fails ends the work with its error, and whatever was unpacked
 * by then stays until the next run removes it.
 */
#include "Update/PindrakeAgentArchiveExtractor.h"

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
  // The last text serves as the fallback, so a new Case needs its own branch here or it gets the
  // wrong description.
  const char* text = errorCase == Case::updaterNotFound ? "updater bundle not found"
                     : errorCase == Case::agentNotFound ? "agent bundle not found"
                                                        : "extraction folder is not the agent's own";
  return platform::Error::withDescription(domain, static_cast<std::int64_t>(errorCase), text);
}

bool PindrakeAgentArchiveExtractor::Error::matches(const platform::Error& error, Case errorCase) {
  // Domain and code identify the error; the text takes no part and can be reworded freely.
  return error.domain() == domain && error.code() == static_cast<std::int64_t>(errorCase);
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
  // Must come before the creation below, which is meant to fail on an existing folder; leftovers
  // of an earlier run would otherwise block each later one.
  if (auto removed = RQFoundation::removeItemIfExists(destination_, fileManager); !removed) {
    return std::unexpected(removed.error());
  }
  // Only the parent may be made with its intermediate folders or exist already; the destination
  // itself gets the stricter call below.
  if (auto parent = fileManager.createDirectory(destination_.parent_path(), true); !parent) {
    return std::unexpected(parent.error());
  }
  // Created here and now, without intermediate folders: if anything took
  // the name since the removal, this fails instead of using it.
  if (auto created = fileManager.createDirectory(destination_, false); !created) {
    return std::unexpected(created.error());
  }
  // Checked before unzipping, so that nothing is written into a folder that belongs to a user
  // other than the process's real one.
  auto attributes = fileManager.attributesOfItem(destination_);
  if (!attributes || attributes->type != platform::FileType::directory ||
      attributes->ownerAccountID != platform::realUserIdentifier()) {
    return std::unexpected(Error::make(Error::Case::destinationNotOwned));
  }
  agentLog(AgentLogLevel::info, "extracting archive to: " + fileURLDescription(destination_));
  if (auto unzipped = RQFoundation::Unzip::unzip(at, destination_); !unzipped) {
    return std::unexpected(unzipped.error());
  }
  const auto updaterURL = destination_ / kUpdaterBundleName;
  // A link would lead the launch out of the folder the agent made.
  auto updater = fileManager.attributesOfItem(updaterURL);
  if (!updater || updater->type != platform::FileType::directory) {
    return std::unexpected(Error::make(Error::Case::updaterNotFound));
  }
  auto agentBundle = platform::Bundle::atURL(destination_ / kAgentBundleName);
  auto agentVersion = agentBundle ? RQFoundation::version(*agentBundle) : std::nullopt;
  // An agent bundle that is absent and one whose version cannot be read give the same error.
  if (!agentVersion) return std::unexpected(Error::make(Error::Case::agentNotFound));
  // The version comes from the unpacked bundle, not from what was announced for the archive, so
  // the caller can compare it again.
  UpdateArchiveExtractionInfo info{*agentVersion, updaterURL};
  agentLog(AgentLogLevel::info, "extract completed: " + info.description());
  return info;
}

}  // namespace agent
