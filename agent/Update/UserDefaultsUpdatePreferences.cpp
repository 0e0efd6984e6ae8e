#include "Update/UserDefaultsUpdatePreferences.h"

#include "App/AgentLog.h"

namespace agent {

UserDefaultsUpdatePreferences::UserDefaultsUpdatePreferences()
    // The standard defaults live for the whole process: no ownership needed.
    : defaults_(std::shared_ptr<void>(), &platform::UserDefaults::standard()) {}

UserDefaultsUpdatePreferences::UserDefaultsUpdatePreferences(
    std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

void UserDefaultsUpdatePreferences::noteWrite(const std::expected<void, platform::Error>& written) {
  if (written) {
    // The file holds everything again (each write stores the whole domain).
    unwritten_.reset();
    failureLogged_ = false;
    return;
  }
  if (failureLogged_) return;
  failureLogged_ = true;
  agentLog(AgentLogLevel::error,
           "could not store the update attempt, keeping it in memory: " +
               written.error().localizedDescription());
}

std::optional<Date> UserDefaultsUpdatePreferences::lastUpdateAttemptDate() const {
  std::lock_guard lock(mutex_);
  if (unwritten_) return unwritten_->date;
  return defaults_->dateForKey(kLastUpdateAttemptDateKey);
}

std::expected<void, platform::Error> UserDefaultsUpdatePreferences::writeDate(
    std::optional<Date> date) {
  return date ? defaults_->setObject(kLastUpdateAttemptDateKey, platform::PropertyList(*date))
              : defaults_->removeObjectForKey(kLastUpdateAttemptDateKey);
}

std::expected<void, platform::Error> UserDefaultsUpdatePreferences::writeVersion(
    std::optional<RQFoundation::SemanticVersion> version) {
  return version ? defaults_->setObject(kLastUpdateAttemptTargetVersionKey,
                                        platform::PropertyList(version->stringValue()))
                 : defaults_->removeObjectForKey(kLastUpdateAttemptTargetVersionKey);
}

void UserDefaultsUpdatePreferences::setLastUpdateAttemptDate(std::optional<Date> date) {
  std::lock_guard lock(mutex_);
  const auto previous = unwritten_;
  auto written = writeDate(date);
  // The version that could not be written earlier goes with it.
  if (written && previous) written = writeVersion(previous->version);
  if (!written) unwritten_ = Unwritten{date, previous ? previous->version : readVersion()};
  noteWrite(written);
}

std::optional<RQFoundation::SemanticVersion> UserDefaultsUpdatePreferences::readVersion() const {
  auto text = defaults_->stringForKey(kLastUpdateAttemptTargetVersionKey);
  if (!text) return std::nullopt;
  return RQFoundation::SemanticVersion::fromString(*text);
}

std::optional<RQFoundation::SemanticVersion>
UserDefaultsUpdatePreferences::lastUpdateAttemptTargetVersion() const {
  std::lock_guard lock(mutex_);
  if (unwritten_) return unwritten_->version;
  return readVersion();
}

void UserDefaultsUpdatePreferences::setLastUpdateAttemptTargetVersion(
    std::optional<RQFoundation::SemanticVersion> version) {
  std::lock_guard lock(mutex_);
  const auto previous = unwritten_;
  auto written = writeVersion(version);
  if (written && previous) written = writeDate(previous->date);
  if (!written) {
    unwritten_ = Unwritten{previous ? previous->date : defaults_->dateForKey(kLastUpdateAttemptDateKey),
                           version};
  }
  noteWrite(written);
}

}  // namespace agent
