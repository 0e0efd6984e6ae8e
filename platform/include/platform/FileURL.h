// File URLs as text, the form descriptions and log lines show paths in.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// "file://" and the absolute, normalised path, percent-encoded except for the
// characters a URL path may hold as they are. A relative path is taken from
// the working folder. Nothing is looked up on disk.
std::string fileURLString(const std::filesystem::path& path);

}  // namespace platform
