#include "Update/UpdateManager.h"

#include "App/CommonError.h"
#include "RQFoundation/Versions/BundleVersion.h"
#include "Update/PindrakeAgentArchiveExtractor.h"
#include "Update/PindrakeBundleFinder.h"
#include "Update/UpdateOperation.h"
#include "platform/Bundle.h"
#include "platform/FileManager.h"

namespace agent {
namespace {

RQFoundation::SemanticVersion mainBundleVersion() {
  auto bundle = platform::Bundle::mainBundle();
  auto version = bundle ? RQFoundation::version(*bundle) : std::nullopt;
  // Without a readable version the agent counts as 0.0.0, so a packaged 1.0.0 is newer and gets
  // extracted.
  return version.value_or(RQFoundation::SemanticVersion(0, 0, 0));
}

// Finds the private folder again at every extraction, and the extractor
// checks (and makes) it: it may vanish, be refused now and be fine later, or
// move to the cache folder once another user takes its name below TMPDIR.
class TemporaryFolderExtractor : public ArchiveExtracting {
 public:
  void extractArchive(const std::filesystem::path& at, Completion completion) override {
    PindrakeAgentArchiveExtractor(platform::FileManager::defaultManager().temporaryDirectoryPath() /
                                  PindrakeAgentArchiveExtractor::kDestinationFolderName)
        .extractArchive(at, std::move(completion));
  }
};

std::shared_ptr<ArchiveExtracting> defaultExtractor() {
  return std::make_shared<TemporaryFolderExtractor>();
}

std::shared_ptr<platform::OperationQueue> makeQueue() {
  auto queue = platform::OperationQueue::make("update-manager");
  // One at a time, so that a second check reads the attempt date only after the first has recorded
  // it, and two extractions do not replace the same destination folder at once.
  queue->setMaxConcurrentOperationCount(1);
  return queue;
}

}  // namespace

UpdateManager::UpdateManager(std::shared_ptr<UpdatePreferences> preferences,
                             std::shared_ptr<UpdateInfoProvider> updateInfoFinder,
                             std::optional<RQFoundation::SemanticVersion> currentVersion,
                             std::shared_ptr<ArchiveExtracting> archiveExtractor)
    : preferences_(std::move(preferences)),
      updateInfoFinder_(updateInfoFinder ? std::move(updateInfoFinder)
                                         : std::make_shared<PindrakeBundleFinder>()),
      currentVersion_(currentVersion ? *currentVersion : mainBundleVersion()),
      archiveExtractor_(archiveExtractor ? std::move(archiveExtractor) : defaultExtractor()),
      queue_(makeQueue()) {}

void UpdateManager::checkForUpdate(Completion completion) {
  auto operation = std::make_shared<UpdateOperation>(preferences_, updateInfoFinder_,
                                                     currentVersion_, archiveExtractor_);
  // The operation owns its completion block, so a strong pointer captured there would form a cycle
  // and keep the operation alive for good.
  std::weak_ptr<UpdateOperation> weakOperation = operation;
  operation->setCompletionBlock([weakOperation, completion = std::move(completion)] {
    auto finished = weakOperation.lock();
    if (finished) {
      if (auto result = finished->result()) {
        completion(*result);
        return;
      }
      if (auto error = finished->error()) {
        completion(std::unexpected(*error));
        return;
      }
    }
    // Reached when the operation is gone or holds neither result nor error, so that the caller
    // still gets an answer.
    completion(std::unexpected(CommonError::unknown()));
  });
  queue_->addOperation(operation);
}

}  // namespace agent
