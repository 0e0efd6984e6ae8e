// Extracts zip archives with the system's unzip tool. The tool runs with an
// argument vector, never through a shell, so any path is safe to pass.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/Error.h"

namespace RQFoundation {

class Unzip {
 public:
  Unzip() = delete;

  class Error : public platform::ErrorCases<Error> {
   public:
    enum class Case : std::int64_t {
      // unzip exited with a status other than 0 (warnings included) or was
      // ended by a signal: what it left behind may be incomplete.
      failed = 0,
    };
    static constexpr const char* domain = "Unzip.Error";
    static platform::Error failed(const std::filesystem::path& archive, int status, bool signalled);
  };

  // Runs "unzip -q ARCHIVE -d DESTINATION" in DESTINATION or, without a
  // destination, "unzip -q NAME" in the archive's folder, and waits for it.
  // A failure to start the tool is the start's error; a tool that does not
  // exit with status 0 is Error::Case::failed.
  static std::expected<void, platform::Error> unzip(
      const std::filesystem::path& url, const std::optional<std::filesystem::path>& to = {});
};

}  // namespace RQFoundation
