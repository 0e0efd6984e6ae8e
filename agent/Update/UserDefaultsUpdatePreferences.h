// The update preferences kept in user defaults: "lastUpdateAttemptDate" as a
// date and "lastUpdateAttemptTargetVersion" as the version's text.
#pragma once

#include <memory>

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
  std::shared_ptr<platform::UserDefaults> defaults_;
};

}  // namespace agent
