/*
 * Renders the values of an update check as text. Two free functions format dates and file URLs,
 * and the description methods nest them: a rejected result asks its reason, which formats its
 * date. No state is kept; only the file URL text consults the file system, to make a path absolute
 * and to see whether it names a directory.
 */
#include "Update/UpdateTypes.h"

#include <cstdio>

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
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  std::error_code error;
  auto absolute = std::filesystem::absolute(url, error);
  std::string path = (error ? url : absolute).lexically_normal().string();
  std::string text = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      text += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      text += '%';
      // The byte is unsigned, so the shift gives an index from 0 to 15; a space (0x20) becomes
      // "%20".
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
    }
  }
  // A path that is missing or can't be examined counts as no directory and gets no slash.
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
