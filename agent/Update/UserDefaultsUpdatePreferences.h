// The update preferences kept in user defaults: "lastUpdateAttemptDate" as a
// date and "lastUpdateAttemptTargetVersion" as the version's text. When the
// defaults cannot be written, the values are kept in memory and read from
// there, so that an unwritable preferences file does not lift the throttle;
// the failure is logged once until a write succeeds again.
#pragma once

#include <memory>
#include <mutex>

#include "Update/UpdateCollaborators.h"
#include "platform/UserDefaults.h"

namespace agent {

class UserDefaultsUpdatePreferences : public UpdatePreferences {
 public:
  static constexpr const char* kLastUpdateAttemptDateKey = "lastUpdateAttemptDate";
  static constexpr const char* kLastUpdateAttemptTargetVersionKey =
      "lastUpdateAttemptTargetVersion";

  // The standard user defaults.
  UserDefaultsUpdatePreferences();
  explicit UserDefaultsUpdatePreferences(std::shared_ptr<platform::UserDefaults> defaults);

  std::optional<Date> lastUpdateAttemptDate() const override;
  void setLastUpdateAttemptDate(std::optional<Date> date) override;
  // None when absent or when the stored text is no version.
  std::optional<RQFoundation::SemanticVersion> lastUpdateAttemptTargetVersion() const override;
  void setLastUpdateAttemptTargetVersion(
      std::optional<RQFoundation::SemanticVersion> version) override;

 private:
  std::optional<RQFoundation::SemanticVersion> readVersion() const;
  std::expected<void, platform::Error> writeDate(std::optional<Date> date);
  std::expected<void, platform::Error> writeVersion(
      std::optional<RQFoundation::SemanticVersion> version);
  void noteWrite(const std::expected<void, platform::Error>& written);

  std::shared_ptr<platform::UserDefaults> defaults_;
  mutable std::mutex mutex_;
  // Set while the latest write failed: what the file should have held.
  struct Unwritten {
    std::optional<Date> date;
    std::optional<RQFoundation::SemanticVersion> version;
  };
  std::optional<Unwritten> unwritten_;
  bool failureLogged_ = false;
};

}  // namespace agent
