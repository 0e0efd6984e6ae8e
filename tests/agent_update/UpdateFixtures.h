// Test fixtures for update checks: clipboard-manager and archive bundles
// built in a temporary folder, and collaborators that answer as told.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Update/UpdateCollaborators.h"
#include "Update/UpdateManager.h"
#include "platform/PropertyList.h"

namespace agent::testing {

// Writes Name.app with Contents/Info.plist holding info (and Resources/).
std::filesystem::path makeBundle(const std::filesystem::path& location,
                                 const platform::PropertyList::Dictionary& info);
// Writes an executable shell script as the bundle's executable "run".
std::filesystem::path makeScriptBundle(const std::filesystem::path& location,
                                       const std::string& identifier, const std::string& script);
// Zips the named entries of folder into archive with the zip tool.
void zipFolderEntries(const std::filesystem::path& folder, const std::vector<std::string>& entries,
                      const std::filesystem::path& archive);

class FixedFinder : public UpdateInfoProvider {
 public:
  explicit FixedFinder(std::expected<UpdateInfo, platform::Error> answer)
      : answer_(std::move(answer)) {}
  std::expected<UpdateInfo, platform::Error> findUpdateInfo() override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  std::expected<UpdateInfo, platform::Error> answer_;
};

class FixedExtractor : public ArchiveExtracting {
 public:
  explicit FixedExtractor(std::expected<UpdateArchiveExtractionInfo, platform::Error> answer)
      : answer_(std::move(answer)) {}
  void extractArchive(const std::filesystem::path& at, Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      archives_.push_back(at);
    }
    // Completes from another thread, as the real extractor does.
    std::thread([answer = answer_, completion = std::move(completion)] {
      completion(answer);
    }).detach();
  }
  std::vector<std::filesystem::path> archives() {
    std::lock_guard lock(mutex_);
    return archives_;
  }

 private:
  std::expected<UpdateArchiveExtractionInfo, platform::Error> answer_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> archives_;
};

// Runs one check and waits for its outcome.
std::expected<UpdateResult, platform::Error> checkAndWait(UpdateManager& manager);

}  // namespace agent::testing
