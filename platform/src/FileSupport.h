// File reading and writing shared by the platform's sources.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace platform::detail {

// The whole content of a file, or the Cocoa read error.
std::expected<std::string, Error> readWholeFile(const std::filesystem::path& file);
// Writes bytes to file; atomically through a temporary file in the same
// folder and a rename. The file gets mode 0666 less the umask.
std::expected<void, Error> writeWholeFile(const std::filesystem::path& file, std::string_view bytes,
                                          bool atomically);

}  // namespace platform::detail
