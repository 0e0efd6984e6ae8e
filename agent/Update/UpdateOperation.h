// One update check: find the packaged agent, apply the one-hour throttle,
// record the attempt, compare versions, and extract when the packaged agent
// is newer. Finishes with a result, or with the error that stopped it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "RQFoundation/Operations/AdvancedOperation.h"
#include "RQFoundation/Versions/SemanticVersion.h"
#include "Update/UpdateCollaborators.h"

namespace agent {

class UpdateOperation : public RQFoundation::AdvancedOperation {
 public:
  // How long an attempt at one packaged version holds off the next.
  static constexpr std::chrono::seconds kThrottleInterval{3600};

  UpdateOperation(std::shared_ptr<UpdatePreferences> preferences,
                  std::shared_ptr<UpdateInfoProvider> updateInfoFinder,
                  RQFoundation::SemanticVersion currentVersion,
                  std::shared_ptr<ArchiveExtracting> archiveExtractor);

  // Set only when the check succeeded.
  std::optional<UpdateResult> result() const;

  void execute() override;

 private:
  void complete(std::expected<UpdateResult, platform::Error> outcome);

  const std::shared_ptr<UpdatePreferences> preferences_;
  const std::shared_ptr<UpdateInfoProvider> updateInfoFinder_;
  const RQFoundation::SemanticVersion currentVersion_;
  const std::shared_ptr<ArchiveExtracting> archiveExtractor_;
  mutable std::mutex resultMutex_;
  std::optional<UpdateResult> result_;
};

}  // namespace agent
