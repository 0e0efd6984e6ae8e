#include "Update/UpdateTypes.h"

#include <cstdio>

#include "platform/FileURL.h"

namespace agent {

std::string dateDescription(Date date) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(date);
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
  // day -1 plus 86399 s, 23:59:59.
  const auto days = floor<std::chrono::days>(seconds);
  const year_month_day ymd(days);
  const hh_mm_ss time(seconds - days);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld +0000",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

std::string fileURLDescription(const std::filesystem::path& url) {
  std::string text = platform::fileURLString(url);
  std::error_code error;
  if (!text.ends_with('/') && std::filesystem::is_directory(url, error)) text += '/';
  return text;
}

std::string UpdateInfo::description() const {
  return "UpdateInfo(version: " + version.description() +
         ", archiveURL: " + fileURLDescription(archiveURL) + ")";
}

std::string UpdateArchiveExtractionInfo::description() const {
  return "UpdateArchiveExtractionInfo(agentVersion: " + agentVersion.description() +
         ", updaterURL: " + fileURLDescription(updaterURL) + ")";
}

std::string UpdateRejectReason::description() const {
  return "last attempt finished recently (next update: " + dateDescription(date_) + ")";
}

std::string UpdateResult::description() const {
  // kind() is the index of the variant's alternative, so the enumerators must keep the order of
  // the alternatives.
  switch (kind()) {
    case Kind::notNeeded:
      return "not needed (current version: " + currentVersion().description() + ")";
    case Kind::extracted:
      return "extracted to: " + fileURLDescription(updaterURL());
    case Kind::rejected:
      return "rejected: " + rejectReason().description();
  }
  return {};
}

}  // namespace agent
