// The values that an update check passes around: what the clipboard manager
// packages, what an extraction found, and how a check ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "RQFoundation/Versions/SemanticVersion.h"

namespace agent {

using Date = std::chrono::system_clock::time_point;

// The platform's standard text of a date: "2026-12-18 09:51:00 +0000" (UTC).
std::string dateDescription(Date date);
// The text of a file URL: "file://" and the percent-encoded absolute path,
// with a trailing "/" when it names a folder.
std::string fileURLDescription(const std::filesystem::path& url);

struct UpdateInfo {
  RQFoundation::SemanticVersion version;
  std::filesystem::path archiveURL;

  // "UpdateInfo(version: 1.3.0, archiveURL: file:///...)"
  std::string description() const;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct UpdateArchiveExtractionInfo {
  RQFoundation::SemanticVersion agentVersion;
  std::filesystem::path updaterURL;

  // "UpdateArchiveExtractionInfo(agentVersion: 1.3.0, updaterURL: file:///...)"
  std::string description() const;
  friend bool operator==(const UpdateArchiveExtractionInfo&,
                         const UpdateArchiveExtractionInfo&) = default;
};

class UpdateRejectReason {
 public:
  // The check was refused; date is the earliest time of the next attempt.
  static UpdateRejectReason lastAttemptFinishedRecently(Date date) {
    return UpdateRejectReason(date);
  }
  Date date() const { return date_; }
  // "last attempt finished recently (next update: <date>)"
  std::string description() const;
  friend bool operator==(const UpdateRejectReason&, const UpdateRejectReason&) = default;

 private:
  explicit UpdateRejectReason(Date date) : date_(date) {}
  Date date_;
};

class UpdateResult {
 public:
  enum class Kind { notNeeded, extracted, rejected };

  static UpdateResult notNeeded(RQFoundation::SemanticVersion currentVersion) {
    return UpdateResult(currentVersion);
  }
  static UpdateResult extracted(std::filesystem::path updaterURL) {
    return UpdateResult(std::move(updaterURL));
  }
  static UpdateResult rejected(UpdateRejectReason reason) { return UpdateResult(reason); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The payload of the matching kind; only valid for that kind.
  const RQFoundation::SemanticVersion& currentVersion() const { return std::get<0>(value_); }
  const std::filesystem::path& updaterURL() const { return std::get<1>(value_); }
  const UpdateRejectReason& rejectReason() const { return std::get<2>(value_); }

  // "not needed (current version: 1.2.0)", "extracted to: file:///...",
  // "rejected: last attempt finished recently (next update: ...)"
  std::string description() const;
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;

 private:
  explicit UpdateResult(RQFoundation::SemanticVersion version)
      : value_(std::in_place_index<0>, version) {}
  explicit UpdateResult(std::filesystem::path url)
      : value_(std::in_place_index<1>, std::move(url)) {}
  explicit UpdateResult(UpdateRejectReason reason) : value_(std::in_place_index<2>, reason) {}
  std::variant<RQFoundation::SemanticVersion, std::filesystem::path, UpdateRejectReason> value_;
};

}  // namespace agent
