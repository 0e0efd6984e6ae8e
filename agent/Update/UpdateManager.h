// The agent's self-update: runs one update check at a time on its own
// queue and hands each check's result or error to the caller.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "RQFoundation/Versions/SemanticVersion.h"
#include "Update/UpdateCollaborators.h"
#include "platform/OperationQueue.h"

namespace agent {

class UpdateManager {
 public:
  using Completion = std::function<void(std::expected<UpdateResult, platform::Error> outcome)>;

  // Left out: a PindrakeBundleFinder; the main bundle's version (0.0.0
  // without one); an extractor into "PindrakeAgentUpdate" in the per-user
  // private temporary folder.
  explicit UpdateManager(std::shared_ptr<UpdatePreferences> preferences,
                         std::shared_ptr<UpdateInfoProvider> updateInfoFinder = nullptr,
                         std::optional<RQFoundation::SemanticVersion> currentVersion = std::nullopt,
                         std::shared_ptr<ArchiveExtracting> archiveExtractor = nullptr);

  // Returns at once. Calls completion once, on a thread of the queue's or
  // the extractor's; callers that need the main thread hop there themselves.
  void checkForUpdate(Completion completion);

  const RQFoundation::SemanticVersion& currentVersion() const { return currentVersion_; }
  const std::shared_ptr<platform::OperationQueue>& queue() const { return queue_; }

 private:
  const std::shared_ptr<UpdatePreferences> preferences_;
  const std::shared_ptr<UpdateInfoProvider> updateInfoFinder_;
  const RQFoundation::SemanticVersion currentVersion_;
  const std::shared_ptr<ArchiveExtracting> archiveExtractor_;
  const std::shared_ptr<platform::OperationQueue> queue_;
};

}  // namespace agent
