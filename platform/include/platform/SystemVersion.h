// The version of the operating system's programming interface, as the code
// above this layer asks it ("10.14 or later?") to choose between old and new
// ways of doing something.
//
// This layer offers the interface of macOS 10.14 on every system it runs on:
// the accessibility trust query in particular always exists and is always
// asked. Tests may pretend to be an older system. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// NSProcessInfo.operatingSystemVersion.
OperatingSystemVersion operatingSystemVersion();
// NSProcessInfo isOperatingSystemAtLeastVersion:.
bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

// Replaces the answer of operatingSystemVersion (none restores the real one).
// For tests; see platform/testing/ScopedSystemVersion.h.
void setOperatingSystemVersionOverride(std::optional<OperatingSystemVersion> version);

}  // namespace platform
