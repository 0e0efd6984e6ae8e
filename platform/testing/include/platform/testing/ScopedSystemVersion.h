// Test helper: makes the process report another operating-system version
// while alive (say 10.13, to take the paths of older systems).
#pragma once

#include "platform/SystemVersion.h"

namespace platform::testing {

class ScopedSystemVersion {
 public:
  explicit ScopedSystemVersion(OperatingSystemVersion version) {
    setOperatingSystemVersionOverride(version);
  }
  ~ScopedSystemVersion() { setOperatingSystemVersionOverride(std::nullopt); }
  ScopedSystemVersion(const ScopedSystemVersion&) = delete;
  ScopedSystemVersion& operator=(const ScopedSystemVersion&) = delete;
};

}  // namespace platform::testing
