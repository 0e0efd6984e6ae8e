// The three replaceable collaborators of an update check: where the update
// information comes from, how an archive is extracted, and where the last
// attempt is remembered.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "RQFoundation/Versions/SemanticVersion.h"
#include "Update/UpdateTypes.h"
#include "platform/Error.h"

namespace agent {

class UpdateInfoProvider {
 public:
  virtual ~UpdateInfoProvider() = default;
  // Synchronous.
  virtual std::expected<UpdateInfo, platform::Error> findUpdateInfo() = 0;
};

class ArchiveExtracting {
 public:
  using Completion =
      std::function<void(std::expected<UpdateArchiveExtractionInfo, platform::Error> outcome)>;
  virtual ~ArchiveExtracting() = default;
  // Returns at once; calls completion once, on any thread.
  virtual void extractArchive(const std::filesystem::path& at, Completion completion) = 0;
};

class UpdatePreferences {
 public:
  virtual ~UpdatePreferences() = default;
  virtual std::optional<Date> lastUpdateAttemptDate() const = 0;
  virtual void setLastUpdateAttemptDate(std::optional<Date> date) = 0;
  virtual std::optional<RQFoundation::SemanticVersion> lastUpdateAttemptTargetVersion() const = 0;
  virtual void setLastUpdateAttemptTargetVersion(
      std::optional<RQFoundation::SemanticVersion> version) = 0;
};

}  // namespace agent
