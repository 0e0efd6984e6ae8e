/*
 * Answers which system version the process should believe it runs on: a fixed level, unless an
 * override is set. Queries and the setter share one mutex, so the override may change while other
 * threads ask.
 */
#include "platform/SystemVersion.h"

#include <mutex>
#include <tuple>

namespace platform {
namespace {

// The interface level this layer provides (see the header).
constexpr OperatingSystemVersion kProvidedVersion{10, 14, 0};

std::mutex overrideMutex;
std::optional<OperatingSystemVersion> overrideVersion;

}  // namespace

OperatingSystemVersion operatingSystemVersion() {
  std::lock_guard lock(overrideMutex);
  return overrideVersion.value_or(kProvidedVersion);
}

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) {
  const auto current = operatingSystemVersion();
  // Tuples compare field by field, so 10.14.0 satisfies 10.13.6 because 14 beats 13 before the
  // patch is looked at, but not 10.14.1.
  return std::tie(current.majorVersion, current.minorVersion, current.patchVersion) >=
         std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

// Passing nullopt removes the override and brings back the provided version.
void setOperatingSystemVersionOverride(std::optional<OperatingSystemVersion> version) {
  std::lock_guard lock(overrideMutex);
  overrideVersion = version;
}

}  // namespace platform
