#include "Update/UserDefaultsUpdatePreferences.h"

#include "App/AgentLog.h"

namespace agent {
namespace {

// User defaults never fail from their callers' point of view, but a lost
// attempt record would lift the throttle, so the failure is at least logged.
void logPreferencesWriteFailure(const platform::Error& error) {
  agentLog(AgentLogLevel::error,
           "could not store the update attempt: " + error.localizedDescription());
}

}  // namespace

UserDefaultsUpdatePreferences::UserDefaultsUpdatePreferences()
    // The standard defaults live for the whole process: no ownership needed.
    : defaults_(std::shared_ptr<void>(), &platform::UserDefaults::standard()) {}

UserDefaultsUpdatePreferences::UserDefaultsUpdatePreferences(
    std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<Date> UserDefaultsUpdatePreferences::lastUpdateAttemptDate() const {
  return defaults_->dateForKey(kLastUpdateAttemptDateKey);
}

void UserDefaultsUpdatePreferences::setLastUpdateAttemptDate(std::optional<Date> date) {
  auto written =
      date ? defaults_->setObject(kLastUpdateAttemptDateKey, platform::PropertyList(*date))
           : defaults_->removeObjectForKey(kLastUpdateAttemptDateKey);
  if (!written) logPreferencesWriteFailure(written.error());
}

std::optional<RQFoundation::SemanticVersion>
UserDefaultsUpdatePreferences::lastUpdateAttemptTargetVersion() const {
  auto text = defaults_->stringForKey(kLastUpdateAttemptTargetVersionKey);
  if (!text) return std::nullopt;
  return RQFoundation::SemanticVersion::fromString(*text);
}

void UserDefaultsUpdatePreferences::setLastUpdateAttemptTargetVersion(
    std::optional<RQFoundation::SemanticVersion> version) {
  auto written = version ? defaults_->setObject(kLastUpdateAttemptTargetVersionKey,
                                                platform::PropertyList(version->stringValue()))
                         : defaults_->removeObjectForKey(kLastUpdateAttemptTargetVersionKey);
  if (!written) logPreferencesWriteFailure(written.error());
}

}  // namespace agent
