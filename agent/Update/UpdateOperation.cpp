#include "Update/UpdateOperation.h"

#include "App/AgentLog.h"

namespace agent {

UpdateOperation::UpdateOperation(std::shared_ptr<UpdatePreferences> preferences,
                                 std::shared_ptr<UpdateInfoProvider> updateInfoFinder,
                                 RQFoundation::SemanticVersion currentVersion,
                                 std::shared_ptr<ArchiveExtracting> archiveExtractor)
    : preferences_(std::move(preferences)),
      updateInfoFinder_(std::move(updateInfoFinder)),
      currentVersion_(currentVersion),
      archiveExtractor_(std::move(archiveExtractor)) {}

std::optional<UpdateResult> UpdateOperation::result() const {
  // The extractor's callback may store the result on another thread than the reader's.
  std::lock_guard lock(resultMutex_);
  return result_;
}

void UpdateOperation::execute() {
  agentLog(AgentLogLevel::debug, "checking for update");
  auto info = updateInfoFinder_->findUpdateInfo();
  if (!info) {
    complete(std::unexpected(info.error()));
    return;
  }

  const auto now = std::chrono::system_clock::now();
  const auto lastDate = preferences_->lastUpdateAttemptDate();
  const auto lastTarget = preferences_->lastUpdateAttemptTargetVersion();
  // A date up to the interval ahead counts as recent too: the clock may have
  // been set back a little. One further ahead (written while the clock was
  // far ahead) would hold off every check until that date, so it does not.
  if (lastDate && lastTarget && *lastTarget == info->version &&
      now - *lastDate < kThrottleInterval && *lastDate - now < kThrottleInterval) {
    complete(UpdateResult::rejected(
        UpdateRejectReason::lastAttemptFinishedRecently(*lastDate + kThrottleInterval)));
    return;
  }

  // Recorded before comparing, so that "no newer version" also holds off
  // the next check of this packaged version for an hour.
  preferences_->setLastUpdateAttemptDate(now);
  preferences_->setLastUpdateAttemptTargetVersion(info->version);

  if (!(currentVersion_ < info->version)) {
    complete(UpdateResult::notNeeded(currentVersion_));
    return;
  }
  agentLog(AgentLogLevel::info, "update found: " + info->description() +
                                    " (current version: " + currentVersion_.description() + ")");
  auto self = std::static_pointer_cast<UpdateOperation>(shared_from_this());
  archiveExtractor_->extractArchive(
      info->archiveURL,
      [self](std::expected<UpdateArchiveExtractionInfo, platform::Error> extraction) {
        if (!extraction) {
          self->complete(std::unexpected(extraction.error()));
        } else if (self->currentVersion_ < extraction->agentVersion) {
          self->complete(UpdateResult::extracted(extraction->updaterURL));
        } else {
          self->complete(UpdateResult::notNeeded(self->currentVersion_));
        }
      });
}

void UpdateOperation::complete(std::expected<UpdateResult, platform::Error> outcome) {
  if (!outcome) {
    agentLog(AgentLogLevel::debug,
             "update check failed: " + outcome.error().localizedDescription());
    finish(outcome.error());
    return;
  }
  agentLog(AgentLogLevel::debug, "update check result: " + outcome->description());
  {
    std::lock_guard lock(resultMutex_);
    // Stored before finish, so that a completion block finds it. The lock ends with this block,
    // because a completion run by finish on this thread would deadlock when it calls result().
    result_ = *outcome;
  }
  finish(std::nullopt);
}

}  // namespace agent
