// Extracts zip archives with the system's unzip tool. The tool runs with an
// argument vector, never through a shell, so any path is safe to pass.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/Error.h"

namespace RQFoundation {

class Unzip {
 public:
  Unzip() = delete;

  // Runs "unzip -q ARCHIVE -d DESTINATION" in DESTINATION or, without a
  // destination, "unzip -q NAME" in the archive's folder, and waits for it.
  // Only a failure to start the tool is an error: its exit status is not
  // examined, so callers look for what they expected to find.
  static std::expected<void, platform::Error> unzip(
      const std::filesystem::path& url, const std::optional<std::filesystem::path>& to = {});
};

}  // namespace RQFoundation
