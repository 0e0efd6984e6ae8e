// File reading and writing shared by the platform's sources.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Error.h"

namespace platform::detail {

// The whole content of a file, or the Cocoa read error.
std::expected<std::string, Error> readWholeFile(const std::filesystem::path& file);

// What tells one state of a file from another: any write, truncation,
// rename over it or change of its attributes changes at least one field
// (the change time always moves, and cannot be set back).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // since the epoch
  std::int64_t changedNanoseconds = 0;   // since the epoch
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of the file a path names now (links followed), or none.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& file);
// The whole content, with the identity the file had when it was opened
// (taken before reading: a change during the read shows as a newer identity).
std::expected<std::pair<std::string, FileIdentity>, Error> readWholeFileAndIdentity(
    const std::filesystem::path& file);
// Writes bytes to file; atomically through a temporary file in the same
// folder and a rename. The file gets mode 0666 less the umask.
std::expected<void, Error> writeWholeFile(const std::filesystem::path& file, std::string_view bytes,
                                          bool atomically);

}  // namespace platform::detail
